# Many bots in one process: the handshake bound and the open-file limit.
if(TARGET rw_fakeservice)
  rw_add_test(rw_many_bots_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/many_bots_test.cc
    DEPS rw_testing_harness rw_testing_store rw_fakeservice rw_sidecar
    FRAME_LOG)
endif()
if(TARGET rw_many_bots_test)
  add_dependencies(rw_many_bots_test mossharbor-ravenwire)
endif()
