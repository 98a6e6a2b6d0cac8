// `wuxctl doctor`: the machine check's findings, as lines or as one JSON object.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "serial/doctor.hpp"

namespace wux::cli {

struct Options;

// Checks the port --port names, or every device port the port scan finds (USB serial ports and
// links to pseudo-terminals), and this machine; prints the findings to `out`. Returns 0 when
// nothing stands in the way, 1 otherwise.
int DoctorCommand(const Options& options, std::FILE* out, std::FILE* err);

// Prints the findings: each as "[ok] where: what", with "what to do" beneath the others, then
// a summary line; with `json`, one object: "ok", "user" and "findings" (each "check", "where",
// "severity", "what", "whatToDo"). Returns the exit code.
int PrintFindings(const std::vector<serial::Finding>& findings, const std::string& user, bool json,
                  std::FILE* out);

// The trackers' USB ids this build's udev rule names (WUX_USB_IDS).
std::vector<std::string> BuildUsbIds();

}  // namespace wux::cli
