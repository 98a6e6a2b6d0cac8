// Fuzz target: whole plans of wux::service::Job (read, backup, flash, write, restore, verify, a
// station's job) against a simulated device, on a virtual clock, with no real port and no real
// time.
//
// The rig is the job's platform: it stands in for the serial port, the engine's three clocks,
// the job's own timers and the event loop's yield, and plays the station that offers ports to a
// flashed device. The device answers correctly by default (its identification when the port
// opens, the nine read blocks, every upload block acknowledged, the sector committed on a right
// closing block), so a short input already gets through a whole settings or firmware upload;
// the input chooses the plan and the deviations: answers lost, changed, doubled, late, refused or
// split, wrong acknowledgements, silence, a hang-up, the operator's interruption, a memory that
// stores another byte, and after a firmware upload whether, where and as whom the device comes
// back.
//
// Input: byte 0 the plan, byte 1 the device, byte 2 its restart time, byte 3 its sector; then
// the plan's rows or backup (see ReadPlan), then faults of three bytes each (kind, where, how;
// see Fault). Bytes past the end read as 0, which keeps the default.
//
// What is checked, the first violation aborting with a message:
// - the job ends (JobEnded exactly once) within its deadline, and within a bounded time after
//   the device has gone silent; then its clocks and timers are off and its port is closed;
// - nothing is uploaded after the job ended, nothing to a device that is not the job's, no
//   firmware twice, no settings or firmware where the plan asks for none;
// - an Ok job did what its plan says: the device holds the sector sent, and the sector sent is
//   what the rows or the backup make of what the device held; a flashed device holds the whole
//   carried image for its major version; a compare found the backup's sector; a backup file
//   holds the device's sector as it was before;
// - what the job says the device holds agrees with the device: "keeps its previous settings",
//   "keeps what it held", "Nothing was written" mean the sector is unchanged, "holds the new
//   firmware" means the firmware was taken, "written but not verified" and "written, but the
//   device holds other settings" mean a sector was;
// - the window's recorder, which runs no job, fed the same port events, engine outcomes and
//   boxes as a window's platform feeds it, says the same as the job: a job that failed because
//   a transfer stopped (it gave up, the port went away or closed) has a record of that transfer
//   with the job's reason, and for an upload the job's word of what the device holds; what its
//   upload records say the device holds agrees with the device as the job's does.
#include <QCoreApplication>
#include <QEvent>
#include <QString>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "devicedata/firmware.hpp"
#include "devicedata/settings_image.hpp"
#include "engine/engine.hpp"
#include "fuzz_wire.hpp"
#include "records/record.hpp"
#include "service/backup.hpp"
#include "service/job.hpp"
#include "service/session_recorder.hpp"

namespace {

namespace svc = wux::service;
using namespace wux::fuzz;
using svc::JobEnd;
using svc::JobTimer;
using svc::Step;
using wux::Clock;
using wux::Outcome;
using wux::SectorImage;
using wux::TransferKind;

constexpr std::uint32_t kSettingsBlocks = 93;  // 92 data blocks of 45 bytes and the closing one
constexpr std::size_t kSettingsData = 45;
constexpr std::size_t kFirmwareData = 48;
constexpr int kMaxYieldDepth = 4;               // yields inside yields, as deep as a loop would go
constexpr long kMaxEvents = 400000;             // top-level events of one run
constexpr std::int64_t kSilentBoundMs = 60000;  // the job ends this soon after the device is gone
const std::string kPortA = "fuzz-A";            // the job's port
const std::string kPortB = "fuzz-B";            // another port of the station

// --- packages, built here from the wire format ---------------------------------------------

// Who a device says it is.
struct Identity {
  std::array<std::uint32_t, 3> words{0x00010005, 0x4B3A2918, 0x000007E8};
  std::int64_t imei = 356938035643809;
  std::array<std::uint8_t, 4> version{5, 2, 0, 17};
};

Bytes Identification(const Identity& id) {
  Bytes payload(48, 0);
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 4; ++i) {
      payload[4 * w + i] = static_cast<std::uint8_t>(id.words[w] >> (24 - 8 * i));
    }
  }
  const char nameA[] = "WUX", nameB[] = "TRK-5";
  std::copy(nameA, nameA + 3, payload.begin() + 12);
  std::copy(nameB, nameB + 5, payload.begin() + 24);
  std::copy(id.version.begin(), id.version.end(), payload.begin() + 36);
  const auto imei = static_cast<std::uint64_t>(id.imei);
  for (int i = 0; i < 8; ++i) payload[40 + i] = static_cast<std::uint8_t>(imei >> (56 - 8 * i));
  return DevicePackage(4, payload);
}

// A host package as the wire format defines it: the host's address, nothing after it.
Package ParseHostPackage(std::span<const std::uint8_t> p) {
  Package r;
  if (p.size() < 8 || p[0] != 0xBC || p[1] != 0x21) return r;
  const std::size_t n = Be16(&p[3]);
  if (n + 8 != p.size()) return r;
  if (!SumMatches(p, n)) return r;
  r.valid = true;
  r.command = p[2];
  r.payload = p.subspan(5, n);
  return r;
}

// --- the sector model ------------------------------------------------------------------------

bool Sequential(const wux::NetworkRows& rows) {
  return !rows[0].ssid.empty() && (!rows[1].ssid.empty() || rows[2].ssid.empty());
}

// --- the simulated device ----------------------------------------------------------------------

// What an answer is, for faults aimed at one kind of answer.
enum class AnswerKind {
  Identification,
  ReadData,
  ReadLast,
  Ack,
  SettingsClosing,
  FirmwareClosing,
  FirmwareFirst,
  Reject
};

struct Device {
  Identity id;
  SectorImage sector{};
  // An upload as the device takes it: in order, one token, the closing block last.
  struct Upload {
    bool active = false;
    std::uint32_t token = 0, total = 0, lastAcked = 0;
    Bytes data;
  };
  Upload settings, firmware;
  int settingsCommits = 0;
  int firmwareCommits = 0;
  Bytes firmwareImage;
  wux::Trailer firmwareTrailer{};
  int commitFlip = -1;        // the next commit stores this byte inverted (a failing memory)
  bool refuseCommit = false;  // the next closing block is refused (the memory would not take it)
  bool lied = false;          // a commit stored other bytes than the upload carried

  std::uint32_t Base() const { return id.version[0] == 3 ? 0xF1000 : 0x81000; }

  // The answer to one host package; empty when the device says nothing.
  Bytes Answer(const Package& p, AnswerKind* kind) {
    *kind = AnswerKind::Reject;
    if (p.command == 7) return Read(p.payload, kind);
    if (p.command == 6) return SettingsBlock(p.payload, kind);
    if (p.command == 1) return FirmwareBlock(p.payload, kind);
    return Reject(1);
  }

  Bytes Read(std::span<const std::uint8_t> p, AnswerKind* kind) {
    if (p.size() != 5) return Reject(2);
    const std::uint32_t address = Be24(&p[0]);
    const std::uint32_t count = Be16(&p[3]);
    const std::uint32_t offset = address - Base();
    if (count == 0 || address < Base() || offset >= kSector || offset + count > kSector) {
      return Reject(7);
    }
    *kind = offset + count == kSector ? AnswerKind::ReadLast : AnswerKind::ReadData;
    return ReadData(address, count, sector.data() + offset, count);
  }

  Bytes SettingsBlock(std::span<const std::uint8_t> p, AnswerKind* kind) {
    if (p.size() < 9) return Reject(2);
    const std::uint32_t token = Be16(&p[0]), block = Be16(&p[2]), total = Be16(&p[4]);
    const std::uint32_t address = Be24(&p[6]);
    const std::span<const std::uint8_t> data = p.subspan(9);
    if (address != Base() || block == 0 || block > total || total != kSettingsBlocks) {
      return Reject(3);
    }
    Upload& u = settings;
    if (block != 1) {
      if (!u.active || token != u.token) return Reject(4);
      if (block == u.lastAcked) {
        *kind = AnswerKind::Ack;
        return Ack(block);
      }
      if (block != u.lastAcked + 1) return Reject(5);
    }
    const bool closing = block == total;
    const std::size_t offset = std::size_t{block - 1} * kSettingsData;
    const std::size_t expected = closing ? 5 : std::min(kSettingsData, kSector - offset);
    if (data.size() != expected) return Reject(2);
    if (block == 1) u = Upload{true, token, total, 0, Bytes(kSector, 0)};
    if (!closing) {
      std::copy(data.begin(), data.end(), u.data.begin() + static_cast<std::ptrdiff_t>(offset));
      u.lastAcked = block;
      *kind = AnswerKind::Ack;
      return Ack(block);
    }
    const wux::Trailer trailer = XorSum(u.data.data(), kSector);
    if (!std::equal(data.begin(), data.end(), trailer.begin())) return Reject(6);
    if (refuseCommit) {
      refuseCommit = false;
      return Reject(9);
    }
    std::copy(u.data.begin(), u.data.end(), sector.begin());
    if (commitFlip >= 0) {
      sector[static_cast<std::size_t>(commitFlip) % kSector] ^= 0xFF;
      commitFlip = -1;
      lied = true;
    }
    ++settingsCommits;
    u.lastAcked = block;
    *kind = AnswerKind::SettingsClosing;
    return Ack(block);
  }

  Bytes FirmwareBlock(std::span<const std::uint8_t> p, AnswerKind* kind) {
    if (p.size() < 6) return Reject(2);
    const std::uint32_t token = Be16(&p[0]), block = Be16(&p[2]), total = Be16(&p[4]);
    const std::span<const std::uint8_t> data = p.subspan(6);
    if (block == 0 || block > total) return Reject(5);
    Upload& u = firmware;
    if (block != 1) {
      if (!u.active || token != u.token || total != u.total) return Reject(4);
      if (block == u.lastAcked) {
        *kind = AnswerKind::Ack;
        return Ack(block);
      }
      if (block != u.lastAcked + 1) return Reject(5);
    }
    const bool closing = block == total;
    const bool lastData = block + 1 == total;
    const bool lengthOk = closing    ? data.size() == 5
                          : lastData ? !data.empty() && data.size() <= kFirmwareData
                                     : data.size() == kFirmwareData;
    if (!lengthOk) return Reject(2);
    if (block == 1) u = Upload{true, token, total, 0, {}};
    if (!closing) {
      u.data.insert(u.data.end(), data.begin(), data.end());
      u.lastAcked = block;
      *kind = block == 1 ? AnswerKind::FirmwareFirst : AnswerKind::Ack;
      return Ack(block);
    }
    if (refuseCommit) {
      refuseCommit = false;
      return Reject(9);
    }
    firmwareImage = u.data;
    std::copy(data.begin(), data.end(), firmwareTrailer.begin());
    ++firmwareCommits;
    u.lastAcked = block;
    *kind = AnswerKind::FirmwareClosing;
    return Ack(block);
  }
};

// --- faults ------------------------------------------------------------------------------------

// One deviation of the device, read from three bytes: what, at which answer, and how.
struct Fault {
  enum Kind {
    Drop,          // the answer is lost
    Flip,          // one byte of it changes
    Twice,         // it comes twice
    Late,          // it comes late (how × 8 ms)
    WrongAck,      // an acknowledgement of the block before or after; read data of the block before
    Refuse,        // a reject instead
    Silence,       // the device says nothing for how × 100 ms (255: never again)
    HangUp,        // the line hangs up how ms later
    Split,         // in two deliveries, far enough apart that the serial layer hands both over
    Noise,         // line noise before it, in the same delivery
    WrongNode,     // from another node's address
    Interrupt,     // the operator stops the job how × 4 ms later
    CommitFlip,    // the next commit stores one byte inverted
    CommitRefuse,  // the next closing block is refused
    ShortRead,     // read data that announce more than they carry
    Stray,         // noise as a delivery of its own, then the answer
    kCount
  };
  Kind kind = Drop;
  std::uint8_t where = 0;  // below 128: after that many more answers; else an answer of one kind
  std::uint8_t how = 0;
};

bool FaultMatches(std::uint8_t where, AnswerKind kind) {
  switch (where & 7) {
    case 0:
      return kind == AnswerKind::Identification;
    case 1:
      return kind == AnswerKind::ReadData || kind == AnswerKind::ReadLast;
    case 2:
      return kind == AnswerKind::ReadLast;
    case 3:
      return kind == AnswerKind::Ack || kind == AnswerKind::FirmwareFirst;
    case 4:
      return kind == AnswerKind::SettingsClosing;
    case 5:
      return kind == AnswerKind::FirmwareClosing;
    case 6:
      return kind == AnswerKind::FirmwareFirst;
    default:
      return kind == AnswerKind::Reject;
  }
}

const char* EndName(JobEnd end) {
  static constexpr const char* kNames[] = {"Ok",          "Failed",     "Refused",
                                           "Interrupted", "NoDevice",   "PortUnavailable",
                                           "Skipped",     "HandedOver", "Released"};
  return kNames[static_cast<int>(end)];
}

// The folder the backups of a run go into: in memory where there is such a folder, so that the
// sync of every backup costs nothing.
const std::string& BackupFolder() {
  static const std::string folder = [] {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const std::filesystem::path dir = base / ("wux-job-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return folder;
}

// --- the rig -----------------------------------------------------------------------------------

class Rig : public svc::JobPlatform, public svc::JobObserver {
 public:
  explicit Rig(const Device& device) : mine(device) {
    initial = mine.sector;
    startImei_ = mine.id.imei;
    recorder_.onEnded = [this](const svc::Record& r) { pieces_.push_back(r); };
  }

  // The device's behaviour from byte 1 and byte 2 of the input.
  void Configure(std::uint8_t device, std::uint8_t restart);
  void ReadFaults(Script& s);
  void Run();

  // --- Platform: the port, the clocks, the event loop ---
  bool PortConnected() override { return connected_; }
  void PortWrite(std::span<const std::uint8_t> bytes) override;
  std::size_t PortRead(std::span<std::uint8_t> buffer) override;
  bool PortOpen() override;
  void PortClose() override;
  void PortPurge() override;
  void SetClock(Clock c, bool on) override;
  bool ClockOn(Clock c) override { return clocks_[Index(c)].on; }
  void Yield() override;
  std::string DateTimeText() override { return "14/12/202407:38:00"; }
  std::uint32_t Random() override { return rng_.Next() & 0x7FFF; }
  void Log(std::string_view line) override {
    if (trace_) std::fprintf(stderr, "%8lld log: %.*s\n", Now(), int(line.size()), line.data());
    JobPlatform::Log(line);
  }
  void Report(const wux::Event& e) override {
    if (e.outcome == Outcome::Started && e.kind == TransferKind::Firmware && !job().finished()) {
      if (++firmwareStarts_ > 1) Violation("a second firmware upload started in one job");
    }
    if (trace_) {
      std::fprintf(stderr, "%8lld outcome %d kind %d %.*s\n", Now(), int(e.outcome), int(e.kind),
                   int(e.reason.size()), e.reason.data());
    }
    recorder_.Report(e);
    JobPlatform::Report(e);
  }
  void ShowMessage(std::string_view caption, std::string_view text, wux::BoxIcon icon) override {
    recorder_.Box(caption, text);
    JobPlatform::ShowMessage(caption, text, icon);
  }
  void OnPortLost(const QString& reason) override {
    recorder_.PortLost(reason.toStdString());
    JobPlatform::OnPortLost(reason);
  }

  // --- the job's timers ---
  void StartTimer(JobTimer t, int ms) override { timers_[TimerIndex(t)] = {true, now_ + ms}; }
  void StopTimer(JobTimer t) override { timers_[TimerIndex(t)].on = false; }

  // --- JobObserver ---
  void StepDone(const svc::JobView&, Step step, const std::string& line) override {
    if (trace_) std::fprintf(stderr, "%8lld step %s: %s\n", Now(), StepName(step), line.c_str());
  }
  void JobEnded(const svc::JobView&) override {
    ++ended_;
    endedAt_ = now_;
  }

  Device mine;                     // the job's device
  SectorImage initial{};           // its sector before the job
  std::optional<Device> stranger;  // another device on the other port

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::MetaCall) ++posted_;
    return JobPlatform::event(e);
  }

 private:
  struct ClockState {
    bool on = false;
    std::int64_t due = 0;
    bool firing = false;
  };
  struct TimerState {
    bool on = false;
    std::int64_t due = 0;
  };
  struct Delivery {
    Bytes bytes;
    long connection;
  };
  enum class Where { Nowhere, A, B };

  static int Index(Clock c) { return static_cast<int>(c); }
  static int TimerIndex(JobTimer t) { return static_cast<int>(t); }
  long long Now() const { return static_cast<long long>(now_); }

  void DrainPosted();
  bool RunDue(bool nested);
  std::optional<std::int64_t> NextDue() const;
  void Deliver(Bytes bytes);
  void Send(Bytes bytes, std::int64_t delay);
  void DoClose();
  void HangUp();
  void Restart();
  void StationTick();
  // An answer of `device`, through silence and the faults, on its way to the port.
  void Emit(Device& device, Bytes answer, AnswerKind kind, std::int64_t after = 0);
  Device* DeviceOn(const std::string& port);
  bool DeviceGone() const;
  void Check();
  void CheckHolds(const std::string& text);
  void CheckRecorder();
  void CheckBackupFile();

  std::int64_t now_ = 0;
  bool connected_ = false;
  Device* on_ = nullptr;  // the device behind the open port
  long connection_ = 0;
  std::array<ClockState, 3> clocks_{};
  std::array<TimerState, 3> timers_{};
  std::map<std::pair<std::int64_t, std::uint64_t>, Delivery> deliveries_;
  struct Action {
    std::function<void()> run;
    bool topLevel = false;  // only from the event loop itself, never inside a yield (the station)
  };
  std::multimap<std::int64_t, Action> actions_;
  std::uint64_t sequence_ = 0;
  Bytes input_;
  int receiveDepth_ = 0;
  int yieldDepth_ = 0;
  bool closeAfterReceive_ = false;
  bool loseAfterReceive_ = false;
  long posted_ = 0;
  Rng rng_{0x9E3779B9};

  // The device's behaviour.
  std::vector<Fault> faults_;
  std::size_t nextFault_ = 0;
  int countdown_ = -1;
  std::int64_t latency_ = 1;
  std::int64_t restartMs_ = 400;
  Where mineAt_ = Where::A;
  bool comesBack_ = true;
  Where returnsAt_ = Where::A;
  bool returnsAsOther_ = false;
  bool hangsUpOnRestart_ = false;
  std::int64_t silentUntil_ = -1;  // -1 speaks; above it the device says nothing until then
  bool silentForever_ = false;
  std::int64_t goneAt_ = -1;  // when the job's device went away for good
  bool offerB_ = false;
  long mineLine_ = -1;  // the connection the job's device listens on
  std::int64_t startImei_ = 0;

  // The window's recorder on the job's engine, and the records it made.
  svc::SessionRecorder recorder_{engine()};
  std::vector<svc::Record> pieces_;
  bool deferredClose_ = false;  // the engine's deferred disconnect closes the port next

  int ended_ = 0;
  std::int64_t endedAt_ = 0;
  int firmwareStarts_ = 0;
  bool trace_ = std::getenv("WUX_FUZZ_TRACE") != nullptr;
};

// The job's device: identity from byte 1, sector from byte 3.
Device MakeDevice(std::uint8_t device, std::uint8_t seed) {
  Device d;
  switch (device & 3) {
    case 0:
      break;
    case 1:
      d.id.version = {3, 1, 0, 9};
      break;
    case 2:
      d.id.version = {5, 5, 0, 1};  // not served: refused
      break;
    default:
      d.id.version = {5, 4, 1, 2};
      break;
  }
  // Filler, with networks in the first slots; an odd seed leaves a gap in the first three.
  Rng r{0x1234567u + seed * 2654435761u};
  for (auto& b : d.sector) b = static_cast<std::uint8_t>(r.Next());
  for (std::size_t n = 0; n < 10; ++n) {
    const std::size_t at = SlotAt(n);
    d.sector[at] = n < 3 || (r.Next() & 1) ? 1 : 0;
    d.sector[at + 1 + r.Next() % 33] = 0;
    d.sector[at + 33 + r.Next() % 67] = 0;
  }
  if (seed & 1) d.sector[SlotAt(1)] = 0;
  return d;
}

void Rig::Configure(std::uint8_t device, std::uint8_t restart) {
  returnsAt_ = device & 0x04 ? Where::B : Where::A;
  returnsAsOther_ = device & 0x08;
  comesBack_ = !(device & 0x10);
  if (device & 0x20) {
    stranger.emplace();
    stranger->id.imei = 356938035643817;
    stranger->id.words[1] = 0x11223344;
    stranger->sector = mine.sector;
  }
  if ((device & 0xC0) == 0x40) latency_ = 0;  // answers come inside the engine's yields
  if ((device & 0xC0) == 0x80) latency_ = 40;
  if ((device & 0xC0) == 0xC0) hangsUpOnRestart_ = true;
  restartMs_ = 100 + 100 * std::int64_t{restart};
}

void Rig::ReadFaults(Script& s) {
  while (!s.Done()) {
    Fault f;
    f.kind = static_cast<Fault::Kind>(s.U8() % Fault::kCount);
    f.where = s.U8();
    f.how = s.U8();
    faults_.push_back(f);
  }
}

Device* Rig::DeviceOn(const std::string& port) {
  const Where at = port == kPortA ? Where::A : port == kPortB ? Where::B : Where::Nowhere;
  if (at != Where::Nowhere && at == mineAt_) return &mine;
  if (at == Where::B && stranger) return &*stranger;
  return nullptr;
}

bool Rig::PortOpen() {
  Device* device = DeviceOn(job().portName());
  // A port without a device is not there: a USB device's port comes and goes with it.
  if (device == nullptr) return false;
  connected_ = true;
  on_ = device;
  ++connection_;
  deferredClose_ = false;
  recorder_.PortOpened(job().portName());
  if (device == &mine) mineLine_ = connection_;
  // The device announces itself when the port opens.
  if (device == &mine && (silentForever_ || now_ < silentUntil_)) return true;
  // A moment later: after the engine has emptied the port's buffers.
  Emit(*device, Identification(device->id), AnswerKind::Identification, 5);
  return true;
}

void Rig::PortClose() {
  // Outside the deferred disconnect, only the toggle closes the port: the window's operator.
  recorder_.PortClosing(!deferredClose_);
  deferredClose_ = false;
  // A close asked for inside a receive handler is carried out when it has returned.
  if (receiveDepth_ > 0) {
    closeAfterReceive_ = true;
    return;
  }
  DoClose();
}

void Rig::DoClose() {
  connected_ = false;
  on_ = nullptr;
}

void Rig::PortPurge() {
  // What has arrived and waits is discarded; what is still on its way is not.
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (it->first.first <= now_) {
      it = deliveries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Rig::PortRead(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), input_.size());
  std::copy_n(input_.begin(), n, buffer.begin());
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void Rig::SetClock(Clock c, bool on) {
  ClockState& k = clocks_[Index(c)];
  // The deferred disconnect stops its clock and closes the port.
  if (c == Clock::Deferred && k.on && !on) deferredClose_ = true;
  // Switching on a running clock keeps its period running.
  if (on && !k.on) k.due = now_ + wux::ClockPeriodMs(c);
  k.on = on;
}

void Rig::PortWrite(std::span<const std::uint8_t> bytes) {
  if (!connected_) Violation("a package was written to a closed port");
  const Package p = ParseHostPackage(bytes);
  if (!p.valid) Violation("a malformed host package");
  const bool upload = p.command == 1 || p.command == 6;
  if (upload && job().finished()) Violation("an upload block went out after the job ended");
  // A line the job's device has left (it restarted) takes nothing in: blocks written to it
  // reach no device.
  const bool heard = on_ != &mine || connection_ == mineLine_;
  if (upload && heard && (on_ != &mine || mine.id.imei != startImei_)) {
    Violation("an upload block went to a device that is not the job's");
  }
  if (p.command == 1 && !job().plan().Has(Step::Flash)) {
    Violation("a firmware block went out in a job without a flash step");
  }
  if (p.command == 6 && !job().plan().Has(Step::Write) && !job().plan().Has(Step::Restore)) {
    Violation("a settings block went out in a job that writes no settings");
  }
  Device& device = *on_;
  if (&device == &mine && (connection_ != mineLine_ || silentForever_ || now_ < silentUntil_)) {
    return;  // restarting, or silent: it takes nothing in
  }
  AnswerKind kind = AnswerKind::Reject;
  Bytes answer = device.Answer(p, &kind);
  if (kind == AnswerKind::FirmwareClosing && &device == &mine) {
    // It restarts once its acknowledgement is out.
    actions_.emplace(now_ + latency_ + 1, Action{[this] { Restart(); }});
  }
  Emit(device, std::move(answer), kind);
}

void Rig::Send(Bytes bytes, std::int64_t delay) {
  deliveries_.emplace(std::make_pair(now_ + std::max<std::int64_t>(delay, 0), sequence_++),
                      Delivery{std::move(bytes), connection_});
}

void Rig::Emit(Device& device, Bytes answer, AnswerKind kind, std::int64_t after) {
  std::int64_t delay = latency_ + after;
  if (&device != &mine) {
    Send(std::move(answer), delay);
    return;
  }
  bool lost = false;
  const Bytes sent = answer;  // as the device meant it
  while (nextFault_ < faults_.size()) {
    const Fault f = faults_[nextFault_];
    if (f.where < 128) {
      if (countdown_ < 0) countdown_ = f.where;
      if (countdown_ > 0) {
        --countdown_;
        break;
      }
    } else if (!FaultMatches(f.where, kind)) {
      break;
    }
    ++nextFault_;
    countdown_ = -1;
    if (trace_) std::fprintf(stderr, "%8lld fault %d (%u)\n", Now(), int(f.kind), f.how);
    switch (f.kind) {
      case Fault::Drop:
        lost = true;
        break;
      case Fault::Flip: {
        const Bytes before = answer;
        answer[f.how % answer.size()] ^= static_cast<std::uint8_t>(f.how | 1);
        // Flips that cancel out in the package's sum (one byte up by 127, another down by 127)
        // make a well-formed package that says something else: no host can tell, since the
        // sum is all the line's protection. Such line noise is left out.
        const std::size_t n = answer.size() >= 8 ? Be16(&answer[3]) : 0;
        if (answer.size() >= 8 && answer.size() == n + 8 && answer != sent &&
            SumMatches(answer, n)) {
          answer = before;
        }
        break;
      }
      case Fault::Twice:
        Send(answer, delay);
        break;
      case Fault::Late:
        delay += 1 + 8 * std::int64_t{f.how};
        break;
      case Fault::WrongAck:
        if (answer.size() >= 7 && answer[2] == 2) {
          const std::uint32_t block = Be16(&answer[5]);
          answer = Ack(f.how & 1 ? block + 1 : block - 1);
        } else if (answer.size() >= 13 && answer[2] == 7) {
          const std::uint32_t offset = Be24(&answer[5]) - device.Base();
          if (offset >= 500 && offset < kSector) {
            answer = ReadData(device.Base() + offset - 500, 500,
                              device.sector.data() + offset - 500, 500);
          }
        }
        break;
      case Fault::Refuse:
        answer = Reject(f.how);
        break;
      case Fault::Silence:
        if (f.how == 255) {
          silentForever_ = true;
          if (goneAt_ < 0) goneAt_ = now_;
        } else {
          silentUntil_ = now_ + 100 * (std::int64_t{f.how} + 1);
        }
        lost = true;
        break;
      case Fault::HangUp:
        actions_.emplace(now_ + f.how, Action{[this] { HangUp(); }});
        break;
      case Fault::Split: {
        const std::size_t cut = 1 + f.how % (answer.size() - 1);
        Send(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut)), delay);
        // More than the serial layer's wait between two bytes: it hands the first part over.
        Send(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(cut), answer.end()),
             delay + 201 + f.how);
        lost = true;
        break;
      }
      case Fault::Noise: {
        Bytes noise(f.how % 9 + 1);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng_.Next());
        answer.insert(answer.begin(), noise.begin(), noise.end());
        break;
      }
      case Fault::WrongNode:
        answer = DevicePackage(answer[2], Bytes(answer.begin() + 5, answer.end() - 3), 0x11);
        break;
      case Fault::Interrupt:
        actions_.emplace(now_ + 4 * std::int64_t{f.how}, Action{[this] { job().Interrupt(); }});
        break;
      case Fault::CommitFlip:
        device.commitFlip = f.how * 16;
        break;
      case Fault::CommitRefuse:
        device.refuseCommit = true;
        break;
      case Fault::ShortRead:
        if (answer.size() >= 13 && answer[2] == 7) {
          const std::uint32_t address = Be24(&answer[5]);
          const std::uint32_t count = Be16(&answer[8]);
          const std::uint32_t offset = address - device.Base();
          if (count > 0 && offset < kSector) {
            answer =
                ReadData(address, count, device.sector.data() + offset, count - 1 - f.how % count);
          }
        }
        break;
      case Fault::Stray: {
        Bytes noise(f.how % 16 + 1);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng_.Next());
        Send(std::move(noise), delay);
        break;
      }
      case Fault::kCount:
        break;
    }
  }
  if (!lost) Send(std::move(answer), delay);
}

void Rig::HangUp() {
  // The device is unplugged: its port goes, and it does not come back.
  mineAt_ = Where::Nowhere;
  mineLine_ = -1;
  if (goneAt_ < 0) goneAt_ = now_;
  if (!connected_ || on_ != &mine) return;
  if (receiveDepth_ > 0) {
    loseAfterReceive_ = true;
    return;
  }
  DoClose();
  OnPortLost(QStringLiteral("the line hung up"));
}

void Rig::Restart() {
  // The device starts its new firmware: it leaves the line it was on and comes back later, on
  // its port or another, as itself or not, or never.
  const bool wasOn = connected_ && on_ == &mine;
  mineAt_ = Where::Nowhere;
  mineLine_ = -1;
  mine.settings = {};
  mine.firmware = {};
  if (hangsUpOnRestart_ && wasOn) {
    if (receiveDepth_ > 0) {
      loseAfterReceive_ = true;
    } else {
      DoClose();
      OnPortLost(QStringLiteral("the line hung up"));
    }
  }
  actions_.emplace(now_ + restartMs_, Action{[this] {
                     if (!comesBack_) {
                       if (goneAt_ < 0) goneAt_ = now_;
                       return;
                     }
                     mineAt_ = returnsAt_;
                     if (returnsAsOther_) {
                       mine.id.imei += 2;
                       mine.id.words[2] ^= 0x10;
                     }
                   }});
}

void Rig::StationTick() {
  // The station offers the ports that are there to the job that waits for its device: its own
  // and the other one by turns.
  if (!job().AwaitingReturn()) {
    if (job().WaitsForDevice())
      actions_.emplace(now_ + 500, Action{[this] { StationTick(); }, true});
    return;
  }
  offerB_ = !offerB_;
  const std::string& first = offerB_ ? kPortB : kPortA;
  const std::string& second = offerB_ ? kPortA : kPortB;
  if (DeviceOn(first) != nullptr) {
    job().Offer(first);
  } else if (DeviceOn(second) != nullptr) {
    job().Offer(second);
  }
  if (job().WaitsForDevice()) actions_.emplace(now_ + 500, Action{[this] { StationTick(); }, true});
}

bool Rig::DeviceGone() const {
  return goneAt_ >= 0;
}

void Rig::Deliver(Bytes bytes) {
  input_ = std::move(bytes);
  const auto count = static_cast<int>(input_.size());
  ++receiveDepth_;
  RunHandler([this, count] { OnRxChar(count); });
  --receiveDepth_;
  input_.clear();
  if (closeAfterReceive_) {
    closeAfterReceive_ = false;
    DoClose();
  }
  if (loseAfterReceive_) {
    loseAfterReceive_ = false;
    if (connected_) {
      DoClose();
      OnPortLost(QStringLiteral("the line hung up"));
    }
  }
}

std::optional<std::int64_t> Rig::NextDue() const {
  std::optional<std::int64_t> due;
  const auto consider = [&due](std::int64_t t) {
    if (!due || t < *due) due = t;
  };
  if (!deliveries_.empty()) consider(deliveries_.begin()->first.first);
  if (!actions_.empty()) consider(actions_.begin()->first);
  for (const ClockState& k : clocks_) {
    if (k.on && !k.firing) consider(k.due);
  }
  for (const TimerState& t : timers_) {
    if (t.on) consider(t.due);
  }
  return due;
}

bool Rig::RunDue(bool nested) {
  // One event that is due now, in a fixed order: the operator's and the device's actions, the
  // job's timers, the receive event, the engine's clocks.
  for (auto it = actions_.begin(); it != actions_.end() && it->first <= now_; ++it) {
    if (nested && it->second.topLevel) continue;
    const std::function<void()> run = std::move(it->second.run);
    actions_.erase(it);
    run();
    return true;
  }
  for (int i = 0; i < 3; ++i) {
    if (timers_[i].on && timers_[i].due <= now_) {
      timers_[i].on = false;
      TimerExpired(static_cast<JobTimer>(i));
      return true;
    }
  }
  if (!deliveries_.empty() && deliveries_.begin()->first.first <= now_ && receiveDepth_ == 0) {
    auto node = deliveries_.extract(deliveries_.begin());
    // A closed port raises no receive event: what was on its way to it is gone.
    if (connected_ && node.mapped().connection == connection_)
      Deliver(std::move(node.mapped().bytes));
    return true;
  }
  for (int i = 0; i < 3; ++i) {
    ClockState& k = clocks_[i];
    if (k.on && !k.firing && k.due <= now_) {
      const Clock c = static_cast<Clock>(i);
      k.due = now_ + wux::ClockPeriodMs(c);
      k.firing = true;  // a timer does not fire again while its own handler runs
      RunHandler([this, c] { OnClockTick(c); });
      k.firing = false;
      return true;
    }
  }
  return false;
}

void Rig::Yield() {
  // As the event loop's processEvents(): the deferred calls posted so far, then whatever is due
  // now. Time does not move inside a yield.
  if (yieldDepth_ >= kMaxYieldDepth) return;
  ++yieldDepth_;
  QCoreApplication::sendPostedEvents();
  for (int i = 0; i < 64 && RunDue(true); ++i) {
  }
  --yieldDepth_;
}

void Rig::DrainPosted() {
  // Calls posted while the posted calls run wait for the next round: go on until one delivered
  // nothing.
  for (;;) {
    const long before = posted_;
    QCoreApplication::sendPostedEvents();
    if (posted_ == before) return;
  }
}

void Rig::Run() {
  job().onAwaitingReturn = [this](svc::Job&) {
    actions_.emplace(now_ + 10, Action{[this] { StationTick(); }, true});
  };
  job().Start();
  long events = 0;
  for (;;) {
    DrainPosted();
    if (job().finished()) break;
    const std::optional<std::int64_t> next = NextDue();
    if (!next) Violation("the job waits with nothing to wake it");
    now_ = std::max(now_, *next);
    if (now_ > job().deadline() + 1000) Violation("the job ran on past its deadline");
    if (DeviceGone() && now_ - goneAt_ > kSilentBoundMs) {
      Violation("the job did not end after its device had gone silent");
    }
    RunDue(false);
    if (++events > kMaxEvents) Violation("the job ran on past the events any plan needs");
  }
  // What is still on its way runs out.
  const std::int64_t until = now_ + 2000;
  for (; events < kMaxEvents; ++events) {
    DrainPosted();
    const std::optional<std::int64_t> next = NextDue();
    if (!next || *next > until) break;
    now_ = std::max(now_, *next);
    RunDue(false);
  }
  DrainPosted();
  Check();
}

// --- the checks once the job has ended ---------------------------------------------------------

void Rig::CheckHolds(const std::string& text) {
  const auto says = [&text](std::string_view what) { return text.find(what) != std::string::npos; };
  // A device that took the closing block but whose acknowledgement never came has new settings
  // the job cannot know of: it must then say that the device may hold either.
  if ((says("keeps what it held") || says("Nothing was written") ||
       says("keeps its previous settings")) &&
      mine.sector != initial) {
    Violation("the job says the device keeps its settings, but they changed: " + text);
  }
  if (says("keeps what it held") && mine.firmwareCommits != 0) {
    Violation("the job says the device keeps what it held, but it took a firmware: " + text);
  }
  if (says("holds the new firmware") && mine.firmwareCommits == 0) {
    Violation("the job says the device holds the new firmware, but it took none: " + text);
  }
  if ((says("written but not verified") || says("the settings were written, but")) &&
      mine.settingsCommits == 0) {
    Violation("the job says the settings were written, but none were taken: " + text);
  }
}

void Rig::CheckRecorder() {
  recorder_.Closing();
  // What the records of uploads say the device holds is checked as the job's word is: the
  // job's only settings upload is the first change to the device.
  for (const svc::Record& r : pieces_) {
    if (r.asked == "write" || r.asked == "flash") {
      CheckHolds(r.deviceMayHold);
      CheckHolds(r.reason);
    }
  }
  // A job that failed because a transfer stopped: the recorder read the same outcome the same
  // way.
  if (job().end() != JobEnd::Failed) return;
  const std::string& why = job().reason();
  const auto says = [&why](std::string_view what) { return why.find(what) != std::string::npos; };
  if (!(why.starts_with("the device stopped answering during ") || says(" went away during ") ||
        says(" was closed during "))) {
    return;
  }
  const auto same = std::find_if(pieces_.begin(), pieces_.end(), [&why](const svc::Record& r) {
    return r.outcome == svc::RecordOutcome::Failed && r.reason == why;
  });
  if (same == pieces_.end()) {
    std::string seen;
    for (const svc::Record& r : pieces_) {
      seen += "\n  " + std::string(svc::OutcomeText(r.outcome)) + " " + r.asked + ": " + r.reason;
    }
    Violation("the job failed with \"" + why +
              "\", which no record of the window's recorder says:" + seen);
  }
  const bool upload = same->asked == "write" || same->asked == "flash";
  if (upload && same->deviceMayHold != job().deviceHolds()) {
    Violation("the job says the device holds \"" + job().deviceHolds() +
              "\" after its transfer stopped, the window's recorder \"" + same->deviceMayHold +
              "\"");
  }
}

void Rig::CheckBackupFile() {
  if (job().backupFile().empty()) {
    if (job().end() == JobEnd::Ok && job().plan().Has(Step::Backup))
      Violation("Ok without a backup file");
    return;
  }
  const svc::BackupParse parsed = svc::ReadBackupFile(job().backupFile());
  if (!parsed.ok) Violation("the backup file does not read back: " + parsed.error);
  if (parsed.backup.sector != initial) {
    Violation("the backup does not hold the sector the device had before");
  }
  if (parsed.backup.device.imei != startImei_) Violation("the backup names another device");
}

void Rig::Check() {
  if (ended_ != 1) Violation("JobEnded was told " + std::to_string(ended_) + " times");
  for (const ClockState& k : clocks_) {
    if (k.on) Violation("an engine clock still runs after the job ended");
  }
  for (const TimerState& t : timers_) {
    if (t.on) Violation("a timer of the job still runs after it ended");
  }
  if (connected_) Violation("the port stayed open after the job ended");
  if (mine.firmwareCommits > 1) Violation("the firmware was uploaded twice");
  const svc::Plan& p = job().plan();
  const bool writes = p.Has(Step::Write) || p.Has(Step::Restore);
  if (!writes && mine.settingsCommits != 0) Violation("settings written by a job that writes none");
  if (!p.Has(Step::Flash) && mine.firmwareCommits != 0) Violation("firmware in a job without it");
  const JobEnd e = job().end();
  if ((e == JobEnd::Refused || e == JobEnd::NoDevice || e == JobEnd::PortUnavailable) &&
      (mine.settingsCommits != 0 || mine.firmwareCommits != 0)) {
    Violation(std::string("a job that ended ") + EndName(e) + " changed the device");
  }
  if (e == JobEnd::Ok) {
    if (writes) {
      if (!job().sectorSent()) Violation("Ok without a sector sent");
      if (mine.settingsCommits == 0) Violation("Ok, but the device took no settings");
      // A memory that stores other bytes than it acknowledged is caught only by a verify.
      if ((!mine.lied || p.Has(Step::Verify)) && mine.sector != *job().sectorSent()) {
        Violation("Ok, but the device holds another sector than was sent");
      }
      SectorImage expected{};
      if (p.Has(Step::Restore)) {
        const bool same =
            svc::SameDevice(p.backup->device, svc::DeviceFromInfo(job().deviceBefore()));
        if (!same && !p.networksOnly) Violation("Ok for a backup of another device");
        if (same) {
          expected = p.backup->sector;
        } else {
          wux::NetworkRows rows;
          for (std::size_t n = 0; n < 3; ++n) {
            const wux::NetworkSlot slot = wux::ReadSlot(p.backup->sector, n);
            if (slot.inUse) rows[n] = {slot.ssid, slot.password};
          }
          expected = Outgoing(initial, rows);
        }
      } else {
        wux::NetworkRows rows = RowsOf(initial);
        for (std::size_t n = 0; n < 3; ++n) {
          if (p.ssid[n]) rows[n].ssid = *p.ssid[n];
          if (p.password[n]) rows[n].password = *p.password[n];
        }
        if (!Sequential(rows)) Violation("Ok for rows with a gap");
        expected = Outgoing(initial, rows);
      }
      if (*job().sectorSent() != expected) {
        Violation("the sector sent is not what the plan makes of the device's");
      }
    } else if (mine.sector != initial) {
      Violation("Ok, and the device's settings changed in a job that writes none");
    }
    if (p.Has(Step::Flash)) {
      const wux::FirmwareImage* image = wux::FindFirmware(mine.id.version[0]);
      if (image == nullptr) Violation("Ok for a flash without an image");
      if (mine.firmwareCommits != 1) Violation("Ok, but the device took no firmware");
      if (mine.firmwareImage.size() != image->size ||
          !std::equal(mine.firmwareImage.begin(), mine.firmwareImage.end(), image->data) ||
          mine.firmwareTrailer != image->trailer) {
        Violation("Ok, but the device holds another firmware than the carried image");
      }
    }
    if (p.Has(Step::Compare) && p.backup->sector != mine.sector) {
      Violation("Ok for a compare with a backup that differs");
    }
    if (p.Has(Step::FindAgain) && mine.id.imei != startImei_) {
      Violation("Ok, but the device found again was another one");
    }
  }
  if (p.Has(Step::Compare) && job().reason().find("settings differ from") != std::string::npos &&
      p.backup->sector == mine.sector) {
    Violation("a compare found differences where there are none");
  }
  CheckBackupFile();
  CheckHolds(job().deviceHolds());
  CheckHolds(job().reason());
  CheckRecorder();
  if (trace_) {
    std::fprintf(stderr,
                 "summary: plan=%s end=%s settings-commits=%d firmware-commits=%d "
                 "virtual-ms=%lld reason=%s holds=%s\n",
                 wux::service::PlanKindName(p.kind), EndName(e), mine.settingsCommits,
                 mine.firmwareCommits, Now(), job().reason().c_str(), job().deviceHolds().c_str());
  }
}

// --- the plan ----------------------------------------------------------------------------------

void ReadRows(Script& s, std::array<std::optional<std::string>, 3>& ssid,
              std::array<std::optional<std::string>, 3>& password) {
  const std::uint8_t mask = s.U8();
  for (std::size_t n = 0; n < 3; ++n) {
    if (mask & (1u << n)) {
      const Bytes b = s.Take(s.U8() % 40);
      ssid[n] = std::string(b.begin(), b.end());
    }
    if (mask & (8u << n)) {
      const Bytes b = s.Take(s.U8() % 70);
      password[n] = std::string(b.begin(), b.end());
    }
  }
}

// A backup of the device (or of another one) with a few bytes changed.
svc::Backup ReadBackup(Script& s, const Device& device, bool other) {
  svc::Backup b;
  b.created = "2024-12-14T07:38:00Z";
  b.toolName = "wuxctl";
  b.toolVersion = "0";
  wux::DeviceInfo info;
  info.IdWord1 = device.id.words[0];
  info.IdWord2 = device.id.words[1];
  info.IdWord3 = device.id.words[2];
  info.Version = device.id.version;
  info.Imei = device.id.imei + (other ? 1 : 0);
  info.SettingsBase = device.Base();
  info.Identified = true;
  b.device = svc::DeviceFromInfo(info);
  b.sector = device.sector;
  const int patches = s.U8() % 8;
  for (int i = 0; i < patches; ++i) {
    const std::size_t at = ((std::size_t{s.U8()} << 8) | s.U8()) % kSector;
    b.sector[at] = s.U8();
  }
  return b;
}

svc::Plan ReadPlan(Script& s, std::uint8_t kind, const Device& device) {
  std::array<std::optional<std::string>, 3> ssid, password;
  const bool verify = kind & 0x08;
  switch (kind & 7) {
    case 0:
      return svc::ReadPlan();
    case 1:
      return svc::BackupPlan(BackupFolder(), true);
    case 2:
      return svc::FlashPlan();
    case 3:
      ReadRows(s, ssid, password);
      return svc::WritePlan(ssid, password, verify);
    case 4:
      return svc::RestorePlan(ReadBackup(s, device, kind & 0x80), "backup.json", kind & 0x10,
                              verify);
    case 5:
      return svc::VerifyPlan(ReadBackup(s, device, kind & 0x80), "backup.json");
    default:
      ReadRows(s, ssid, password);
      return svc::StationPlan(kind & 0x40 ? BackupFolder() : std::string(), kind & 0x20, ssid,
                              password);
  }
}

void EmptyBackupFolder() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(BackupFolder(), ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "job_fuzzer";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);

  Script script(data, size);
  const std::uint8_t kind = script.U8(), device = script.U8(), restart = script.U8(),
                     seed = script.U8();
  const Device mine = MakeDevice(device, seed);
  svc::Plan plan = ReadPlan(script, kind, mine);
  {
    auto platform = std::make_unique<Rig>(mine);
    Rig& rig = *platform;
    svc::Job job(std::move(plan), kPortA, 0, std::move(platform));
    job.addObserver(&rig);
    rig.Configure(device, restart);
    rig.ReadFaults(script);
    rig.Run();
  }
  EmptyBackupFolder();
  return 0;
}
