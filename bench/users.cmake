if(TARGET rw_fakeservice)
  rw_add_bench(users_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/users_bench.cc
    DEPS rw_fakeservice rw_client rw_client_sqlstore rw_testing_store)
endif()
