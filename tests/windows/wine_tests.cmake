# The Windows build's tests under Wine: the unit tests, a smoke run of
# Publisher.exe, and the end-to-end scenarios against a Linux build's content
# server. Wine is the one for this build's machine; the unit tests and the
# publisher share a prefix of their own, made fresh before them and left with
# nothing running after.
set(LAUNCHER_LINUX_BUILD_DIR "" CACHE PATH
    "A Linux build folder of this project, whose publisher, content server and local authority the runs under Wine use")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  find_program(WINE_PROGRAM wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
else()
  find_program(WINE_PROGRAM wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
endif()
if(NOT WINE_PROGRAM)
  message(STATUS "No Wine for ${CMAKE_SYSTEM_PROCESSOR}: the Windows tests are built, not run")
  return()
endif()

set(WINE_RUN /bin/bash ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${WINE_PROGRAM}
    ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
add_test(NAME wine.prefix.fresh COMMAND ${WINE_RUN} --fresh)
add_test(NAME wine.prefix.left_clean COMMAND ${WINE_RUN} --stop)
set_tests_properties(wine.prefix.fresh PROPERTIES LABELS wine FIXTURES_SETUP wine_prefix)
set_tests_properties(wine.prefix.left_clean PROPERTIES LABELS wine FIXTURES_CLEANUP wine_prefix)

# Listed at build time by the test program itself under Wine: every name as
# GoogleTest gives it, parameterized and typed ones too.
include(GoogleTest)
set_target_properties(unit_tests_win PROPERTIES CROSSCOMPILING_EMULATOR "${WINE_RUN}")
gtest_discover_tests(unit_tests_win TEST_PREFIX wine.unit.
                     PROPERTIES LABELS unit FIXTURES_REQUIRED wine_prefix DISCOVERY_TIMEOUT 120)

# Publish, verify the result here and by the Linux publisher, and refuse a
# device name.
function(publisher_check name folder sources expect)
  add_test(NAME wine.publisher.${name}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${CMAKE_CURRENT_BINARY_DIR}/wine-publisher/${folder} -DSOURCES=${sources}
      -DEXPECT=${expect} -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/publisher_check.cmake -- ${ARGN})
  set_tests_properties(wine.publisher.${name} PROPERTIES LABELS publisher FIXTURES_REQUIRED wine_prefix)
endfunction()
publisher_check(game published game 0 ${WINE_RUN} $<TARGET_FILE:publisher> game src out --level 3)
publisher_check(verify published "" 0 ${WINE_RUN} $<TARGET_FILE:publisher> verify out)
publisher_check(device_name_refused refused device-name 1 ${WINE_RUN} $<TARGET_FILE:publisher> game bad out2)
set_tests_properties(wine.publisher.game PROPERTIES FIXTURES_SETUP wine_published)
set_tests_properties(wine.publisher.verify PROPERTIES FIXTURES_REQUIRED "wine_prefix;wine_published")
if(NOT LAUNCHER_LINUX_BUILD_DIR)
  message(STATUS "No LAUNCHER_LINUX_BUILD_DIR: no check by the Linux publisher, no end-to-end scenarios under Wine")
  return()
endif()
publisher_check(verify_by_linux published "" 0 ${LAUNCHER_LINUX_BUILD_DIR}/publisher verify out)
set_tests_properties(wine.publisher.verify_by_linux PROPERTIES FIXTURES_REQUIRED wine_published)

# The scenarios, one at a time in a prefix of their own, each in a network
# namespace of its own where the machine allows it, so that the build's fixed
# port is free.
set(LAUNCHER_SIGNING_KEYS "" CACHE PATH
    "The folder of the studio's keys (release.key, release-keys.json) under the root this build trusts")
if(LAUNCHER_ROOT_KEYS AND NOT LAUNCHER_SIGNING_KEYS)
  message(FATAL_ERROR "A build with LAUNCHER_ROOT_KEYS runs its scenarios on signed content: set LAUNCHER_SIGNING_KEYS")
endif()
find_program(XVFB_PROGRAM Xvfb)
if(XVFB_PROGRAM AND LAUNCHER_BASE_URL MATCHES "^https://localhost:([0-9]+)/")
  set(WINE_E2E /bin/bash ${PROJECT_SOURCE_DIR}/scripts/own-network.sh /usr/bin/python3
    ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine_e2e.py --launcher $<TARGET_FILE:launcher> --starter $<TARGET_FILE:record_args>
    --server ${LAUNCHER_LINUX_BUILD_DIR}/tests/content_server --pki ${LAUNCHER_LINUX_BUILD_DIR}/tests/local-pki
    --source ${PROJECT_SOURCE_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/wine-e2e --port ${CMAKE_MATCH_1}
    --version ${LAUNCHER_VERSION} --wine ${WINE_PROGRAM} --publisher ${LAUNCHER_LINUX_BUILD_DIR}/publisher
    --linux-launcher ${LAUNCHER_LINUX_BUILD_DIR}/launcher --keys "${LAUNCHER_SIGNING_KEYS}")
  add_test(NAME wine.scenarios.prefix COMMAND ${WINE_E2E} --make-prefix)
  set_tests_properties(wine.scenarios.prefix PROPERTIES LABELS wine FIXTURES_SETUP wine_scenarios
                       RESOURCE_LOCK wine_scenarios TIMEOUT 300)
  foreach(scenario first-start old-layout second-launcher play repair self-update create-update 3gib-file
                  tampered-starter http2 http2-faults patch staged-kill install-state)
    add_test(NAME wine.scenario.${scenario} COMMAND ${WINE_E2E} --only ${scenario})
    set_tests_properties(wine.scenario.${scenario} PROPERTIES LABELS scenario FIXTURES_REQUIRED wine_scenarios
                         RESOURCE_LOCK wine_scenarios TIMEOUT 900)
  endforeach()
endif()
