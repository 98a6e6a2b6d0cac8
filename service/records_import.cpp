// Journal and record lines into the store.
#include "service/records_import.hpp"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "devicedata/device_text.hpp"
#include "service/records_time.hpp"

namespace wux::service {

namespace {

// The namespace of the ids given to journal lines.
const QUuid kJournalNamespace(QStringLiteral("{6f1c3b0e-54a2-4d8e-9d3a-0c7e2b9f1a64}"));

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// them apart from an empty value.
std::string Str(const QJsonObject& o, const char* name) {
  const QJsonValue v = o.value(QLatin1String(name));
  return v.isString() ? v.toString().toStdString() : std::string();
}

// Records stored in one transaction.
constexpr std::size_t kImportBatch = 500;

}  // namespace

// Builds the record field by field and gives up at the first required value that cannot be read,
// so a caller gets a whole record or none. `error` is written without a check and must not be
// null.
std::optional<Record> RecordFromJournalLine(std::string_view line, std::string* error) {
  const QByteArray bytes(line.data(), static_cast<qsizetype>(line.size()));
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
  if (!doc.isObject()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  const QJsonObject o = doc.object();
  Record r;
  // The id is a name-based UUID over the exact bytes of the line. The same line gives the same id
  // on every import, which lets Insert recognise it; a change of even one space gives a new id.
  r.id = QUuid::createUuidV5(kJournalNamespace, bytes).toString(QUuid::WithoutBraces).toStdString();
  const std::optional<std::int64_t> start = MsFromIso(Str(o, "start"));
  const std::optional<std::int64_t> end = MsFromIso(Str(o, "end"));
  if (!start || !end) {
    *error = "no start or end time";
    return std::nullopt;
  }
  r.startMs = *start;
  r.endMs = *end;
  const std::optional<RecordOutcome> outcome = OutcomeFromText(Str(o, "outcome"));
  if (!outcome) {
    *error = "no known outcome";
    return std::nullopt;
  }
  r.outcome = *outcome;
  r.program = "wuxctl";
  r.asked = "station";
  r.port = Str(o, "port");
  r.portAfter = Str(o, "portAfter");
  const QJsonValue words = o.value(QLatin1String("identityWords"));
  // Anything but an array of three leaves the record unidentified, while three entries with a bad
  // one reject the line.
  if (words.isArray() && words.toArray().size() == 3) {
    r.identified = true;
    for (int i = 0; i < 3; ++i) {
      bool ok = false;
      // Words are strings in base 16: "0000001F" gives 31. A JSON number turns into an empty
      // string here and fails.
      r.identityWords[static_cast<std::size_t>(i)] = words.toArray()[i].toString().toUInt(&ok, 16);
      if (!ok) {
        *error = "an identity word is not hexadecimal";
        return std::nullopt;
      }
    }
  }
  const std::optional<std::string> label = BytesFromHex(Str(o, "labelHex"));
  if (!label) {
    *error = "labelHex is not hexadecimal";
    return std::nullopt;
  }
  r.label = *label;
  r.imei = Str(o, "imei");
  r.versionBefore = Str(o, "versionBefore");
  r.versionAfter = Str(o, "versionAfter");
  // A missing list gives no steps; an entry that is not a string is kept as an empty step.
  for (const QJsonValue& step : o.value(QLatin1String("steps")).toArray()) {
    r.steps.push_back(step.toString().toStdString());
  }
  r.reason = Str(o, "reason");
  r.backupPath = Str(o, "backupFile");
  return r;
}

ImportResult ImportRecordsFile(const std::string& path, RecordStore& store) {
  ImportResult result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error = "cannot read " + EscapeDeviceText(path) + ": " + std::strerror(errno);
    return result;
  }
  std::vector<Record> batch;
  auto flush = [&]() {
    int added = 0;
    if (!store.Insert(batch, &added, &result.error)) return false;
    result.added += added;
    result.alreadyThere += static_cast<int>(batch.size()) - added;
    batch.clear();
    return true;
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string why;
    // A record line carries its id; a journal line does not.
    std::optional<Record> record = line.find("\"id\":") != std::string::npos
                                       ? RecordFromJson(line, &why)
                                       : RecordFromJournalLine(line, &why);
    if (!record) {
      result.skipped.push_back("line " + std::to_string(number) + ": " + why);
      continue;
    }
    ++result.records;
    record->imported = true;
    batch.push_back(std::move(*record));
    if (batch.size() >= kImportBatch && !flush()) return result;
  }
  if (in.bad()) {
    result.error = "cannot read " + EscapeDeviceText(path) + ": " + std::strerror(errno);
    return result;
  }
  if (!batch.empty() && !flush()) return result;
  result.ok = true;
  return result;
}

}  // namespace wux::service
