# History-sync blobs (decompression and record parsing, and the readers of
# what goes to the stores) and LID-migration payloads, from bytes.
rw_add_fuzz(history_sync_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/history_sync_fuzz.cc
  DEPS rw_client_account ZLIB::ZLIB)
# Seeds: compressed records and payloads built with the generated classes.
if(COMMAND rw_add_fuzz_seeds)
# (unindented: scripts/fuzz.sh finds generators by this line's start)
rw_add_fuzz_seeds(history_sync_seeds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_sync_seeds.cc
  DEPS rw_client_proto ZLIB::ZLIB)
endif()
