rw_add_bench(signal_session_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_session_bench.cc
  DEPS rw_signal OpenSSL::Crypto PkgConfig::SODIUM)
