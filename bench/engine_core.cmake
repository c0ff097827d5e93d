# Engine core: per-packet cost of the payload ciphers and of the small utilities on the data path.
if(TARGET brel_static)
  add_executable(engine_core_bench ${CMAKE_CURRENT_LIST_DIR}/engine_core_bench.cpp)
  target_link_libraries(engine_core_bench PRIVATE brel_static benchmark::benchmark)
endif()
