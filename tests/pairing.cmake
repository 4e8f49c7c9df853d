# QR pairing and prekeys against the simulated service and its simulated phone.
if(TARGET rw_fakeservice)
  rw_add_test(rw_pairing_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_test.cc
    DEPS rw_fakeservice rw_client rw_client_sqlstore rw_testing_store PkgConfig::SODIUM OpenSSL::Crypto)
endif()
