rw_add_fuzz(session_record_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_record_fuzz.cc
  DEPS rw_signal)
