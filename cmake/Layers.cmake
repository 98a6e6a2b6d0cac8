# The layers of the code: a folder may include only itself and the folders below it.
#
#   wux_layer(engine)
#
# in a folder's CMakeLists.txt checks every file of the folder against the table below:
# configuring fails on an include of any other folder of the project, and an edit of a file
# configures again, so an include that runs back up a layer never builds. The table is the one
# place that says which layer may use which.
include_guard(DIRECTORY)

set(WUX_FOLDERS version protocol devicedata files engine serial host records report service
    cmdline cli ui app sim tests)

# Leaves.
set(WUX_LAYER_version "")
set(WUX_LAYER_protocol "")
set(WUX_LAYER_devicedata "")
# Durable files: atomic write, staged file, guarded read, UTC text.
set(WUX_LAYER_files "")
# The engine, plain C++ without Qt.
set(WUX_LAYER_engine protocol devicedata)
# The Qt parts under every front end.
set(WUX_LAYER_serial protocol)
set(WUX_LAYER_host engine serial protocol devicedata)
# The service records: the record, its JSON, the stores, keeper and spool, import, CSV (Qt Sql).
set(WUX_LAYER_records engine protocol devicedata files version)
# The delivery report: its content from the records, its chart and its PDF (Qt Gui).
set(WUX_LAYER_report records engine protocol devicedata files version)
set(WUX_LAYER_service host records serial engine protocol devicedata files version)
# The command line of the front ends: the option table, and what is made from it.
set(WUX_LAYER_cmdline service host records serial engine protocol devicedata files
    version)
# The front ends.
set(WUX_LAYER_cli cmdline service host records report serial engine protocol devicedata
    files version)
set(WUX_LAYER_ui service host records report serial engine protocol devicedata files
    version)
set(WUX_LAYER_app cmdline ui service host records report serial engine protocol devicedata
    files version)
# The simulator shares nothing with the tool but the version text.
set(WUX_LAYER_sim version)

# wux_layer(<folder> [<root>]): checks the files of <root>/<folder> (<root> defaults to the
# project's source folder).
function(wux_layer folder)
  if(NOT DEFINED WUX_LAYER_${folder})
    message(FATAL_ERROR "${folder} is not a layer of cmake/Layers.cmake")
  endif()
  set(root ${PROJECT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(root ${ARGV1})
  endif()
  set(allowed ${folder} ${WUX_LAYER_${folder}})
  set(forbidden ${WUX_FOLDERS})
  list(REMOVE_ITEM forbidden ${allowed})
  list(JOIN forbidden "|" pattern)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/${folder}/*.hpp ${root}/${folder}/*.cpp
       ${root}/${folder}/*.h)
  foreach(file ${files})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} wrong REGEX "^[ \t]*#[ \t]*include[ \t]+\"(${pattern})/")
    if(wrong)
      message(FATAL_ERROR "${file} reaches out of its layer (${folder} may include only "
                          "${allowed}): ${wrong}")
    endif()
  endforeach()
endfunction()
