# wux_firmware_table(<out_var> <firmware_dir> <embed_script>): a rule that turns every vN.bin in
# <firmware_dir> (with its vN.trailer) into one generated C++ source, whose path goes to
# <out_var>. Shared by the main build and the fuzz target's own project.
function(wux_firmware_table out_var dir script)
  file(GLOB images CONFIGURE_DEPENDS ${dir}/v*.bin)
  set(majors "")
  set(inputs "")
  foreach(image IN LISTS images)
    get_filename_component(name ${image} NAME_WE)
    string(SUBSTRING ${name} 1 -1 major)
    list(APPEND majors ${major})
    list(APPEND inputs ${image} ${dir}/${name}.trailer)
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/firmware_images.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${generated} "-DMAJORS=${majors}" -P ${script}
    DEPENDS ${inputs} ${script}
    COMMENT "Embedding firmware images ${majors}"
    VERBATIM)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
