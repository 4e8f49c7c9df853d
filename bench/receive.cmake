if(TARGET rw_testing_rig)
  rw_add_bench(receive_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/receive_bench.cc
    DEPS rw_testing_rig)
endif()
