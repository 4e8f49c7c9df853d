rw_add_fuzz(signal_message_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_message_fuzz.cc
  DEPS rw_signal)
# Seeds from the library's encoders (signal_wire_seeds.cc), where the fuzz
# folder builds seed generators.
if(COMMAND rw_add_fuzz_seeds)
# (unindented: scripts/fuzz.sh finds generators by this line's start)
rw_add_fuzz_seeds(signal_message_seeds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_wire_seeds.cc
  DEPS rw_signal)
  if(TARGET signal_message_seeds)
    target_compile_definitions(signal_message_seeds PRIVATE RW_SEED_KIND=1)
  endif()
endif()
