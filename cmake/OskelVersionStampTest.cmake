# Runs cmake/OskelVersionStamp.cmake into a scratch folder and checks that it
# keeps the header while tag and commit stay the same, and rewrites it, date
# included, when they change.
#
#   -DSTAMP=<script> -DSOURCE_DIR=<clone> -DWORK=<scratch dir> [-DGIT_EXECUTABLE=<git>]
set(out "${WORK}/include/pkg/config/version_values.h")
file(REMOVE_RECURSE "${WORK}")

function(stamp git)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_DIR} -DOUTPUT=${out}
                          -DFALLBACK_VERSION=v9.8.7 -DGIT_EXECUTABLE=${git} -P "${STAMP}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the stamp failed: ${rc}")
  endif()
endfunction()

function(expect text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: no match for ${regex} in\n${text}")
  endif()
endfunction()

set(head "")
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(head "")
  endif()
endif()
set(date_re "#define OSKEL_BUILD_DATE \"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z\"")

# No git: the fallback values, and a date.
stamp("")
file(READ "${out}" text)
expect("${text}" "#define OSKEL_GIT_VERSION \"v9.8.7\"" "without git")
expect("${text}" "#define OSKEL_GIT_COMMIT \"unknown\"" "without git")
expect("${text}" "${date_re}" "without git")
if(head STREQUAL "")
  message(STATUS "no git clone: only the fallback values were checked")
  return()
endif()

# With git the commit is HEAD, written over the header of the run before.
stamp("${GIT_EXECUTABLE}")
file(READ "${out}" text)
expect("${text}" "#define OSKEL_GIT_COMMIT \"${head}\"" "with git")
expect("${text}" "${date_re}" "with git")

# Same tag and commit: the header stays byte for byte, its date too.
string(REGEX REPLACE "OSKEL_BUILD_DATE \"[^\"]*\"" "OSKEL_BUILD_DATE \"2000-01-01T00:00:00Z\"" aged "${text}")
file(WRITE "${out}" "${aged}")
stamp("${GIT_EXECUTABLE}")
file(READ "${out}" again)
if(NOT again STREQUAL aged)
  message(FATAL_ERROR "the header was rewritten for an unchanged commit:\n${again}")
endif()

# A header of another commit is replaced, with a new date.
string(REPLACE "${head}" "0123456789abcdef0123456789abcdef01234567" older "${aged}")
file(WRITE "${out}" "${older}")
stamp("${GIT_EXECUTABLE}")
file(READ "${out}" text)
expect("${text}" "#define OSKEL_GIT_COMMIT \"${head}\"" "after a new commit")
if(text MATCHES "2000-01-01")
  message(FATAL_ERROR "the date was kept for a new commit:\n${text}")
endif()
file(REMOVE_RECURSE "${WORK}")
