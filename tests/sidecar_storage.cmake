rw_add_test(rw_sidecar_storage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sidecar_storage_test.cc
  DEPS rw_testing_harness rw_testing_store rw_sidecar
  FRAME_LOG)
if(TARGET rw_sidecar_storage_test)
  add_dependencies(rw_sidecar_storage_test mossharbor-ravenwire)
endif()
