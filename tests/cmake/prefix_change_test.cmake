# A build folder reconfigured with another LAUNCHER_WINDOWS_PREFIX finds its
# libraries under the new prefix, not the ones cached under the old one.
#   cmake -DSOURCE=ROOT -DWORK=DIR -P prefix_change_test.cmake
file(REMOVE_RECURSE "${WORK}")
foreach(key old new)
  file(WRITE "${WORK}/${key}/include/probe.h" "")
  file(WRITE "${WORK}/${key}/lib/libprobe.a" "")
  file(WRITE "${WORK}/${key}/lib/cmake/probe/probe-config.cmake" "")
endforeach()
file(WRITE "${WORK}/project/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(prefix_change NONE)
list(APPEND CMAKE_MODULE_PATH \"${SOURCE}/cmake\")
include(ForgetOldPrefixPaths)
find_path(PROBE_INCLUDE_DIR probe.h PATHS \${LAUNCHER_WINDOWS_PREFIX}/include NO_DEFAULT_PATH)
find_library(PROBE_LIBRARY NAMES libprobe.a PATHS \${LAUNCHER_WINDOWS_PREFIX}/lib NO_DEFAULT_PATH)
find_package(probe CONFIG REQUIRED PATHS \${LAUNCHER_WINDOWS_PREFIX} NO_DEFAULT_PATH)
")
foreach(key old new)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/project" -B "${WORK}/build"
                  "-DLAUNCHER_WINDOWS_PREFIX=${WORK}/${key}" RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "configuring with the ${key} prefix failed")
  endif()
endforeach()
file(STRINGS "${WORK}/build/CMakeCache.txt" found REGEX "^(PROBE_INCLUDE_DIR|PROBE_LIBRARY|probe_DIR):")
set(expected "PROBE_INCLUDE_DIR:PATH=${WORK}/new/include;PROBE_LIBRARY:FILEPATH=${WORK}/new/lib/libprobe.a"
             "probe_DIR:PATH=${WORK}/new/lib/cmake/probe")
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "after the prefix changed, the cache holds\n  ${found}\nnot\n  ${expected}")
endif()
