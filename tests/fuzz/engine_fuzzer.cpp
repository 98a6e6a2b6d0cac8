// Fuzz target: one wux::Engine driven through whole connections by a script read from the
// fuzz input, on a platform of its own with a virtual clock.
//
// The script is a sequence of operations: deliveries of raw bytes and of well-formed device
// packages, clock ticks, the operator's buttons, port loss, and a simulated device that answers
// what the engine sends (with faults). An operation may be aimed at a later yield of the engine
// instead of running at once, so handlers run nested inside the engine's yields and message
// boxes as the window's event loop would run them. Receive events never nest, and a close asked
// for inside a receive handler waits until it returns, as the serial layer does.
//
// Every package the engine writes and every outcome it reports is checked against a model kept
// here, written apart from the engine's own code; the first violation aborts with a message:
// - a host package is at most 62 bytes, well formed, with a correct checksum, and never written
//   to a closed port;
// - upload block k+1 goes out only after block k was acknowledged since it was last sent (within
//   one transfer, from its start), blocks never go back, the token stays, and every block carries
//   the right bytes of the right image; read requests follow the same rule with full answers;
// - an upload completes only after its closing block was acknowledged since it was last sent;
// - the settings become available only after all nine blocks were fully answered, and then hold
//   exactly the answered bytes; read data outside a running read-back change nothing;
// - device text reaches the log escaped: valid UTF-8 without control characters;
// - every transfer ends: with the device silent, all of them give up within a bounded number of
//   ticks, and no transfer runs with its clock stopped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devicedata/firmware.hpp"
#include "devicedata/settings_image.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "fuzz_wire.hpp"

namespace {

using wux::Clock;
using wux::Outcome;
using wux::TransferKind;
using namespace wux::fuzz;

constexpr std::size_t kMaxHostPackage = 62;
constexpr std::uint32_t kReadBlock = 500;
constexpr std::uint32_t kReadBlocks = 9;  // eight of 500 bytes, the last of 96
constexpr std::uint32_t kSettingsData = 45;
constexpr std::uint32_t kFirmwareData = 48;
constexpr int kMaxNesting = 6;          // operations running inside other handlers
constexpr long kMaxDeliveries = 40000;  // per input: keeps every run short
constexpr int kFinalRounds = 40;        // ticks of each clock while the device is silent
// How often one block may go out in one transfer: once, again on the 3rd, 5th and 7th tick
// without progress, and once early for confirmations of other blocks.
constexpr int kMaxSends = 5;

[[noreturn]] void Fail(const char* what, long detail = -1) {
  if (detail >= 0) Violation(std::string(what) + " (" + std::to_string(detail) + ")");
  Violation(what);
}

Bytes Identification(const std::array<std::uint8_t, 4>& version, const Bytes& nameA,
                     const Bytes& nameB, std::size_t size) {
  Bytes payload(48, 0);
  const std::uint8_t words[12] = {0, 1, 0, 5, 0x4B, 0x3A, 0x29, 0x18, 0, 0, 7, 0xE8};
  std::copy(words, words + 12, payload.begin());
  std::copy_n(nameA.begin(), std::min<std::size_t>(nameA.size(), 12), payload.begin() + 12);
  std::copy_n(nameB.begin(), std::min<std::size_t>(nameB.size(), 12), payload.begin() + 24);
  std::copy(version.begin(), version.end(), payload.begin() + 36);
  const std::uint8_t imei[8] = {0, 1, 0x44, 0x9F, 0x2B, 0x0C, 0x7E, 0x61};
  std::copy(imei, imei + 8, payload.begin() + 40);
  payload.resize(size, 0);
  return DevicePackage(4, payload);
}

// A package from a device (an address ending in 2), as the wire format defines it and apart
// from the engine's validator; bytes after it are left alone.
Package ParseDevicePackage(std::span<const std::uint8_t> d) {
  Package r;
  if (d.size() < 8 || d[0] != 0xBC || (d[1] & 0x0F) != 2) return r;
  const std::size_t n = Be16(&d[3]);
  if (n + 5 > 1024 || d.size() < n + 8) return r;
  if (!SumMatches(d, n)) return r;
  r.valid = true;
  r.command = d[2];
  r.payload = d.subspan(5, n);
  return r;
}

// --- the model of what the device should get ----------------------------------------------

using Image = wux::SectorImage;

// Log text is safe when it is valid UTF-8 without C0, DEL, C1 or bidirectional overrides.
bool SafeLogText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || b > 0xF4 || i + n > s.size()) return false;
    std::uint32_t cp = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      return false;
    }
    i += n;
  }
  return true;
}

// One upload as seen on the wire, from its start.
struct UploadTrack {
  bool exists = false;
  bool active = false;
  TransferKind kind = TransferKind::None;
  std::uint8_t mode = 0;
  std::uint32_t total = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t address = 0;
  bool tokenSeen = false;
  std::uint32_t token = 0;
  Bytes data;
  wux::Trailer trailer{};
  std::uint32_t highest = 0;
  int idleTicks = 0;                       // clock ticks since the last new block went out
  std::vector<std::uint64_t> sent, acked;  // by block number: serial of the last event, 0 none
  std::vector<int> times;                  // by block number: how often it went out
};

struct ReadTrack {
  bool exists = false;
  bool active = false;
  std::uint32_t base = 0;
  std::uint32_t highest = 0;
  int idleTicks = 0;
  std::vector<std::uint64_t> requested, answered;
  std::vector<int> times;
};

// --- the platform -------------------------------------------------------------------------

class Rig : public wux::Platform {
 public:
  Rig() : engine_(*this) {}

  void Run(Script& script);

  // --- Platform ---
  bool PortConnected() override { return connected_; }
  void PortWrite(std::span<const std::uint8_t> bytes) override;
  std::size_t PortRead(std::span<std::uint8_t> buffer) override;
  bool PortSelect() override { return selected_; }
  bool PortOpen() override;
  void PortClose() override;
  void PortPurge() override {
    input_.clear();
    pending_.clear();
  }
  void SetClock(Clock c, bool on) override;
  bool ClockOn(Clock c) override { return clock_[Index(c)].on; }
  void Yield() override;
  void Log(std::string_view line) override {
    if (trace_) std::fprintf(stderr, "log: %.*s\n", static_cast<int>(line.size()), line.data());
    if (!SafeLogText(line)) Fail("a log line holds raw control or non-UTF-8 bytes");
  }
  void ClearLog() override {}
  void SetProgressMax(unsigned) override {}
  void SetProgress(unsigned) override {}
  void ShowMessage(std::string_view, std::string_view, wux::BoxIcon) override { Box(); }
  bool Confirm(std::string_view, std::string_view, std::string_view) override {
    Box();
    return confirm_;
  }
  void ClearEditor() override { editor_ = {}; }
  void LoadEditor(const wux::NetworkRows& rows) override;
  wux::NetworkRows ReadEditor() override {
    rowsAtClick_ = editor_;
    imageAtClick_ = model_;
    return editor_;
  }
  void SetEditorEnabled(bool) override {}
  void SetUpdateEnabled(bool) override {}
  void SetPortListEnabled(bool) override {}
  void SetToggleHeld(bool) override {}
  void SetTogglePicture(wux::TogglePicture) override {}
  std::string DateTimeText() override { return dateTime_; }
  std::uint32_t Random() override { return rng_.Next() & 0x7FFF; }
  void Report(const wux::Event& e) override;

 private:
  struct ClockState {
    bool on = false;
    bool firing = false;
    std::int64_t due = 0;
  };
  struct Device {
    bool automatic = false;  // answers what the engine sends
    bool announce = false;   // identifies itself at the next pass of the loop
    std::array<std::uint8_t, 4> version{5, 2, 0, 17};
    Bytes nameA{'W', 'U', 'X'}, nameB{'T', 'R', 'K', '-', '5'};
    std::size_t identSize = 48;
    std::uint8_t faultRate = 0;  // out of 256, per answer
    std::uint8_t faultMask = 0;
    Rng rng{1};
    Image sector{};
    Bytes held;  // an answer held back, to arrive after the next one
  };
  using Action = std::function<void()>;

  static int Index(Clock c) { return static_cast<int>(c); }
  void ParseAndRun(Script& s, std::uint8_t code);
  Action Parse(Script& s, std::uint8_t kind);
  void RunNested(const Action& action);
  void Box() { Yield(); }
  void Deliver(Bytes bytes);
  void DeliverPending();
  void Tick(Clock c);
  void Lose();
  void DoClose();
  void Settle();
  void AdvanceTime(int steps);
  void Answer(std::span<const std::uint8_t> package);
  void Queue(Bytes bytes) { pending_.push_back(std::move(bytes)); }
  void CheckWrite(std::span<const std::uint8_t> bytes);
  void CheckDelivery(std::span<const std::uint8_t> bytes);
  void CheckSteady();
  // Notes the running transfer at a point where other handlers may have run. The engine changes
  // it only by a start or an end, and an end is always followed by such a point: so at a start,
  // the last note tells what ran before it.
  void Sample();
  void FinalRounds();
  std::uint32_t LastUploadBlock() const;

  wux::Engine engine_;
  bool connected_ = false;
  bool selected_ = true;
  bool openSucceeds_ = true;
  bool confirm_ = true;
  Bytes input_;
  std::deque<Bytes> pending_;  // deliveries waiting for a pass of the loop outside a receive
  int receiveDepth_ = 0;
  int nesting_ = 0;
  bool closeAfterReceive_ = false;
  bool loseAfterReceive_ = false;
  long deliveries_ = 0;
  std::array<ClockState, 3> clock_{};
  std::int64_t now_ = 0;
  long yields_ = 0;
  std::multimap<long, Action> atYield_;  // operations aimed at a later yield
  wux::NetworkRows editor_;
  std::string dateTime_ = "14/12/202407:38:00";
  Rng rng_{0x9E3779B9};
  Device device_;
  bool silent_ = false;  // the final rounds: nothing is delivered any more
  // WUX_FUZZ_TRACE=1 in the environment: every outcome and log line on stderr, for reading a
  // reproducer.
  bool trace_ = std::getenv("WUX_FUZZ_TRACE") != nullptr;

  // The model.
  std::uint64_t serial_ = 0;
  Image model_{};  // what the engine's settings image must hold
  TransferKind seen_ = TransferKind::None;
  wux::NetworkRows rowsAtClick_;
  Image imageAtClick_{};
  UploadTrack up_;
  // A transfer that has ended done (its closing block acknowledged, every block answered) and
  // whose report may still come: the engine yields between the end and the report, and another
  // transfer may start in there.
  std::optional<UploadTrack> doneUpload_;
  ReadTrack rd_;
  std::optional<ReadTrack> doneRead_;
  std::uint32_t lastRequest_ = 0;  // address of the last read request written
  std::uint32_t lastRequestCount_ = 0;
};

void Rig::PortWrite(std::span<const std::uint8_t> bytes) {
  CheckWrite(bytes);
  if (device_.automatic && !silent_) Answer(bytes);
}

std::size_t Rig::PortRead(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), input_.size());
  std::copy_n(input_.begin(), n, buffer.begin());
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  CheckDelivery(buffer.first(n));
  Sample();
  return n;
}

bool Rig::PortOpen() {
  if (!openSucceeds_) return false;
  connected_ = true;
  device_.announce = true;
  device_.held.clear();
  return true;
}

void Rig::PortClose() {
  if (receiveDepth_ > 0) {
    closeAfterReceive_ = true;
    return;
  }
  DoClose();
}

void Rig::DoClose() {
  connected_ = false;
  input_.clear();
  pending_.clear();
  device_.announce = false;
  device_.held.clear();
}

void Rig::Lose() {
  if (receiveDepth_ > 0) {
    loseAfterReceive_ = true;
    return;
  }
  if (!connected_) return;
  DoClose();
  // As the Qt hosts do when the serial layer reports the port gone.
  if (!ClockOn(Clock::Deferred)) SetClock(Clock::Deferred, true);
}

void Rig::SetClock(Clock c, bool on) {
  ClockState& k = clock_[Index(c)];
  if (on && !k.on) k.due = now_ + wux::ClockPeriodMs(c);
  k.on = on;
}

void Rig::Yield() {
  Sample();
  ++yields_;
  // Operations aimed at this yield, then the deliveries that have come in.
  while (!atYield_.empty() && atYield_.begin()->first <= yields_) {
    Action action = std::move(atYield_.begin()->second);
    atYield_.erase(atYield_.begin());
    RunNested(action);
  }
  if (receiveDepth_ == 0 && nesting_ < kMaxNesting) DeliverPending();
  Sample();
}

void Rig::RunNested(const Action& action) {
  if (nesting_ >= kMaxNesting) return;  // a deeper stack than any event loop would build
  ++nesting_;
  Sample();
  action();
  --nesting_;
}

void Rig::Deliver(Bytes bytes) {
  if (!connected_ || silent_) return;  // a closed port raises no receive events
  if (receiveDepth_ > 0) {
    // Receive events never nest: this one waits until the running handler has returned.
    Queue(std::move(bytes));
    return;
  }
  if (++deliveries_ > kMaxDeliveries) return;
  input_ = std::move(bytes);
  ++receiveDepth_;
  engine_.VCPRxChar(static_cast<std::int32_t>(input_.size()));
  --receiveDepth_;
  input_.clear();
  if (closeAfterReceive_) {
    closeAfterReceive_ = false;
    DoClose();
  }
  if (loseAfterReceive_) {
    loseAfterReceive_ = false;
    Lose();
  }
}

void Rig::DeliverPending() {
  while (!pending_.empty() && receiveDepth_ == 0 && connected_ && deliveries_ < kMaxDeliveries) {
    Bytes next = std::move(pending_.front());
    pending_.pop_front();
    Deliver(std::move(next));
  }
}

void Rig::Tick(Clock c) {
  ClockState& k = clock_[Index(c)];
  // A timer does not fire again while its own handler runs.
  if (!k.on || k.firing) return;
  now_ = std::max(now_, k.due);
  k.due = now_ + wux::ClockPeriodMs(c);
  k.firing = true;
  Sample();
  engine_.ClockTick(c);
  k.firing = false;
  // The give-up comes on the tenth tick without progress, whatever confirmations of other
  // blocks came in between (one tick of slack: a confirmation that came while the clock was
  // stopped is looked at by the next tick).
  constexpr int kGiveUpBound = 11;
  const TransferKind running = engine_.Running();
  if (c == Clock::Upload && up_.active && running == up_.kind && ++up_.idleTicks > kGiveUpBound) {
    Fail("an upload went on past ten ticks without progress");
  }
  if (c == Clock::ReadBack && rd_.active && running == TransferKind::ReadBack &&
      ++rd_.idleTicks > kGiveUpBound) {
    Fail("a read-back went on past ten ticks without progress");
  }
}

// The device's identification and answers, as wuxsim would give them, with faults.
void Rig::Answer(std::span<const std::uint8_t> p) {
  if (p.size() < 8) return;
  const std::uint8_t command = p[2];
  Bytes answer;
  if ((command == 1 || command == 6) && p.size() >= 9) {
    answer = Ack(Be16(&p[7]));
  } else if (command == 7 && p.size() >= 13) {
    const std::uint32_t address = Be24(&p[5]);
    const std::uint32_t count = Be16(&p[8]);
    const std::uint32_t base = device_.version[0] == 3 ? 0xF1000 : 0x81000;
    const std::uint32_t offset = address - base;
    if (count == 0 || offset > kSector || count > kSector - offset) {
      answer = Reject(7);
    } else {
      answer = ReadData(address, count, device_.sector.data() + offset, count);
    }
  } else {
    return;
  }
  Device& d = device_;
  if (d.faultRate != 0 && (d.rng.Next() & 0xFF) < d.faultRate) {
    const std::uint8_t which = static_cast<std::uint8_t>(d.rng.Next() % 8);
    if (d.faultMask & (1u << which)) {
      switch (which) {
        case 0:  // lost
          return;
        case 1:  // twice
          Queue(answer);
          break;
        case 2:  // the one before
          if (command != 7) answer = Ack(Be16(&p[7]) - 1);
          break;
        case 3:  // one byte changed
          answer[d.rng.Next() % answer.size()] ^= static_cast<std::uint8_t>(1 + d.rng.Next() % 255);
          break;
        case 4:  // refused
          answer = Reject(10);
          break;
        case 5: {  // late: arrives after the next answer
          Bytes late = std::move(d.held);
          d.held = std::move(answer);
          if (!late.empty()) Queue(std::move(late));
          return;
        }
        case 6:  // from the wrong node
          answer = DevicePackage(answer[2], Bytes(answer.begin() + 5, answer.end() - 3), 0x11);
          break;
        case 7: {  // in two pieces
          const std::size_t cut = 1 + d.rng.Next() % (answer.size() - 1);
          Queue(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut)));
          answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut));
          break;
        }
      }
    }
  }
  Queue(std::move(answer));
  if (!d.held.empty() && (d.rng.Next() & 3) == 0) {
    Queue(std::move(d.held));
    d.held.clear();
  }
}

void Rig::LoadEditor(const wux::NetworkRows& rows) {
  // The rows are the network table of the settings just read.
  const wux::NetworkRows want = RowsOf(model_);
  for (std::size_t n = 0; n < 3; ++n) {
    if (!(rows[n] == want[n]))
      Fail("the editor was loaded with rows the settings do not hold", long(n));
  }
  editor_ = rows;
}

// --- invariants ---------------------------------------------------------------------------

void Rig::CheckWrite(std::span<const std::uint8_t> p) {
  if (!connected_) Fail("a package was written to a closed port");
  if (p.size() < 8 || p.size() > kMaxHostPackage)
    Fail("a host package of the wrong size", long(p.size()));
  if (p[0] != 0xBC || p[1] != 0x21) Fail("a host package without its start and address bytes");
  const std::size_t n = Be16(&p[3]);
  if (n + 8 != p.size()) Fail("a host package whose length field disagrees with its size");
  if (!SumMatches(p, n)) Fail("a host package with a wrong checksum");
  const std::span<const std::uint8_t> payload = p.subspan(5, n);
  const std::uint8_t command = p[2];
  ++serial_;

  if (command == 1 || command == 6) {
    UploadTrack& u = up_;
    if (!u.active) Fail("an upload block outside a running upload");
    if (command != u.mode) Fail("an upload block of the other kind", command);
    const std::size_t head = command == 6 ? 9 : 6;
    if (payload.size() < head) Fail("an upload block without its header");
    const std::uint32_t token = Be16(&payload[0]);
    const std::uint32_t k = Be16(&payload[2]);
    if (Be16(&payload[4]) != u.total)
      Fail("an upload block with a wrong total", long(Be16(&payload[4])));
    if (k < 1 || k > u.total) Fail("an upload block number out of range", long(k));
    if (u.tokenSeen && token != u.token) Fail("the token changed within one upload");
    u.tokenSeen = true;
    u.token = token;
    if (command == 6 && Be24(&payload[6]) != u.address)
      Fail("a settings block for the wrong address");
    if (k < u.highest) Fail("an upload went back to an earlier block", long(k));
    if (k >= 2 && !(u.sent[k - 1] != 0 && u.acked[k - 1] > u.sent[k - 1])) {
      Fail("an upload block went out before the block before it was acknowledged", long(k));
    }
    const std::span<const std::uint8_t> body = payload.subspan(head);
    if (k == u.total) {
      if (!std::equal(body.begin(), body.end(), u.trailer.begin(), u.trailer.end())) {
        Fail("the closing block does not carry the image's trailer");
      }
    } else {
      const std::size_t from = std::size_t{k - 1} * u.blockSize;
      const std::size_t size = std::min<std::size_t>(u.blockSize, u.data.size() - from);
      if (body.size() != size || !std::equal(body.begin(), body.end(), u.data.begin() + from)) {
        Fail("an upload block does not carry its part of the image", long(k));
      }
    }
    u.sent[k] = serial_;
    if (trace_) std::fprintf(stderr, "t=%lld block %u out\n", static_cast<long long>(now_), k);
    if (++u.times[k] > kMaxSends) Fail("an upload block went out more than five times", long(k));
    if (k > u.highest) u.idleTicks = 0;
    u.highest = std::max(u.highest, k);
    return;
  }
  if (command == 7) {
    ReadTrack& r = rd_;
    if (!r.active) Fail("a read request outside a running read-back");
    if (n != 5) Fail("a read request of the wrong length");
    const std::uint32_t address = Be24(&payload[0]);
    const std::uint32_t count = Be16(&payload[3]);
    const std::uint32_t offset = address - r.base;
    if (offset % kReadBlock != 0 || offset / kReadBlock >= kReadBlocks) {
      Fail("a read request for an address outside the settings");
    }
    const std::uint32_t k = offset / kReadBlock + 1;
    if (count != (k == kReadBlocks ? kSector % kReadBlock : kReadBlock))
      Fail("a read request of the wrong size");
    if (k < r.highest) Fail("a read-back went back to an earlier block", long(k));
    if (k >= 2 && !(r.requested[k - 1] != 0 && r.answered[k - 1] > r.requested[k - 1])) {
      Fail("a read request went out before the block before it was fully answered", long(k));
    }
    r.requested[k] = serial_;
    if (++r.times[k] > kMaxSends) Fail("a read request went out more than five times", long(k));
    if (k > r.highest) r.idleTicks = 0;
    r.highest = std::max(r.highest, k);
    lastRequest_ = address;
    lastRequestCount_ = count;
    return;
  }
  Fail("a host package with an unknown command", command);
}

void Rig::CheckDelivery(std::span<const std::uint8_t> d) {
  const Package pkg = ParseDevicePackage(d);
  if (!pkg.valid) return;
  ++serial_;
  if (pkg.command == 2 && d.size() >= 7) {
    // The block number sits in bytes 5 and 6 of an acknowledgement.
    const std::uint32_t b = Be16(&d[5]);
    if (up_.exists && b >= 1 && b <= up_.total) up_.acked[b] = serial_;
    if (trace_) std::fprintf(stderr, "t=%lld ack %u in\n", static_cast<long long>(now_), b);
    return;
  }
  if (pkg.command != 7 || pkg.payload.size() < 7) return;
  // Read data count only while a read-back runs; then they land where they belong, as far as
  // they were delivered.
  const std::uint32_t offset = Be24(&pkg.payload[0]) - engine_.Device().SettingsBase;
  if (engine_.Running() != TransferKind::ReadBack) return;
  if (offset % kReadBlock != 0 || offset / kReadBlock >= kReadBlocks) return;
  const std::uint32_t k = offset / kReadBlock + 1;
  const std::size_t delivered =
      std::min<std::size_t>(Be16(&pkg.payload[3]), pkg.payload.size() - 5);
  const std::size_t copied = std::min<std::size_t>(delivered, kSector - offset);
  std::copy_n(pkg.payload.begin() + 5, copied, model_.begin() + offset);
  const std::size_t blockSize = k == kReadBlocks ? kSector % kReadBlock : kReadBlock;
  if (copied >= blockSize && rd_.active) rd_.answered[k] = serial_;
}

bool Closed(const UploadTrack& u) {
  return u.exists && u.sent[u.total] != 0 && u.acked[u.total] > u.sent[u.total];
}

bool Answered(const ReadTrack& r) {
  if (!r.exists) return false;
  for (std::uint32_t k = 1; k <= kReadBlocks; ++k) {
    if (!(r.requested[k] != 0 && r.answered[k] > r.requested[k])) return false;
  }
  return true;
}

void Rig::Sample() {
  const TransferKind now = engine_.Running();
  if (seen_ != TransferKind::None && now != seen_) {
    // The transfer seen running has ended since: remember it if it ended done.
    if (seen_ == TransferKind::ReadBack && Answered(rd_)) doneRead_ = rd_;
    if (seen_ == up_.kind && Closed(up_)) doneUpload_ = up_;
  }
  seen_ = now;
}

const char* Named(Outcome o) {
  static constexpr const char* kNames[] = {"Identified", "Refused", "Started",    "StartRefused",
                                           "Completed",  "GaveUp",  "PortClosed", "NoFirmware"};
  return kNames[static_cast<int>(o)];
}

const char* Named(TransferKind k) {
  static constexpr const char* kNames[] = {"-", "Settings", "Firmware", "ReadBack"};
  return kNames[static_cast<int>(k)];
}

void Rig::Report(const wux::Event& e) {
  if (trace_) {
    std::fprintf(stderr, "t=%lld report %s %s (%ld deliveries)\n", static_cast<long long>(now_),
                 Named(e.outcome), Named(e.kind), deliveries_);
  }
  const bool upload = e.kind == TransferKind::Settings || e.kind == TransferKind::Firmware;
  switch (e.outcome) {
    case Outcome::Started:
      // One transfer at a time: a start while another kind runs would abandon it half way.
      if (seen_ != TransferKind::None && seen_ != e.kind) {
        Fail("a transfer started while one of another kind was running");
      }
      seen_ = e.kind;
      if (upload) {
        UploadTrack u;
        u.exists = u.active = true;
        u.kind = e.kind;
        if (e.kind == TransferKind::Settings) {
          if (!(imageAtClick_ == engine_.SettingsImage()))
            Fail("the settings image left the model");
          const Image out = Outgoing(imageAtClick_, rowsAtClick_);
          u.data.assign(out.begin(), out.end());
          u.trailer = XorSum(out.data(), out.size());
          u.mode = 6;
          u.blockSize = kSettingsData;
          u.address = engine_.Device().SettingsBase;
        } else {
          const wux::FirmwareImage* image = wux::FindFirmware(engine_.Device().Version[0]);
          if (image == nullptr) Fail("a firmware upload started without an image");
          u.data.assign(image->data, image->data + image->size);
          u.trailer = image->trailer;
          u.mode = 1;
          u.blockSize = kFirmwareData;
        }
        u.total = static_cast<std::uint32_t>((u.data.size() + u.blockSize - 1) / u.blockSize + 1);
        u.sent.assign(u.total + 1, 0);
        u.acked.assign(u.total + 1, 0);
        u.times.assign(u.total + 1, 0);
        up_ = std::move(u);
        rd_.active = false;
      } else if (e.kind == TransferKind::ReadBack) {
        rd_ = ReadTrack{};
        rd_.exists = rd_.active = true;
        rd_.base = engine_.Device().SettingsBase;
        rd_.requested.assign(kReadBlocks + 1, 0);
        rd_.answered.assign(kReadBlocks + 1, 0);
        rd_.times.assign(kReadBlocks + 1, 0);
        up_.active = false;
      }
      break;
    case Outcome::Completed:
      if (upload) {
        // The report may come after another upload has started inside the engine's yield: it
        // then speaks of the one that ended before.
        if (!Closed(up_) && !(doneUpload_ && doneUpload_->kind == e.kind)) {
          Fail("an upload completed before its closing block was acknowledged");
        }
        doneUpload_.reset();
        if (engine_.Running() != e.kind) up_.active = false;
      } else if (e.kind == TransferKind::ReadBack) {
        if (!Answered(rd_) && !doneRead_) {
          Fail("the settings became available before every block was fully answered");
        }
        doneRead_.reset();
        if (!(model_ == engine_.SettingsImage()))
          Fail("the settings image differs from the data answered");
        if (engine_.Running() != TransferKind::ReadBack) rd_.active = false;
      }
      break;
    case Outcome::GaveUp:
    case Outcome::PortClosed:
      // Unless a transfer of the same kind started again inside the engine's yield.
      if (engine_.Running() == e.kind) break;
      if (upload && up_.kind == e.kind) up_.active = false;
      if (e.kind == TransferKind::ReadBack) rd_.active = false;
      break;
    default:
      break;
  }
}

// Between two top-level events: the image holds exactly what was answered, and a running
// transfer has its clock going (or it could never end).
void Rig::CheckSteady() {
  if (!(model_ == engine_.SettingsImage()))
    Fail("the settings image changed outside a read-back's answers");
  const TransferKind running = engine_.Running();
  if (running == TransferKind::ReadBack && !ClockOn(Clock::ReadBack)) {
    Fail("a read-back runs with its clock stopped");
  }
  if ((running == TransferKind::Settings || running == TransferKind::Firmware) &&
      !ClockOn(Clock::Upload)) {
    Fail("an upload runs with its clock stopped");
  }
}

// --- the script's operations --------------------------------------------------------------

std::uint32_t Rig::LastUploadBlock() const {
  return up_.highest;
}

Rig::Action Rig::Parse(Script& s, std::uint8_t kind) {
  switch (kind) {
    case 0: {  // raw bytes
      Bytes raw = s.Take(s.U8() % 72);
      return [this, raw] { Deliver(raw); };
    }
    case 1: {  // an acknowledgement
      const std::uint8_t how = s.U8();
      const std::uint32_t any = s.U16();
      return [this, how, any] {
        std::uint32_t b = any;
        switch (how & 7) {
          case 0:
            b = LastUploadBlock();
            break;
          case 1:
            b = LastUploadBlock() - 1;
            break;
          case 2:
            b = LastUploadBlock() + 1;
            break;
          case 3:
            b = up_.total;
            break;
          default:
            break;
        }
        Bytes ack = Ack(b);
        if (how & 0x08) ack = DevicePackage(2, {});  // N = 0: the block number is the checksum
        if (how & 0x10)
          ack = DevicePackage(2,
                              {static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b), 0});
        if (how & 0x20)
          ack.insert(ack.begin(), static_cast<std::uint8_t>(0xBC));  // a stray start byte
        Deliver(ack);
      };
    }
    case 2: {  // a reject
      const std::uint8_t reason = s.U8();
      return [this, reason] { Deliver(Reject(reason)); };
    }
    case 3: {  // an identification
      const std::uint8_t v = s.U8();
      const std::uint8_t size = s.U8();
      Bytes nameA = s.Take(s.U8() % 13), nameB = s.Take(s.U8() % 13);
      static constexpr std::uint8_t kVersions[][2] = {{5, 2}, {5, 1}, {5, 4}, {3, 1}, {3, 3},
                                                      {5, 0}, {5, 5}, {3, 4}, {4, 1}, {0, 0}};
      std::array<std::uint8_t, 4> version{kVersions[v % 10][0], kVersions[v % 10][1], 0, v};
      const std::size_t n = size % 16 == 0   ? 47
                            : size % 16 == 1 ? 49
                            : size % 16 == 2 ? size % 60
                                             : 48;
      return
          [this, version, nameA, nameB, n] { Deliver(Identification(version, nameA, nameB, n)); };
    }
    case 4: {  // read data
      const std::uint8_t which = s.U8();
      const std::uint8_t how = s.U8();
      const std::uint32_t any = s.U16();
      Bytes fill = s.Take(s.U8() % 16);
      return [this, which, how, any, fill] {
        const std::uint32_t base = engine_.Device().SettingsBase;
        std::uint32_t address = lastRequest_;
        std::uint32_t count = lastRequestCount_;
        if (which % 4 == 1) {
          address = base + (which / 4 % 10) * kReadBlock;
          count = which / 4 % 10 == 8 ? 96 : kReadBlock;
        } else if (which % 4 == 2) {
          address = base + any;
        }
        std::uint32_t given = count;
        if (how % 4 == 1)
          given = count ? count - 1 - how / 4 % std::max<std::uint32_t>(count, 1) : 0;
        if (how % 4 == 2) given = count + how / 4;
        Bytes data(std::min<std::uint32_t>(given, 1010));
        for (std::size_t i = 0; i < data.size(); ++i) {
          data[i] =
              fill.empty() ? static_cast<std::uint8_t>(i * 7 + address) : fill[i % fill.size()];
        }
        const std::uint32_t field = how % 4 == 3 ? any : count;
        Deliver(ReadData(address, field, data.data(), data.size()));
      };
    }
    case 5: {  // a clock tick
      const Clock c = static_cast<Clock>(s.U8() % 3);
      return [this, c] { Tick(c); };
    }
    case 6: {  // "UPDATE SETTINGS" with the rows from the script
      wux::NetworkRows rows;
      for (auto& row : rows) {
        const Bytes ssid = s.Take(s.U8() % 41), password = s.Take(s.U8() % 80);
        row.ssid.assign(ssid.begin(), ssid.end());
        row.password.assign(password.begin(), password.end());
      }
      const bool edit = s.U8() & 1;
      return [this, rows, edit] {
        if (edit) editor_ = rows;
        engine_.B_SetConfigClick();
      };
    }
    case 7:  // a settings read-back
      return [this] { engine_.B_GetConfigClick(); };
    case 8: {  // a firmware upload; the script answers the question
      const bool yes = !(s.U8() & 1);
      return [this, yes] {
        confirm_ = yes;
        engine_.B_FwTxClick();
      };
    }
    case 9: {  // the connect toggle
      const std::uint8_t how = s.U8();
      return [this, how] {
        selected_ = !(how & 1);
        openSucceeds_ = !(how & 2);
        engine_.ButtonVCPClick();
      };
    }
    case 10:
      return [this] { Lose(); };
    case 11: {  // the simulated device
      const std::uint8_t mode = s.U8(), rate = s.U8(), mask = s.U8(), seed = s.U8();
      const std::uint8_t v = s.U8();
      return [this, mode, rate, mask, seed, v] {
        Device& d = device_;
        d.automatic = mode & 1;
        d.identSize = (mode & 0x0E) == 0x0E ? 47 : 48;
        d.faultRate = rate;
        d.faultMask = mask;
        d.rng = Rng{0x1234567u + seed * 2654435761u};
        d.version = {static_cast<std::uint8_t>(v & 0x80 ? 3 : 5),
                     static_cast<std::uint8_t>(1 + v % 4), 0, v};
        if (v & 0x40) d.version[1] = static_cast<std::uint8_t>(v % 8);  // may be unsupported
        for (auto& b : d.sector) b = static_cast<std::uint8_t>(d.rng.Next());
        for (std::size_t n = 0; n < 10; ++n) {
          const std::size_t at = SlotAt(n);
          d.sector[at] = (d.rng.Next() & 3) ? 1 : 0;
          d.sector[at + 1 + d.rng.Next() % 33] = 0;
          d.sector[at + 33 + d.rng.Next() % 67] = 0;
        }
      };
    }
    case 12: {  // time passes: the clocks tick in their order
      const int steps = 1 + s.U8() % 64;
      return [this, steps] { AdvanceTime(steps); };
    }
    case 13: {  // the answer to the last package, cut in two deliveries
      const std::uint8_t cut = s.U8();
      return [this, cut] {
        const Bytes whole = Ack(LastUploadBlock());
        const std::size_t at = 1 + cut % (whole.size() - 1);
        Deliver(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(at)));
        Deliver(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end()));
      };
    }
    case 14: {  // noise, then a package, in one delivery
      Bytes noise = s.Take(s.U8() % 9);
      const std::uint32_t delta = s.U8();
      return [this, noise, delta] {
        Bytes both = noise;
        const Bytes ack = Ack(LastUploadBlock() + delta % 3 - 1);
        both.insert(both.end(), ack.begin(), ack.end());
        Deliver(both);
      };
    }
    default: {  // the date and time text the token is made from
      Bytes text = s.Take(s.U8() % 24);
      return [this, text] { dateTime_.assign(text.begin(), text.end()); };
    }
  }
}

void Rig::AdvanceTime(int steps) {
  for (int i = 0; i < steps; ++i) {
    Settle();
    int next = -1;
    for (int c = 0; c < 3; ++c) {
      if (clock_[c].on && !clock_[c].firing && (next < 0 || clock_[c].due < clock_[next].due))
        next = c;
    }
    if (next < 0) return;
    Tick(static_cast<Clock>(next));
  }
  Settle();
}

// What happens between events at the top level: the device announces itself after an open and
// the deliveries that came in are handed over.
void Rig::Settle() {
  if (nesting_ > 0 || receiveDepth_ > 0) return;
  if (device_.announce && connected_ && device_.automatic && !silent_) {
    device_.announce = false;
    Queue(Identification(device_.version, device_.nameA, device_.nameB, device_.identSize));
  }
  DeliverPending();
}

void Rig::ParseAndRun(Script& s, std::uint8_t code) {
  Action action = Parse(s, code & 0x0F);
  if (code & 0x80) {
    // Aimed at a yield of the next top-level event: runs nested inside the engine.
    atYield_.emplace(yields_ + 1 + ((code >> 4) & 7), std::move(action));
    return;
  }
  Sample();
  action();
  // What was aimed at a yield that never came runs now, after the event.
  while (!atYield_.empty()) {
    Action late = std::move(atYield_.begin()->second);
    atYield_.erase(atYield_.begin());
    Sample();
    late();
  }
  Settle();
  CheckSteady();
}

void Rig::FinalRounds() {
  // The device falls silent: every transfer must now end by itself, within bounded ticks.
  silent_ = true;
  pending_.clear();
  for (int round = 0; round < kFinalRounds; ++round) {
    for (Clock c : {Clock::Upload, Clock::ReadBack, Clock::Deferred}) Tick(c);
  }
  if (engine_.Running() != TransferKind::None)
    Fail("a transfer did not end with the device silent");
  if (ClockOn(Clock::Upload) || ClockOn(Clock::ReadBack))
    Fail("a clock still runs with the device silent");
}

void Rig::Run(Script& s) {
  while (!s.Done()) {
    ParseAndRun(s, s.U8());
  }
  // Operations aimed at yields after the script's end run as top-level events.
  while (!atYield_.empty()) {
    Action late = std::move(atYield_.begin()->second);
    atYield_.erase(atYield_.begin());
    Sample();
    late();
    Settle();
    CheckSteady();
  }
  FinalRounds();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  Rig rig;
  rig.Run(script);
  return 0;
}
