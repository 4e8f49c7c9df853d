# Helpers shared by every folder: one static library per folder, one test binary
# per library, each linking only downward.

include(GoogleTest)

# rw_add_library(<target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(rw_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${RW_WARNINGS})
endfunction()

# rw_python_with(<var> <module>...): sets <var> to a Python interpreter that
# imports every module: the one CMake found when it does, else the system's
# /usr/bin/python3, where Debian's python3-* packages (installed by
# scripts/bootstrap.sh) live.
function(rw_python_with var)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  string(REPLACE ";" ", " imports "${ARGN}")
  set(python ${Python3_EXECUTABLE})
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import ${imports}"
                  RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing AND EXISTS /usr/bin/python3)
    set(python /usr/bin/python3)
  endif()
  set(${var} ${python} PARENT_SCOPE)
endfunction()

# Where the tests that drive the sidecar process log the frames they exchange
# (testing/harness/sidecar_process.h), for the frame schema check in
# tests/frame_schema.cmake.
set(RW_FRAME_LOG_DIR ${PROJECT_BINARY_DIR}/frame-log)

# rw_add_test(<target> SOURCES ... [DEPS ...] [FRAME_LOG])
# FRAME_LOG: the tests log their sidecar frames to RW_FRAME_LOG_DIR and run
# between the fixture that clears it and the check that validates it.
function(rw_add_test target)
  cmake_parse_arguments(ARG "FRAME_LOG" "" "SOURCES;DEPS" ${ARGN})
  if(NOT RW_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${RW_WARNINGS})
  set(env "RW_BINARY_DIR=${PROJECT_BINARY_DIR};RW_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  set(fixture)
  if(ARG_FRAME_LOG)
    string(APPEND env ";RW_FRAME_LOG=${RW_FRAME_LOG_DIR}")
    set(fixture PROPERTIES FIXTURES_REQUIRED SidecarFrameLog)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} ${fixture})
  # The environment is set by a script of its own that runs after discovery:
  # through the discovery's PROPERTIES only the first variable of the list
  # would arrive (the others become property names of their own).
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${env_script}
    "foreach(name IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${name}\" PROPERTIES ENVIRONMENT \"${env}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()

# rw_add_bench(<target> SOURCES ... [DEPS ...])
function(rw_add_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT RW_BUILD_BENCH)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_options(${target} PRIVATE ${RW_WARNINGS})
endfunction()

# rw_add_fuzz(<target> SOURCES ... [DEPS ...]): a libFuzzer target (fuzz preset).
function(rw_add_fuzz target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT RW_BUILD_FUZZ)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()
