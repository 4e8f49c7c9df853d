# The pure half of message receive, from stanza bytes; the decryption against
# the stores is exercised from damaged stanzas in tests/receive_test.cc.
rw_add_fuzz(message_receive_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/message_receive_fuzz.cc
  DEPS rw_client_messaging)
# Seeds: stanzas around real wire messages (message_receive_seeds.cc).
if(COMMAND rw_add_fuzz_seeds)
# (unindented: scripts/fuzz.sh finds generators by this line's start)
rw_add_fuzz_seeds(message_receive_seeds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_receive_seeds.cc
  DEPS rw_client_binary rw_signal)
endif()
