# Producer throughput against the fake broker and the local broker, and queue hand-off cost.
if(TARGET vk_broker)
  add_executable(vk_broker_bench ${CMAKE_CURRENT_LIST_DIR}/broker_bench.cpp)
  target_link_libraries(vk_broker_bench PRIVATE vk_broker benchmark::benchmark)
endif()
