if(TARGET rw_fakeservice AND TARGET rw_testing_harness)
  rw_add_bench(bots_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bots_bench.cc
    DEPS rw_testing_harness rw_testing_store rw_sidecar)
  if(TARGET bots_bench)
    add_dependencies(bots_bench mossharbor-ravenwire rw-fakeservice)
    target_compile_definitions(bots_bench PRIVATE
      RW_SIDECAR_BINARY="$<TARGET_FILE:mossharbor-ravenwire>"
      RW_FAKESERVICE_BINARY="$<TARGET_FILE:rw-fakeservice>")
  endif()
endif()
