rw_add_bench(noise_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/noise_bench.cc
  DEPS rw_client_socket)
