// The firmware images carried inside the program, one for each device major version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "devicedata/settings_image.hpp"

namespace wux {

struct FirmwareImage {
  std::uint8_t major;        // the device major version it serves
  const std::uint8_t* data;  // opaque bytes, sent as they are
  std::size_t size;
  Trailer trailer;  // stored with the image and sent unchanged
};

extern const FirmwareImage kFirmwareImages[];
extern const std::size_t kFirmwareImageCount;

// The images built into the program.
std::span<const FirmwareImage> BuiltInFirmware();

// The image in `catalog` for a device major version, or nullptr when it holds none.
const FirmwareImage* FindFirmware(std::span<const FirmwareImage> catalog, std::uint8_t major);
// The same in the built-in images.
const FirmwareImage* FindFirmware(std::uint8_t major);

}  // namespace wux
