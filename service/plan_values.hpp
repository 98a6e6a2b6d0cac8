// The values of a station's plan as an operator gives them, on a command line or in a window: a
// network row's field as text or as hexadecimal bytes within the device's byte limits, a number
// of devices or jobs, and a backup folder that can be written into. Taking them from the
// arguments is the command line's (cmdline/).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "devicedata/settings_image.hpp"

namespace wux::service {

// The longest SSID and password the device takes, in bytes.
inline constexpr std::size_t kMaxSsidBytes = NetworkSlot::kMaxTypedSsid;
inline constexpr std::size_t kMaxPasswordBytes = NetworkSlot::kMaxTypedPassword;

// The value of a row option (--ssidN, --passN, or with `hex` --ssidN-hex, --passN-hex; `name` is
// the option's name and says which field it is) as bytes in `bytes`, or what is wrong with it.
// A password's value is never repeated in the message.
std::string RowValueError(const std::string& name, const std::string& value, bool hex,
                          std::string& bytes);
// The same for a field named `name` (a list's column) that is an SSID when `ssid`.
std::string RowFieldError(const std::string& name, bool ssid, const std::string& value, bool hex,
                          std::string& bytes);

// A whole number from 1 to 999999 (--count, --jobs), or nothing.
std::optional<int> PositiveCount(const std::string& text);

// The networks must be filled from the first row down, as the device's editor requires. Of a
// station's rows only those given are known before a device is read (nullopt keeps the device's):
// this is the box's text when the given SSIDs already leave a gap (a row given empty above one
// given filled) or all three are given empty; empty when they may be in order.
std::string RowsOrderError(const std::array<std::optional<std::string>, 3>& ssid);

// Why a station cannot write its backups into `dir` (it is no folder, or not one this user may
// write into), with what to do; empty when it can.
std::string BackupFolderError(const std::string& dir);

}  // namespace wux::service
