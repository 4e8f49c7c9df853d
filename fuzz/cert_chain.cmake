rw_add_fuzz(cert_chain_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cert_chain_fuzz.cc
  DEPS rw_client)
