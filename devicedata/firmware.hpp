// The firmware images carried inside the program, one for each device major version.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The image for a device major version, or nullptr when the tool carries none.
const FirmwareImage* FindFirmware(std::uint8_t major);

}  // namespace wux
