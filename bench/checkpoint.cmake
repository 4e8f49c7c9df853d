rw_add_bench(checkpoint_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checkpoint_bench.cc
  DEPS rw_sidecar)
