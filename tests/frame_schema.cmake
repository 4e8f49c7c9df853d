# Every frame that the process tests exchange with the sidecar (tests declared
# with FRAME_LOG) is checked against docs/host-protocol.schema.json: the log is
# cleared before the first of them and checked after the last. Run alone, with
# no process test before it, the check has nothing to look at and reports
# itself skipped.
# Not in the ThreadSanitizer tree, which builds none of the process tests.
if(RW_BUILD_TESTS AND NOT RW_SANITIZE_THREAD)
  rw_python_with(rw_schema_python jsonschema)
  set(rw_check_frames ${PROJECT_SOURCE_DIR}/scripts/check_frames.py)
  add_test(NAME FrameSchema.ClearLog
    COMMAND ${rw_schema_python} ${rw_check_frames} --clear ${RW_FRAME_LOG_DIR})
  add_test(NAME FrameSchema.FramesLoggedByTheProcessTestsAreValid
    COMMAND ${rw_schema_python} ${rw_check_frames}
            --schema ${PROJECT_SOURCE_DIR}/docs/host-protocol.schema.json ${RW_FRAME_LOG_DIR})
  set_tests_properties(FrameSchema.ClearLog PROPERTIES FIXTURES_SETUP SidecarFrameLog)
  set_tests_properties(FrameSchema.FramesLoggedByTheProcessTestsAreValid PROPERTIES
    FIXTURES_CLEANUP SidecarFrameLog
    SKIP_RETURN_CODE 77)
endif()

# The example host's reply to a received text, checked against the schema.
if(RW_BUILD_TESTS AND NOT RW_SANITIZE_THREAD)
  add_test(NAME HostExample.RepliesToTextsQuotingThem
    COMMAND ${rw_schema_python} ${PROJECT_SOURCE_DIR}/tests/host_example_test.py
            ${PROJECT_SOURCE_DIR}/docs/host-protocol.schema.json ${PROJECT_SOURCE_DIR}/examples/host.py)
endif()
