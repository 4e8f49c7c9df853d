# The operator's view through the real executable: the stats method and the
# metrics endpoint against the simulated service, the exposition parsed with
# prometheus_client (Debian's python3-prometheus-client, in the system
# interpreter's path; scripts/bootstrap.sh installs it).
# Not in the ThreadSanitizer tree, which builds none of the process tests.
if(RW_BUILD_TESTS AND TARGET rw-fakeservice AND NOT RW_SANITIZE_THREAD)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(rw_metrics_python ${Python3_EXECUTABLE})
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import prometheus_client, jsonschema"
                  RESULT_VARIABLE rw_no_prometheus_client OUTPUT_QUIET ERROR_QUIET)
  if(rw_no_prometheus_client AND EXISTS /usr/bin/python3)
    set(rw_metrics_python /usr/bin/python3)
  endif()
  add_test(NAME StatsProcess.FiguresAgreeWithWhatHappened
    COMMAND ${rw_metrics_python} ${PROJECT_SOURCE_DIR}/tests/stats_process_test.py
            $<TARGET_FILE:mossharbor-ravenwire> $<TARGET_FILE:rw-fakeservice>
            ${PROJECT_SOURCE_DIR}/docs/host-protocol.schema.json ${PROJECT_SOURCE_DIR}/examples/host.py)
  set_tests_properties(StatsProcess.FiguresAgreeWithWhatHappened PROPERTIES TIMEOUT 240)
endif()
