# The login handshake against the simulated service over a loopback WebSocket.
if(TARGET rw_fakeservice)
  rw_add_test(rw_handshake_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cc
    DEPS rw_fakeservice rw_client)
endif()
