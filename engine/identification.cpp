// The device's unasked identification: decoded and logged once per connection, then the
// version decides whether the tool can serve the device.
#include <algorithm>
#include <cstdio>
#include <string>

#include "devicedata/device_text.hpp"
#include "engine/engine.hpp"
#include "protocol/package.hpp"

namespace wux {

namespace {

constexpr std::size_t kIdentificationSize = 48;
constexpr std::uint32_t kBaseMajor5 = 0x81000;
constexpr std::uint32_t kBaseMajor3 = 0xF1000;

// A name field: its bytes up to the first zero, or all 12.
std::string NameField(const std::uint8_t* p) {
  const std::uint8_t* end = std::find(p, p + 12, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

}  // namespace

bool Engine::HandleIdentification(std::span<const std::uint8_t> payload) {
  if (payload.size() != kIdentificationSize) {
    p_.Log("Device not supported!");
    RequestDisconnect();
    const std::string reason =
        "its identification holds " + std::to_string(payload.size()) + " bytes instead of 48";
    p_.Report({Outcome::Refused, TransferKind::None, reason, Refusal::Malformed});
    return false;
  }
  if (device_.Identified) return true;

  const std::uint8_t* d = payload.data();
  device_.IdWord1 = Be32(d);
  device_.IdWord2 = Be32(d + 4);
  device_.IdWord3 = Be32(d + 8);
  device_.DeviceLabel = NameField(d + 12) + " - " + NameField(d + 24);
  std::copy_n(d + 36, 4, device_.Version.begin());
  device_.Imei = static_cast<std::int64_t>((std::uint64_t{Be32(d + 40)} << 32) | Be32(d + 44));

  const auto& v = device_.Version;
  char line[96];
  std::snprintf(line, sizeof line, "Zelvan v%u.%u.%u.%u (", v[0], v[1], v[2], v[3]);
  // The label is the device's bytes: escaped, so that it can neither break the line nor act on
  // the log or a terminal.
  p_.Log(std::string(line) + EscapeDeviceText(device_.DeviceLabel) + ")");
  std::snprintf(line, sizeof line, "Id: %.8X %.8X %.8X", device_.IdWord3, device_.IdWord2,
                device_.IdWord1);
  p_.Log(line);
  p_.Log("IMEI: " + std::to_string(device_.Imei) + " ");

  if (v[0] == 5 && v[1] >= 1 && v[1] <= 4) {
    device_.SettingsBase = kBaseMajor5;
    p_.Report({Outcome::Identified});
    B_GetConfigClick();
  } else if (v[0] == 3 && v[1] >= 1 && v[1] <= 3) {
    device_.SettingsBase = kBaseMajor3;
    p_.Report({Outcome::Identified});
    B_GetConfigClick();
  } else {
    p_.Log("The attached ZELVAN version is not supported!");
    RequestDisconnect();
    std::snprintf(line, sizeof line, "version %u.%u.%u.%u is not supported", v[0], v[1], v[2],
                  v[3]);
    p_.Report({Outcome::Refused, TransferKind::None, line, Refusal::Version});
  }
  device_.Identified = true;
  return true;
}

}  // namespace wux
