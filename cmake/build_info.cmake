# Run at every build: writes OUT from the git revision of SRC, touching it only
# when a value changed, so the version line always names the commit built.
set(commit "000000000000")
set(stamp "00010101000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE rev RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    string(SUBSTRING "${rev}" 0 12 commit)
    set(ENV{TZ} UTC)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S
      WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(content "// Generated at build time from the git revision.
#include \"sidecar/build_info.h\"
namespace rw::sidecar {
const char* const kClientLibraryVersion = \"v0.0.0-${stamp}-${commit}\";
const char* const kCommit = \"${commit}\";
}  // namespace rw::sidecar
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
