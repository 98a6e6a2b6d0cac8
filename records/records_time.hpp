// Times as a person gives and reads them for the records: local time, with the zone shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wux::service {

// WHEN of --since and --until, in local time: "today", "yesterday", a date ("2026-12-16"), or a
// date and time ("2026-12-16 06:30", "2026-12-16T06:30:15"). Gives UTC milliseconds. A day
// (today, yesterday, a date) means its start; with `until`, its end (the start of the next day),
// so that "--since yesterday --until yesterday" is all of yesterday. `nowMs` is the time now.
std::optional<std::int64_t> ParseWhen(std::string_view text, bool until, std::int64_t nowMs,
                                      std::string* error);

// "2026-12-16 06:30:00 +01:00": the local time of a UTC millisecond time, with its offset.
std::string LocalTimeText(std::int64_t ms);

// UTC milliseconds from ISO 8601 text ("2026-12-16T05:30:00.123Z"); nothing when it is not one.
std::optional<std::int64_t> MsFromIso(std::string_view text);

}  // namespace wux::service
