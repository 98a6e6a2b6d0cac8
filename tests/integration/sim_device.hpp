// A real wuxsim process standing for one device in a test, behind a link in the test's port
// folder; what the device ends up holding is read from the simulator's own files. The test's
// target defines FIRMWARE_DIR, the folder of the carried firmware images.
#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

namespace wux::test {

// The whole file, or nothing when it cannot be read.
inline std::optional<std::vector<std::uint8_t>> ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray b = f.readAll();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

// A file of the carried firmware folder; empty when it is not there.
inline std::vector<std::uint8_t> Firmware(const std::string& name) {
  return ReadFile(QString(FIRMWARE_DIR "/") + QString::fromStdString(name))
      .value_or(std::vector<std::uint8_t>{});
}

// An image's trailer as the simulator takes it: "29 00 91 8A D5" -> "2900918AD5".
inline std::string TrailerHex(const std::string& image) {
  const std::vector<std::uint8_t> text = Firmware(image + ".trailer");
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  return hex;
}

// How often `part` is in `text`.
inline int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One simulated device behind `link`, with its sector, firmware and log written to a private
// folder. `extra` are further wuxsim options (faults, latency).
class SimDevice {
 public:
  SimDevice(const QString& link, std::string imei, std::string version,
            std::vector<std::string> extra = {})
      : link_(link.toStdString()), imei_(std::move(imei)) {
    const std::string image = version[0] == '3' ? "v3" : "v5";
    std::vector<std::string> args = {"--verbose",
                                     "--link",
                                     link.toStdString(),
                                     "--imei",
                                     imei_,
                                     "--firmware-version",
                                     version,
                                     "--sector-out",
                                     dir_.filePath("sector.bin").toStdString(),
                                     "--firmware-out",
                                     dir_.filePath("firmware.bin").toStdString(),
                                     "--firmware-trailer",
                                     TrailerHex(image)};
    args.insert(args.end(), extra.begin(), extra.end());
    wuxsim::SimProcess::Options options;
    options.stderrPath = dir_.filePath("sim.log").toStdString();
    process_ = std::make_unique<wuxsim::SimProcess>(args, options);
    image_ = Firmware(image + ".bin");
  }

  const std::string& imei() const { return imei_; }
  std::optional<std::vector<std::uint8_t>> sector() const {
    return ReadFile(dir_.filePath("sector.bin"));
  }
  std::optional<std::vector<std::uint8_t>> firmware() const {
    return ReadFile(dir_.filePath("firmware.bin"));
  }
  // What its firmware upload must deliver: the carried image for its major version.
  const std::vector<std::uint8_t>& image() const { return image_; }
  bool HoldsImage() const { return firmware() == image_; }
  // Network 1 as the device holds it now.
  std::optional<wuxsim::NetworkEntry> Network1() const {
    const auto bytes = sector();
    if (!bytes || bytes->size() != wuxsim::kSectorSize) return std::nullopt;
    wuxsim::Sector sector{};
    std::copy(bytes->begin(), bytes->end(), sector.begin());
    return wuxsim::ReadNetwork(sector, 0);
  }
  std::string log() const {
    const auto b = ReadFile(dir_.filePath("sim.log"));
    return b ? std::string(b->begin(), b->end()) : std::string();
  }
  // How often `part` is in the simulator's log so far.
  int LogCount(const std::string& part) const { return CountOf(log(), part); }
  // Waits until the simulator's log holds `part` (the simulator logs what it hears as it hears
  // it, a little after the host did it); whether it came within the bound.
  bool WaitForLog(const std::string& part,
                  std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (LogCount(part) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The simulator's log once it holds everything hosts have done on the port so far: their
  // opens and closes and the bytes they sent. Nothing when the test's looks went unanswered.
  // For a port no host holds now (the host's program has ended, or closed the port). The test
  // opens the port twice itself, one open after the other, each time until the device
  // announces itself, and sends nothing. The second announcement answers the second open (what
  // the device had to send for the first was read or dropped before it closed), and the
  // simulator logs opens and closes in the order the system told it of them, an open before it
  // announces, and while a host holds the port it reads (and logs) the bytes waiting for it
  // first. So whatever came before the test's looks is in the log by then; the looks add two
  // opens and two closes, and no bytes.
  std::optional<std::string> LogSoFar(
      std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
    for (int look = 0; look < 2; ++look) {
      if (!HeardTheAnnouncement(bound)) return std::nullopt;
    }
    return log();
  }
  // How often hosts have opened the device's port so far, the test's own looks not counted
  // (see LogSoFar()).
  std::optional<int> HostOpensSoFar(
      std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
    const std::optional<std::string> text = LogSoFar(bound);
    if (!text) return std::nullopt;
    return CountOf(*text, "host opened the port") - 2;
  }

  // Ends the simulator: the device is unplugged.
  void Stop() { process_.reset(); }

 private:
  // Opens the port as a host, raw, and reads until the device's first byte (the start of its
  // announcement) has come; closes it again.
  bool HeardTheAnnouncement(std::chrono::milliseconds bound) const {
    const int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios raw{};
    if (::tcgetattr(fd, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(fd, TCSANOW, &raw);
    }
    bool heard = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!heard && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
        std::uint8_t buf[256];
        heard = ::read(fd, buf, sizeof buf) > 0 && buf[0] == 0xBC;
      }
    }
    // Whatever else the announcement holds is read before the close.
    for (pollfd p{fd, POLLIN, 0}; heard && ::poll(&p, 1, 200) > 0 && (p.revents & POLLIN);) {
      std::uint8_t buf[256];
      if (::read(fd, buf, sizeof buf) <= 0) break;
    }
    ::close(fd);
    return heard;
  }

  QTemporaryDir dir_;
  std::string link_;
  std::string imei_;
  std::vector<std::uint8_t> image_;
  std::unique_ptr<wuxsim::SimProcess> process_;
};

}  // namespace wux::test
