// A records store that takes a question and gives no answer until the test lets it go, as a
// server stopped in the middle of a query: Open() answers, every call after it holds its thread
// (at most two minutes, so that a test that fails still ends).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace wux::test {

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> held{0};   // calls held now
  std::atomic<int> asked{0};  // calls ever made
  void Hold() {
    ++asked;
    ++held;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(120), [this] { return open; });
    --held;
  }
  void Release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class StalledStore : public service::RecordStore {
 public:
  explicit StalledStore(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  bool Open(std::string*) override { return true; }
  bool isOpen() const override { return true; }
  void Close() override {}
  bool Insert(const std::vector<service::Record>&, int*, std::string* error) override {
    return Held(error);
  }
  bool ForEach(const service::RecordQuery&, const std::function<bool(const service::Record&)>&,
               std::string* error) override {
    return Held(error);
  }
  bool Remove(const std::vector<std::string>&, std::string* error) override { return Held(error); }
  bool Count(std::int64_t*, std::string* error) override { return Held(error); }
  std::string Name() const override { return "the stalled store"; }

 private:
  bool Held(std::string* error) {
    gate_->Hold();
    *error = "let go by the test";
    return false;
  }
  std::shared_ptr<Gate> gate_;
};

// Lets the store's held calls go at the end of a test, however it ends.
struct ReleaseAtEnd {
  std::shared_ptr<Gate> gate;
  ~ReleaseAtEnd() { gate->Release(); }
};

}  // namespace wux::test
