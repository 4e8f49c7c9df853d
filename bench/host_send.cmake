if(TARGET rw_testing_rig AND TARGET rw_sidecar)
  rw_add_bench(host_send_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_send_bench.cc
    DEPS rw_testing_rig rw_testing_harness rw_sidecar)
endif()
if(TARGET host_send_bench)
  add_dependencies(host_send_bench mossharbor-ravenwire)
endif()
