# The layer check refuses an include that runs back up, in every layer: for each layer of
# cmake/Layers.cmake a scratch project whose file includes a folder the layer may use configures,
# and one whose file includes any other folder of the project fails, naming the file.
#   cmake -DLAYERS=<cmake/Layers.cmake> -DWORK=<scratch folder> -P layers_test.cmake
include(${LAYERS})

function(configure_with folder include result_var output_var)
  set(root ${WORK}/${folder}-${include})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  file(WRITE ${root}/${folder}/x.cpp "#include \"${include}/y.hpp\"\n")
  file(WRITE ${root}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.22)\nproject(LayerCheck LANGUAGES NONE)\n"
       "include(${LAYERS})\nwux_layer(${folder})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${root} -B ${root}/build
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(folder IN LISTS WUX_FOLDERS)
  if(folder STREQUAL "tests")
    continue()
  endif()
  foreach(other IN LISTS WUX_FOLDERS)
    if(other STREQUAL folder)
      continue()
    endif()
    configure_with(${folder} ${other} result out)
    # CMake wraps its messages at any width: compare with the white space made one.
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
    list(FIND WUX_LAYER_${folder} ${other} allowed)
    if(allowed GREATER -1 AND NOT result EQUAL 0)
      string(APPEND failures "${folder} may include ${other}, but configuring failed:\n${out}\n")
    elseif(allowed EQUAL -1 AND result EQUAL 0)
      string(APPEND failures "${folder} including ${other} was not refused\n")
    elseif(allowed EQUAL -1 AND NOT flat MATCHES "x.cpp reaches out of its layer")
      string(APPEND failures "${folder} including ${other} failed without naming it:\n${out}\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
