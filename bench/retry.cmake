if(TARGET rw_fakeservice)
  rw_add_bench(retry_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/retry_bench.cc
    DEPS rw_fakeservice rw_client rw_client_sqlstore rw_testing_store)
endif()
