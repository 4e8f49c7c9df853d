rw_add_test(rw_sidecar_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sidecar_process_test.cc
  DEPS rw_testing_harness rw_fakeservice_media rw_common
  FRAME_LOG)
if(TARGET rw_sidecar_process_test)
  # The tests run the real executable.
  add_dependencies(rw_sidecar_process_test mossharbor-ravenwire)
  # GCC 12 warns inside <regex> at -O1 with the sanitizers (a false positive).
  target_compile_options(rw_sidecar_process_test PRIVATE -Wno-maybe-uninitialized)
endif()

# Bot sessions: the real executable against the simulated chat service.
if(TARGET rw_fakeservice)
  rw_add_test(rw_bot_session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bot_session_test.cc
            ${PROJECT_SOURCE_DIR}/client/socket/peers.cc
    DEPS rw_testing_harness rw_testing_store rw_fakeservice rw_sidecar
    FRAME_LOG)
endif()
if(TARGET rw_bot_session_test)
  add_dependencies(rw_bot_session_test mossharbor-ravenwire)
endif()
