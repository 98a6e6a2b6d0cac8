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
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace wux::test {

// The device side of a pseudo-terminal pair. The slave is closed at once; the port opens it.
// A watched pair keeps a descriptor of the slave of its own, which never reads: through it the
// test sees the bytes that have reached the port's end of the line and wait for the port to take
// them (the port's descriptor reads the same queue).
class RawPty {
 public:
  enum class Watch { kNo, kYes };
  explicit RawPty(Watch watch = Watch::kNo) {
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    if (watch == Watch::kYes) {
      watch_ = slave;
    } else {
      ::close(slave);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
  }
  ~RawPty() {
    Hangup();
    if (watch_ >= 0) ::close(watch_);
  }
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
  void Hangup() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // A watched pair: the bytes at the port's end of the line that the port has not taken yet.
  int Waiting() const {
    int n = -1;
    if (watch_ < 0 || ::ioctl(watch_, FIONREAD, &n) != 0) return -1;
    return n;
  }
  // A watched pair: writes `bytes` and returns once all of them wait at the port's end of the
  // line (false when they did not within `boundMs`). It runs no event loop, so the port cannot
  // have taken any of them: they are there for the port's next look.
  bool WriteToTheDoor(const std::vector<std::uint8_t>& bytes, int boundMs = 10000) const {
    const int before = Waiting();
    if (before < 0) return false;
    Write(bytes);
    const int want = before + static_cast<int>(bytes.size());
    for (int waited = 0; Waiting() < want; ++waited) {
      if (waited >= boundMs) return false;
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
    return true;
  }

  // Everything the host has sent on the line so far, and nothing it may send later: the test
  // opens the line itself and writes a marker byte, which reaches the device's side after
  // whatever the host wrote before it; read up to the marker (empty and a failure when it does
  // not come within `boundMs`). For a host that has let go of the line.
  std::vector<std::uint8_t> SentSoFar(int boundMs = 10000) const {
    std::vector<std::uint8_t> got;
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << path_ << " to mark the line";
      return got;
    }
    const std::uint8_t marker = 'Z';  // no terminal setting changes it on its way out
    EXPECT_EQ(::write(fd, &marker, 1), 1);
    for (int waited = 0;; waited += 10) {
      const std::vector<std::uint8_t> more = Read(10);
      got.insert(got.end(), more.begin(), more.end());
      if (!got.empty() && got.back() == marker) break;
      if (waited >= boundMs) {
        ADD_FAILURE() << "the marker did not come back within " << boundMs << " ms";
        ::close(fd);
        return got;
      }
    }
    ::close(fd);
    got.pop_back();
    return got;
  }

 private:
  int master_ = -1;
  int watch_ = -1;
  std::string path_;
};

}  // namespace wux::test
