/*
 * Checks on a real folder that a file written with WriteFileAtomically() reads back unchanged,
 * that a second write replaces it completely, and that failures come back as a result plus an
 * error text. Each test gets an emptied folder named after it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "printers.hpp"
#include "wuxsim/storage.hpp"

namespace wuxsim {
namespace {

namespace fs = std::filesystem;

class SimStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wuxsim-storage-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SimStorage, WritesReplacesAndLeavesNoTemporaryFile) {
  const std::string path = (dir_ / "sector.bin").string();
  const Bytes first(4096, 0x5A);
  // Shorter than the first content, so leftover bytes of the old file would show.
  Bytes second(100);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i);

  ASSERT_TRUE(WriteFileAtomically(path, first));
  EXPECT_EQ(ReadWholeFile(path), first);
  ASSERT_TRUE(WriteFileAtomically(path, second));
  EXPECT_EQ(ReadWholeFile(path), second);
  // One entry means that only the target file remains.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SimStorage, ReportsFailures) {
  std::string error;
  EXPECT_FALSE(WriteFileAtomically((dir_ / "missing" / "x.bin").string(), Bytes{1}, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  // Cleared so that the last check sees only the reader's message.
  error.clear();
  EXPECT_FALSE(ReadWholeFile((dir_ / "none.bin").string(), &error).has_value());
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace wuxsim
