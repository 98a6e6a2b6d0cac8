// What a folder holds, for tests that check a write left nothing behind.
#pragma once

#include <QString>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace wux::test {

// The names in `dir`, sorted.
inline std::vector<std::string> FilesIn(const QString& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.toStdString())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wux::test
