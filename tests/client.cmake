# The Client against the simulated chat service over a loopback WebSocket.
if(TARGET rw_testing_rig)
  rw_add_test(rw_client_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cc
    DEPS rw_testing_rig)
endif()
