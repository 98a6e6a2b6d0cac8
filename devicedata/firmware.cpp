#include "devicedata/firmware.hpp"

namespace wux {

const FirmwareImage* FindFirmware(std::uint8_t major) {
  for (std::size_t i = 0; i < kFirmwareImageCount; ++i) {
    if (kFirmwareImages[i].major == major) return &kFirmwareImages[i];
  }
  return nullptr;
}

}  // namespace wux
