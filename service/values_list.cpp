// A list of per-device values: read, checked whole, and looked up by IMEI.
#include "service/values_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "service/backup.hpp"
#include "service/plan_values.hpp"

namespace wux::service {

const ValuesEntry* ValuesList::Find(std::int64_t imei) const {
  for (const ValuesEntry& e : entries) {
    if (e.imei == imei) return &e;
  }
  return nullptr;
}

std::string ImeiError(std::string_view text) {
  if (text.empty()) return "the IMEI is empty";
  for (char c : text) {
    // Not repeated: a column out of place may hold a password.
    if (c < '0' || c > '9') return "the IMEI is not all digits (15 of them)";
  }
  if (text.size() != 15) {
    return "the IMEI " + std::string(text) + " has " + std::to_string(text.size()) +
           " digits; an IMEI has 15";
  }
  // Luhn: every second digit from the left (the 2nd, 4th, ...) doubled, its digits summed.
  int sum = 0;
  for (std::size_t i = 0; i < 14; ++i) {
    int d = text[i] - '0';
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  const int check = (10 - sum % 10) % 10;
  if (text[14] - '0' != check) {
    return "the IMEI " + std::string(text) + " fails its check digit (it would end in " +
           std::to_string(check) + "): look for a mistyped digit";
  }
  return {};
}

namespace {

// One line of a CSV file, split into its fields.
struct CsvLine {
  int number = 0;
  std::vector<std::string> fields;
  std::string error;  // an unclosed quote
};

std::vector<CsvLine> SplitCsv(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte order mark
  std::vector<CsvLine> lines;
  int number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++number;
    CsvLine line;
    line.number = number;
    std::string field;
    bool quoted = false;
    bool any = false;
    std::size_t i = pos;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            quoted = false;
          }
        } else {
          if (c == '\n') ++number;  // a line end inside quotes belongs to the field
          field += c;
        }
        continue;
      }
      if (c == '\n') break;
      if (c == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) continue;
      if (c == '"' && field.empty()) {
        quoted = true;
        any = true;
      } else if (c == ',') {
        line.fields.push_back(std::move(field));
        field.clear();
        any = true;
      } else {
        field += c;
        any = true;
      }
    }
    if (quoted) line.error = "a quoted field is not closed (a \" is missing)";
    if (any || !field.empty()) line.fields.push_back(std::move(field));
    pos = i + 1;
    // Blank lines and comments are no lines of the list.
    if (line.fields.empty() && line.error.empty()) continue;
    if (line.error.empty() && line.fields.size() == 1 && line.fields[0].empty()) continue;
    if (line.error.empty() && !line.fields.empty() && !line.fields[0].empty() &&
        line.fields[0][0] == '#')
      continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// What a column of a header is.
struct Column {
  enum Kind { Imei, Ssid, Password, Label } kind = Imei;
  int row = 0;  // Ssid, Password: 0..2
  bool hex = false;
  std::string name;
};

std::optional<Column> ColumnOf(const std::string& name) {
  if (name == "imei") return Column{Column::Imei, 0, false, name};
  if (name == "label") return Column{Column::Label, 0, false, name};
  for (int row = 0; row < 3; ++row) {
    const std::string n = std::to_string(row + 1);
    if (name == "ssid" + n) return Column{Column::Ssid, row, false, name};
    if (name == "ssid" + n + "-hex") return Column{Column::Ssid, row, true, name};
    if (name == "pass" + n) return Column{Column::Password, row, false, name};
    if (name == "pass" + n + "-hex") return Column{Column::Password, row, true, name};
  }
  return std::nullopt;
}

std::string Where(const std::string& file, int line) {
  return EscapeDeviceText(file) + ":" + std::to_string(line) + ": ";
}

// The header's columns, or problems. `allowed` are the kinds this file may hold.
std::vector<Column> HeaderOf(const CsvLine& line, const std::string& file,
                             const std::set<Column::Kind>& allowed, const std::string& allowedText,
                             std::vector<std::string>& problems) {
  std::vector<Column> columns;
  std::set<std::string> fields;  // "ssid2", "pass1": one column each, in either form
  bool imei = false;
  for (const std::string& raw : line.fields) {
    std::string name = Trimmed(raw);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::optional<Column> column = ColumnOf(name);
    if (!column || !allowed.count(column->kind)) {
      problems.push_back(Where(file, line.number) + "the column " + EscapeDeviceText(name) +
                         " is none of " + allowedText);
      columns.push_back(Column{Column::Label, -1, false, name});  // ignored
      continue;
    }
    std::string field = column->name;
    if (column->hex) field.resize(field.size() - 4);
    if (!fields.insert(field).second) {
      problems.push_back(Where(file, line.number) + "the column " + field +
                         " is named twice (as text or hex: give one of them)");
    }
    if (column->kind == Column::Imei) imei = true;
    columns.push_back(*column);
  }
  if (!imei) {
    problems.push_back(Where(file, line.number) +
                       "the first line names no column imei: it must name the columns, such as "
                       "imei,ssid1,pass1,ssid2,pass2,ssid3,pass3,label");
  }
  return columns;
}

// A field of a row, checked into `entry`. A password's value never appears in a problem.
void TakeField(const Column& column, const std::string& value, ValuesEntry& entry,
               const std::string& where, std::vector<std::string>& problems) {
  const bool ssid = column.kind == Column::Ssid;
  std::string bytes;
  const std::string error = RowFieldError(column.name, ssid, value, column.hex, bytes);
  if (!error.empty()) {
    problems.push_back(where + error);
    return;
  }
  (ssid ? entry.ssid : entry.password)[column.row] = bytes;
}

// The rows of one device checked together: filled from the first down, no password on a row
// given empty.
void CheckRows(const ValuesEntry& entry, const std::string& where,
               std::vector<std::string>& problems) {
  if (!RowsOrderError(entry.ssid).empty()) {
    problems.push_back(where +
                       "the rows must be filled from the first down: a row given empty lies "
                       "above one given filled, or all three are given empty");
  }
  for (int row = 0; row < 3; ++row) {
    if (entry.ssid[row] && entry.ssid[row]->empty() && entry.password[row] &&
        !entry.password[row]->empty()) {
      problems.push_back(where + "pass" + std::to_string(row + 1) + " is given for row " +
                         std::to_string(row + 1) + ", whose SSID is empty");
    }
  }
}

bool ImeiValue(const std::string& text, std::int64_t& imei) {
  if (!ImeiError(text).empty()) return false;
  imei = std::stoll(text);
  return true;
}

}  // namespace

ValuesCheck ParseValuesList(std::string_view valuesText, const std::string& valuesName,
                            std::string_view passwordsText, const std::string& passwordsName) {
  ValuesCheck check;
  std::vector<std::string>& problems = check.problems;
  auto list = std::make_shared<ValuesList>();
  list->path = valuesName;
  list->passwordsPath = passwordsName;
  list->sha256 = Sha256Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(valuesText.data()), valuesText.size()));

  const std::vector<CsvLine> lines = SplitCsv(valuesText);
  if (lines.empty()) {
    problems.push_back(EscapeDeviceText(valuesName) +
                       ": the file holds no list: its first line names the columns, such as "
                       "imei,ssid1,pass1,ssid2,pass2,ssid3,pass3,label");
    return check;
  }
  const std::vector<Column> columns =
      HeaderOf(lines[0], valuesName, {Column::Imei, Column::Ssid, Column::Password, Column::Label},
               "imei, ssidN, ssidN-hex, passN, passN-hex (N = 1, 2, 3) and label", problems);
  std::set<int> passwordRows;
  for (const Column& c : columns) {
    if (c.kind == Column::Password) passwordRows.insert(c.row);
  }

  std::map<std::int64_t, int> lineOf;           // IMEI → its line
  std::map<std::int64_t, std::size_t> indexOf;  // IMEI → its entry
  std::set<int> badLines;                       // lines told of already
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const CsvLine& line = lines[n];
    const std::string where = Where(valuesName, line.number);
    if (!line.error.empty()) {
      problems.push_back(where + line.error);
      continue;
    }
    if (line.fields.size() != columns.size()) {
      problems.push_back(where + "it has " + std::to_string(line.fields.size()) +
                         " fields; the first line names " + std::to_string(columns.size()) +
                         " columns");
      continue;
    }
    if (list->entries.size() == kMaxValuesEntries) {
      problems.push_back(where + "a list holds at most " + std::to_string(kMaxValuesEntries) +
                         " devices: split it");
      break;
    }
    ValuesEntry entry;
    entry.line = line.number;
    bool imeiOk = false;
    const std::size_t before = problems.size();
    for (std::size_t f = 0; f < columns.size(); ++f) {
      const Column& c = columns[f];
      if (c.row < 0) continue;
      const std::string& value = line.fields[f];
      switch (c.kind) {
        case Column::Imei: {
          const std::string text = Trimmed(value);
          const std::string error = ImeiError(text);
          if (!error.empty()) {
            problems.push_back(where + error);
          } else {
            imeiOk = ImeiValue(text, entry.imei);
          }
          break;
        }
        case Column::Label:
          if (value.size() > kMaxValuesLabelBytes) {
            problems.push_back(where + "the label is " + std::to_string(value.size()) +
                               " bytes long; a label takes at most " +
                               std::to_string(kMaxValuesLabelBytes));
          } else if (EscapeDeviceText(value) != value) {
            problems.push_back(where + "the label holds control characters");
          } else {
            entry.label = value;
          }
          break;
        case Column::Ssid:
        case Column::Password:
          TakeField(c, value, entry, where, problems);
          break;
      }
    }
    if (imeiOk) {
      const auto [it, fresh] = lineOf.emplace(entry.imei, line.number);
      if (!fresh) {
        problems.push_back(where + "the IMEI " + std::to_string(entry.imei) + " is on line " +
                           std::to_string(it->second) + " already");
      } else {
        indexOf.emplace(entry.imei, list->entries.size());
      }
    }
    if (problems.size() == before) CheckRows(entry, where, problems);
    if (problems.size() != before) badLines.insert(line.number);
    list->entries.push_back(std::move(entry));
  }

  if (!passwordsName.empty()) {
    const std::vector<CsvLine> plines = SplitCsv(passwordsText);
    if (plines.empty()) {
      problems.push_back(EscapeDeviceText(passwordsName) +
                         ": the file holds no passwords: its first line names the columns, "
                         "such as imei,pass1,pass2,pass3");
    } else {
      const std::vector<Column> pcolumns =
          HeaderOf(plines[0], passwordsName, {Column::Imei, Column::Password},
                   "imei, passN and passN-hex (N = 1, 2, 3)", problems);
      for (const Column& c : pcolumns) {
        if (c.kind == Column::Password && passwordRows.count(c.row)) {
          problems.push_back(Where(passwordsName, plines[0].number) + "the column pass" +
                             std::to_string(c.row + 1) + " is in " + EscapeDeviceText(valuesName) +
                             " too: give it in one file");
        }
      }
      std::map<std::int64_t, int> seen;
      for (std::size_t n = 1; n < plines.size(); ++n) {
        const CsvLine& line = plines[n];
        const std::string where = Where(passwordsName, line.number);
        if (!line.error.empty()) {
          problems.push_back(where + line.error);
          continue;
        }
        if (line.fields.size() != pcolumns.size()) {
          problems.push_back(where + "it has " + std::to_string(line.fields.size()) +
                             " fields; the first line names " + std::to_string(pcolumns.size()) +
                             " columns");
          continue;
        }
        std::optional<std::int64_t> imei;
        for (std::size_t f = 0; f < pcolumns.size(); ++f) {
          if (pcolumns[f].kind != Column::Imei) continue;
          const std::string text = Trimmed(line.fields[f]);
          const std::string error = ImeiError(text);
          if (!error.empty()) {
            problems.push_back(where + error);
          } else {
            imei = std::stoll(text);
          }
        }
        if (!imei) continue;
        if (const auto [it, fresh] = seen.emplace(*imei, line.number); !fresh) {
          problems.push_back(where + "the IMEI " + std::to_string(*imei) + " is on line " +
                             std::to_string(it->second) + " already");
          continue;
        }
        const auto at = indexOf.find(*imei);
        ValuesEntry* entry = at == indexOf.end() ? nullptr : &list->entries[at->second];
        if (entry == nullptr) {
          problems.push_back(where + "the IMEI " + std::to_string(*imei) + " is not in " +
                             EscapeDeviceText(valuesName));
          continue;
        }
        const std::string entryWhere = Where(valuesName, entry->line);
        const std::size_t before = problems.size();
        for (std::size_t f = 0; f < pcolumns.size(); ++f) {
          const Column& c = pcolumns[f];
          if (c.kind == Column::Password && c.row >= 0 && !passwordRows.count(c.row))
            TakeField(c, line.fields[f], *entry, where, problems);
        }
        if (problems.size() == before) CheckRows(*entry, entryWhere, problems);
      }
      bool anyPassword = false;
      for (const Column& c : pcolumns) anyPassword = anyPassword || c.kind == Column::Password;
      if (anyPassword) {
        for (const ValuesEntry& e : list->entries) {
          // A line with a problem of its own is not told of again.
          if (e.imei != 0 && !seen.count(e.imei) && !badLines.count(e.line)) {
            problems.push_back(Where(valuesName, e.line) + "the IMEI " + std::to_string(e.imei) +
                               " has no line in " + EscapeDeviceText(passwordsName));
          }
        }
      }
    }
  }

  if (problems.empty() && list->entries.empty()) {
    problems.push_back(EscapeDeviceText(valuesName) + ": the list names no device");
  }
  if (problems.empty()) check.list = std::move(list);
  return check;
}

namespace {

// `path` read whole, or a problem.
std::optional<std::string> ReadListFile(const std::string& path, const char* what,
                                        std::vector<std::string>& problems) {
  const files::SmallFile file = files::ReadSmallRegularFile(path, kMaxValuesFileBytes);
  const std::string name = EscapeDeviceText(path);
  switch (file.failure) {
    case files::SmallFile::Failure::None:
      return file.text;
    case files::SmallFile::Failure::Open:
      problems.push_back(name + ": the " + what + " would not open: " + EscapeDeviceText(file.why));
      break;
    case files::SmallFile::Failure::NotRegular:
      problems.push_back(name + ": the " + what + " is " + EscapeDeviceText(file.why) +
                         ", not a file: give a regular file");
      break;
    case files::SmallFile::Failure::TooLarge:
    case files::SmallFile::Failure::Grew:
      problems.push_back(name + ": the " + what + " is larger than " +
                         std::to_string(kMaxValuesFileBytes / (1024 * 1024)) +
                         " MiB: split the list");
      break;
    case files::SmallFile::Failure::Read:
      problems.push_back(name + ": the " + what +
                         " could not be read: " + EscapeDeviceText(file.why));
      break;
  }
  return std::nullopt;
}

}  // namespace

ValuesCheck ReadValuesList(const std::string& valuesPath, const std::string& passwordsPath) {
  ValuesCheck check;
  const std::optional<std::string> values = ReadListFile(valuesPath, "values list", check.problems);
  std::optional<std::string> passwords;
  if (!passwordsPath.empty()) {
    struct stat st {};
    if (::stat(passwordsPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07177) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      check.problems.push_back(EscapeDeviceText(passwordsPath) + ": the passwords file has mode " +
                               mode +
                               "; it must be 0600, read and written by its owner only: chmod "
                               "600 " +
                               EscapeDeviceText(passwordsPath));
    } else {
      passwords = ReadListFile(passwordsPath, "passwords file", check.problems);
    }
  }
  if (!check.problems.empty() || !values || (!passwordsPath.empty() && !passwords)) return check;
  return ParseValuesList(*values, valuesPath, passwords ? *passwords : std::string_view(),
                         passwordsPath);
}

OrderCheck ParseOrderList(std::string_view text, const std::string& name) {
  OrderCheck check;
  const std::vector<CsvLine> lines = SplitCsv(text);
  // A values list names its columns on its first line; a plain list starts with an IMEI.
  bool values = false;
  if (!lines.empty()) {
    for (const std::string& f : lines[0].fields) {
      std::string n = Trimmed(f);
      std::transform(n.begin(), n.end(), n.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      values = values || n == "imei";
    }
  }
  OrderList order;
  order.sha256 =
      Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (values) {
    ValuesCheck v = ParseValuesList(text, name);
    if (!v.list) {
      check.problems = std::move(v.problems);
      return check;
    }
    order.values = v.list;
    for (const ValuesEntry& e : v.list->entries) {
      ValuesEntry d;
      d.imei = e.imei;
      d.line = e.line;
      d.label = e.label;
      order.devices.push_back(std::move(d));
    }
    check.order = std::move(order);
    return check;
  }
  std::map<std::int64_t, int> lineOf;
  for (const CsvLine& line : lines) {
    const std::string where = Where(name, line.number);
    const std::string text = line.fields.empty() ? std::string() : Trimmed(line.fields[0]);
    if (line.fields.size() != 1 || !line.error.empty()) {
      check.problems.push_back(where + "a line of an IMEI list holds one IMEI and nothing else");
      continue;
    }
    const std::string error = ImeiError(text);
    if (!error.empty()) {
      check.problems.push_back(where + error);
      continue;
    }
    ValuesEntry d;
    d.imei = std::stoll(text);
    d.line = line.number;
    if (const auto [it, fresh] = lineOf.emplace(d.imei, line.number); !fresh) {
      check.problems.push_back(where + "the IMEI " + text + " is on line " +
                               std::to_string(it->second) + " already");
      continue;
    }
    order.devices.push_back(std::move(d));
    if (order.devices.size() > kMaxValuesEntries) {
      check.problems.push_back(where + "a list holds at most " + std::to_string(kMaxValuesEntries) +
                               " devices: split it");
      break;
    }
  }
  if (check.problems.empty() && order.devices.empty())
    check.problems.push_back(EscapeDeviceText(name) + ": the list names no device");
  if (check.problems.empty()) check.order = std::move(order);
  return check;
}

OrderCheck ReadOrderList(const std::string& path) {
  OrderCheck check;
  const std::optional<std::string> text = ReadListFile(path, "order's list", check.problems);
  if (!text) return check;
  return ParseOrderList(*text, path);
}

}  // namespace wux::service
