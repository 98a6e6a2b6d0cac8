// A FILE* in memory, for code that prints to a stream the test hands it, and wuxctl run in
// this process with its output captured so.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace wux::test {

// A FILE* whose text the test can take.
class Capture {
 public:
  Capture() : file_(::open_memstream(&buffer_, &size_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(buffer_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// wuxctl run in this process with `args`: its status, and what it printed to each stream.
inline int RunInProcess(const std::vector<std::string>& args, std::string& out, std::string& err) {
  Capture o, e;
  const int code = wux::cli::Run(args, o.file(), e.file());
  out = o.text();
  err = e.text();
  return code;
}

}  // namespace wux::test
