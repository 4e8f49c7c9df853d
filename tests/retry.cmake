# Retry receipts both ways against the simulated service.
if(TARGET rw_testing_rig)
  rw_add_test(rw_retry_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/retry_test.cc
    DEPS rw_testing_rig)
endif()
if(TARGET rw_retry_test)
  # GCC 12 warns inside Asio's use_future at -O1 with the sanitizers (a false positive).
  target_compile_options(rw_retry_test PRIVATE -Wno-maybe-uninitialized)
endif()
