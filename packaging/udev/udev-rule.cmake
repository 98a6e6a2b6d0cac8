# Writes the package's udev rule for the device family's USB ids.
#
# Included from packaging/CMakeLists.txt: wux_udev_rule(<ids> <output file>).
# As a script (the USB test harness builds the rule for its gadget's ids this way):
#   cmake -DWUX_USB_IDS="1209:0001;1209:0002" -DOUT=/path/60-wux-tool.rules \
#         -P packaging/udev/udev-rule.cmake
#
# Each id is vendor:product, four hex digits each. For every one the rule lets the user at the
# seat open the port (uaccess, which 73-seat-late.rules turns into an ACL, so the rule must sort
# before it) and tells ModemManager that the port is no modem, so it never probes it with AT
# commands in the middle of a job.
include_guard(GLOBAL)

set(WUX_UDEV_RULE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/60-wux-tool.rules.in)

function(wux_udev_rule ids output)
  set(lines "")
  foreach(id IN LISTS ids)
    string(TOLOWER "${id}" id)
    if(NOT id MATCHES "^([0-9a-f][0-9a-f][0-9a-f][0-9a-f]):([0-9a-f][0-9a-f][0-9a-f][0-9a-f])$")
      message(FATAL_ERROR "WUX_USB_IDS: \"${id}\" is not vendor:product (four hex digits each, "
                          "as lsusb shows them, e.g. 1209:0001)")
    endif()
    set(vendor ${CMAKE_MATCH_1})
    set(product ${CMAKE_MATCH_2})
    string(APPEND lines
           "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"${vendor}\", "
           "ATTR{idProduct}==\"${product}\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"${vendor}\", ATTRS{idProduct}==\"${product}\", "
           "TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n")
  endforeach()
  if(lines STREQUAL "")
    message(FATAL_ERROR "WUX_USB_IDS is empty: name at least one vendor:product")
  endif()
  set(WUX_UDEV_LINES "${lines}")
  configure_file(${WUX_UDEV_RULE_TEMPLATE} ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED OUT)
    message(FATAL_ERROR "usage: cmake -DWUX_USB_IDS=vvvv:pppp[;...] -DOUT=FILE -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  wux_udev_rule("${WUX_USB_IDS}" "${OUT}")
endif()
