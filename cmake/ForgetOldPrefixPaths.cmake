# The paths that find_package, find_path and find_library found under one
# Windows dependency prefix stay in a build folder's cache. Reconfigured with
# another LAUNCHER_WINDOWS_PREFIX (another dependency key), the folder would
# still link the old prefix's libraries: forget every path found under the
# previous prefix, so that it is looked up again under the new one.
set(_old_prefix "${LAUNCHER_PREFIX_OF_FOUND_PATHS}")
if(NOT _old_prefix STREQUAL "" AND NOT _old_prefix STREQUAL "${LAUNCHER_WINDOWS_PREFIX}")
  get_cmake_property(_cached CACHE_VARIABLES)
  foreach(_var IN LISTS _cached)
    get_property(_type CACHE ${_var} PROPERTY TYPE)
    get_property(_value CACHE ${_var} PROPERTY VALUE)
    string(FIND "${_value}/" "${_old_prefix}/" _at)
    if(_type MATCHES "^(FILE)?PATH$" AND NOT _var MATCHES "^CMAKE_" AND _at EQUAL 0)
      unset(${_var} CACHE)
    endif()
  endforeach()
endif()
set(LAUNCHER_PREFIX_OF_FOUND_PATHS "${LAUNCHER_WINDOWS_PREFIX}" CACHE INTERNAL
    "The LAUNCHER_WINDOWS_PREFIX under which the cached paths were found")
