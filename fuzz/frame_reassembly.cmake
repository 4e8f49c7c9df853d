# The reassembler is pure, so the fuzz target compiles it directly and needs
# neither Asio nor Beast.
rw_add_fuzz(frame_reassembly_fuzz
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/frame_reassembly_fuzz.cc
    ${PROJECT_SOURCE_DIR}/client/socket/frame_reassembler.cc
  DEPS rw_common)
rw_add_fuzz_seeds(frame_reassembly_seeds
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_reassembly_seeds.cc
  DEPS rw_common)
