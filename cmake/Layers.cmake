# The folders are layers, and each library sees only its own folder and the
# folders below it: an include that points up (or sideways) does not compile.
# Every layer gets an include root of its own in the build tree, holding links
# to exactly the folders it may use.
#
#   base  <  platform  <  content  <  update  <  ui
#                      <  net      <  update
#                         content  <  tools
#   app (entry) sees everything; tests and benchmarks see the source root.
# content and net see nothing of each other; tools (the publisher) sees
# neither net nor update.
set(LAUNCHER_LAYERS_BELOW_base "")
set(LAUNCHER_LAYERS_BELOW_platform base)
set(LAUNCHER_LAYERS_BELOW_content base platform)
set(LAUNCHER_LAYERS_BELOW_net base platform)
set(LAUNCHER_LAYERS_BELOW_update base platform content net)
set(LAUNCHER_LAYERS_BELOW_ui base platform content net update)
set(LAUNCHER_LAYERS_BELOW_tools base platform content)
set(LAUNCHER_LAYERS_BELOW_app base platform content net update ui tools)

function(launcher_layer target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  # A folder this layer no longer sees (the layers were redrawn) loses its
  # link in a build folder made before, or the old arrow would still compile.
  file(GLOB present RELATIVE ${root} ${root}/*)
  foreach(entry ${present})
    if(NOT entry IN_LIST LAUNCHER_LAYERS_BELOW_${folder} AND NOT entry STREQUAL folder)
      file(REMOVE ${root}/${entry})
    endif()
  endforeach()
  set(linked TRUE)
  foreach(visible ${folder} ${LAUNCHER_LAYERS_BELOW_${folder}})
    if(NOT EXISTS ${root}/${visible})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${visible} ${root}/${visible} RESULT failed SYMBOLIC)
      if(failed)
        set(linked FALSE)
      endif()
    endif()
  endforeach()
  if(linked)
    target_include_directories(${target} PRIVATE ${root})
  else()
    # No symbolic links here (Windows without developer mode): the layers
    # are then checked by the builds that have them.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()
