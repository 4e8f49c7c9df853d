rw_add_bench(media_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_bench.cc
  DEPS rw_client_media rw_fakeservice_media OpenSSL::Crypto)
