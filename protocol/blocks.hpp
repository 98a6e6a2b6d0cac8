// Cutting data into the numbered blocks of an upload. Block 0 is never sent; blocks 1 to
// n - 1 carry the data, one block size each and the last one the rest; block n, the closing
// block, carries the trailer instead of data.
#pragma once

#include <cstdint>
#include <span>

namespace wux {

// The number of blocks an upload of `dataSize` bytes takes, the closing block included: one
// more than the data blocks, so an empty upload is the closing block alone.
std::uint32_t UploadBlockCount(std::uint32_t dataSize, std::uint32_t blockSize);

// The bytes of `data` that block `k` carries: empty for block 0 and for a block that starts at
// or beyond the end of the data (the closing block among them).
std::span<const std::uint8_t> UploadBlockData(std::span<const std::uint8_t> data, std::uint32_t k,
                                              std::uint32_t blockSize);

}  // namespace wux
