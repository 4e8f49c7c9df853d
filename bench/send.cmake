if(TARGET rw_testing_rig)
  rw_add_bench(send_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/send_bench.cc
    DEPS rw_testing_rig)
endif()
