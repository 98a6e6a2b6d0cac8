// Job deadlines from the engine's own block counts and clock periods.
#include "service/deadlines.hpp"

#include <algorithm>
#include <cstdint>

#include "devicedata/firmware.hpp"
#include "engine/engine.hpp"
#include "protocol/blocks.hpp"

namespace wux::service {

namespace {

// How long a transfer clock waits without progress before it gives up.
constexpr std::int64_t GiveUpMs(Clock clock) {
  return std::int64_t{kGiveUpTicks} * ClockPeriodMs(clock);
}

std::int64_t ReadBackMs() {
  return std::int64_t{ReadBackBlockCount()} * GiveUpMs(Clock::ReadBack);
}

std::int64_t SettingsUploadMs() {
  return std::int64_t{UploadBlockCount(kSectorSize, kSettingsBlockSize)} * GiveUpMs(Clock::Upload);
}

std::int64_t FirmwareUploadMs() {
  std::uint32_t blocks = 0;
  for (const FirmwareImage& image : BuiltInFirmware()) {
    blocks = std::max(blocks,
                      UploadBlockCount(static_cast<std::uint32_t>(image.size), kFirmwareBlockSize));
  }
  return std::int64_t{blocks} * GiveUpMs(Clock::Upload) + ClockPeriodMs(Clock::Deferred);
}

}  // namespace

int DeadlineMs(const Plan& plan, const JobTiming& timing) {
  std::int64_t ms = kDeadlineMarginMs;
  for (Step step : plan.steps) {
    switch (step) {
      case Step::Identify:
        // A job may open its port twice for the identification.
        ms += timing.identifyMs * 2;
        break;
      case Step::Read:
      case Step::Verify:
        ms += ReadBackMs();
        break;
      case Step::Write:
      case Step::Restore:
        ms += SettingsUploadMs();
        break;
      case Step::Flash:
        ms += FirmwareUploadMs();
        break;
      case Step::FindAgain:
        // The device must come back and identify within the return time.
        ms += timing.returnMs + timing.identifyMs;
        break;
      case Step::Backup:
      case Step::Compare:
        break;
    }
  }
  return static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
}

}  // namespace wux::service
