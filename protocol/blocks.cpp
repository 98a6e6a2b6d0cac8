#include "protocol/blocks.hpp"

#include <algorithm>

namespace wux {

std::uint32_t UploadBlockCount(std::uint32_t dataSize, std::uint32_t blockSize) {
  if (blockSize == 0) return 1;
  return dataSize / blockSize + (dataSize % blockSize != 0 ? 1 : 0) + 1;
}

std::span<const std::uint8_t> UploadBlockData(std::span<const std::uint8_t> data, std::uint32_t k,
                                              std::uint32_t blockSize) {
  if (k == 0) return {};
  const std::uint64_t offset = std::uint64_t{k - 1} * blockSize;
  if (offset >= data.size()) return {};
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, data.size() - offset));
  return data.subspan(static_cast<std::size_t>(offset), n);
}

}  // namespace wux
