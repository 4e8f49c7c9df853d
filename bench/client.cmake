if(TARGET rw_testing_rig)
  rw_add_bench(client_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_bench.cc
    DEPS rw_testing_rig)
endif()
