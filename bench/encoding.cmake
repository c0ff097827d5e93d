# Queue message encoding throughput.
if(TARGET vk_encoding)
  add_executable(vk_encode_bench ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cpp)
  target_link_libraries(vk_encode_bench PRIVATE vk_encoding benchmark::benchmark)
endif()
