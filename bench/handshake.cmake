if(TARGET rw_fakeservice)
  rw_add_bench(handshake_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/handshake_bench.cc
    DEPS rw_fakeservice rw_client)
endif()
