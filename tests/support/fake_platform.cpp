/*
 * Drives an engine on virtual time: queued actions, timed deliveries and clock ticks call into it,
 * and its calls back are recorded for a test to inspect. What the engine writes goes to the
 * responder, whose replies join the pending queue and come back through Receive at a later yield,
 * message box or Advance step. An engine must be attached before bytes are received or a clock
 * ticks. The package builders and the scripted device at the end supply the other side of the
 * conversation.
 */
#include "tests/support/fake_platform.hpp"

#include <algorithm>

namespace wux::test {

FakePlatform::FakePlatform() = default;

void FakePlatform::Queue(std::function<void()> action) {
  pending_.push_back(std::move(action));
}

void FakePlatform::OnYield(int n, std::function<void()> action) {
  atYield_[yields + n].push_back(std::move(action));
}

void FakePlatform::Deliver(Bytes bytes) {
  Queue([this, b = std::move(bytes)]() mutable { Receive(std::move(b)); });
}

void FakePlatform::DeliverNow(Bytes bytes) {
  Receive(std::move(bytes));
}

void FakePlatform::DeliverAt(std::int64_t atMs, Bytes bytes) {
  timed_.emplace(atMs, std::move(bytes));
}

void FakePlatform::Receive(Bytes bytes) {
  if (!connected) return;  // a closed port raises no receive events
  if (receiveDepth > 0) {
    // Receive events never nest: this one waits until the running handler has returned.
    Queue([this, b = std::move(bytes)]() mutable { Receive(std::move(b)); });
    return;
  }
  // Replaces the buffer, so bytes the engine left unread from the previous delivery are gone.
  input_ = std::move(bytes);
  ++receiveDepth;
  engine_->VCPRxChar(static_cast<std::int32_t>(input_.size()));
  --receiveDepth;
  // Carries out a PortClose made inside the handler; until here the port still counted as
  // connected.
  if (closeAfterReceive_) {
    closeAfterReceive_ = false;
    if (connected) {
      connected = false;
      ++closes;
    }
  }
}

std::size_t FakePlatform::PortRead(std::span<std::uint8_t> buffer) {
  // Hands out at most what is there and keeps the rest: 10 bytes read through a 4-byte buffer come
  // as 4, 4, 2, then 0.
  const std::size_t n = std::min(buffer.size(), input_.size());
  std::copy_n(input_.begin(), n, buffer.begin());
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void FakePlatform::PortWrite(std::span<const std::uint8_t> bytes) {
  Bytes b(bytes.begin(), bytes.end());
  writes.push_back({b, nowMs_});
  if (responder) {
    // Replies are queued rather than received here, so the engine is not re-entered in the middle
    // of its own write.
    for (auto& reply : responder(b)) Deliver(std::move(reply));
  }
}

bool FakePlatform::PortOpen() {
  if (!openSucceeds) return false;
  connected = true;
  return true;
}

void FakePlatform::PortClose() {
  if (receiveDepth > 0) {
    closeAfterReceive_ = true;
    return;
  }
  if (connected) {
    connected = false;
    ++closes;
  }
}

void FakePlatform::SetClock(Clock c, bool on) {
  const int i = Index(c);
  // Only switching from off to on sets a due time; enabling a running clock leaves its next tick
  // where it was.
  if (on && !clock[i]) clockDueMs[i] = nowMs_ + ClockPeriodMs(c);
  clock[i] = on;
}

void FakePlatform::RunPending() {
  std::deque<std::function<void()>> now;
  // Swapping first means that actions queued while these run wait for the next call, and a nested
  // yield does not run the remaining ones early.
  now.swap(pending_);
  for (auto& action : now) action();
}

void FakePlatform::Yield() {
  ++yields;
  auto it = atYield_.find(yields);
  if (it != atYield_.end()) {
    // Taken out of the map before running, since an action may itself yield or schedule more.
    auto actions = std::move(it->second);
    atYield_.erase(it);
    for (auto& action : actions) action();
  }
  RunPending();
}

void FakePlatform::Log(std::string_view line) {
  log.emplace_back(line);
  allLog.emplace_back(line);
}

void FakePlatform::SetProgress(unsigned position) {
  progress = position;
  progressHistory.push_back(position);
}

void FakePlatform::ShowMessage(std::string_view caption, std::string_view text, BoxIcon icon) {
  boxes.push_back({std::string(caption), std::string(text), icon, nowMs_});
  // A copy, because the queued events may open further boxes and reallocate the vector.
  const Box box = boxes.back();
  RunPending();
  if (onBox) onBox(box);
}

bool FakePlatform::Confirm(std::string_view caption, std::string_view text, std::string_view) {
  questions.push_back({std::string(caption), std::string(text), BoxIcon::Warning, nowMs_});
  const Box box = questions.back();
  RunPending();
  return onConfirm ? onConfirm(box) : confirmAnswer;
}

void FakePlatform::ClearEditor() {
  editor = {};
}

void FakePlatform::LoadEditor(const NetworkRows& rows) {
  editor = rows;
  ++loads;
}

void FakePlatform::Fire(Clock c) {
  engine_->ClockTick(c);
}

void FakePlatform::Advance(std::int64_t ms) {
  const std::int64_t target = nowMs_ + ms;
  for (;;) {
    RunPending();
    int next = -1;
    for (int i = 0; i < 3; ++i) {
      // The strict comparison lets the lower clock index win when two are due at the same time.
      if (clock[i] && clockDueMs[i] <= target && (next < 0 || clockDueMs[i] < clockDueMs[next])) {
        next = i;
      }
    }
    // A timed delivery due no later than the next tick comes first.
    if (!timed_.empty() && timed_.begin()->first <= target &&
        (next < 0 || timed_.begin()->first <= clockDueMs[next])) {
      auto node = timed_.extract(timed_.begin());
      // A delivery whose time has already passed must not turn the clock back.
      nowMs_ = std::max(nowMs_, node.key());
      Receive(std::move(node.mapped()));
      continue;
    }
    if (next < 0) break;
    nowMs_ = clockDueMs[next];
    // Moved on before the tick runs, so a handler that switches the clock off and on again has the
    // last word on its due time.
    clockDueMs[next] += ClockPeriodMs(static_cast<Clock>(next));
    Fire(static_cast<Clock>(next));
  }
  nowMs_ = target;
}

bool FakePlatform::RunUntil(const std::function<bool()>& done, std::int64_t limitMs) {
  // The condition is tested before each step, so no time passes if it already holds.
  for (std::int64_t t = 0; t < limitMs && !done(); ++t) Advance(1);
  return done();
}

std::vector<Bytes> FakePlatform::WritesOf(std::uint8_t command) const {
  std::vector<Bytes> out;
  for (const auto& w : writes) {
    if (w.bytes.size() > 2 && w.bytes[2] == command) out.push_back(w.bytes);
  }
  return out;
}

Bytes Ack(std::uint32_t block) {
  return DevicePackage(2,
                       {static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)});
}

Bytes Reject() {
  return DevicePackage(3, {});
}

Bytes Identification(std::uint8_t major, std::uint8_t minor, std::uint8_t third,
                     std::uint8_t fourth) {
  Bytes p(48, 0);
  p[3] = 1;
  p[7] = 0xAB;
  p[11] = 0xCD;
  p[12] = 'A';
  p[13] = 'B';
  p[24] = 'C';
  p[25] = 'D';
  p[36] = major;
  p[37] = minor;
  p[38] = third;
  p[39] = fourth;
  p[47] = 15;
  return DevicePackage(4, p);
}

Bytes ReadData(std::uint32_t address, std::uint32_t count, const std::uint8_t* data) {
  // Three address bytes and two count bytes, high byte first: address 0x81000 and count 16 give 08
  // 10 00 00 10. With null data the payload ends there.
  Bytes p = {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
             static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count >> 8),
             static_cast<std::uint8_t>(count)};
  if (data != nullptr) p.insert(p.end(), data, data + count);
  return DevicePackage(7, p);
}

std::vector<Bytes> ScriptedDevice::operator()(const Bytes& pkg) {
  received.push_back(pkg);
  if (pkg.size() < 8) return {};
  // A read request is 13 bytes: 5 of header, 5 of payload and 3 of checksum.
  if (pkg[2] == 7 && answerReads && pkg.size() == 13) {
    const std::uint32_t addr = (pkg[5] << 16) | (pkg[6] << 8) | pkg[7];
    const std::uint32_t count = (pkg[8] << 8) | pkg[9];
    const std::uint32_t off = addr - base;
    if (off + count > sector.size()) return {Reject()};
    return {ReadData(addr, count, sector.data() + off)};
  }
  if ((pkg[2] == 1 || pkg[2] == 6) && answerUploads) {
    return {Ack((pkg[7] << 8) | pkg[8])};
  }
  return {};
}

}  // namespace wux::test
