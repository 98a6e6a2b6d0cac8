// A list of per-device values: which rows each device of an order gets, by its IMEI.
//
// The list is a CSV file whose first line names its columns:
//
//   imei,ssid1,pass1,ssid2,pass2,ssid3,pass3,label
//   356938035643809,Depot,secret-1,Yard,,,,van 12
//
// `imei` is required; a row's field is `ssidN` or `passN` (N = 1, 2, 3) as text, or `ssidN-hex`
// or `passN-hex` as hexadecimal bytes; a field whose column is not there keeps what the device
// holds, as an option left out of a plan does. `label` is the shop's own note (shown, never
// written to the device). Fields may be quoted ("a,b" and "say ""hi"""); blank lines and lines
// starting with # are skipped.
//
// The passwords may stand in a second file of mode 0600 (read and written only by its owner),
// with the columns imei and passN or passN-hex; a password column is then in one of the two
// files only, and every device of the list is in both.
//
// The whole list is checked before a station starts: every problem is listed with its file and
// line, a password never in the text (the line and the field say which).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wux::service {

// One device of the list.
struct ValuesEntry {
  std::int64_t imei = 0;
  int line = 0;  // in the values file
  // A row's fields as given; nullopt keeps what the device holds.
  std::array<std::optional<std::string>, 3> ssid;
  std::array<std::optional<std::string>, 3> password;
  std::string label;
};

struct ValuesList {
  std::string path;                  // the values file, as given
  std::string sha256;                // of the values file's bytes, lower-case hex
  std::string passwordsPath;         // empty: no passwords file
  std::vector<ValuesEntry> entries;  // in the file's order

  // The device's entry, or nullptr when the list does not name it.
  const ValuesEntry* Find(std::int64_t imei) const;
};

// The most devices one list holds, and the largest file read.
inline constexpr std::size_t kMaxValuesEntries = 100000;
inline constexpr std::size_t kMaxValuesFileBytes = 16 * 1024 * 1024;
// The longest label, in bytes.
inline constexpr std::size_t kMaxValuesLabelBytes = 64;

// A list checked: the list when there is no problem, else every problem found ("FILE:LINE: what
// is wrong"; a problem of the whole file has no line).
struct ValuesCheck {
  std::shared_ptr<const ValuesList> list;
  std::vector<std::string> problems;
};

// The list in `valuesText` (named `valuesName` in the problems), with the passwords in
// `passwordsText` when `passwordsName` is not empty. The SHA-256 is of `valuesText`.
ValuesCheck ParseValuesList(std::string_view valuesText, const std::string& valuesName,
                            std::string_view passwordsText = {},
                            const std::string& passwordsName = {});

// Reads and checks the files (a named pipe, a folder or a file that is too large is refused;
// the passwords file must be of mode 0600, or it is refused with why and what to do).
ValuesCheck ReadValuesList(const std::string& valuesPath, const std::string& passwordsPath = {});

// Whether `text` is an IMEI: 15 decimal digits whose last is the check digit (Luhn) of the
// others. Empty when it is; else what is wrong with it.
std::string ImeiError(std::string_view text);

// Reads a plain list of IMEIs, one a line (blank lines and # comments skipped), or a values list
// (its first line names the column imei): the IMEIs of an order, in the file's order, with their
// labels and lines. Problems as for ReadValuesList (a values list is checked whole).
struct OrderList {
  std::shared_ptr<const ValuesList> values;  // set when the file is a values list
  std::string sha256;                        // of the file's bytes
  std::vector<ValuesEntry> devices;          // only imei, line and label are set
};
struct OrderCheck {
  std::optional<OrderList> order;
  std::vector<std::string> problems;
};
OrderCheck ParseOrderList(std::string_view text, const std::string& name);
OrderCheck ReadOrderList(const std::string& path);

}  // namespace wux::service
