/*
 * Writes and reads whole files as bytes; a failure gives false or nullopt and, if the caller
 * passed a string, a message. A write fills a temporary file beside the target and renames it over
 * the target at the end, so a failed write leaves the old file in place.
 */
#include "wuxsim/storage.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace wuxsim {

namespace {

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                         std::string* error) {
  // Keeps the temporary names of simultaneous writes within one process apart.
  static std::atomic<unsigned> serial{0};
  const std::string temp = path + ".tmp-" + std::to_string(serial++);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      SetError(error, "cannot create " + temp + ": " + std::strerror(errno));
      return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Pushes buffered bytes out now, so that a full disk shows up in the check below and not after
    // the rename.
    out.flush();
    if (!out) {
      SetError(error, "cannot write " + temp);
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    SetError(error, "cannot rename " + temp + " to " + path + ": " + ec.message());
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return false;
  }
  return true;
}

std::optional<Bytes> ReadWholeFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SetError(error, "cannot open " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  // An empty file gives an empty Bytes, not nullopt.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    SetError(error, "cannot read " + path);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace wuxsim
