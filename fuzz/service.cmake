# libFuzzer target for the service's parser of outside input: an HTTP request body decoded into
# an archive or a retrieve request, then encoded as a queue message. The sources are compiled
# into the target with coverage and the sanitizers. Seeds: fuzz/corpus/service_request_fuzz/.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()
find_package(nlohmann_json 3.10 REQUIRED)
set(vk_service_fuzz_sources
    ${PROJECT_SOURCE_DIR}/service/model/json_writer.cpp
    ${PROJECT_SOURCE_DIR}/service/model/records.cpp
    ${PROJECT_SOURCE_DIR}/service/model/json_encode.cpp
    ${PROJECT_SOURCE_DIR}/service/model/json_decode.cpp
    ${PROJECT_SOURCE_DIR}/service/queue/encoding/encode.cpp
    ${PROJECT_SOURCE_DIR}/service/queue/encoding/type_table.cpp)
add_executable(service_request_fuzz ${CMAKE_CURRENT_LIST_DIR}/service/request_fuzz.cpp
                                    ${vk_service_fuzz_sources})
set(vk_service_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_compile_options(service_request_fuzz PRIVATE ${vk_service_fuzz_flags})
target_link_options(service_request_fuzz PRIVATE ${vk_service_fuzz_flags})
target_include_directories(service_request_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/service)
target_link_libraries(service_request_fuzz PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
