// Writes the files made from the option table, at build time:
//   wux_option_files completion OUT           wuxctl's bash completion
//   wux_option_files man PROGRAM PAGE OUT     PAGE with the list of PROGRAM's options spliced in
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cmdline/option_files.hpp"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "wux_option_files: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "completion" && argc == 3) {
    return WriteFile(argv[2], wux::cmdline::BashCompletion()) ? 0 : 1;
  }
  if (mode == "man" && argc == 5) {
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    if (!in) {
      std::cerr << "wux_option_files: cannot read " << argv[3] << "\n";
      return 1;
    }
    const auto spliced = wux::cmdline::SpliceManOptions(argv[2], page.str());
    if (!spliced) {
      std::cerr << "wux_option_files: " << argv[3] << " has no line \"" << wux::cmdline::kManMarker
                << "\" for the options of " << argv[2] << "\n";
      return 1;
    }
    return WriteFile(argv[4], *spliced) ? 0 : 1;
  }
  std::cerr << "usage: wux_option_files completion OUT | man PROGRAM PAGE OUT\n";
  return 2;
}
