// Taking an option's value from the arguments of a command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wux::cmdline {

// The value of the option at args[i], one that takes a value: what follows the first '=' in it
// (it may be empty), else the next argument, and i moves onto that one. With neither, `value` is
// left as it was and the answer is "<option> needs a value"; empty when a value was taken.
std::string TakeOptionValue(const std::vector<std::string>& args, std::size_t& i,
                            std::string& value);

}  // namespace wux::cmdline
