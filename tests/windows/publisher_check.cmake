# One check of the publisher smoke run: runs a command in its folder and wants
# the given exit status. SOURCES makes the folder anew first, with what an
# operator would publish (game: a map in a folder, a Thai name, an empty file)
# or a name Windows keeps for a device (device-name).
#   cmake -DFOLDER=DIR [-DSOURCES=game|device-name] -DEXPECT=STATUS -P publisher_check.cmake -- COMMAND [ARGS...]
cmake_minimum_required(VERSION 3.25)

if(SOURCES STREQUAL "game")
  file(REMOVE_RECURSE "${FOLDER}")
  file(WRITE "${FOLDER}/src/maps/harbor.dat" "harbour\n")
  file(WRITE "${FOLDER}/src/ไทย.dat" "thai\n")
  file(WRITE "${FOLDER}/src/empty.dat" "")
elseif(SOURCES STREQUAL "device-name")
  file(REMOVE_RECURSE "${FOLDER}")
  file(WRITE "${FOLDER}/bad/con.txt" "x")
elseif(NOT SOURCES STREQUAL "")
  message(FATAL_ERROR "no sources called '${SOURCES}'")
endif()

set(command "")
set(after_dashes OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_dashes ON)
  endif()
endforeach()
execute_process(COMMAND ${command} WORKING_DIRECTORY "${FOLDER}" RESULT_VARIABLE status)
if(NOT status STREQUAL "${EXPECT}")
  list(JOIN command " " shown)
  message(FATAL_ERROR "status ${status}, expected ${EXPECT}: ${shown}")
endif()
