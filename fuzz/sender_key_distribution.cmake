rw_add_fuzz(sender_key_distribution_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_key_distribution_fuzz.cc
  DEPS rw_signal)
# Seeds from the library's encoders (signal_wire_seeds.cc), where the fuzz
# folder builds seed generators.
if(COMMAND rw_add_fuzz_seeds)
# (unindented: scripts/fuzz.sh finds generators by this line's start)
rw_add_fuzz_seeds(sender_key_distribution_seeds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_wire_seeds.cc
  DEPS rw_signal)
  if(TARGET sender_key_distribution_seeds)
    target_compile_definitions(sender_key_distribution_seeds PRIVATE RW_SEED_KIND=4)
  endif()
endif()
