# The folders are layers, and each library sees only its own folder and the
# folders below it: an include that points up (or sideways) does not compile.
# Every layer gets an include root of its own in the build tree, holding links
# to exactly the folders it may use.
#
#   base  <  platform  <  net  <  update  <  ui
#                                      <  tools
#   app (entry) sees everything; tests and benchmarks see the source root.
set(LAUNCHER_LAYERS_BELOW_base "")
set(LAUNCHER_LAYERS_BELOW_platform base)
set(LAUNCHER_LAYERS_BELOW_net base platform)
set(LAUNCHER_LAYERS_BELOW_update base platform net)
set(LAUNCHER_LAYERS_BELOW_ui base platform net update)
set(LAUNCHER_LAYERS_BELOW_tools base platform net update)
set(LAUNCHER_LAYERS_BELOW_app base platform net update ui tools)

function(launcher_layer target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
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
