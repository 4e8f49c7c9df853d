# The pure half of message receive, from stanza bytes; the decryption against
# the stores is exercised from damaged stanzas in tests/receive_test.cc.
rw_add_fuzz(message_receive_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/message_receive_fuzz.cc
  DEPS rw_client)
