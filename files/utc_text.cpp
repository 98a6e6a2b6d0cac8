#include "files/utc_text.hpp"

#include <cstdio>
#include <ctime>

namespace wux::files {

namespace {

std::tm Utc(std::time_t seconds) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return utc;
}

std::int64_t MsOf(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

std::string UtcText(std::int64_t ms) {
  // Floored, so that a time before 1970 keeps a millisecond part from 0 to 999.
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int millis = static_cast<int>(ms - seconds * 1000);
  const std::tm utc = Utc(static_cast<std::time_t>(seconds));
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string UtcText(std::chrono::system_clock::time_point when) {
  return UtcText(MsOf(when));
}

std::string UtcSecondsText(std::chrono::system_clock::time_point when) {
  const std::tm utc = Utc(std::chrono::system_clock::to_time_t(when));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string UtcCompactText(std::chrono::system_clock::time_point when) {
  const std::tm utc = Utc(std::chrono::system_clock::to_time_t(when));
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace wux::files
