rw_add_bench(signal_keys_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_keys_bench.cc
  DEPS rw_signal OpenSSL::Crypto PkgConfig::SODIUM)
