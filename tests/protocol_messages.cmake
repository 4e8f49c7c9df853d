# Protocol messages from our own devices through a client against the
# simulated service, its media host and its app-state server.
if(TARGET rw_testing_rig)
  rw_add_test(rw_protocol_messages_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_messages_test.cc
    DEPS rw_testing_rig ZLIB::ZLIB)
endif()
if(TARGET rw_protocol_messages_test)
  # GCC 12 warns inside Asio's use_future at -O1 with the sanitizers (a false positive).
  target_compile_options(rw_protocol_messages_test PRIVATE -Wno-maybe-uninitialized)
endif()
