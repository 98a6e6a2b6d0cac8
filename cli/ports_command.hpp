// `wuxctl ports`: the port list on standard output.
#pragma once

#include <cstdio>

namespace wux::cli {

// Prints the port list (serial::ListFoundPorts()), one name per line, or with `json` one JSON
// array with an object per port: its name, the path that opens it, what the system knows of
// it, and whether it is a link to a pseudo-terminal. No port is said on `err`; it is no error.
// Returns the exit code.
int ListPortsCommand(std::FILE* out, std::FILE* err, bool json);

}  // namespace wux::cli
