// The values of a station's plan: row fields, counts and the backup folder.
#include "service/plan_values.hpp"

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"

namespace wux::service {

std::string RowValueError(const std::string& name, const std::string& value, bool hex,
                          std::string& bytes) {
  return RowFieldError(name, name.rfind("--ssid", 0) == 0, value, hex, bytes);
}

std::string RowFieldError(const std::string& name, bool ssid, const std::string& value, bool hex,
                          std::string& bytes) {
  if (hex) {
    const std::optional<std::string> decoded = BytesFromHex(value);
    if (!decoded) {
      return name + " takes the bytes as hexadecimal digits, two a byte (436166E9)";
    }
    const std::size_t zero = decoded->find('\0');
    if (zero != std::string::npos) {
      return name + " holds a zero byte (byte " + std::to_string(zero + 1) +
             "); a text ends at its first zero byte, so it cannot hold one";
    }
    bytes = *decoded;
  } else {
    bytes = value;
  }
  const std::size_t limit = ssid ? kMaxSsidBytes : kMaxPasswordBytes;
  if (bytes.size() > limit) {
    return name + " is " + std::to_string(bytes.size()) + " bytes long; " +
           (ssid ? "an SSID" : "a password") + " takes at most " + std::to_string(limit) + " bytes";
  }
  return {};
}

std::optional<int> PositiveCount(const std::string& text) {
  // Six digits at most keep n within 999999, so the int cannot overflow. Leading zeros count
  // towards the six: 000012 is 12, but 0000012 is turned down.
  if (text.empty() || text.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

std::string RowsOrderError(const std::array<std::optional<std::string>, 3>& ssid) {
  bool allEmpty = true;  // every row given, and empty
  bool emptyAbove = false;
  bool gap = false;
  for (const std::optional<std::string>& row : ssid) {
    // A row not given may be filled on the device, so it rules out "all empty" and makes no gap.
    // Empty, "a", not given is a gap; "a", not given, empty is in order.
    if (!row || !row->empty()) allEmpty = false;
    if (row && !row->empty() && emptyAbove) gap = true;
    if (row && row->empty()) emptyAbove = true;
  }
  if (!gap && !allEmpty) return {};
  return "The settings must be sequential. When using only 1 or 2 nets, fill the lowest fields "
         "first.";
}

std::string BackupFolderError(const std::string& dir) {
  switch (files::CheckFolder(dir)) {
    case files::FolderState::Usable:
      return {};
    case files::FolderState::Missing:
    case files::FolderState::NotAFolder:
      return "the backup folder " + EscapeDeviceText(dir) +
             " does not exist: create it first (mkdir -p " + EscapeDeviceText(dir) + ")";
    case files::FolderState::NotWritable:
      return "you may not write into the backup folder " + EscapeDeviceText(dir) +
             ": choose another one";
  }
  return {};
}

}  // namespace wux::service
