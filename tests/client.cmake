# The Client against the simulated chat service over a loopback WebSocket.
if(TARGET rw_fakeservice)
  rw_add_test(rw_client_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cc
    DEPS rw_fakeservice rw_fakeservice_media rw_client rw_client_sqlstore rw_testing_store)
endif()
