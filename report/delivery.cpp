// A delivery report's content from the records.
#include "report/delivery.hpp"

#include <QDateTime>
#include <algorithm>
#include <set>

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "records/record_text.hpp"
#include "records/records_time.hpp"

namespace wux::report {

namespace {

using service::OrDash;
using service::Record;
using service::RecordOutcome;

constexpr std::size_t kMaxOrderBytes = 4u << 20;

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(item);
  }
}

}  // namespace

OrderParse ParseOrder(std::string_view text) {
  OrderParse result;
  std::set<std::string> seen;
  std::size_t lineNo = 0;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNo;
    line = Trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    std::string_view cell = line.substr(0, line.find_first_of(",;\t"));
    cell = Trimmed(cell);
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') {
      cell = Trimmed(cell.substr(1, cell.size() - 2));
    }
    const bool header = first && !AllDigits(cell);
    first = false;
    if (header) continue;
    if (!AllDigits(cell)) {
      result.error = "line " + std::to_string(lineNo) + ": '" + EscapeDeviceText(cell) +
                     "' is not an IMEI (its digits, the first column of a line)";
      return result;
    }
    if (seen.insert(std::string(cell)).second) result.imeis.emplace_back(cell);
  }
  if (result.imeis.empty()) {
    result.error = "it names no IMEI (one a line, or the first column of a CSV)";
    return result;
  }
  result.ok = true;
  return result;
}

OrderParse ReadOrderFile(const std::string& path) {
  const files::SmallFile file = files::ReadSmallRegularFile(path, kMaxOrderBytes);
  OrderParse result;
  const std::string shown = EscapeDeviceText(path);
  switch (file.failure) {
    case files::SmallFile::Failure::None: {
      result = ParseOrder(file.text);
      if (!result.ok) result.error = shown + ": " + result.error;
      return result;
    }
    case files::SmallFile::Failure::Open:
      result.error = "cannot open " + shown + ": " + file.why;
      break;
    case files::SmallFile::Failure::NotRegular:
      result.error = shown + " is " + file.why + ", not a file of IMEIs";
      break;
    case files::SmallFile::Failure::TooLarge:
    case files::SmallFile::Failure::Grew:
      result.error = shown + " holds more than 4 MiB: that is no list of IMEIs";
      break;
    case files::SmallFile::Failure::Read:
      result.error = "cannot read " + shown + ": " + file.why;
      break;
  }
  return result;
}

std::int64_t LocalHourStart(std::int64_t ms) {
  QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
  t.setTime(QTime(t.time().hour(), 0));
  return t.toMSecsSinceEpoch();
}

DoneChart DoneByTime(const Delivery& d) {
  DoneChart chart;
  if (d.perHour.empty()) return chart;
  const auto local = [](std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
  };
  const QDateTime first = local(d.perHour.begin()->first);
  const QDateTime last = local(d.perHour.rbegin()->first);
  const qint64 hours = first.secsTo(last) / 3600;
  const qint64 days = first.date().daysTo(last.date());
  if (hours < 48) {
    chart.unit = "hour";
    const bool withDay = first.date() != last.date();
    std::map<std::int64_t, std::size_t> at;
    for (QDateTime t = first; t <= last; t = t.addSecs(3600)) {
      at[LocalHourStart(t.toMSecsSinceEpoch())] = chart.buckets.size();
      chart.buckets.push_back({t.toString(withDay ? "MM-dd HH:00" : "HH:00").toStdString()});
    }
    for (const auto& [hour, counts] : d.perHour) {
      const auto it = at.find(hour);
      if (it == at.end()) continue;
      chart.buckets[it->second].ok += counts.first;
      chart.buckets[it->second].notOk += counts.second;
    }
    return chart;
  }
  const bool weeks = days > 62;
  chart.unit = weeks ? "week" : "day";
  const auto startOf = [weeks](const QDate& date) {
    return weeks ? date.addDays(1 - date.dayOfWeek()) : date;
  };
  const QDate from = startOf(first.date());
  const int step = weeks ? 7 : 1;
  for (QDate day = from; day <= last.date(); day = day.addDays(step)) {
    chart.buckets.push_back({(weeks ? "week of " : "") + day.toString("MM-dd").toStdString()});
  }
  for (const auto& [hour, counts] : d.perHour) {
    const auto index = static_cast<std::size_t>(from.daysTo(startOf(local(hour).date())) / step);
    if (index >= chart.buckets.size()) continue;
    chart.buckets[index].ok += counts.first;
    chart.buckets[index].notOk += counts.second;
  }
  return chart;
}

Delivery MakeDelivery(const std::vector<Record>& records,
                      const std::optional<std::vector<std::string>>& order, std::string shop,
                      std::string scope, std::int64_t nowMs) {
  Delivery d;
  d.shop = EscapeDeviceText(shop);
  d.scope = std::move(scope);
  d.made = service::LocalTimeText(nowMs);

  const std::set<std::string> inOrder =
      order ? std::set<std::string>(order->begin(), order->end()) : std::set<std::string>();
  std::vector<const Record*> jobs;
  for (const Record& r : records) {
    if (order && inOrder.count(r.imei) == 0) continue;
    jobs.push_back(&r);
  }
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Record* a, const Record* b) { return a->startMs < b->startMs; });
  d.jobs = static_cast<int>(jobs.size());

  // A device is its IMEI; a job that identified none stands alone.
  std::vector<std::vector<const Record*>> devices;
  std::map<std::string, std::size_t> indexOf;
  for (const Record* r : jobs) {
    AddOnce(d.stations, EscapeDeviceText(r->station));
    AddOnce(d.operators, EscapeDeviceText(r->operatorName));
    if (r->imei.empty()) {
      devices.push_back({r});
      continue;
    }
    const auto [it, added] = indexOf.emplace(r->imei, devices.size());
    if (added) devices.emplace_back();
    devices[it->second].push_back(r);
    if (r->outcome != RecordOutcome::Ok) {
      d.failures.push_back({service::LocalTimeText(r->endMs ? r->endMs : r->startMs),
                            EscapeDeviceText(r->imei), EscapeDeviceText(r->port),
                            service::OutcomeText(r->outcome),
                            OrDash(service::RecordReasonText(*r))});
    }
  }
  for (const Record* r : jobs) {
    if (r->imei.empty() && r->outcome != RecordOutcome::Ok) {
      d.failures.push_back({service::LocalTimeText(r->endMs ? r->endMs : r->startMs), "-",
                            EscapeDeviceText(r->port), service::OutcomeText(r->outcome),
                            OrDash(service::RecordReasonText(*r))});
    }
  }
  std::stable_sort(d.failures.begin(), d.failures.end(),
                   [](const FailureLine& a, const FailureLine& b) { return a.when < b.when; });
  if (order) {
    std::vector<std::vector<const Record*>> ordered;
    for (const std::string& imei : *order) {
      const auto it = indexOf.find(imei);
      if (it == indexOf.end()) {
        d.notServiced.push_back(EscapeDeviceText(imei));
      } else {
        ordered.push_back(devices[it->second]);
      }
    }
    devices = std::move(ordered);
  }

  std::map<std::string, int> reasons;
  for (const auto& jobsOfDevice : devices) {
    const Record& last = *jobsOfDevice.back();
    DeviceLine line;
    line.imei = OrDash(EscapeDeviceText(last.imei));
    // The version the device came with is that of its first job in the span.
    line.versionBefore = OrDash(EscapeDeviceText(jobsOfDevice.front()->versionBefore));
    line.versionAfter = OrDash(
        EscapeDeviceText(last.versionAfter.empty() ? last.versionBefore : last.versionAfter));
    for (auto it = jobsOfDevice.rbegin(); it != jobsOfDevice.rend(); ++it) {
      if (!(*it)->networksAfter) continue;
      line.wroteNetworks = true;
      for (const service::RecordNetwork& n : *(*it)->networksAfter) {
        if (n.inUse) line.networksSet.push_back(EscapeDeviceText(n.ssid));
      }
      break;
    }
    line.result = service::OutcomeText(last.outcome);
    line.ok = last.outcome == RecordOutcome::Ok;
    if (!line.ok)
      line.reason = last.reason.empty() ? "no reason recorded" : EscapeDeviceText(last.reason);
    const std::int64_t end = last.endMs ? last.endMs : last.startMs;
    line.when = service::LocalTimeText(end);
    line.station = OrDash(EscapeDeviceText(last.station));
    line.operatorName = OrDash(EscapeDeviceText(last.operatorName));
    line.jobs = static_cast<int>(jobsOfDevice.size());
    auto& hour = d.perHour[LocalHourStart(end)];
    (line.ok ? hour.first : hour.second) += 1;
    if (line.ok) ++d.devicesOk;
    ++reasons[line.ok ? std::string("ok")
                      : (last.reason.empty() ? std::string("no reason recorded")
                                             : EscapeDeviceText(last.reason))];
    d.devices.push_back(std::move(line));
  }
  d.byReason.assign(reasons.begin(), reasons.end());
  std::stable_sort(d.byReason.begin(), d.byReason.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return d;
}

}  // namespace wux::report
