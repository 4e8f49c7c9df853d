rw_add_bench(prekeys_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prekeys_bench.cc
  DEPS rw_client rw_client_sqlstore)
