# The studio's configuration: one CMake script of plain set() lines (base
# URLs, mirrors, CA bundle, root keys, version, links; docs/studio.example.cmake)
# that every build of the studio's launcher reads, whatever the preset.
#
# Where it is: -DSTUDIO_CONFIG=FILE once (the cache remembers it), or else
# <source>/studio.cmake, or else <source>/../studio.cmake, the first that
# exists. LAUNCHER_CHANNEL (default "live") is set before the file is read, so
# that one file can give a second channel (a public test realm) its own
# addresses.
#
# Every variable the file sets becomes the cache entry of that name, so it
# carries any option the build has or gains without a change here. The file
# is read again at every configure and its values applied again, so an edit
# takes effect and nothing else resets them; a value given on the command line
# (-DNAME=...) for a name the file sets wins, and keeps winning at later
# configures, until the file's own value for it changes.
#
# A preset names no studio value itself (a preset's cacheVariables are applied
# again at every configure, over the cache): the development presets give
# their local server's addresses in STUDIO_DEFAULTS, a file read the same way
# whose values only fill names the cache does not hold yet.

set(LAUNCHER_CHANNEL "live" CACHE STRING "The release channel this build serves, as the studio file reads it")

function(_studio_locate out)
  if(DEFINED CACHE{STUDIO_CONFIG})
    set(${out} "$CACHE{STUDIO_CONFIG}" PARENT_SCOPE)
    return()
  endif()
  set(found "")
  foreach(candidate "${CMAKE_CURRENT_SOURCE_DIR}/studio.cmake" "${CMAKE_CURRENT_SOURCE_DIR}/../studio.cmake")
    if(EXISTS "${candidate}")
      get_filename_component(found "${candidate}" ABSOLUTE)
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The names a script sets and their values, read in a scope of their own so
# that nothing of it leaks into the build's variables.
function(_studio_read _studio_file _studio_names_out)
  get_cmake_property(_studio_names VARIABLES)
  foreach(_studio_name IN LISTS _studio_names)
    set(_studio_before_${_studio_name} "${${_studio_name}}")
  endforeach()
  include("${_studio_file}")
  get_cmake_property(_studio_after VARIABLES)
  set(_studio_names "")
  foreach(_studio_name IN LISTS _studio_after)
    if(_studio_name MATCHES "^(_studio_|CMAKE_|ARG)")
      continue()
    endif()
    if(NOT DEFINED _studio_before_${_studio_name}
       OR NOT "${${_studio_name}}" STREQUAL "${_studio_before_${_studio_name}}")
      list(APPEND _studio_names "${_studio_name}")
      set(_studio_value_${_studio_name} "${${_studio_name}}" PARENT_SCOPE)
    endif()
  endforeach()
  set(${_studio_names_out} "${_studio_names}" PARENT_SCOPE)
endfunction()

# Writes one value into the cache, keeping the type and help an option
# already has there.
function(_studio_cache name value help)
  get_property(type CACHE ${name} PROPERTY TYPE)
  get_property(doc CACHE ${name} PROPERTY HELPSTRING)
  if(NOT type OR type STREQUAL "UNINITIALIZED")
    set(type STRING)
  endif()
  if(NOT doc)
    set(doc "${help}")
  endif()
  set(${name} "${value}" CACHE ${type} "${doc}" FORCE)
endfunction()

function(studio_apply)
  _studio_locate(config)
  set(STUDIO_CONFIG "${config}" CACHE FILEPATH "The studio's configuration (cmake/Studio.cmake); empty: none")
  set(first_configure FALSE)
  if(NOT DEFINED CACHE{_STUDIO_READ})
    set(first_configure TRUE)
  endif()
  set(_STUDIO_READ TRUE CACHE INTERNAL "the studio file was read once in this build folder")

  if(NOT STUDIO_CONFIG STREQUAL "")
    if(NOT EXISTS "${STUDIO_CONFIG}")
      message(FATAL_ERROR "STUDIO_CONFIG names no file: '${STUDIO_CONFIG}'")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${STUDIO_CONFIG}")
    _studio_read("${STUDIO_CONFIG}" names)
    foreach(name IN LISTS names)
      set(studio "${_studio_value_${name}}")
      set(applied_key _STUDIO_APPLIED_${name})
      # A value the cache holds that the file did not put there came from
      # the command line: on a first configure any value at all, later one
      # that differs from what the file last applied while the file still
      # says the same.
      set(overridden FALSE)
      if(DEFINED CACHE{${name}} AND NOT "$CACHE{${name}}" STREQUAL "${studio}")
        if(first_configure)
          set(overridden TRUE)
        elseif(DEFINED CACHE{${applied_key}} AND NOT "$CACHE{${name}}" STREQUAL "$CACHE{${applied_key}}"
               AND "${studio}" STREQUAL "$CACHE{${applied_key}}")
          set(overridden TRUE)
        endif()
      endif()
      if(overridden)
        message(STATUS "${name}: '$CACHE{${name}}' from the command line, over the studio file's '${studio}'")
      else()
        _studio_cache(${name} "${studio}" "Set by the studio file")
      endif()
      set(${applied_key} "${studio}" CACHE INTERNAL "what the studio file last gave ${name}")
    endforeach()
    message(STATUS "Studio configuration: ${STUDIO_CONFIG} (channel ${LAUNCHER_CHANNEL})")
  endif()

  set(STUDIO_DEFAULTS "" CACHE FILEPATH "Values for names neither the cache nor the studio file gives (presets)")
  if(NOT STUDIO_DEFAULTS STREQUAL "")
    _studio_read("${STUDIO_DEFAULTS}" names)
    foreach(name IN LISTS names)
      if(NOT DEFINED CACHE{${name}})
        _studio_cache(${name} "${_studio_value_${name}}" "Set by the preset's defaults")
      endif()
    endforeach()
  endif()
endfunction()

studio_apply()
