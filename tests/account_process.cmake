# The account's own state (own-device protocol messages, app state) through
# the real executable against the simulated service, its phone, its media
# host and its app-state server.
if(TARGET rw_fakeservice)
  rw_add_test(rw_account_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_process_test.cc
    DEPS rw_testing_harness rw_testing_store rw_fakeservice rw_fakeservice_media rw_sidecar
         OpenSSL::Crypto ZLIB::ZLIB
    FRAME_LOG)
endif()
if(TARGET rw_account_process_test)
  add_dependencies(rw_account_process_test mossharbor-ravenwire)
endif()
