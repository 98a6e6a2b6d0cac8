// The device's side of a raw pseudo-terminal pair, for tests that play the device themselves.
#pragma once

#include <gtest/gtest.h>

#include <QTimer>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace wux::test {

// The device side of a pseudo-terminal pair. The slave is closed at once; the port opens it.
class RawPty {
 public:
  RawPty() {
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
  }
  ~RawPty() { Hangup(); }
  RawPty(const RawPty&) = delete;
  RawPty& operator=(const RawPty&) = delete;
  const std::string& path() const { return path_; }
  QString name() const { return QString::fromStdString(path_); }

  void Write(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the port has sent within `ms`.
  std::vector<std::uint8_t> Read(int ms) const {
    std::vector<std::uint8_t> got;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
      std::uint8_t buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      ms = 20;
    }
    return got;
  }
  // Writes the chunks from the event loop, `gapMs` apart, the first at once.
  void Feed(const std::vector<std::vector<std::uint8_t>>& chunks, int gapMs) const {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::vector<std::uint8_t> chunk = chunks[i];
      QTimer::singleShot(static_cast<int>(i) * gapMs, [this, chunk] { Write(chunk); });
    }
  }
  // Whether anything at all came from the host within `ms` (one byte is taken).
  bool Heard(int ms) const {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return false;
    char byte = 0;
    return ::read(master_, &byte, 1) == 1;
  }
  void Hangup() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace wux::test
