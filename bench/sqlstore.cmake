rw_add_bench(sqlstore_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sqlstore_bench.cc
  DEPS rw_client_sqlstore)
