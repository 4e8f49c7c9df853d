# Received messages through the real executable against the simulated service.
if(TARGET rw_fakeservice)
  rw_add_test(rw_incoming_message_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/incoming_message_test.cc
    DEPS rw_testing_harness rw_testing_store rw_fakeservice rw_sidecar
    FRAME_LOG)
endif()
if(TARGET rw_incoming_message_test)
  add_dependencies(rw_incoming_message_test mossharbor-ravenwire)
endif()
