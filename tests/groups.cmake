# Groups: queries, the metadata cache and notifications against the simulated
# chat service and its group registry.
if(TARGET rw_testing_rig)
  rw_add_test(rw_groups_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/groups_test.cc
    DEPS rw_testing_rig)
endif()
