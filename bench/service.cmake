# The reference loop of the end-to-end benchmark (scripts/bench.sh runs it beside the service).
pkg_check_modules(VK_BENCH_RABBITMQ_C IMPORTED_TARGET librabbitmq)
if(VK_BENCH_RABBITMQ_C_FOUND AND TARGET vk_encoding AND TARGET vk_broker)
  add_executable(vk_bare_publish ${CMAKE_CURRENT_LIST_DIR}/bare_publish.cpp)
  target_link_libraries(vk_bare_publish PRIVATE vk_broker vk_encoding PkgConfig::VK_BENCH_RABBITMQ_C)
endif()
