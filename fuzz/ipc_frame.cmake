rw_add_fuzz(ipc_frame_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_frame_fuzz.cc
  DEPS rw_sidecar)
rw_add_fuzz_seeds(ipc_frame_seeds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_frame_seeds.cc
  DEPS rw_sidecar)
