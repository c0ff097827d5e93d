# libFuzzer targets for the engine's parsers of outside input: handshake bodies, packet headers
# and QBM resume files. The engine's sources are compiled again into brel_fuzz with coverage and
# the address and undefined-behaviour sanitizers, so that the parsers themselves are instrumented.
# Seed corpora: fuzz/corpus/<target>/ (scripts/fuzz.sh runs every target over a copy of its own).
if(NOT TARGET brel_obj)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(STATUS "Engine fuzz targets need clang; skipped with ${CMAKE_CXX_COMPILER_ID}")
  return()
endif()

find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
set(VK_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

get_target_property(brel_fuzz_sources brel_obj SOURCES)
get_target_property(brel_fuzz_source_dir brel_obj SOURCE_DIR)
list(TRANSFORM brel_fuzz_sources PREPEND ${brel_fuzz_source_dir}/ REGEX "^[^/]")
add_library(brel_fuzz STATIC ${brel_fuzz_sources})
target_include_directories(brel_fuzz PUBLIC $<TARGET_PROPERTY:brel_obj,INCLUDE_DIRECTORIES>)
target_compile_definitions(brel_fuzz PUBLIC $<TARGET_PROPERTY:brel_obj,COMPILE_DEFINITIONS>)
target_compile_options(brel_fuzz PRIVATE -fsanitize=fuzzer-no-link ${VK_FUZZ_SANITIZERS})
target_link_libraries(brel_fuzz PUBLIC OpenSSL::Crypto Threads::Threads)

foreach(target engine_handshake_fuzz engine_header_fuzz engine_qbm_fuzz)
  string(REGEX REPLACE "^engine_(.*)$" "\\1" source ${target})
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/engine/${source}.cpp)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${VK_FUZZ_SANITIZERS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer ${VK_FUZZ_SANITIZERS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/engine/core)
  target_link_libraries(${target} PRIVATE brel_fuzz)
endforeach()
