# Engine I/O: the sender's choice of blocks from the resume bitmap, the handshake parser, and the
# I/O buffer's write path next to a plain sequential write of the same bytes.
if(TARGET brel_static)
  add_executable(engine_io_bench ${CMAKE_CURRENT_LIST_DIR}/engine_io_bench.cpp)
  target_link_libraries(engine_io_bench PRIVATE brel_static benchmark::benchmark)
endif()
