// The line rate through the kernel's termios2 (TCGETS2 / TCSETS2 with BOTHER), which carries any
// rate as a number. Kept apart from <termios.h>, whose struct termios the kernel's header
// defines again.
#include "serial/line_rate.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace wux::serial {

namespace {

// Sets, reads back, saves and restores a terminal's line rate through raw termios2 ioctls. Getting
// and setting both end in ReadLineRate, so what counts is the driver's answer, not whether the
// request was accepted. The replaceable reader and its mutex are the state shared here:
// SetLineRateReader swaps the reader and ReadBackLineRate copies it, both under the lock. A probe
// calls SaveLine before SetLineRate and RestoreLine after it.
std::mutex& ReaderLock() {
  static std::mutex lock;
  return lock;
}

LineRateReader& Reader() {
  static LineRateReader reader;
  return reader;
}

}  // namespace

std::optional<std::int64_t> ReadLineRate(int fd) {
#if defined(__linux__) && defined(TCGETS2)
  termios2 line{};
  if (::ioctl(fd, TCGETS2, &line) != 0 || line.c_ospeed == 0) return std::nullopt;
  return static_cast<std::int64_t>(line.c_ospeed);
#else
  (void)fd;
  return std::nullopt;
#endif
}

std::optional<std::int64_t> SetLineRate(int fd, std::int64_t rate) {
#if defined(__linux__) && defined(TCSETS2)
  termios2 line{};
  // The current settings are the starting point, so the character size, parity and other flags
  // survive the rate change.
  if (::ioctl(fd, TCGETS2, &line) != 0) return std::nullopt;
  // The input rate has its own bits, IBSHIFT above the output ones. Both fields are cleared before
  // BOTHER goes in, since leftover bits would mix with it and name another rate.
  line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  line.c_ospeed = static_cast<speed_t>(rate);
  line.c_ispeed = static_cast<speed_t>(rate);
  // A driver that refuses the rate outright holds what it held before: that is read back too.
  (void)::ioctl(fd, TCSETS2, &line);
  return ReadLineRate(fd);
#else
  (void)fd;
  (void)rate;
  return std::nullopt;
#endif
}

SavedLine SaveLine(int fd) {
  SavedLine saved;
#if defined(__linux__) && defined(TCGETS2)
  static_assert(sizeof(termios2) <= sizeof saved.bytes);
  termios2 line{};
  if (::ioctl(fd, TCGETS2, &line) == 0) {
    std::memcpy(saved.bytes, &line, sizeof line);
    saved.valid = true;
  }
#else
  (void)fd;
#endif
  return saved;
}

void RestoreLine(int fd, const SavedLine& saved) {
#if defined(__linux__) && defined(TCSETS2)
  // Without this check a failed save would write all-zero settings, whose rate bits mean B0, a
  // hang-up.
  if (!saved.valid) return;
  termios2 line{};
  std::memcpy(&line, saved.bytes, sizeof line);
  (void)::ioctl(fd, TCSETS2, &line);
#else
  (void)fd;
  (void)saved;
#endif
}

bool RateKept(std::int64_t asked, std::int64_t held) {
  // Multiplying avoids fractions: for 3686400 the difference may be up to 36864, so 3723264
  // passes, while 9600 differs by 3676800 and fails.
  return std::llabs(held - asked) * 100 <= asked;
}

LineRateReader SetLineRateReader(LineRateReader reader) {
  const std::lock_guard<std::mutex> hold(ReaderLock());
  return std::exchange(Reader(), std::move(reader));
}

std::optional<std::int64_t> ReadBackLineRate(int fd, const std::string& path) {
  LineRateReader reader;
  {
    const std::lock_guard<std::mutex> hold(ReaderLock());
    // The reader is copied under the lock and called after its release, so a slow reader blocks
    // nobody and one that calls SetLineRateReader does not deadlock.
    reader = Reader();
  }
  return reader ? reader(fd, path) : ReadLineRate(fd);
}

std::string RateNotKeptReason(const std::string& port, const std::string& driver,
                              std::int64_t held) {
  const std::string who =
      driver.empty() ? "the driver of " + port : "the driver " + driver + " of " + port;
  return who + " kept " + std::to_string(held) + " bit/s when asked for 3686400 bit/s: the " +
         "USB-serial chip or its driver does not reach the device's rate, and the device " +
         "would never be heard. Plug the device in by its own USB port, or use a bridge that " +
         "runs 3686400 bit/s (FTDI FT232H, FT2232H or FT4232H, WCH CH343; not an FT232R, " +
         "FT232B, CP2102N or CH340)";
}

}  // namespace wux::serial
