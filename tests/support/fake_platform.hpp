// A scripted platform for driving the engine in tests, on a virtual clock.
//
// - Time moves only through Advance()/RunUntil(); an enabled clock ticks at its period, counted
//   from the moment it was switched on (an immediate tick does not restart the period).
// - Events a test queues (a delivery, a tick, a click, any action) are run by the engine's next
//   Yield, or by the next message box, in the order queued; a test can aim an event at a named
//   yield with OnYield(n, ...).
// - A responder sees every package the engine writes and can answer with deliveries; the answer
//   arrives as a receive event at the engine's next yield, as it would from a quick device.
// - Message boxes are recorded; each one runs the events queued for it and is then closed,
//   unless the test has given a handler that does something while it is up.
// - A close asked for while a receive event is handled is carried out when the handler returns.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "tests/support/test_packages.hpp"

namespace wux::test {

using Bytes = std::vector<std::uint8_t>;

struct Box {
  std::string caption;
  std::string text;
  BoxIcon icon;
  std::int64_t atMs;
};

struct Write {
  Bytes bytes;
  std::int64_t atMs;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  void Attach(Engine* engine) { engine_ = engine; }

  // --- scripting ---
  // Runs `action` at the next yield (or message box).
  void Queue(std::function<void()> action);
  // Runs `action` at the n-th yield from now (1 = the next one).
  void OnYield(int n, std::function<void()> action);
  // Queues a receive event that delivers `bytes` as one delivery.
  void Deliver(Bytes bytes);
  // Delivers now, from the top level, as the port would between two events.
  void DeliverNow(Bytes bytes);
  // Delivers from the top level when virtual time reaches `atMs` (a slow or chatty device).
  void DeliverAt(std::int64_t atMs, Bytes bytes);
  // Called with every written package; its return values are delivered at the next yield.
  std::function<std::vector<Bytes>(const Bytes&)> responder;
  // Called while a message box is up, after the queued events ran; the box closes when it returns.
  std::function<void(const Box&)> onBox;
  // Moves virtual time forward by `ms`, running every clock tick that falls due, in time order.
  void Advance(std::int64_t ms);
  // Advances in steps of 1 ms until `done` holds or `limitMs` have passed; returns `done()`.
  bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs = 60000);
  std::int64_t Now() const { return nowMs_; }

  // --- state a test sets ---
  bool connected = true;
  bool selected = true;      // a port list entry is selected
  bool openSucceeds = true;  // PortOpen() result
  std::string dateTimeText = "14/12/202407:38:00";
  std::uint32_t randomValue = 12345;
  NetworkRows editor;  // what the edits hold

  // --- what the engine did ---
  std::vector<std::string> log;     // cleared by ClearLog, as the window's log is
  std::vector<std::string> allLog;  // every line ever logged
  std::vector<Write> writes;
  std::vector<Box> boxes;
  std::vector<Box> questions;                 // Confirm() calls; their icon is Warning
  bool confirmAnswer = true;                  // what Confirm() answers
  std::function<bool(const Box&)> onConfirm;  // when set, answers Confirm() instead
  struct Reported {
    Outcome outcome;
    TransferKind kind;
    std::string reason;
    bool operator==(const Reported&) const = default;
  };
  std::vector<Reported> reports;
  unsigned progressMax = 100;
  unsigned progress = 0;
  std::vector<unsigned> progressHistory;
  bool editorEnabled = false;
  bool updateEnabled = false;
  bool portListEnabled = true;
  bool toggleHeld = false;
  TogglePicture picture = TogglePicture::Closed;
  int yields = 0;
  int loads = 0;   // LoadEditor calls
  int closes = 0;  // PortClose calls that closed an open port
  int receiveDepth = 0;
  bool clock[3] = {false, false, false};
  std::int64_t clockDueMs[3] = {0, 0, 0};

  // --- Platform ---
  bool PortConnected() override { return connected; }
  void PortWrite(std::span<const std::uint8_t> bytes) override;
  std::size_t PortRead(std::span<std::uint8_t> buffer) override;
  bool PortSelect() override { return selected; }
  bool PortOpen() override;
  void PortClose() override;
  void PortPurge() override { input_.clear(); }
  void SetClock(Clock c, bool on) override;
  bool ClockOn(Clock c) override { return clock[Index(c)]; }
  void Yield() override;
  void Log(std::string_view line) override;
  void ClearLog() override { log.clear(); }
  void SetProgressMax(unsigned max) override { progressMax = max; }
  void SetProgress(unsigned position) override;
  void ShowMessage(std::string_view caption, std::string_view text, BoxIcon icon) override;
  bool Confirm(std::string_view caption, std::string_view text, std::string_view proceed) override;
  void Report(const Event& e) override {
    reports.push_back({e.outcome, e.kind, std::string(e.reason)});
  }
  void ClearEditor() override;
  void LoadEditor(const NetworkRows& rows) override;
  NetworkRows ReadEditor() override { return editor; }
  void SetEditorEnabled(bool on) override { editorEnabled = on; }
  void SetUpdateEnabled(bool on) override { updateEnabled = on; }
  void SetPortListEnabled(bool on) override { portListEnabled = on; }
  void SetToggleHeld(bool held) override { toggleHeld = held; }
  void SetTogglePicture(TogglePicture p) override { picture = p; }
  std::string DateTimeText() override { return dateTimeText; }
  std::uint32_t Random() override { return randomValue; }

  static int Index(Clock c) { return static_cast<int>(c); }
  // Writes of one command code, in order.
  std::vector<Bytes> WritesOf(std::uint8_t command) const;

 private:
  void RunPending();
  void Receive(Bytes bytes);
  void Fire(Clock c);

  Engine* engine_ = nullptr;
  std::int64_t nowMs_ = 0;
  std::deque<std::function<void()>> pending_;
  std::map<int, std::vector<std::function<void()>>> atYield_;  // by absolute yield number
  std::multimap<std::int64_t, Bytes> timed_;                   // DeliverAt, by due time
  Bytes input_;
  bool closeAfterReceive_ = false;
};

// Package helpers for tests, written independently of the engine's builder.
Bytes Ack(std::uint32_t block);
Bytes Reject();
Bytes Identification(std::uint8_t major, std::uint8_t minor, std::uint8_t third = 0,
                     std::uint8_t fourth = 0);
// Read data for `count` bytes at device address `address`, taken from `sector` at `offset`.
Bytes ReadData(std::uint32_t address, std::uint32_t count, const std::uint8_t* data);

// A device that answers read requests from `sector` (based at `base`) and acknowledges every
// upload block, recording them.
struct ScriptedDevice {
  std::uint32_t base = 0x81000;
  std::array<std::uint8_t, 4096> sector{};
  std::vector<Bytes> received;
  bool answerReads = true;
  bool answerUploads = true;
  std::vector<Bytes> operator()(const Bytes& pkg);
};

}  // namespace wux::test
