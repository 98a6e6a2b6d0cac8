// A real wuxsim process standing for one device in a test, behind a link in the test's port
// folder; what the device ends up holding is read from the simulator's own files. The test's
// target defines FIRMWARE_DIR, the folder of the carried firmware images.
#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// One simulated device behind `link`, with its sector, firmware and log written to a private
// folder. `extra` are further wuxsim options (faults, latency).
class SimDevice {
 public:
  SimDevice(const QString& link, std::string imei, std::string version,
            std::vector<std::string> extra = {})
      : imei_(std::move(imei)) {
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
  // Ends the simulator: the device is unplugged.
  void Stop() { process_.reset(); }

 private:
  QTemporaryDir dir_;
  std::string imei_;
  std::vector<std::uint8_t> image_;
  std::unique_ptr<wuxsim::SimProcess> process_;
};

}  // namespace wux::test
