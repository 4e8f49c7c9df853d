# Needs the independent builder of app-state snapshots (testing/fakeservice).
if(TARGET rw_fakeservice_appstate)
  rw_add_bench(appstate_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/appstate_bench.cc
    DEPS rw_client_appstate rw_client_sqlstore rw_fakeservice_appstate OpenSSL::Crypto)
endif()
