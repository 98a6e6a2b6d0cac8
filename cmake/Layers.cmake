# The layers of the code: a folder may include only itself and the folders it names.
#   wux_layer(protocol)                        # a leaf
#   wux_layer(engine protocol transfer devicedata)
# Configuring fails on an include of any other folder of the project, and an edit of a file
# configures again, so an include that runs back up a layer never builds.
include_guard(GLOBAL)

set(WUX_FOLDERS version protocol transfer devicedata engine serial host service cli ui app sim tests)

function(wux_layer folder)
  set(allowed ${folder} ${ARGN})
  set(forbidden ${WUX_FOLDERS})
  list(REMOVE_ITEM forbidden ${allowed})
  list(JOIN forbidden "|" pattern)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.hpp
       ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  foreach(file ${files})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} wrong REGEX "^[ \t]*#[ \t]*include[ \t]+\"(${pattern})/")
    if(wrong)
      message(FATAL_ERROR "${file} reaches out of its layer (${folder} may include only "
                          "${allowed}): ${wrong}")
    endif()
  endforeach()
endfunction()
