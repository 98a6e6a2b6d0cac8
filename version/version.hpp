#pragma once

#include <string_view>

namespace wux {

// The project's version: the CMake project version, plus "+g<commit>" (and "-dirty" for
// uncommitted changes) when built from a git checkout, e.g. "0.1.0+g6cf9f39".
std::string_view Version();

}  // namespace wux
