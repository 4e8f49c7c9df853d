rw_add_fuzz(stanza_decode_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stanza_decode_fuzz.cc
  DEPS rw_client_binary)
rw_add_fuzz_seeds(stanza_decode_seeds
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stanza_decode_seeds.cc
  DEPS rw_client_binary ZLIB::ZLIB)
