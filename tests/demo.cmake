# The demo of scripts/run.sh, non-interactive: the example host starts the
# simulated service with its phone and the sidecar, the phone scans the first
# code, the simulated contact writes to the bot, the host replies quoting it,
# and the host exits 0 once the contact decrypted the reply and the bot's
# stats were printed.
# Not in the ThreadSanitizer tree, which builds only the tests of shared state.
if(RW_BUILD_TESTS AND TARGET rw-fakeservice AND NOT RW_SANITIZE_THREAD)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME Demo.ANewBotPairsAndAnswersAContact
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/examples/host.py --demo --auto-scan
            --sidecar $<TARGET_FILE:mossharbor-ravenwire>
            --fakeservice $<TARGET_FILE:rw-fakeservice>)
  set_tests_properties(Demo.ANewBotPairsAndAnswersAContact PROPERTIES TIMEOUT 120)
endif()
