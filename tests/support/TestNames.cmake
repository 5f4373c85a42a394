# SPDX-License-Identifier: GPL-3.0-or-later
# Fails when a test's name is not plain: every name ctest lists must be letters, digits, "_",
# "." and "/" only (no parameter bytes, no blanks), so that it can be given back to ctest -R or
# --gtest_filter; and no parameterised case may print as raw bytes in a test binary's list.
# Run as: cmake -DCTEST=... -DBUILD_DIR=... -DBINARIES=a;b -P TestNames.cmake
execute_process(COMMAND "${CTEST}" -N WORKING_DIRECTORY "${BUILD_DIR}"
                OUTPUT_VARIABLE listing ERROR_QUIET)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" lines "${listing}")
list(LENGTH lines count)
if(count EQUAL 0)
  message(FATAL_ERROR "ctest -N listed no tests")
endif()
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  if(NOT name MATCHES "^[A-Za-z0-9_./]+$")
    message(SEND_ERROR "not a plain test name: ${name}")
  endif()
endforeach()
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND "${binary}" --gtest_list_tests OUTPUT_VARIABLE tests ERROR_QUIET)
  string(REGEX MATCHALL "[^\n]*-byte object <[^\n]*" raw "${tests}")
  foreach(line IN LISTS raw)
    message(SEND_ERROR "${binary}: a case printed as bytes: ${line}")
  endforeach()
endforeach()
message(STATUS "${count} test names checked")
