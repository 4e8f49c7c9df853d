# The operator's view through the real executable: the stats method and the
# metrics endpoint against the simulated service, the exposition parsed with
# prometheus_client (Debian's python3-prometheus-client, in the system
# interpreter's path; scripts/bootstrap.sh installs it).
# Not in the ThreadSanitizer tree, which builds none of the process tests.
if(RW_BUILD_TESTS AND TARGET rw-fakeservice AND NOT RW_SANITIZE_THREAD)
  rw_python_with(rw_metrics_python prometheus_client jsonschema)
  add_test(NAME StatsProcess.FiguresAgreeWithWhatHappened
    COMMAND ${rw_metrics_python} ${PROJECT_SOURCE_DIR}/tests/stats_process_test.py
            $<TARGET_FILE:mossharbor-ravenwire> $<TARGET_FILE:rw-fakeservice>
            ${PROJECT_SOURCE_DIR}/docs/host-protocol.schema.json ${PROJECT_SOURCE_DIR}/examples/host.py)
  set_tests_properties(StatsProcess.FiguresAgreeWithWhatHappened PROPERTIES TIMEOUT 240)
endif()
