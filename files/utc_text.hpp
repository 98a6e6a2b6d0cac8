// Times in UTC as the tool's files and records write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wux::files {

// "2026-12-16T05:26:29.123Z": ISO 8601 with milliseconds, for `ms` since 1970 (times before
// 1970 too).
std::string UtcText(std::int64_t ms);
std::string UtcText(std::chrono::system_clock::time_point when);
// "2026-12-16T05:26:29Z": to the second.
std::string UtcSecondsText(std::chrono::system_clock::time_point when);
// "20261216T052629Z": to the second, without characters some file systems refuse in names.
std::string UtcCompactText(std::chrono::system_clock::time_point when);

}  // namespace wux::files
