rw_add_bench(ipc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cc)
if(TARGET ipc_bench)
  add_dependencies(ipc_bench mossharbor-ravenwire)
  target_compile_definitions(ipc_bench PRIVATE
    RW_SIDECAR_BINARY="$<TARGET_FILE:mossharbor-ravenwire>")
endif()
