# Users, devices, presence, privacy, tokens and notifications against the
# simulated chat service and its user directory.
if(TARGET rw_testing_rig)
  rw_add_test(rw_users_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/users_test.cc
    DEPS rw_testing_rig)
endif()
