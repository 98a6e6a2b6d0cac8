// Files the simulator reads and writes: a sector to start from, the sector after each
// committed upload, a received firmware image.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "wuxsim/frame.hpp"

namespace wuxsim {

// Writes the bytes to a temporary file beside `path` and renames it over `path`, so a
// reader sees either the old file or the whole new one, never a half-written one.
// Returns false and fills `error` when anything fails (the temporary file is removed).
bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                         std::string* error = nullptr);

// The whole file, or nothing (with `error` filled) when it cannot be read.
std::optional<Bytes> ReadWholeFile(const std::string& path, std::string* error = nullptr);

}  // namespace wuxsim
