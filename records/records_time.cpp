// Local times for the records.
#include "records/records_time.hpp"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QTimeZone>
#include <cstdio>
#include <ctime>

#include "devicedata/device_text.hpp"

namespace wux::service {

namespace {

std::int64_t StartOfDay(QDate day) {
  return day.startOfDay(Qt::LocalTime).toMSecsSinceEpoch();
}

}  // namespace

std::optional<std::int64_t> ParseWhen(std::string_view text, bool until, std::int64_t nowMs,
                                      std::string* error) {
  const QString when =
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::LocalTime).date();
  std::optional<QDate> day;
  if (when == QLatin1String("today")) day = today;
  if (when == QLatin1String("yesterday")) day = today.addDays(-1);
  if (!day) {
    const QDate date = QDate::fromString(when, Qt::ISODate);
    if (date.isValid() && when.size() == 10) day = date;
  }
  if (day) return StartOfDay(until ? day->addDays(1) : *day);
  QString dateTime = when;
  dateTime.replace(QLatin1Char(' '), QLatin1Char('T'));
  for (const char* format : {"yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd'T'HH:mm:ss"}) {
    const QDateTime local = QDateTime::fromString(dateTime, QLatin1String(format));
    if (local.isValid()) {
      return QDateTime(local.date(), local.time(), Qt::LocalTime).toMSecsSinceEpoch();
    }
  }
  *error = "'" + EscapeDeviceText(text) +
           "' is not a time: give today, yesterday, a date (2026-12-16) or a date and time "
           "(2026-12-16 06:30), in local time";
  return std::nullopt;
}

// The C library's local time: it keeps the zone rules loaded, where a QDateTime in local time
// looks them up again for each time (a million-record answer shows many).
std::string LocalTimeText(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

std::optional<std::int64_t> MsFromIso(std::string_view text) {
  const QDateTime t = QDateTime::fromString(
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t.toMSecsSinceEpoch();
}

}  // namespace wux::service
