rw_add_fuzz(cert_chain_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cert_chain_fuzz.cc
  DEPS rw_client_core)
# The generator signs with the simulated service's certificate authority,
# compiled in directly so that the rest of the fake service is not built.
rw_add_fuzz_seeds(cert_chain_seeds
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cert_chain_seeds.cc
    ${PROJECT_SOURCE_DIR}/testing/fakeservice/cert_chain.cc
  DEPS rw_client_core)
