# The studio's values survive every re-configure, whatever the preset:
# configures the real project (no build) in build folders of its own, one
# sequence of configures per case, and reads what the launcher would have
# compiled in (base/config.h) and the cache.
#   cmake -DSOURCE=ROOT -DWORK=DIR -P studio_config_test.cmake
file(REMOVE_RECURSE "${WORK}")
set(cdn "https://cdn.example.com/kzpnew")
set(beta "https://beta.example.com/kzpnew")
set(key "aa00000000000000000000000000000000000000000000000000000000000000")
file(WRITE "${WORK}/studio.cmake" "
if(LAUNCHER_CHANNEL STREQUAL \"beta\")
  set(LAUNCHER_BASE_URL \"${beta}/launcher/\")
  set(GAME_BASE_URL \"${beta}/game/\")
else()
  set(LAUNCHER_BASE_URL \"${cdn}/launcher/\")
  set(GAME_BASE_URL \"${cdn}/game/\")
endif()
set(WEBSITE_URL \"https://studio.example.com/\")
set(LAUNCHER_ROOT_KEYS \"${key}\")
set(GAME_MIRROR_URLS \"https://m1.example.com/game/\" \"https://m2.example.com/game/\")
")
file(WRITE "${WORK}/edited.cmake" "set(GAME_BASE_URL \"https://edited.example.com/game/\")\n")

# Each case: its preset, then its configures separated by "--", each a list
# of -D arguments or the word EDIT (the studio file gains edited.cmake's
# line); then the values expected after the last one, as NAME=VALUE: a
# lower-case name is a constant of base/config.h, an upper-case one a cache
# entry (a list with commas).
set(cases
  "release_url_on_the_command_line|release|-DLAUNCHER_BASE_URL=${cdn}/launcher/ -DGAME_BASE_URL=${cdn}/game/ -- -DLAUNCHER_VERSION=v9.9.9|launcherBaseUrl=${cdn}/launcher/ gameBaseUrl=${cdn}/game/ launcherVersion=v9.9.9"
  "release_with_a_studio_file|release|-DSTUDIO_CONFIG=${WORK}/studio.cmake -- -DLAUNCHER_VERSION=v9.9.9|launcherBaseUrl=${cdn}/launcher/ gameBaseUrl=${cdn}/game/ launcherVersion=v9.9.9 websiteUrl=https://studio.example.com/ rootPublicKeys=${key} GAME_MIRROR_URLS=https://m1.example.com/game/,https://m2.example.com/game/"
  "development_preset_with_a_studio_file|asan|-DSTUDIO_CONFIG=${WORK}/studio.cmake -- -DLAUNCHER_VERSION=v9.9.9|launcherBaseUrl=${cdn}/launcher/ gameBaseUrl=${cdn}/game/ launcherVersion=v9.9.9"
  "development_preset_alone|asan|-DLAUNCHER_VERSION=v9.9.8 -- -DLAUNCHER_VERSION=v9.9.9|launcherBaseUrl=https://localhost:8443/kzpnew/launcher/ launcherVersion=v9.9.9"
  "an_edited_studio_file_takes_effect|release|-DSTUDIO_CONFIG=${WORK}/studio.cmake -- EDIT|gameBaseUrl=https://edited.example.com/game/ launcherBaseUrl=${cdn}/launcher/"
  "the_command_line_over_the_studio_file|release|-DSTUDIO_CONFIG=${WORK}/studio.cmake -- -DWEBSITE_URL=https://cli.example.com/ -- -DLAUNCHER_VERSION=v9.9.9|websiteUrl=https://cli.example.com/ launcherBaseUrl=${cdn}/launcher/"
  "a_second_channel|release|-DSTUDIO_CONFIG=${WORK}/studio.cmake -DLAUNCHER_CHANNEL=beta -- -DLAUNCHER_VERSION=v9.9.9|launcherBaseUrl=${beta}/launcher/ gameBaseUrl=${beta}/game/"
)
# Configure only what the launcher's own build needs.
set(common -DLAUNCHER_BUILD_TESTS=OFF -DLAUNCHER_BUILD_BENCH=OFF)

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 preset)
  list(GET parts 2 steps)
  list(GET parts 3 expected)
  set(build "${WORK}/${name}")
  file(COPY_FILE "${WORK}/studio.cmake" "${WORK}/studio.original")
  string(REPLACE " -- " ";" steps "${steps}")
  foreach(step IN LISTS steps)
    separate_arguments(arguments UNIX_COMMAND "${step}")
    if(arguments STREQUAL "EDIT")
      file(READ "${WORK}/edited.cmake" edit)
      file(APPEND "${WORK}/studio.cmake" "${edit}")
      set(arguments "")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" --preset ${preset} -B "${build}" ${common} ${arguments}
                    WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
    if(failed)
      message(FATAL_ERROR "${name}: configuring with '${step}' failed:\n${errors}")
    endif()
  endforeach()
  file(COPY_FILE "${WORK}/studio.original" "${WORK}/studio.cmake")

  file(READ "${build}/base/generated/base/config.h" config)
  separate_arguments(expected UNIX_COMMAND "${expected}")
  foreach(pair IN LISTS expected)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} key_name)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${pair}" ${at} -1 value)
    if(key_name MATCHES "^[a-z]")
      string(REGEX MATCH "${key_name}\\[\\] = \"([^\"]*)\"" found "${config}")
      set(found "${CMAKE_MATCH_1}")
    else()
      file(STRINGS "${build}/CMakeCache.txt" found REGEX "^${key_name}:")
      string(REGEX REPLACE "^[^=]*=" "" found "${found}")
      string(REGEX REPLACE "\\\\?;" "," found "${found}")  # a list as the expectation spells it
    endif()
    if(NOT found STREQUAL value)
      string(APPEND failures "\n  ${name}: ${key_name} is '${found}', not '${value}'")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "after re-configuring:${failures}")
endif()
