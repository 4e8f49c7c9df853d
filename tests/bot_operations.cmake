# A bot's message operations through the real executable against the
# simulated service, its users and its media host.
if(TARGET rw_fakeservice)
  rw_add_test(rw_bot_operations_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bot_operations_test.cc
    DEPS rw_testing_harness rw_testing_store rw_fakeservice rw_fakeservice_media rw_sidecar
    FRAME_LOG)
endif()
if(TARGET rw_bot_operations_test)
  add_dependencies(rw_bot_operations_test mossharbor-ravenwire)
endif()
