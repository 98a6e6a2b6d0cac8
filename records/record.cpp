// The service record and the helpers that fill it.
#include "records/record.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <pwd.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"
#include "devicedata/sector_diff.hpp"
#include "records/job_facts.hpp"
#include "version/version.hpp"

namespace wux::service {

namespace {

std::string TextArray(const std::vector<std::string>& items) {
  std::string json = "[";
  for (std::size_t i = 0; i < items.size(); ++i) json += (i ? ", " : "") + JsonText(items[i]);
  return json + "]";
}

std::string NetworksJson(const std::optional<RecordNetworkTable>& table) {
  if (!table) return "null";
  std::string json = "[";
  for (std::size_t i = 0; i < table->size(); ++i) {
    const RecordNetwork& n = (*table)[i];
    json += i ? ", " : "";
    json += "{\"slot\": " + std::to_string(i + 1);
    json += std::string(", \"inUse\": ") + (n.inUse ? "true" : "false");
    json += ", \"ssid\": " + JsonText(n.ssid);
    json += ", \"ssidHex\": \"" + HexBytes(n.ssid) + "\"";
    json += std::string(", \"passwordChanged\": ") + (n.passwordChanged ? "true" : "false") + "}";
  }
  return json + "]";
}

std::string Str(const QJsonValue& v) {
  return v.isString() ? v.toString().toStdString() : std::string();
}

std::optional<std::string> HexField(const QJsonObject& o, const char* name) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (v.isNull() || v.isUndefined()) return std::string();
  if (!v.isString()) return std::nullopt;
  return BytesFromHex(v.toString().toStdString());
}

std::vector<std::string> Strings(const QJsonValue& v) {
  std::vector<std::string> out;
  for (const QJsonValue& item : v.toArray()) out.push_back(item.toString().toStdString());
  return out;
}

// A JSON number that is a whole number a double holds exactly (within ±2^53).
std::optional<std::int64_t> WholeNumber(double d) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  if (!(d >= -kLimit && d <= kLimit) || d != static_cast<double>(static_cast<std::int64_t>(d))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> WholeNumber(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  return WholeNumber(v.toDouble());
}

std::optional<RecordNetworkTable> NetworksFrom(const QJsonValue& v, bool* bad) {
  if (!v.isArray()) return std::nullopt;
  const QJsonArray a = v.toArray();
  if (a.size() != static_cast<qsizetype>(NetworkSlot::kCount)) {
    *bad = true;
    return std::nullopt;
  }
  RecordNetworkTable table;
  for (std::size_t i = 0; i < NetworkSlot::kCount; ++i) {
    const QJsonObject o = a[static_cast<qsizetype>(i)].toObject();
    const std::optional<std::string> ssid = HexField(o, "ssidHex");
    if (!ssid) *bad = true;
    table[i] = {o.value(QLatin1String("inUse")).toBool(), ssid.value_or(std::string()),
                o.value(QLatin1String("passwordChanged")).toBool()};
  }
  return table;
}

}  // namespace

const char* OutcomeText(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::Ok:
      return "ok";
    case RecordOutcome::Failed:
      return "failed";
    case RecordOutcome::Refused:
      return "refused";
    case RecordOutcome::Interrupted:
      return "interrupted";
  }
  return "failed";
}

std::optional<RecordOutcome> OutcomeFromText(std::string_view text) {
  for (RecordOutcome o : {RecordOutcome::Ok, RecordOutcome::Failed, RecordOutcome::Refused,
                          RecordOutcome::Interrupted}) {
    if (text == OutcomeText(o)) return o;
  }
  return std::nullopt;
}

std::string NewRecordId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string DefaultStationName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "unknown";
  return name;
}

std::string DefaultOperatorName() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
      found->pw_name && found->pw_name[0]) {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user && *user ? user : "unknown";
}

Record NewRecord(std::string program) {
  Record r;
  r.id = NewRecordId();
  r.startMs = NowMs();
  r.program = std::move(program);
  r.programVersion = std::string(Version());
  r.station = DefaultStationName();
  r.operatorName = DefaultOperatorName();
  return r;
}

std::optional<std::uint32_t> VersionNumber(std::string_view text) {
  std::uint32_t number = 0;
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    number = (number << 8) | value;
    ++parts;
    if (at == text.size()) break;
    if (text[at] != '.' || parts == 4) return std::nullopt;
    ++at;
  }
  return number << (8 * (4 - parts));
}

void SetDevice(Record& record, const DeviceInfo& info) {
  record.identified = info.Identified;
  record.identityWords = {info.IdWord1, info.IdWord2, info.IdWord3};
  record.imei = std::to_string(info.Imei);
  record.label = info.DeviceLabel;
  record.versionBefore = VersionText(info.Version);
  record.settingsBase = info.SettingsBase;
}

RecordNetworkTable NetworkTableOf(const SectorImage& sector) {
  RecordNetworkTable table;
  for (std::size_t i = 0; i < NetworkSlot::kCount; ++i) {
    const NetworkSlot slot = ReadSlot(sector, i);
    table[i].inUse = slot.inUse;
    table[i].ssid = slot.ssid;
  }
  return table;
}

std::string SectorSha256WithoutPasswords(const SectorImage& sector) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  const char* bytes = reinterpret_cast<const char*>(sector.data());
  std::size_t at = 0;
  for (std::size_t i = 0; i < NetworkSlot::kCount; ++i) {
    const std::size_t password = NetworkSlot::Offset(i) + NetworkSlot::kPassword;
    hash.addData(QByteArrayView(bytes + at, static_cast<qsizetype>(password - at)));
    at = password + NetworkSlot::kPasswordSize;
  }
  hash.addData(QByteArrayView(bytes + at, static_cast<qsizetype>(kSectorSize - at)));
  return hash.result().toHex().toStdString();
}

void SetSectors(Record& record, const SectorImage& before, const SectorImage* written) {
  record.networksBefore = NetworkTableOf(before);
  record.sectorBeforeSha256 = SectorSha256WithoutPasswords(before);
  record.networksAfter.reset();
  record.changedFields.clear();
  record.sectorWrittenSha256.clear();
  if (!written) return;
  RecordNetworkTable after = NetworkTableOf(*written);
  for (std::size_t i = 0; i < NetworkSlot::kCount; ++i) {
    const std::size_t password = NetworkSlot::Offset(i) + NetworkSlot::kPassword;
    for (std::size_t b = password; b < password + NetworkSlot::kPasswordSize; ++b) {
      if (before[b] != (*written)[b]) after[i].passwordChanged = true;
    }
  }
  record.networksAfter = after;
  for (const Difference& d : Differences(before, *written)) {
    if (std::find(record.changedFields.begin(), record.changedFields.end(), d.field) ==
        record.changedFields.end()) {
      record.changedFields.push_back(d.field);
    }
  }
  record.sectorWrittenSha256 = SectorSha256WithoutPasswords(*written);
}

std::string NetworkTableText(const RecordNetworkTable& table) {
  std::string text = "[";
  for (std::size_t i = 0; i < table.size(); ++i) {
    text += i ? ", [" : "[";
    text += table[i].inUse ? "1" : "0";
    text += ", \"" + HexBytes(table[i].ssid) + "\", ";
    text += table[i].passwordChanged ? "1]" : "0]";
  }
  return text + "]";
}

std::optional<RecordNetworkTable> NetworkTableFromText(std::string_view text) {
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
  const QJsonArray a = doc.array();
  if (!doc.isArray() || a.size() != static_cast<qsizetype>(NetworkSlot::kCount)) {
    return std::nullopt;
  }
  RecordNetworkTable table;
  for (std::size_t i = 0; i < NetworkSlot::kCount; ++i) {
    const QJsonArray slot = a[static_cast<qsizetype>(i)].toArray();
    if (slot.size() != 3 || !slot[1].isString()) return std::nullopt;
    const std::optional<std::string> ssid = BytesFromHex(slot[1].toString().toStdString());
    if (!ssid) return std::nullopt;
    table[i] = {slot[0].toInt() != 0, *ssid, slot[2].toInt() != 0};
  }
  return table;
}

std::string RecordJson(const Record& r) {
  // The facts a journal line holds too come from FactJson(), in the record's own order.
  const JobFacts facts = FactsOf(r);
  const auto fact = [&facts](Fact f) { return FactJson(facts, f); };
  std::string json = "{";
  json += "\"id\": " + JsonText(r.id);
  json += ", \"start\": " + fact(Fact::Start) + ", \"startMs\": " + std::to_string(r.startMs);
  json += ", \"end\": " + fact(Fact::End) + ", \"endMs\": " + std::to_string(r.endMs);
  json += ", \"program\": " + JsonTextOrNull(r.program);
  json += ", \"programVersion\": " + JsonTextOrNull(r.programVersion);
  json += ", \"station\": " + JsonTextOrNull(r.station);
  json += ", \"operator\": " + JsonTextOrNull(r.operatorName);
  json += ", \"port\": " + fact(Fact::Port);
  json += ", \"portAfter\": " + fact(Fact::PortAfter);
  json += ", \"identityWords\": " + fact(Fact::IdentityWords);
  json += ", \"imei\": " + fact(Fact::Imei);
  json += ", \"label\": " + fact(Fact::Label);
  json += ", \"labelHex\": " + fact(Fact::LabelHex);
  json += ", \"versionBefore\": " + fact(Fact::VersionBefore);
  json += ", \"versionAfter\": " + fact(Fact::VersionAfter);
  if (r.settingsBase) {
    char base[16];
    std::snprintf(base, sizeof base, "\"0x%X\"", *r.settingsBase);
    json += ", \"settingsBase\": " + std::string(base);
  } else {
    json += ", \"settingsBase\": null";
  }
  json += ", \"asked\": " + JsonTextOrNull(r.asked);
  json += ", \"steps\": " + fact(Fact::Steps);
  json += ", \"stepAtEnd\": " + fact(Fact::StepRunning);
  json += ", \"outcome\": " + fact(Fact::Outcome);
  json += ", \"reason\": " + fact(Fact::Reason);
  json += ", \"deviceMayHold\": " + JsonTextOrNull(r.deviceMayHold);
  if (r.image) {
    json += ", \"image\": {\"major\": " + std::to_string(r.image->major) +
            ", \"size\": " + std::to_string(r.image->size) +
            ", \"sha256\": " + JsonText(r.image->sha256) + "}";
  } else {
    json += ", \"image\": null";
  }
  json += ", \"networksBefore\": " + NetworksJson(r.networksBefore);
  json += ", \"networksAfter\": " + NetworksJson(r.networksAfter);
  json += ", \"changedFields\": " + TextArray(r.changedFields);
  json += ", \"sectorBeforeSha256\": " + JsonTextOrNull(r.sectorBeforeSha256);
  json += ", \"sectorWrittenSha256\": " + JsonTextOrNull(r.sectorWrittenSha256);
  json += ", \"backupPath\": " + fact(Fact::BackupFile);
  json += ", \"backupSha256\": " + JsonTextOrNull(r.backupSha256);
  json += std::string(", \"imported\": ") + (r.imported ? "true" : "false");
  json += ", \"valuesSha256\": " + fact(Fact::ValuesSha256);
  json += ", \"valuesLine\": " + fact(Fact::ValuesLine);
  json += "}";
  return json;
}

std::optional<Record> RecordFromJson(std::string_view line, std::string* error) {
  auto fail = [error](const char* why) -> std::optional<Record> {
    if (error) *error = why;
    return std::nullopt;
  };
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(line.data(), static_cast<qsizetype>(line.size())), &parseError);
  if (doc.isNull() || !doc.isObject()) return fail("not a JSON object");
  const QJsonObject o = doc.object();
  Record r;
  r.id = Str(o.value(QLatin1String("id")));
  if (QUuid::fromString(QString::fromStdString(r.id)).isNull()) return fail("no record id");
  const QJsonValue start = o.value(QLatin1String("startMs"));
  const QJsonValue end = o.value(QLatin1String("endMs"));
  if (!start.isDouble() || !end.isDouble()) return fail("no start or end");
  // A JSON number is a double: only a whole one that a 64-bit time holds exactly is taken (a cast
  // of 1e300 would give any time at all).
  const std::optional<std::int64_t> startMs = WholeNumber(start.toDouble());
  const std::optional<std::int64_t> endMs = WholeNumber(end.toDouble());
  if (!startMs) return fail("startMs is not a whole number of milliseconds within 2^53");
  if (!endMs) return fail("endMs is not a whole number of milliseconds within 2^53");
  r.startMs = *startMs;
  r.endMs = *endMs;
  r.program = Str(o.value(QLatin1String("program")));
  r.programVersion = Str(o.value(QLatin1String("programVersion")));
  r.station = Str(o.value(QLatin1String("station")));
  r.operatorName = Str(o.value(QLatin1String("operator")));
  r.port = Str(o.value(QLatin1String("port")));
  r.portAfter = Str(o.value(QLatin1String("portAfter")));
  const QJsonValue words = o.value(QLatin1String("identityWords"));
  if (words.isArray()) {
    const QJsonArray a = words.toArray();
    if (a.size() != 3) return fail("identityWords is not three words");
    r.identified = true;
    for (int i = 0; i < 3; ++i) {
      bool ok = false;
      r.identityWords[static_cast<std::size_t>(i)] = a[i].toString().toUInt(&ok, 16);
      if (!ok) return fail("an identity word is not hexadecimal");
    }
  }
  r.imei = Str(o.value(QLatin1String("imei")));
  const std::optional<std::string> label = HexField(o, "labelHex");
  if (!label) return fail("labelHex is not hexadecimal");
  r.label = *label;
  r.versionBefore = Str(o.value(QLatin1String("versionBefore")));
  r.versionAfter = Str(o.value(QLatin1String("versionAfter")));
  const QJsonValue base = o.value(QLatin1String("settingsBase"));
  if (base.isString()) {
    bool ok = false;
    const std::uint32_t value = base.toString().toUInt(&ok, 16);
    if (!ok) return fail("settingsBase is not hexadecimal");
    r.settingsBase = value;
  }
  r.asked = Str(o.value(QLatin1String("asked")));
  r.steps = Strings(o.value(QLatin1String("steps")));
  r.stepAtEnd = Str(o.value(QLatin1String("stepAtEnd")));
  const std::optional<RecordOutcome> outcome =
      OutcomeFromText(Str(o.value(QLatin1String("outcome"))));
  if (!outcome) return fail("no known outcome");
  r.outcome = *outcome;
  r.reason = Str(o.value(QLatin1String("reason")));
  r.deviceMayHold = Str(o.value(QLatin1String("deviceMayHold")));
  const QJsonValue image = o.value(QLatin1String("image"));
  if (image.isObject()) {
    const QJsonObject i = image.toObject();
    const std::optional<std::int64_t> major = WholeNumber(i.value(QLatin1String("major")));
    const std::optional<std::int64_t> size = WholeNumber(i.value(QLatin1String("size")));
    if (!major || *major < 0 || *major > 255) return fail("image.major is not a number 0-255");
    if (!size) return fail("image.size is not a whole number of bytes");
    if (*size < 0) return fail("image.size is negative");
    r.image = RecordImage{static_cast<int>(*major), static_cast<std::uint64_t>(*size),
                          Str(i.value(QLatin1String("sha256")))};
  }
  bool bad = false;
  r.networksBefore = NetworksFrom(o.value(QLatin1String("networksBefore")), &bad);
  r.networksAfter = NetworksFrom(o.value(QLatin1String("networksAfter")), &bad);
  if (bad) return fail("a network table is not ten slots with their ssidHex");
  r.changedFields = Strings(o.value(QLatin1String("changedFields")));
  r.sectorBeforeSha256 = Str(o.value(QLatin1String("sectorBeforeSha256")));
  r.sectorWrittenSha256 = Str(o.value(QLatin1String("sectorWrittenSha256")));
  r.backupPath = Str(o.value(QLatin1String("backupPath")));
  r.backupSha256 = Str(o.value(QLatin1String("backupSha256")));
  r.imported = o.value(QLatin1String("imported")).toBool();  // absent in older lines: false
  r.valuesSha256 = Str(o.value(QLatin1String("valuesSha256")));
  r.valuesLine = std::max(0, o.value(QLatin1String("valuesLine")).toInt());
  return r;
}

}  // namespace wux::service
