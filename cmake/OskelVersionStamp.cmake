# Writes the header of the build's version values; run by the
# oskel_version_stamp target on every build (cmake -P), so that the record
# names the commit that was built, not the one that was configured.
#
#   -DSOURCE_DIR=<clone> -DOUTPUT=<header> -DFALLBACK_VERSION=v<x.y.z>
#   [-DGIT_EXECUTABLE=<git>]
#
# The release tag is the newest tag reachable from HEAD, the commit HEAD;
# without git, or outside a clone, FALLBACK_VERSION and "unknown" stand in.
# The header is left untouched while tag and commit stay the same, so a
# rebuild of the same commit recompiles and relinks nothing; the build date is
# therefore the time of the first build of this commit.
foreach(var SOURCE_DIR OUTPUT FALLBACK_VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "OskelVersionStamp: ${var} is not set")
  endif()
endforeach()

set(OSKEL_GIT_VERSION "${FALLBACK_VERSION}")
set(OSKEL_GIT_COMMIT "unknown")
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --abbrev=0
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE tag_rc OUTPUT_VARIABLE tag
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(tag_rc EQUAL 0 AND NOT tag STREQUAL "")
    set(OSKEL_GIT_VERSION "${tag}")
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE commit_rc OUTPUT_VARIABLE commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_rc EQUAL 0 AND NOT commit STREQUAL "")
    set(OSKEL_GIT_COMMIT "${commit}")
  endif()
endif()

# The values become C string literals.
foreach(var OSKEL_GIT_VERSION OSKEL_GIT_COMMIT)
  string(REPLACE "\\" "\\\\" ${var} "${${var}}")
  string(REPLACE "\"" "\\\"" ${var} "${${var}}")
endforeach()

set(wanted "#define OSKEL_GIT_VERSION \"${OSKEL_GIT_VERSION}\";#define OSKEL_GIT_COMMIT \"${OSKEL_GIT_COMMIT}\"")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" held REGEX "^#define OSKEL_GIT_(VERSION|COMMIT) ")
  if("${held}" STREQUAL "${wanted}")
    return()
  endif()
endif()

string(TIMESTAMP OSKEL_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUTPUT}.tmp"
  "// Written by cmake/OskelVersionStamp.cmake when the build runs.\n"
  "#pragma once\n"
  "#define OSKEL_GIT_VERSION \"${OSKEL_GIT_VERSION}\"\n"
  "#define OSKEL_GIT_COMMIT \"${OSKEL_GIT_COMMIT}\"\n"
  "#define OSKEL_BUILD_DATE \"${OSKEL_BUILD_DATE}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
