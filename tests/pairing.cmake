# QR pairing and prekeys against the simulated service and its simulated phone.
if(TARGET rw_testing_rig)
  rw_add_test(rw_pairing_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_test.cc
    DEPS rw_testing_rig PkgConfig::SODIUM OpenSSL::Crypto)
endif()
