if(TARGET rw_testing_rig)
  rw_add_bench(history_sync_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/history_sync_bench.cc
    DEPS rw_testing_rig ZLIB::ZLIB)
endif()
