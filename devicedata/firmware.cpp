/*
 * Finds the firmware image for a device major version by scanning a catalog in order; the first
 * match wins, returned as a pointer into that catalog.
 */
#include "devicedata/firmware.hpp"

namespace wux {

std::span<const FirmwareImage> BuiltInFirmware() {
  return {kFirmwareImages, kFirmwareImageCount};
}

const FirmwareImage* FindFirmware(std::span<const FirmwareImage> catalog, std::uint8_t major) {
  for (const FirmwareImage& image : catalog) {
    if (image.major == major) return &image;
  }
  return nullptr;
}

const FirmwareImage* FindFirmware(std::uint8_t major) {
  return FindFirmware(BuiltInFirmware(), major);
}

}  // namespace wux
