rw_add_fuzz(session_record_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_record_fuzz.cc
  DEPS rw_signal)
rw_add_fuzz_seeds(session_record_seeds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_record_seeds.cc
  DEPS rw_signal)
