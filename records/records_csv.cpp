// Service records as CSV.
#include "records/records_csv.hpp"

#include <string_view>

#include "devicedata/device_text.hpp"
#include "records/records_time.hpp"

namespace wux::service {

std::string CsvField(std::string text) {
  if (!text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos) {
    text = "'" + text;
  }
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

namespace {

std::string Joined(const std::vector<std::string>& items, const char* between) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : between) + item;
  return text;
}

const std::vector<std::string> kHeader = {"id",
                                          "start",
                                          "end",
                                          "station",
                                          "operator",
                                          "program",
                                          "program_version",
                                          "asked",
                                          "port",
                                          "port_after",
                                          "imei",
                                          "identity",
                                          "label",
                                          "version_before",
                                          "version_after",
                                          "outcome",
                                          "reason",
                                          "step_at_end",
                                          "device_may_hold",
                                          "steps",
                                          "changed_fields",
                                          "image_sha256",
                                          "backup_path",
                                          "values_sha256",
                                          "values_line"};

std::vector<std::string> CsvRow(const Record& r) {
  // As the log's "Id:" line shows them: the third word first.
  const std::string identity =
      r.identified ? IdentityWordsText(r.identityWords[0], r.identityWords[1], r.identityWords[2])
                   : std::string();
  std::vector<std::string> steps;
  for (const std::string& s : r.steps) steps.push_back(EscapeDeviceText(s));
  std::vector<std::string> changed;
  for (const std::string& c : r.changedFields) changed.push_back(EscapeDeviceText(c));
  return {r.id,
          LocalTimeText(r.startMs),
          LocalTimeText(r.endMs),
          EscapeDeviceText(r.station),
          EscapeDeviceText(r.operatorName),
          EscapeDeviceText(r.program),
          EscapeDeviceText(r.programVersion),
          EscapeDeviceText(r.asked),
          EscapeDeviceText(r.port),
          EscapeDeviceText(r.portAfter),
          EscapeDeviceText(r.imei),
          identity,
          EscapeDeviceText(r.label),
          EscapeDeviceText(r.versionBefore),
          EscapeDeviceText(r.versionAfter),
          OutcomeText(r.outcome),
          EscapeDeviceText(r.reason),
          EscapeDeviceText(r.stepAtEnd),
          EscapeDeviceText(r.deviceMayHold),
          Joined(steps, "; "),
          Joined(changed, "; "),
          r.image ? r.image->sha256 : std::string(),
          EscapeDeviceText(r.backupPath),
          r.valuesSha256,
          r.valuesLine > 0 ? std::to_string(r.valuesLine) : std::string()};
}

}  // namespace

std::string RecordsCsvHeader() {
  return Joined(kHeader, ",");
}

std::string RecordCsvLine(const Record& record) {
  std::vector<std::string> fields;
  for (std::string& f : CsvRow(record)) fields.push_back(CsvField(std::move(f)));
  return Joined(fields, ",");
}

}  // namespace wux::service
