if(TARGET rw_testing_rig)
  rw_add_bench(users_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/users_bench.cc
    DEPS rw_testing_rig)
endif()
