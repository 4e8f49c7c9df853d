rw_add_bench(lid_map_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lid_map_bench.cc
  DEPS rw_client_sqlstore)
