# App-state fetch and apply through a client against the simulated
# service's app-state server and media host.
if(TARGET rw_testing_rig)
  rw_add_test(rw_appstate_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/appstate_test.cc
    DEPS rw_testing_rig)
endif()
if(TARGET rw_appstate_test)
  # GCC 12 warns inside Asio's use_future at -O1 with the sanitizers (a false positive).
  target_compile_options(rw_appstate_test PRIVATE -Wno-maybe-uninitialized)
endif()
