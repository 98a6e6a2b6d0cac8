// Taking an option's value from the arguments of a command line.
#include "cmdline/option_value.hpp"

namespace wux::cmdline {

std::string TakeOptionValue(const std::vector<std::string>& args, std::size_t& i,
                            std::string& value) {
  const std::string& arg = args[i];
  const std::size_t eq = arg.find('=');
  if (eq != std::string::npos) {
    value = arg.substr(eq + 1);
  } else if (i + 1 < args.size()) {
    value = args[++i];
  } else {
    return arg + " needs a value";
  }
  return {};
}

}  // namespace wux::cmdline
