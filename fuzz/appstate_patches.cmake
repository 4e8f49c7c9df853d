# App-state collection nodes, patches, snapshots and recoveries, decoded with a
# fixed key against an in-memory store.
rw_add_fuzz(appstate_patches_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/appstate_patches_fuzz.cc
  DEPS rw_client_appstate)
# Seeds: collections built by the simulated service's app-state builder.
if(COMMAND rw_add_fuzz_seeds)
# (unindented: scripts/fuzz.sh finds generators by this line's start)
rw_add_fuzz_seeds(appstate_patches_seeds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/appstate_patches_seeds.cc
  DEPS rw_fakeservice_appstate rw_client_binary ZLIB::ZLIB)
endif()
