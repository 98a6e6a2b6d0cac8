// The block arithmetic of uploads: how many blocks data of a size takes with its closing block,
// and which bytes each block carries, at the edges (empty data, a last block cut short, a block
// beyond the end).
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "protocol/blocks.hpp"

namespace {

TEST(UploadBlocks, CountHasOneClosingBlockBeyondTheData) {
  struct Case {
    std::uint32_t size, blockSize, blocks;
  };
  for (const Case& c : {Case{0, 45, 1}, Case{1, 45, 2}, Case{45, 45, 2}, Case{46, 45, 3},
                        Case{4096, 45, 93}, Case{4096, 48, 87}, Case{10, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.blockSize));
    EXPECT_EQ(wux::UploadBlockCount(c.size, c.blockSize), c.blocks);
  }
}

TEST(UploadBlocks, EachDataBlockCarriesItsSliceAndNoOtherBlockAny) {
  std::vector<std::uint8_t> data(100);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  struct Case {
    std::uint32_t k;
    std::size_t offset, size;
  };
  // Blocks of 45: 1 and 2 whole, 3 the last 10 bytes, 4 the closing block, 0 never sent.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 45}, Case{2, 45, 45}, Case{3, 90, 10},
                        Case{4, 0, 0}, Case{0xFFFFFFFFu, 0, 0}}) {
    SCOPED_TRACE(c.k);
    const std::span<const std::uint8_t> bytes = wux::UploadBlockData(data, c.k, 45);
    ASSERT_EQ(bytes.size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(bytes.data(), data.data() + c.offset);
    }
  }
}

}  // namespace
