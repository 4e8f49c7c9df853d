if(TARGET rw_testing_rig)
  rw_add_bench(retry_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/retry_bench.cc
    DEPS rw_testing_rig)
endif()
