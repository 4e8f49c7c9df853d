if(TARGET rw_testing_rig)
  rw_add_bench(appstate_apply_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/appstate_apply_bench.cc
    DEPS rw_testing_rig)
endif()
