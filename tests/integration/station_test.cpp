// wuxctl station as a process against several real wuxsim processes, each on its own
// pseudo-terminal behind a link in a folder of the test's own, given with --ports. What each
// device ends up holding is read from its simulator's files, never from wuxctl's word.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "cli/live_lines.hpp"
#include "serial/port_monitor.hpp"
#include "serial/port_watch.hpp"
#include "service/backup.hpp"
#include "service/journal.hpp"
#include "service/station.hpp"
#include "tests/integration/runtime_dir.hpp"
#include "tests/integration/sim_device.hpp"
#include "wuxsim/device.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wux::test::ReadFile;
using wux::test::SimDevice;
using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sector a device must hold after the station wrote network 1 over the default sector,
// worked out with the simulator's own slot layout: rows 2 and 3 as the device held them, the
// other slots free, every other byte as it was.
Bytes Expected(const std::string& ssid, const std::string& password) {
  const wuxsim::Sector before = wuxsim::DefaultSector();
  wuxsim::Sector out = before;
  wuxsim::WriteNetwork(out, 0, 1, ssid, password);
  for (std::size_t n = 1; n < 3; ++n) {
    const wuxsim::NetworkEntry e = wuxsim::ReadNetwork(before, n);
    wuxsim::WriteNetwork(out, n, e.inUse() ? 1 : 0, e.inUse() ? e.ssid : std::string(),
                         e.inUse() ? e.password : std::string());
  }
  for (std::size_t slot = 3; slot < wuxsim::kNetworkSlotCount; ++slot) {
    out[wuxsim::SlotOffset(slot) + wuxsim::kSlotFlagOffset] = 0;
  }
  return Bytes(out.begin(), out.end());
}

constexpr const char* kSsid = "Customer-WiFi";
// The byte the device with the wrong commit keeps inverted: outside the network table.
constexpr std::size_t kFlipped = 2048;
constexpr const char* kPassword = "hunter2-fleet";

// wuxctl station as a process; its standard output is read as it comes.
class Station {
 public:
  explicit Station(const QStringList& args) {
    process_.start(WUXCTL_EXECUTABLE, QStringList{"station"} + args);
    EXPECT_TRUE(process_.waitForStarted());
  }
  ~Station() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  // Waits until a line of standard output holds `part`; returns whether it came.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Contains(out_, part)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (process_.state() == QProcess::NotRunning) {
        out_ += process_.readAllStandardOutput().toStdString();
        return Contains(out_, part);
      }
      process_.waitForReadyRead(50);
      out_ += process_.readAllStandardOutput().toStdString();
    }
    return true;
  }
  void Interrupt() { ::kill(static_cast<pid_t>(process_.processId()), SIGINT); }
  // Waits for the end; returns the exit code (-1 when it did not end or crashed).
  int Finish(std::chrono::milliseconds timeout = 60s) {
    if (!process_.waitForFinished(static_cast<int>(timeout.count()))) {
      ADD_FAILURE() << "wuxctl station did not finish; output so far:\n" << out();
      process_.kill();
      process_.waitForFinished();
      return -1;
    }
    out_ += process_.readAllStandardOutput().toStdString();
    err_ += process_.readAllStandardError().toStdString();
    return process_.exitStatus() == QProcess::CrashExit ? -1 : process_.exitCode();
  }
  const std::string& out() {
    out_ += process_.readAllStandardOutput().toStdString();
    return out_;
  }
  const std::string& err() const { return err_; }

 private:
  QProcess process_;
  std::string out_;
  std::string err_;
};

class StationTest : public ::testing::Test {
 protected:
  QString Link(const std::string& name) const {
    return ports_.filePath(QString::fromStdString(name));
  }
  QString Glob() const { return ports_.filePath("tty*"); }
  QString JournalPath() const { return files_.filePath("journal.jsonl"); }
  std::vector<QJsonObject> Journal() const {
    std::vector<QJsonObject> entries;
    const auto bytes = ReadFile(JournalPath());
    if (!bytes) return entries;
    for (const std::string& line : Lines(std::string(bytes->begin(), bytes->end()))) {
      QJsonParseError error;
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
      EXPECT_EQ(error.error, QJsonParseError::NoError) << "not one JSON object a line: " << line;
      entries.push_back(doc.object());
    }
    return entries;
  }
  std::string JournalText() const {
    const auto bytes = ReadFile(JournalPath());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  static std::optional<QJsonObject> EntryOf(const std::vector<QJsonObject>& entries,
                                            const std::string& imei) {
    for (const QJsonObject& e : entries) {
      if (e["imei"].toString().toStdString() == imei) return e;
    }
    return std::nullopt;
  }
  QStringList Args(QStringList extra) const {
    return QStringList{"--ports", Glob(), "--journal", JournalPath()} + extra;
  }

  QTemporaryDir ports_;
  QTemporaryDir files_;
};

QStringList Steps(const QJsonObject& entry) {
  QStringList steps;
  for (const QJsonValue& v : entry["steps"].toArray()) steps << v.toString();
  return steps;
}

// --- the fleet ---------------------------------------------------------------------------------

// Three devices of both majors, plugged in at different times, all serviced: firmware for their
// major, the network written with the rows not given kept, one journal line each.
TEST_F(StationTest, ServicesEveryDeviceThatAppearsEachWithItsOwnImageAndSettings) {
  auto first = std::make_unique<SimDevice>(Link("ttyA"), "111111111111111", "5.2.0.17");
  QTemporaryDir backups;
  Station station(Args({"--flash", "--ssid1", kSsid, "--pass1", kPassword, "--count", "3",
                        "--backup-dir", backups.path()}));
  ASSERT_TRUE(station.WaitFor(Link("ttyA").toStdString() + " 111111111111111 identified"))
      << station.out();
  SimDevice second(Link("ttyB"), "222222222222222", "3.1.0.4");
  ASSERT_TRUE(station.WaitFor(Link("ttyB").toStdString() + " 222222222222222 identified"))
      << station.out();
  SimDevice third(Link("ttyC"), "333333333333333", "5.1.0.0", {"--split", "7:0"});
  ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();

  const std::vector<SimDevice*> devices = {first.get(), &second, &third};
  const std::vector<std::string> versions = {"5.2.0.17", "3.1.0.4", "5.1.0.0"};
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), 3u) << JournalText();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const SimDevice& d = *devices[i];
    SCOPED_TRACE(d.imei());
    EXPECT_EQ(d.sector(), Expected(kSsid, kPassword)) << d.log();
    const auto fw = d.firmware();
    ASSERT_TRUE(fw.has_value()) << d.log();
    EXPECT_TRUE(*fw == d.image()) << "the firmware for the device's major";
    const std::string port = Link(std::string("tty") + "ABC"[i]).toStdString();
    EXPECT_TRUE(Contains(station.out(), port + " " + d.imei() + " " + versions[i] + " ok ("))
        << station.out();
    const auto entry = EntryOf(journal, d.imei());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ((*entry)["outcome"].toString(), "ok");
    EXPECT_EQ((*entry)["port"].toString().toStdString(), port);
    EXPECT_TRUE((*entry)["portAfter"].isNull());
    EXPECT_EQ((*entry)["versionBefore"].toString().toStdString(), versions[i]);
    EXPECT_EQ((*entry)["versionAfter"].toString().toStdString(), versions[i]);
    EXPECT_EQ((*entry)["identityWords"].toArray(),
              (QJsonArray{"00010005", "4B3A2918", "000007E8"}));
    EXPECT_EQ((*entry)["label"].toString(), "WUX - TRK-5");
    EXPECT_EQ(Steps(*entry), (QStringList{"identify", "read", "backup", "flash", "reconnect",
                                          "read", "write", "verify"}));
    // The backup holds what the device held before the station changed it, as `backup` writes
    // it, readable by its owner only.
    // The journal gives the backup's whole path.
    const std::string path = (*entry)["backupFile"].toString().toStdString();
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(path, backups.filePath(QString::fromStdString(name)).toStdString());
    EXPECT_EQ(name.rfind(d.imei() + "-", 0), 0u) << name;
    const wux::service::BackupParse backup = wux::service::ReadBackupFile(path);
    ASSERT_TRUE(backup.ok) << backup.error;
    EXPECT_EQ(std::to_string(backup.backup.device.imei), d.imei());
    const wuxsim::Sector before = wuxsim::DefaultSector();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), backup.backup.sector.begin()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Contains(station.out(), port + " " + d.imei() + " backup written: " + path));
    EXPECT_TRUE((*entry)["reason"].isNull());
    EXPECT_LT((*entry)["start"].toString(), (*entry)["end"].toString());
  }
  // The jobs ran at the same time: each started before the first of them ended.
  QString firstEnd = journal[0]["end"].toString();
  for (const QJsonObject& e : journal) firstEnd = std::min(firstEnd, e["end"].toString());
  const auto secondEntry = EntryOf(journal, second.imei());
  ASSERT_TRUE(secondEntry.has_value());
  EXPECT_LT((*secondEntry)["start"].toString(), firstEnd) << JournalText();
  EXPECT_FALSE(Contains(station.out(), kPassword));
  EXPECT_FALSE(Contains(station.err(), kPassword));
  EXPECT_FALSE(Contains(JournalText(), kPassword));
}

// A device that restarts after its firmware and comes back on another port is followed there,
// and its settings are written on the port it came back on.
// A job that writes names the networks in use beyond the first three before its upload, after
// its port and IMEI; -q leaves out the lines of the steps, not the note nor the result.
TEST_F(StationTest, AJobThatWritesNamesTheNetworksItFreesBeforeTheUpload) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "step lines");
    SimDevice device(Link(quiet ? "ttyQ" : "ttyN"), quiet ? "444444444444441" : "444444444444440",
                     "5.2.0.17");
    QStringList args = Args({"--ssid1", kSsid, "--pass1", kPassword, "--count", "1"});
    if (quiet) args << "-q";
    Station station(args);
    ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();
    const std::string head = Link(quiet ? "ttyQ" : "ttyN").toStdString() + " " + device.imei();
    const std::vector<std::string> lines = Lines(station.out());
    const auto at = [&lines](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto note = at(head +
                         " note: this write frees a network in use beyond the first three: slot 4 "
                         "\"Backup-AP\" (the device stops using it; its bytes stay)");
    ASSERT_LT(note, static_cast<long>(lines.size())) << station.out();
    const bool resultAfter = std::any_of(lines.begin() + note, lines.end(), [&](const auto& l) {
      return l.rfind(head + " 5.2.0.17 ok (", 0) == 0;
    });
    EXPECT_TRUE(resultAfter) << station.out();
    if (quiet) {
      EXPECT_EQ(at(head + " settings read"), static_cast<long>(lines.size())) << station.out();
    } else {
      EXPECT_LT(note, at(head + " settings written")) << station.out();
      EXPECT_LT(at(head + " settings read"), note) << station.out();
    }
  }
}

// The firmware images a simulator recorded, from its log.
std::size_t FirmwareCommits(const std::string& log) {
  std::size_t commits = 0;
  for (std::size_t at = log.find("bytes recorded"); at != std::string::npos;
       at = log.find("bytes recorded", at + 1)) {
    ++commits;
  }
  return commits;
}

TEST_F(StationTest, FlashFollowsADeviceThatComesBackOnAnotherPort) {
  SimDevice moving(Link("ttyM"), "444444444444444", "5.2.0.17",
                   {"--restart-link", Link("ttyN").toStdString()});
  Station station(Args({"--flash", "--ssid1", kSsid, "--pass1", kPassword, "--count", "1"}));
  ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();
  EXPECT_EQ(moving.sector(), Expected(kSsid, kPassword)) << moving.log();
  EXPECT_TRUE(moving.firmware() == moving.image());
  EXPECT_TRUE(Contains(station.out(), "back on " + Link("ttyN").toStdString())) << station.out();
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["port"].toString(), Link("ttyM"));
  EXPECT_EQ(journal[0]["portAfter"].toString(), Link("ttyN"));
  EXPECT_EQ(journal[0]["outcome"].toString(), "ok");
}

// The usual case on a USB bench: the restarted device gets the node it left (ttyACM0 again),
// so its port goes away and comes back under the same name, leading to a new line.
TEST_F(StationTest, FlashFollowsADeviceThatComesBackUnderTheSameName) {
  SimDevice same(Link("ttyS"), "444444444444445", "5.2.0.17",
                 {"--restart-link", Link("ttyS").toStdString()});
  Station station(Args({"--flash", "--ssid1", kSsid, "--pass1", kPassword, "--count", "1"}));
  ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();
  EXPECT_EQ(same.sector(), Expected(kSsid, kPassword)) << same.log();
  EXPECT_TRUE(same.firmware() == same.image());
  EXPECT_EQ(FirmwareCommits(same.log()), 1u) << same.log();
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["port"].toString(), Link("ttyS"));
  EXPECT_EQ(journal[0]["outcome"].toString(), "ok");
}

// Devices flashed at the same time that come back on ports whose names sort the other way
// round from their jobs, and later than the ports of the others: each goes to the job that
// waits for its identity, none is flashed twice, and every job ends ok.
TEST_F(StationTest, FlashedDevicesThatComeBackCrosswiseGoToTheJobsThatWaitForThem) {
  for (const std::size_t count : {std::size_t{2}, std::size_t{4}}) {
    SCOPED_TRACE(std::to_string(count) + " devices");
    const std::string starts = "ABCD";
    const std::string returns = "ZYXW";  // A comes back last in the order of the names
    std::vector<std::unique_ptr<SimDevice>> devices;
    for (std::size_t i = 0; i < count; ++i) {
      devices.push_back(std::make_unique<SimDevice>(
          Link(std::string("tty") + starts[i] + std::to_string(count)),
          std::to_string(910000000000000 + count * 10 + i), i % 2 ? "3.1.0.4" : "5.2.0.17",
          std::vector<std::string>{
              "--restart-link",
              Link(std::string("tty") + returns[count - 1 - i] + std::to_string(count))
                  .toStdString()}));
    }
    Station station(Args(
        {"--flash", "--ssid1", kSsid, "--pass1", kPassword, "--count", QString::number(count)}));
    ASSERT_EQ(station.Finish(90s), 0) << station.out() << station.err();
    EXPECT_TRUE(Contains(station.out(), std::to_string(count) + " ok, 0 failed, 0 interrupted"))
        << station.out();
    for (std::size_t i = 0; i < count; ++i) {
      const SimDevice& d = *devices[i];
      EXPECT_EQ(d.sector(), Expected(kSsid, kPassword)) << d.log();
      EXPECT_TRUE(d.firmware() == d.image()) << d.imei();
      // One firmware upload: the simulator restarts after every committed image.
      const std::string log = d.log();
      std::size_t commits = 0;
      for (std::size_t at = log.find("restarting after the firmware"); at != std::string::npos;
           at = log.find("restarting after the firmware", at + 1)) {
        ++commits;
      }
      EXPECT_EQ(commits, 1u) << d.imei() << "\n" << log;
      const std::string returned =
          Link(std::string("tty") + returns[count - 1 - i] + std::to_string(count)).toStdString();
      EXPECT_TRUE(Contains(station.out(), "back on " + returned)) << station.out();
    }
    const std::vector<QJsonObject> journal = Journal();
    std::size_t entries = 0;
    for (const QJsonObject& e : journal) {
      if (e["imei"].toString().toStdString().rfind(std::to_string(91000000000000 + count), 0) ==
          0) {
        ++entries;
      }
    }
    EXPECT_EQ(entries, count) << JournalText();
  }
}

// A station run in this process, with a short wait for devices that come back, so that a device
// that never does fails in seconds. Each job's end is kept by the port it started on.
class InProcessStation : public wux::service::StationObserver {
 public:
  explicit InProcessStation(wux::service::StationSettings settings) : station_(settings) {
    station_.addObserver(this);
  }
  // Runs until the station ends by its count, or `bound` has passed (a failure).
  bool Run(std::chrono::milliseconds bound) {
    QEventLoop loop;
    station_.onEnded = [&loop] { loop.exit(0); };
    QTimer::singleShot(bound, &loop, [&loop] { loop.exit(1); });
    station_.Start();
    const bool ended = station_.ended() || loop.exec() == 0;
    if (!ended) {
      station_.Stop();
      QEventLoop drain;
      QTimer::singleShot(2000, &drain, [&drain] { drain.exit(); });
      station_.onEnded = [&drain] { drain.exit(); };
      if (!station_.ended()) drain.exec();
    }
    return ended;
  }
  void StepDone(const wux::service::JobView& job, wux::service::Step step,
                const std::string&) override {
    if (onStepDone) onStepDone(job, step);
  }
  void JobEnded(const wux::service::JobView& job) override {
    ends.push_back(
        {job.startPort(), std::to_string(job.deviceBefore().Imei), job.end(), job.FullReason()});
  }
  std::function<void(const wux::service::JobView&, wux::service::Step)> onStepDone;
  struct End {
    std::string port;
    std::string imei;
    wux::service::JobEnd end;
    std::string reason;
  };
  std::vector<End> ends;
  wux::service::Station& station() { return station_; }

 private:
  wux::service::Station station_;
};

// A job's port that errs as it is emptied (the node of a USB device on its way out) while the
// job looks for its flashed device: the port held no device for now, and the job waits on.
class LeavingNodePlatform : public wux::service::JobPlatform {
 public:
  int failPurges = 0;
  void PortPurge() override {
    if (job().WaitsForDevice() && failPurges > 0) {
      --failPurges;
      throw std::runtime_error("cannot empty the buffers of " + job().portName() +
                               ": Input/output error");
    }
    JobPlatform::PortPurge();
  }
};

TEST_F(StationTest, APortThatErrsWhileTheFlashedDeviceLeavesIsNotTheDevicesFailure) {
  SimDevice device(Link("ttyL"), "700000000000003", "5.2.0.17",
                   {"--restart-link", Link("ttyL2").toStdString()});
  std::array<std::optional<std::string>, 3> ssid{kSsid, std::nullopt, std::nullopt};
  std::array<std::optional<std::string>, 3> password{kPassword, std::nullopt, std::nullopt};
  auto platform = std::make_unique<LeavingNodePlatform>();
  LeavingNodePlatform& leaving = *platform;
  wux::service::Job job(wux::service::StationPlan("", true, ssid, password),
                        Link("ttyL").toStdString(), 1, std::move(platform));
  leaving.failPurges = 1;
  std::vector<std::string> givenBack;
  job.onPortGivenBack = [&](wux::service::Job&, const std::string& port) {
    givenBack.push_back(port);
  };
  QEventLoop loop;
  job.onFinished = [&loop](wux::service::Job&) { loop.exit(0); };
  // The test plays the station: the port the device comes back on is offered while the job
  // waits, again after the first try erred.
  QTimer offer;
  QObject::connect(&offer, &QTimer::timeout, [&] {
    if (job.AwaitingReturn() && std::filesystem::exists(Link("ttyL2").toStdString())) {
      job.Offer(Link("ttyL2").toStdString());
    }
  });
  offer.start(100);
  QTimer::singleShot(60s, &loop, [&loop] { loop.exit(1); });
  job.Start();
  ASSERT_EQ(loop.exec(), 0) << "the job did not end";
  EXPECT_EQ(job.end(), wux::service::JobEnd::Ok) << job.FullReason();
  EXPECT_EQ(leaving.failPurges, 0) << "the port erred once";
  EXPECT_EQ(givenBack, std::vector<std::string>{Link("ttyL2").toStdString()})
      << "the port that erred went back to the station";
  EXPECT_EQ(job.portAfter(), Link("ttyL2").toStdString());
  EXPECT_EQ(device.sector(), Expected(kSsid, kPassword)) << device.log();
  EXPECT_EQ(FirmwareCommits(device.log()), 1u) << device.log();
}

// A flashed device that never comes back fails alone with "did not come back", and another
// device that appears on the port it left is not taken for it: that one is serviced as itself,
// with one firmware upload of its own.
TEST_F(StationTest, ADeviceThatNeverComesBackFailsAndAnotherOnItsPortIsServicedAsItself) {
  QTemporaryDir away;  // the flashed device restarts where the station does not look
  const std::string gone = "700000000000001";
  const std::string other = "700000000000002";
  auto leaving = std::make_unique<SimDevice>(
      Link("ttyA"), gone, "5.2.0.17",
      std::vector<std::string>{"--restart-link", away.filePath("ttyGone").toStdString()});
  std::unique_ptr<SimDevice> newcomer;

  std::array<std::optional<std::string>, 3> ssid{kSsid, std::nullopt, std::nullopt};
  std::array<std::optional<std::string>, 3> password{kPassword, std::nullopt, std::nullopt};
  wux::service::StationSettings settings;
  settings.plan = wux::service::StationPlan("", true, ssid, password);
  settings.portGlobs = {Glob().toStdString()};
  settings.count = 2;
  settings.timing.returnMs = 6000;
  InProcessStation station(settings);
  station.onStepDone = [&](const wux::service::JobView& job, wux::service::Step step) {
    // Once the first device has its firmware and has gone, another one takes its port name.
    if (step == wux::service::Step::Flash && !newcomer &&
        std::to_string(job.deviceBefore().Imei) == gone) {
      // The device restarts as soon as its firmware is committed: once it has removed its link,
      // the name is free for the newcomer.
      EXPECT_TRUE(leaving->WaitForLog("restarting after the firmware")) << leaving->log();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::filesystem::is_symlink(Link("ttyA").toStdString()) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      newcomer = std::make_unique<SimDevice>(Link("ttyA"), other, "3.1.0.4");
    }
  };
  ASSERT_TRUE(station.Run(60s));

  ASSERT_EQ(station.ends.size(), 2u);
  std::map<std::string, InProcessStation::End> byImei;
  for (const auto& e : station.ends) byImei[e.imei] = e;
  ASSERT_EQ(byImei.count(gone), 1u);
  ASSERT_EQ(byImei.count(other), 1u);
  EXPECT_EQ(byImei[gone].end, wux::service::JobEnd::Failed);
  EXPECT_TRUE(Contains(byImei[gone].reason, "did not come back within 6 s")) << byImei[gone].reason;
  EXPECT_TRUE(Contains(byImei[gone].reason, "its settings were not written"));
  EXPECT_EQ(byImei[other].end, wux::service::JobEnd::Ok) << byImei[other].reason;
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(FirmwareCommits(leaving->log()), 1u) << leaving->log();
  EXPECT_EQ(FirmwareCommits(newcomer->log()), 1u) << newcomer->log();
  EXPECT_TRUE(newcomer->firmware() == newcomer->image());
  EXPECT_EQ(newcomer->sector(), Expected(kSsid, kPassword)) << newcomer->log();
  EXPECT_FALSE(leaving->sector().has_value()) << "the device that left was never written";
  EXPECT_EQ(station.station().counts().ok, 1);
  EXPECT_EQ(station.station().counts().failed, 1);
}

// A job's platform whose thread gets to empty the port's buffers only after the device has
// announced itself (a loaded machine): the announcement is gone with them. A station's job opens
// the port once more, the device announces again, and it is serviced: the run reaches its count.
class LateToPurge : public wux::service::JobPlatform {
 public:
  bool PortOpen() override {
    const bool open = JobPlatform::PortOpen();
    // The first open only: the announcement (100 ms after the open) comes before the purge.
    if (open && opens_++ == 0) std::this_thread::sleep_for(400ms);
    return open;
  }

 private:
  int opens_ = 0;
};

TEST_F(StationTest, AnAnnouncementLostToTheOpensPurgeIsAskedForAgain) {
  SimDevice device(Link("ttyP"), "880000000000001", "5.2.0.17");
  wux::service::StationSettings settings;
  settings.plan = wux::service::StationPlan("", false, {}, {});
  settings.portGlobs = {Glob().toStdString()};
  settings.count = 1;
  settings.timing.identifyMs = 2000;
  InProcessStation station(settings);
  station.station().makeJob = [](wux::service::Plan plan, std::string port, int id) {
    return std::make_unique<wux::service::Job>(std::move(plan), std::move(port), id,
                                               std::make_unique<LateToPurge>());
  };
  ASSERT_TRUE(station.Run(60s)) << "the station never counted the device";
  ASSERT_EQ(station.ends.size(), 1u);
  EXPECT_EQ(station.ends[0].end, wux::service::JobEnd::Ok) << station.ends[0].reason;
  EXPECT_EQ(station.ends[0].imei, "880000000000001");
  EXPECT_EQ(station.station().counts().ok, 1);
}

// A station deleted while its jobs run (the window closed mid-run) ends them on their threads:
// it returns, every port is let go of (each device hears its host close), and no job's thread
// outlives it.
TEST_F(StationTest, AStationDeletedWhileItsJobsRunLetsGoOfEveryPort) {
  constexpr int kDevices = 4;
  std::vector<std::unique_ptr<SimDevice>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<SimDevice>(
        Link("ttyD" + std::to_string(i)), "87000000000000" + std::to_string(i + 1), "5.2.0.17",
        std::vector<std::string>{"--latency", "2"}));
  }
  std::array<std::optional<std::string>, 3> ssid{kSsid, std::nullopt, std::nullopt};
  std::array<std::optional<std::string>, 3> password{kPassword, std::nullopt, std::nullopt};
  wux::service::StationSettings settings;
  settings.plan = wux::service::StationPlan("", true, ssid, password);
  settings.portGlobs = {Glob().toStdString()};
  auto station = std::make_unique<InProcessStation>(settings);
  QEventLoop loop;
  int flashing = 0;
  station->onStepDone = [&](const wux::service::JobView&, wux::service::Step step) {
    // Every job has read its device's settings: all are uploading firmware now, or about to.
    if (step == wux::service::Step::Read && ++flashing == kDevices) loop.exit(0);
  };
  QTimer::singleShot(60s, &loop, [&loop] { loop.exit(1); });
  station->station().Start();
  ASSERT_EQ(loop.exec(), 0) << "the jobs did not all read their devices' settings";
  station.reset();
  for (const auto& device : devices) {
    SCOPED_TRACE(device->imei());
    // Each device's port is free again: a look at its log shows the host let go of it, and no
    // firmware was committed (the uploads stopped partway).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Contains(device->log(), "host closed the port") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(Contains(device->log(), "host closed the port")) << device->log();
    EXPECT_EQ(FirmwareCommits(device->log()), 0u) << device->log();
  }
}

// Where udev runs, the station hears a port come and looks at once: with its own look at the
// port list only once an hour, the event starts the job. The port is watched by a by-id name, a
// link to the device's line, and the job runs on that name.
TEST_F(StationTest, APortIsTakenAtOnceWhenTheSystemSaysPortsChangedAndByItsByIdName) {
  QTemporaryDir byId;
  ASSERT_TRUE(byId.isValid());
  const std::string name =
      byId.filePath("usb-Example_Maker_Wux_Tracker_0123456789-if00").toStdString();
  int events[2];
  ASSERT_EQ(::pipe2(events, O_NONBLOCK | O_CLOEXEC), 0);
  int drained = 0;
  wux::service::StationSettings settings;
  settings.plan = wux::service::StationPlan("", false, {}, {});
  settings.portGlobs = {byId.filePath("*").toStdString()};
  settings.count = 1;
  settings.pollMs = 3600 * 1000;
  settings.portMonitor = [&events, &drained] {
    return std::make_unique<wux::serial::DescriptorPortMonitor>(events[0], [&events, &drained] {
      char buf[16];
      while (::read(events[0], buf, sizeof buf) > 0) ++drained;
      return true;
    });
  };
  InProcessStation station(settings);
  std::unique_ptr<SimDevice> device;
  // Once the station watches (its first look found nothing), the device appears and the
  // system says so.
  QTimer::singleShot(0, [&] {
    device = std::make_unique<SimDevice>(Link("ttyA"), "830000000000001", "5.2.0.17");
    EXPECT_EQ(::symlink(Link("ttyA").toStdString().c_str(), name.c_str()), 0);
    EXPECT_EQ(::write(events[1], "x", 1), 1);
  });
  const bool ended = station.Run(30s);
  ::close(events[0]);
  ::close(events[1]);
  ASSERT_TRUE(ended) << "no job started on the event";
  ASSERT_EQ(station.ends.size(), 1u);
  EXPECT_EQ(station.ends[0].port, name);
  EXPECT_EQ(station.ends[0].imei, "830000000000001");
  EXPECT_EQ(station.ends[0].end, wux::service::JobEnd::Ok) << station.ends[0].reason;
  EXPECT_GE(drained, 1);
}

// --- service records -----------------------------------------------------------------------------

// Every station job leaves a record; a second run with --flash-if-needed leaves the firmware
// out for the device the records show done, and the records hold no password.
TEST_F(StationTest, RecordsKeepEachJobAndFlashIfNeededSkipsADeviceAlreadyDone) {
  SimDevice device(Link("ttyR"), "810000000000001", "5.2.0.17");
  const QString db = files_.filePath("records.sqlite");
  const QString records = "sqlite:" + db;
  {
    Station station(Args({"--flash-if-needed", "--ssid1", kSsid, "--pass1", kPassword, "--count",
                          "1", "--records", records, "--station", "bench-7", "--operator", "ann"}));
    ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();
    EXPECT_FALSE(Contains(station.out(), "firmware not uploaded")) << station.out();
  }
  EXPECT_EQ(FirmwareCommits(device.log()), 1u);
  {
    Station station(Args({"--flash-if-needed", "--ssid1", kSsid, "--pass1", kPassword, "--count",
                          "1", "--records", records}));
    ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();
    EXPECT_TRUE(Contains(station.out(),
                         "810000000000001 firmware not uploaded: the records show "
                         "that this device received this image"))
        << station.out();
  }
  EXPECT_EQ(FirmwareCommits(device.log()), 1u) << "flashed again:\n" << device.log();
  EXPECT_EQ(device.sector(), Expected(kSsid, kPassword));

  QProcess history;
  history.start(WUXCTL_EXECUTABLE, {"history", "810000000000001", "--records", records});
  ASSERT_TRUE(history.waitForFinished(30000));
  const std::string text = history.readAllStandardOutput().toStdString();
  EXPECT_EQ(history.exitCode(), 0) << history.readAllStandardError().toStdString();

  QProcess list;
  list.start(WUXCTL_EXECUTABLE,
             {"records", "--imei", "810000000000001", "--json", "--records", records});
  ASSERT_TRUE(list.waitForFinished(30000));
  const std::vector<std::string> lines = Lines(list.readAllStandardOutput().toStdString());
  ASSERT_EQ(lines.size(), 2u) << text;
  std::vector<QJsonObject> found;
  for (const std::string& line : lines) {
    found.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  }
  // Newest first: the second run, without the upload.
  EXPECT_EQ(found[1]["station"].toString(), "bench-7");
  EXPECT_EQ(found[1]["operator"].toString(), "ann");
  EXPECT_EQ(found[0]["outcome"].toString(), "ok");
  EXPECT_EQ(found[1]["outcome"].toString(), "ok");
  EXPECT_TRUE(found[1]["image"].isObject()) << lines[1];
  EXPECT_FALSE(found[0]["image"].isObject()) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "\"flash\"")) << lines[1];
  EXPECT_FALSE(Contains(lines[0], "\"flash\"")) << lines[0];

  // No password anywhere: not in the database, its journal files, nor the output; not as hex.
  std::string hex;
  for (const char c : std::string(kPassword)) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
    hex += b;
  }
  for (const QString& suffix : {QString(), QString("-wal"), QString("-shm"), QString("-journal")}) {
    const auto bytes = ReadFile(db + suffix);
    if (!bytes) continue;
    const std::string content(bytes->begin(), bytes->end());
    EXPECT_FALSE(Contains(content, kPassword)) << suffix.toStdString();
    EXPECT_FALSE(Contains(content, hex)) << suffix.toStdString();
    QString lower = QString::fromStdString(hex).toLower();
    EXPECT_FALSE(Contains(content, lower.toStdString())) << suffix.toStdString();
  }
  for (const std::string& line : lines) EXPECT_FALSE(Contains(line, kPassword));
  EXPECT_FALSE(Contains(text, kPassword));
}

// A record of the same IMEI but other identity words is of another device: its image is
// uploaded all the same, and one line says why that record did not count. Both records carry
// the identity words of their own device.
TEST_F(StationTest, FlashIfNeededUploadsToAnotherDeviceWithTheSameImeiAndSaysWhy) {
  const QString records = "sqlite:" + files_.filePath("records.sqlite");
  {
    SimDevice first(Link("ttyR"), "810000000000002", "5.2.0.17");
    Station station(Args({"--flash-if-needed", "--count", "1", "--records", records}));
    ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();
    EXPECT_EQ(FirmwareCommits(first.log()), 1u);
  }
  SimDevice second(Link("ttyR"), "810000000000002", "5.2.0.17",
                   {"--id", "11111111,22222222,33333333"});
  Station station(Args({"--flash-if-needed", "--count", "1", "--records", records}));
  ASSERT_EQ(station.Finish(), 0) << station.out() << station.err();
  EXPECT_EQ(FirmwareCommits(second.log()), 1u) << "not flashed:\n" << station.out();
  EXPECT_FALSE(Contains(station.out(), "firmware not uploaded")) << station.out();
  EXPECT_TRUE(Contains(station.out(), "810000000000002 the firmware is uploaded: the record "))
      << station.out();
  EXPECT_TRUE(Contains(station.out(),
                       "does not count: it is of another device with this "
                       "IMEI (Id 000007E8 4B3A2918 00010005, this one 33333333 22222222 "
                       "11111111)"))
      << station.out();

  QProcess list;
  list.start(WUXCTL_EXECUTABLE,
             {"records", "--imei", "810000000000002", "--json", "--records", records});
  ASSERT_TRUE(list.waitForFinished(30000));
  const std::vector<std::string> lines = Lines(list.readAllStandardOutput().toStdString());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Contains(lines[0], "\"identityWords\": [\"11111111\", \"22222222\", \"33333333\"]"))
      << lines[0];
  EXPECT_TRUE(Contains(lines[1], "\"identityWords\": [\"00010005\", \"4B3A2918\", \"000007E8\"]"))
      << lines[1];
}

// --- faulty devices fail alone -----------------------------------------------------------------

TEST_F(StationTest, AFaultyDeviceFailsAloneWhileTheOthersSucceed) {
  struct Case {
    std::string imei;
    std::string version;
    std::vector<std::string> faults;
    std::string reason;  // part of the failure's reason; empty: the job succeeds
  };
  // The hang-up comes after the nine read answers and 40 firmware blocks.
  const std::vector<Case> cases = {
      {"500000000000001", "5.2.0.17", {}, ""},
      {"500000000000002",
       "5.2.0.17",
       {"--silent-after", "0"},
       "the device stopped answering during the settings read-back"},
      {"500000000000003",
       "5.2.0.17",
       {"--hangup-after", "49"},
       "the port " + Link("tty2").toStdString() + " went away during the firmware upload"},
      {"500000000000004",
       "5.2.0.17",
       {"--commit-flip", std::to_string(kFlipped)},
       "the settings read back differ from those sent in 1 place"},
      {"500000000000005", "3.1.0.4", {"--split", "16:0"}, ""},
      {"500000000000006",
       "4.0.0.1",
       {},
       "the device on " + Link("tty5").toStdString() +
           " was refused: version 4.0.0.1 is not "
           "supported"},
  };
  std::vector<std::unique_ptr<SimDevice>> devices;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    devices.push_back(std::make_unique<SimDevice>(Link("tty" + std::to_string(i)), cases[i].imei,
                                                  cases[i].version, cases[i].faults));
  }
  Station station(Args({"--flash", "--ssid1", kSsid, "--pass1", kPassword, "--count",
                        QString::number(cases.size())}));
  EXPECT_EQ(station.Finish(), 1) << station.out() << station.err();
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), cases.size()) << JournalText();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const SimDevice& d = *devices[i];
    SCOPED_TRACE(c.imei);
    const auto entry = EntryOf(journal, c.imei);
    ASSERT_TRUE(entry.has_value()) << JournalText();
    const std::string head =
        Link("tty" + std::to_string(i)).toStdString() + " " + c.imei + " " + c.version;
    if (c.reason.empty()) {
      EXPECT_EQ((*entry)["outcome"].toString(), "ok");
      EXPECT_EQ(d.sector(), Expected(kSsid, kPassword)) << d.log();
      EXPECT_TRUE(d.firmware() == d.image());
      EXPECT_TRUE(Contains(station.out(), head + " ok (")) << station.out();
    } else {
      // The journal says what the job's record says: a refused device is "refused" in both (and
      // counts as failed in the station's result line and summary).
      EXPECT_EQ((*entry)["outcome"].toString(),
                Contains(c.reason, " was refused: ") ? "refused" : "failed");
      EXPECT_TRUE(Contains((*entry)["reason"].toString().toStdString(), c.reason))
          << (*entry)["reason"].toString().toStdString();
      EXPECT_TRUE(Contains(station.out(), head + " FAILED: " + c.reason)) << station.out();
    }
  }
  // Only the wrong commit reached the device's storage, one byte off what was sent.
  for (std::size_t i : {1, 2, 5}) EXPECT_FALSE(devices[i]->sector().has_value()) << i;
  EXPECT_FALSE(devices[2]->firmware().has_value());
  Bytes wrong = Expected(kSsid, kPassword);
  wrong[kFlipped] ^= 0xFF;
  EXPECT_EQ(devices[3]->sector(), wrong);
  EXPECT_TRUE(
      Contains(station.out(),
               "the settings read back differ from those sent in 1 place (offsets in the 4096-byte "
               "sector; the bytes are not shown): byte 2048 (0x800): outside the network table. "
               "Write again"))
      << station.out();
  EXPECT_FALSE(Contains(JournalText(), kPassword));
}

// --- plugged in again --------------------------------------------------------------------------

// A device done in this run is skipped when it comes back; one whose job failed is tried again
// only when it is plugged in again, and then from the start.
TEST_F(StationTest, ADoneDeviceIsSkippedAndAFailedOneIsRetriedOnlyAfterAReplug) {
  auto done = std::make_unique<SimDevice>(Link("ttyD"), "600000000000001", "5.2.0.17");
  auto failing = std::make_unique<SimDevice>(Link("ttyF"), "600000000000002", "5.2.0.17",
                                             std::vector<std::string>{"--silent-after", "3"});
  Station station(Args({"--ssid1", kSsid, "--pass1", kPassword}));
  const std::string d = Link("ttyD").toStdString();
  const std::string f = Link("ttyF").toStdString();
  ASSERT_TRUE(station.WaitFor(d + " 600000000000001 5.2.0.17 ok (")) << station.out();
  ASSERT_TRUE(station.WaitFor(f + " 600000000000002 5.2.0.17 FAILED: ")) << station.out();
  // Left alone while it stays plugged in: the port list is looked at every 250 ms, and a device
  // plugged in after the failure is found and serviced whole meanwhile (many looks, each of
  // which would have started a job on the failed port again).
  const std::string m = Link("ttyM").toStdString();
  SimDevice later(Link("ttyM"), "600000000000003", "5.2.0.17");
  ASSERT_TRUE(station.WaitFor(m + " 600000000000003 5.2.0.17 ok (")) << station.out();
  const auto identifiedF = [&station, &f] {
    const auto lines = Lines(station.out());
    return std::count_if(lines.begin(), lines.end(), [&f](const std::string& l) {
      return Contains(l, f + " 600000000000002 identified");
    });
  };
  EXPECT_EQ(identifiedF(), 1) << station.out();
  EXPECT_EQ(failing->LogCount("host opened the port"), 1) << failing->log();

  // Unplugged and plugged in again, both: the done one is skipped, the other serviced. They
  // come back once the station has looked at the port list without them: it has found a device
  // plugged in after they left (a pseudo-terminal's number may come back with its new line, and
  // a look that missed the unplug would take them for the ports it left alone).
  done.reset();
  failing.reset();
  const std::string n = Link("ttyN").toStdString();
  SimDevice marker(Link("ttyN"), "600000000000004", "5.2.0.17");
  ASSERT_TRUE(station.WaitFor(n + " 600000000000004 identified")) << station.out();
  done = std::make_unique<SimDevice>(Link("ttyD"), "600000000000001", "5.2.0.17");
  failing = std::make_unique<SimDevice>(Link("ttyF"), "600000000000002", "5.2.0.17");
  ASSERT_TRUE(station.WaitFor(d + " 600000000000001 5.2.0.17 skipped: already serviced"))
      << station.out();
  ASSERT_TRUE(station.WaitFor(f + " 600000000000002 5.2.0.17 ok (")) << station.out();
  ASSERT_TRUE(station.WaitFor(n + " 600000000000004 5.2.0.17 ok (")) << station.out();
  EXPECT_EQ(identifiedF(), 2);
  EXPECT_FALSE(done->sector().has_value()) << "a skipped device is not written";
  EXPECT_EQ(failing->sector(), Expected(kSsid, kPassword));
  station.Interrupt();
  EXPECT_EQ(station.Finish(), 130) << station.out();
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), 5u) << JournalText();
  EXPECT_EQ(journal[0]["imei"].toString(), "600000000000001");
  EXPECT_EQ(journal[1]["imei"].toString(), "600000000000002");
  EXPECT_EQ(journal[1]["outcome"].toString(), "failed");
  EXPECT_EQ(journal[2]["imei"].toString(), "600000000000003");
  // The failed device's second job and the marker's ran at the same time.
  std::vector<QJsonObject> last = {journal[3], journal[4]};
  std::sort(last.begin(), last.end(), [](const QJsonObject& a, const QJsonObject& b) {
    return a["imei"].toString() < b["imei"].toString();
  });
  EXPECT_EQ(last[0]["imei"].toString(), "600000000000002");
  EXPECT_EQ(last[0]["outcome"].toString(), "ok");
  EXPECT_EQ(last[1]["imei"].toString(), "600000000000004");
  EXPECT_EQ(last[1]["outcome"].toString(), "ok");
}

// --- ending ------------------------------------------------------------------------------------

// Ctrl-C in the middle of firmware uploads: no new job, the running ones end with the port
// closed and a journal line that says what the device may hold; an existing journal is added to.
TEST_F(StationTest, CtrlCEndsTheRunningJobsAndJournalsThemAsInterrupted) {
  {
    QFile old(JournalPath());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("{\"earlier\": true}\n");
  }
  SimDevice a(Link("ttyA"), "700000000000001", "5.2.0.17", {"--latency", "2"});
  SimDevice b(Link("ttyB"), "700000000000002", "3.1.0.4", {"--latency", "2"});
  Station station(Args({"--flash"}));
  ASSERT_TRUE(station.WaitFor(Link("ttyA").toStdString() + " 700000000000001 settings read"));
  ASSERT_TRUE(station.WaitFor(Link("ttyB").toStdString() + " 700000000000002 settings read"));
  station.Interrupt();
  ASSERT_TRUE(station.WaitFor("wuxctl: interrupted")) << station.out();
  SimDevice late(Link("ttyC"), "700000000000003", "5.2.0.17");
  EXPECT_EQ(station.Finish(20s), 130) << station.out() << station.err();
  std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), 3u) << JournalText();
  EXPECT_TRUE(journal[0]["earlier"].toBool()) << "the old journal was rewritten";
  journal.erase(journal.begin());
  for (const QJsonObject& e : journal) {
    EXPECT_EQ(e["outcome"].toString(), "interrupted");
    EXPECT_EQ(e["reason"].toString(),
              "the firmware upload was interrupted: flash it again before use");
    EXPECT_TRUE(Contains(station.out(), e["port"].toString().toStdString() + " " +
                                            e["imei"].toString().toStdString()));
  }
  EXPECT_FALSE(a.firmware().has_value());
  EXPECT_FALSE(b.firmware().has_value());
  EXPECT_TRUE(a.WaitForLog("host closed the port")) << a.log();
  EXPECT_TRUE(b.WaitForLog("host closed the port")) << b.log();
  EXPECT_EQ(late.HostOpensSoFar(), 0) << "a job started after Ctrl-C:\n" << late.log();
}

// --jobs 1 runs one job at a time, the others wait their turn; --count ends the run.
TEST_F(StationTest, JobsLimitsTheJobsAtATimeAndCountEndsTheRun) {
  SimDevice a(Link("ttyA"), "800000000000001", "5.2.0.17");
  SimDevice b(Link("ttyB"), "800000000000002", "3.1.0.4");
  SimDevice c(Link("ttyC"), "800000000000003", "5.2.0.17");
  Station station(Args({"--ssid1", kSsid, "--pass1", kPassword, "--jobs", "1", "--count", "2"}));
  EXPECT_EQ(station.Finish(), 0) << station.out() << station.err();
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), 2u) << JournalText();
  EXPECT_LE(journal[0]["end"].toString(), journal[1]["start"].toString()) << JournalText();
  // The ports in the order they are listed; the third never got a job.
  EXPECT_EQ(journal[0]["port"].toString(), Link("ttyA"));
  EXPECT_EQ(journal[1]["port"].toString(), Link("ttyB"));
  EXPECT_FALSE(c.sector().has_value());
  EXPECT_EQ(c.HostOpensSoFar(), 0) << c.log();
}

// A bench full of devices at a device's pace: every job runs on its own thread, so one job's
// waits never hold another's answers back, and every device ends ok with its own image and the
// settings asked for. (With the jobs sharing one thread, some of 32 failed as devices that
// "stopped answering" whose answers had arrived.)
TEST_F(StationTest, ABenchOfDevicesAnsweringAtTheirPaceAllEndOk) {
  constexpr int kDevices = 32;
  std::vector<std::unique_ptr<SimDevice>> devices;
  for (int i = 0; i < kDevices; ++i) {
    char imei[16];
    std::snprintf(imei, sizeof imei, "86%013d", i + 1);
    devices.push_back(std::make_unique<SimDevice>(Link("ttyN" + std::to_string(i)), imei,
                                                  i % 2 ? "3.1.0.4" : "5.2.0.17",
                                                  std::vector<std::string>{"--latency", "1"}));
  }
  Station station(Args(
      {"--flash", "--ssid1", kSsid, "--pass1", kPassword, "--count", QString::number(kDevices)}));
  EXPECT_EQ(station.Finish(240s), 0) << station.out() << station.err();
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(kDevices)) << JournalText();
  for (const QJsonObject& line : journal) {
    EXPECT_EQ(line["outcome"].toString(), "ok") << JournalText();
  }
  for (const auto& device : devices) {
    SCOPED_TRACE(device->imei());
    EXPECT_EQ(device->sector(), Expected(kSsid, kPassword));
    const auto fw = device->firmware();
    ASSERT_TRUE(fw.has_value()) << device->log();
    EXPECT_TRUE(*fw == device->image());
  }
}

// A port where nothing identifies is reported once, not journaled, and left alone.
TEST_F(StationTest, APortWithoutADeviceIsReportedOnceAsNoDevice) {
  SimDevice mute(Link("ttyQ"), "900000000000001", "5.2.0.17", {"--announce-delay", "600000"});
  Station station(Args({}));
  const std::string line = Link("ttyQ").toStdString() + " no device";
  ASSERT_TRUE(station.WaitFor(line, 30s)) << station.out();
  // Left alone: a device plugged in after the report is found and serviced whole meanwhile, over
  // many looks at the port list, and the mute port was not opened again at any of them (it was
  // opened twice before the report: once more for an announcement the first open may have lost).
  SimDevice later(Link("ttyR"), "900000000000002", "5.2.0.17");
  ASSERT_TRUE(station.WaitFor(Link("ttyR").toStdString() + " 900000000000002 5.2.0.17 ok ("))
      << station.out();
  EXPECT_EQ(mute.LogCount("host opened the port"), 2) << mute.log();
  station.Interrupt();
  EXPECT_EQ(station.Finish(), 130);
  const auto lines = Lines(station.out());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&line](const std::string& l) { return Contains(l, line); }),
            1)
      << station.out();
  // Only the device that identified is journaled.
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), 1u) << JournalText();
  EXPECT_EQ(journal[0]["imei"].toString(), "900000000000002");
}

// --- the command line --------------------------------------------------------------------------

// WUX_STATION_POLL_MS sets how often the station looks by itself (for tests that prove that
// udev's events alone find the ports); a value that is none is a usage error before any port
// is looked at.
TEST_F(StationTest, ThePollIntervalFromTheEnvironmentIsCheckedBeforeTheStationStarts) {
  SimDevice device(Link("ttyA"), "840000000000001", "5.2.0.17");
  const auto run = [this](const QString& value) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WUX_STATION_POLL_MS", value);
    process.setProcessEnvironment(env);
    process.start(WUXCTL_EXECUTABLE, QStringList{"station", "--count", "1"} + Args({}));
    EXPECT_TRUE(process.waitForFinished(60000));
    return std::make_pair(process.exitCode(), process.readAllStandardError().toStdString());
  };
  for (const char* bad : {"abc", "5", "-1", "86400001", "99999999999", "1e3", " 100"}) {
    const auto [code, err] = run(bad);
    EXPECT_EQ(code, 2) << bad;
    EXPECT_TRUE(Contains(err, "WUX_STATION_POLL_MS is '" + std::string(bad) +
                                  "': give a whole number of milliseconds from 10 to 86400000"))
        << err;
  }
  EXPECT_TRUE(JournalText().empty()) << "no job ran";
  const auto [code, err] = run("40");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(Journal().size(), 1u) << JournalText();
}

TEST(StationUsage, WrongArgumentsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"station", "--port", "/dev/ttyUSB0"}, "use --ports GLOB"},
      {{"station", "--count", "0"}, "--count takes a whole number"},
      {{"station", "--jobs", "two"}, "--jobs takes a whole number"},
      {{"station", "--jobs", "-1"}, "--jobs takes a whole number"},
      {{"station", "--json"}, "belong to read"},
      {{"station", "--ports"}, "--ports needs a value"},
      {{"station", "--journal", ""}, "--journal needs a path"},
      {{"station", "--count", "1", "--count", "2"}, "--count is given twice"},
      {{"--port", "x", "read", "--flash"}, "--flash belongs to station"},
      {{"--port", "x", "write", "--journal", "j"}, "--journal belongs to station"},
      {{"--port", "x", "write", "--values", "v.csv"}, "--values belongs to station"},
      {{"station", "--values", ""}, "--values needs a file"},
      {{"station", "--until-done"}, "--until-done belongs with --values FILE"},
      {{"station", "--values-passwords", "p.csv"}, "--values-passwords belongs with --values"},
      {{"station", "--values", "v.csv", "--unlisted", "maybe"}, "--unlisted takes refuse or plan"},
      {{"station", "--values", "v.csv", "--ssid1", "S"}, "with --unlisted plan"},
      {{"station", "--values", "v.csv", "--unlisted", "plan"}, "give them (such as --ssid1"},
  };
  for (const Case& c : cases) {
    const wux::cli::ParseResult r = wux::cli::ParseArguments(c.args);
    EXPECT_FALSE(r.ok) << c.args[1];
    EXPECT_TRUE(Contains(r.error, c.error)) << r.error;
  }
  const wux::cli::ParseResult ok = wux::cli::ParseArguments(
      {"station", "--ports", "/dev/ttyACM*", "--ports=/tmp/x/*", "--flash", "--ssid2", "S",
       "--backup-dir", "b", "--journal", "j", "--count", "12", "--jobs", "4"});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.options.command, wux::cli::Command::Station);
  EXPECT_EQ(ok.options.portGlobs, (std::vector<std::string>{"/dev/ttyACM*", "/tmp/x/*"}));
  EXPECT_TRUE(ok.options.flash);
  EXPECT_EQ(ok.options.ssid[1], "S");
  EXPECT_EQ(ok.options.count, 12);
  EXPECT_EQ(ok.options.jobs, 4);
  EXPECT_EQ(ok.options.journal, "j");
  EXPECT_EQ(ok.options.backupDir, "b");
}

TEST(StationUsage, HelpHoldsTheStationContract) {
  const std::string usage = wux::cli::CommandHelpText(wux::cli::Command::Station);
  for (const char* part :
       {"  wuxctl station [--ports GLOB]... [--flash | --flash-if-needed] [row options of write]\n"
        "                 [--backup-dir DIR] [--journal FILE] [--count N] [--jobs N]\n",
        "PORT IMEI VERSION ok (12.3 s)", "PORT IMEI VERSION FAILED: reason (4.1 s)",
        "\"no device\"", "130 on Ctrl-C", "Never a password"}) {
    EXPECT_TRUE(Contains(usage, part)) << part;
  }
}

TEST(StationUsage, AJournalOrBackupFolderThatCannotBeWrittenIsAUsageError) {
  const std::vector<std::pair<QStringList, std::string>> cases = {
      {{"--journal", "/nonexistent/folder/journal.jsonl"},
       "cannot open the journal /nonexistent/folder/journal.jsonl"},
      {{"--backup-dir", "/nonexistent/backups"},
       "the backup folder /nonexistent/backups does not exist"},
  };
  for (const auto& [args, error] : cases) {
    QProcess p;
    p.start(WUXCTL_EXECUTABLE, QStringList{"station", "--ports", "/nonexistent/*"} + args);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(Contains(p.readAllStandardError().toStdString(), error)) << error;
  }
}

// --- an order's values -------------------------------------------------------------------------

// An IMEI of 14 digits and its check digit.
std::string ImeiOf(std::string first14) {
  int sum = 0;
  for (std::size_t i = 0; i < 14; ++i) {
    int d = first14[i] - '0';
    if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return first14 + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The sector a device must hold after the station wrote these three rows over the default
// sector (a row with an empty SSID is free, its fields empty), every other slot freed.
Bytes ExpectedRows(const std::array<std::pair<std::string, std::string>, 3>& rows) {
  wuxsim::Sector out = wuxsim::DefaultSector();
  for (std::size_t n = 0; n < 3; ++n) {
    const bool used = !rows[n].first.empty();
    wuxsim::WriteNetwork(out, n, used ? 1 : 0, rows[n].first, used ? rows[n].second : "");
  }
  for (std::size_t slot = 3; slot < wuxsim::kNetworkSlotCount; ++slot) {
    out[wuxsim::SlotOffset(slot) + wuxsim::kSlotFlagOffset] = 0;
  }
  return Bytes(out.begin(), out.end());
}

std::string RunWuxctl(const QStringList& args, int* exitCode, std::string* err = nullptr) {
  QProcess p;
  p.start(WUXCTL_EXECUTABLE, args);
  EXPECT_TRUE(p.waitForFinished(60000));
  *exitCode = p.exitStatus() == QProcess::CrashExit ? -1 : p.exitCode();
  if (err) *err = p.readAllStandardError().toStdString();
  return p.readAllStandardOutput().toStdString();
}

// A values list of 20 devices is checked whole: three bad lines are each told by their line
// (no password in the text) and nothing starts. Mended, it gives each device its own rows with
// the passwords from a file of mode 0600; a device the list does not name is refused, its
// settings untouched; the run ends by itself once every device of the list is done, and each
// record names the list's SHA-256 and the device's line.
TEST_F(StationTest, AValuesListGivesEachDeviceItsOwnRowsOnceItIsWhole) {
  constexpr int kDevices = 20;
  std::vector<std::string> imeis;
  for (int i = 0; i < kDevices; ++i) {
    char first[16];
    std::snprintf(first, sizeof first, "35693803%06d", 100 + i);
    imeis.push_back(ImeiOf(first));
  }
  auto rowsOf = [](int i) {
    return std::array<std::pair<std::string, std::string>, 3>{
        std::pair<std::string, std::string>{"Shop-" + std::to_string(i),
                                            "pw-shop-" + std::to_string(i)},
        {i % 2 ? "Yard" : "", i % 2 ? "pw-yard-" + std::to_string(i) : ""},
        {"", ""}};
  };
  std::string values = "imei,ssid1,ssid2,ssid3,label\n";
  std::string passwords = "imei,pass1,pass2,pass3\n";
  for (int i = 0; i < kDevices; ++i) {
    const auto rows = rowsOf(i);
    values +=
        imeis[i] + "," + rows[0].first + "," + rows[1].first + ",,van " + std::to_string(i) + "\n";
    passwords += imeis[i] + "," + rows[0].second + "," + rows[1].second + ",\n";
  }
  const std::string bad = values + imeis[3] + ",Again,,,\n" +      // line 22: a duplicate
                          "35693803000101,Short,,,\n" +            // line 23: 14 digits
                          ImeiOf("35693803999999") + ",,Gap,,\n";  // line 24: a gap
  const QString valuesPath = files_.filePath("order.csv");
  const QString passwordsPath = files_.filePath("order-passwords.csv");
  auto write = [](const QString& path, const std::string& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), static_cast<qint64>(text.size()));
  };
  write(valuesPath, bad);
  write(passwordsPath, passwords);
  ASSERT_EQ(::chmod(passwordsPath.toLocal8Bit().constData(), 0600), 0);
  const QString records = "sqlite:" + files_.filePath("records.sqlite");
  const QStringList valueArgs = {"--values",    valuesPath,     "--values-passwords",
                                 passwordsPath, "--until-done", "--records",
                                 records};
  {
    std::string err;
    int code = 0;
    RunWuxctl(QStringList{"station"} + Args(valueArgs), &code, &err);
    EXPECT_EQ(code, 2);
    const std::string file = valuesPath.toStdString();
    EXPECT_TRUE(Contains(err, "the values list " + file + " has 3 problems; nothing was started"))
        << err;
    EXPECT_TRUE(Contains(err, file + ":22: the IMEI " + imeis[3] + " is on line 5 already")) << err;
    EXPECT_TRUE(Contains(err, file + ":23: the IMEI 35693803000101 has 14 digits")) << err;
    EXPECT_TRUE(Contains(err, file + ":24: the rows must be filled from the first down")) << err;
    EXPECT_FALSE(Contains(err, "pw-")) << err;
    EXPECT_FALSE(ReadFile(JournalPath()).has_value());
  }

  write(valuesPath, values);
  const std::string sha =
      QCryptographicHash::hash(QByteArray::fromStdString(values), QCryptographicHash::Sha256)
          .toHex()
          .toStdString();
  std::vector<std::unique_ptr<SimDevice>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<SimDevice>(Link("ttyV" + std::to_string(i)), imeis[i],
                                                  i % 2 ? "3.1.0.4" : "5.2.0.17"));
  }
  const std::string stranger = ImeiOf("35693803999999");
  SimDevice unlisted(Link("ttyW"), stranger, "5.2.0.17");
  Station station(Args(valueArgs));
  ASSERT_EQ(station.Finish(240s), 1) << station.out() << station.err();
  EXPECT_TRUE(Contains(station.out(), "Values for 20 devices from " + valuesPath.toStdString() +
                                          " (sha256 " + sha + ")"))
      << station.out();

  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(imeis[i]);
    EXPECT_EQ(devices[i]->sector(), ExpectedRows(rowsOf(i))) << devices[i]->log();
  }
  // Every port was there at the first look: the stranger had its job beside the others (the run
  // ends once no job runs), was refused and kept its settings.
  const std::vector<QJsonObject> journal = Journal();
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(kDevices + 1)) << JournalText();
  const auto entry = EntryOf(journal, stranger);
  ASSERT_TRUE(entry.has_value()) << JournalText();
  EXPECT_EQ((*entry)["outcome"].toString(), "refused");
  EXPECT_TRUE(Contains((*entry)["reason"].toString().toStdString(),
                       "the device " + stranger + " on " + Link("ttyW").toStdString() +
                           " is not in the values list " + valuesPath.toStdString() +
                           ": nothing was written"))
      << JournalText();
  EXPECT_FALSE(unlisted.sector().has_value());
  EXPECT_EQ((*entry)["valuesSha256"].toString().toStdString(), sha);
  EXPECT_TRUE((*entry)["valuesLine"].isNull()) << JournalText();
  for (int i = 0; i < kDevices; ++i) {
    const auto listed = EntryOf(journal, imeis[i]);
    ASSERT_TRUE(listed.has_value()) << imeis[i];
    EXPECT_EQ((*listed)["valuesSha256"].toString().toStdString(), sha);
    EXPECT_EQ((*listed)["valuesLine"].toInt(), i + 2);
  }

  int code = 0;
  const std::string lines = RunWuxctl({"records", "--json", "--records", records}, &code);
  ASSERT_EQ(code, 0) << lines;
  int listed = 0;
  for (const std::string& line : Lines(lines)) {
    const QJsonObject r = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string imei = r["imei"].toString().toStdString();
    const auto at = std::find(imeis.begin(), imeis.end(), imei);
    if (at == imeis.end()) {
      // The stranger's record names the run's list, and no line of it.
      EXPECT_EQ(r["valuesSha256"].toString().toStdString(), sha) << line;
      EXPECT_TRUE(r["valuesLine"].isNull()) << line;
      continue;
    }
    ++listed;
    EXPECT_EQ(r["outcome"].toString(), "ok") << line;
    EXPECT_EQ(r["valuesSha256"].toString().toStdString(), sha) << line;
    EXPECT_EQ(r["valuesLine"].toInt(), static_cast<int>(at - imeis.begin()) + 2) << line;
  }
  EXPECT_EQ(listed, kDevices) << lines;
  for (const std::string& text : {station.out(), station.err(), JournalText(), lines}) {
    EXPECT_FALSE(Contains(text, "pw-shop-")) << text;
  }
}

// An order's progress after a partial run: of a values list of five, one device done, one whose
// write did not verify, one refused for its version (its record names the list, though it took
// no rows from it), one serviced only by a read outside the run, and one never plugged in. A
// values list counts only its own run's records; a plain IMEI list counts every record.
TEST_F(StationTest, OrderStatusTellsEachDeviceOfTheListDoneFailedOrNotSeen) {
  std::vector<std::string> imeis;
  for (int i = 0; i < 5; ++i) imeis.push_back(ImeiOf("4901542032" + std::to_string(3750 + i)));
  std::string values = "imei,ssid1,pass1,label\n";
  for (int i = 0; i < 5; ++i) {
    values += imeis[i] + ",Shop-" + std::to_string(i) + ",pw-order-" + std::to_string(i) + ",van " +
              std::to_string(i) + "\n";
  }
  const QString valuesPath = files_.filePath("order.csv");
  const QString plainPath = files_.filePath("order.txt");
  {
    QFile f(valuesPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(values.data(), static_cast<qint64>(values.size()));
    QFile g(plainPath);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    const std::string plain = "# the same order\n" + imeis[0] + "\n" + imeis[3] + "\n";
    g.write(plain.data(), static_cast<qint64>(plain.size()));
  }
  const QString records = "sqlite:" + files_.filePath("records.sqlite");
  {
    SimDevice ok(Link("tty0"), imeis[0], "5.2.0.17");
    SimDevice flip(Link("tty1"), imeis[1], "5.2.0.17", {"--commit-flip", "2048"});
    SimDevice old(Link("tty2"), imeis[2], "4.0.0.1");
    Station station(Args({"--values", valuesPath, "--records", records, "--count", "3"}));
    ASSERT_EQ(station.Finish(), 1) << station.out() << station.err();
  }
  {
    SimDevice readOnly(Link("tty3"), imeis[3], "5.2.0.17");
    int code = 0;
    std::string err;
    const std::string out =
        RunWuxctl({"--port", Link("tty3"), "read", "--records", records}, &code, &err);
    ASSERT_EQ(code, 0) << out << err;
  }

  int code = 0;
  std::string err;
  const std::string text =
      RunWuxctl({"order", "status", valuesPath, "--records", records}, &code, &err);
  EXPECT_EQ(code, 1) << text << err;
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 6u) << text;
  const struct {
    const char* state;
    std::string reason;
  } expected[] = {
      {"done", ""},
      {"failed", "the settings read back differ from those sent in 1 place"},
      {"failed", "was refused: version 4.0.0.1 is not supported"},
      {"not seen yet", ""},  // its read was no job of the order's run
      {"not seen yet", ""},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(imeis[i]);
    EXPECT_EQ(lines[i].rfind(imeis[i] + "  " + expected[i].state, 0), 0u) << lines[i];
    EXPECT_TRUE(Contains(lines[i], "van " + std::to_string(i))) << lines[i];
    if (!expected[i].reason.empty()) {
      EXPECT_TRUE(Contains(lines[i], expected[i].reason)) << text;
    }
  }
  EXPECT_EQ(lines[5], "5 devices: 1 done, 2 failed, 2 not seen yet");

  const std::string json =
      RunWuxctl({"order", "status", valuesPath, "--json", "--records", records}, &code);
  EXPECT_EQ(code, 1);
  const std::vector<std::string> objects = Lines(json);
  ASSERT_EQ(objects.size(), 5u) << json;
  for (int i = 0; i < 5; ++i) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(objects[i])).object();
    EXPECT_EQ(o["imei"].toString().toStdString(), imeis[i]);
    EXPECT_EQ(o["line"].toInt(), i + 2);
    EXPECT_EQ(o["state"].toString().toStdString(), expected[i].state);
    EXPECT_EQ(o["recordId"].isNull(), i >= 3) << objects[i];
  }
  const std::string csv =
      RunWuxctl({"order", "status", valuesPath, "--csv", "--records", records}, &code);
  ASSERT_GE(Lines(csv).size(), 3u) << csv;
  EXPECT_EQ(Lines(csv)[0], "imei,line,label,state,outcome,reason,end,station");
  EXPECT_EQ(Lines(csv)[1].rfind(imeis[0] + ",2,van 0,done,ok,,", 0), 0u) << csv;

  // The plain list counts the read too: both of its devices are done.
  const std::string plain = RunWuxctl({"order", "status", plainPath, "--records", records}, &code);
  EXPECT_EQ(code, 0) << plain;
  EXPECT_TRUE(Contains(plain, "2 devices: 2 done, 0 failed, 0 not seen yet")) << plain;
  for (const std::string& out : {text, json, csv, plain}) EXPECT_FALSE(Contains(out, "pw-order"));

  // The station's journal brought into another store tells the same of the run's devices.
  const QString imported = "sqlite:" + files_.filePath("imported.sqlite");
  RunWuxctl({"records", "import", JournalPath(), "--records", imported}, &code, &err);
  ASSERT_EQ(code, 0) << err;
  const std::string again =
      RunWuxctl({"order", "status", valuesPath, "--records", imported}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(Contains(again, "5 devices: 1 done, 2 failed, 2 not seen yet")) << again;

  // A list with problems is told by line, and nothing is asked.
  QFile bad(files_.filePath("bad.txt"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write((imeis[0] + "\n12345\n").c_str());
  bad.close();
  RunWuxctl({"order", "status", bad.fileName(), "--records", records}, &code, &err);
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(Contains(
      err, bad.fileName().toStdString() + ":2: the IMEI 12345 has 5 digits; an IMEI has 15"))
      << err;
}

// --- the parts ---------------------------------------------------------------------------------

TEST(StationParts, JournalLinesAreOneJsonObjectWithTheDevicesBytesAndNoPassword) {
  wux::service::JournalEntry e;
  e.start = "2026-12-16T05:30:00.000Z";
  e.end = "2026-12-16T05:30:04.100Z";
  e.port = "/dev/ttyACM0";
  e.identified = true;
  e.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  e.label = "Caf\xE9 \x1B[2J\n";
  e.imei = "356938035643809";
  e.versionBefore = "5.2.0.17";
  e.steps = {"identify", "read"};
  e.outcome = "failed";
  e.reason = "the device stopped answering";
  const std::string line = wux::service::JournalLine(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
      << line;
  QJsonParseError error;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
  EXPECT_EQ(o["label"].toString(), QString::fromUtf16(u"Caf\u00e9 \x1b[2J\n"));
  EXPECT_EQ(o["labelHex"].toString(), "436166E9201B5B324A0A");
  EXPECT_EQ(o["identityWords"].toArray(), (QJsonArray{"00010005", "4B3A2918", "000007E8"}));
  EXPECT_TRUE(o["versionAfter"].isNull());
  EXPECT_TRUE(o["backupFile"].isNull());
  EXPECT_TRUE(o["portAfter"].isNull());
  EXPECT_EQ(o["steps"].toArray(), (QJsonArray{"identify", "read"}));

  wux::service::JournalEntry unknown;
  unknown.port = "/dev/ttyUSB3";
  unknown.outcome = "failed";
  const QJsonObject u =
      QJsonDocument::fromJson(QByteArray::fromStdString(wux::service::JournalLine(unknown)))
          .object();
  EXPECT_TRUE(u["imei"].isNull());
  EXPECT_TRUE(u["identityWords"].isNull());
}

std::string Written(const std::function<void(std::FILE*)>& write) {
  std::FILE* f = std::tmpfile();
  write(f);
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST(StationParts, LiveLinesAreRedrawnInPlaceOnATerminalAndLeftOutElsewhere) {
  const auto script = [](std::FILE* f, bool live) {
    wux::cli::LiveLines lines(f, live, 30);
    lines.Set(1, "ttyA 1 reading");
    lines.Set(2, "ttyB 2 uploading the firmware [#####] 50%");  // longer than the terminal
    lines.Set(2, "ttyB 2 uploading the firmware [#####] 50%");  // unchanged: no redraw
    lines.Set(2, "ttyB 2 uploading the firmware [#####] 51%");  // beyond the edge: no redraw
    lines.Print("ttyA 1 5.2.0.17 ok (1.0 s)");
    lines.Remove(1);
  };
  EXPECT_EQ(Written([&](std::FILE* f) { script(f, false); }), "ttyA 1 5.2.0.17 ok (1.0 s)\n");
  const std::string up = "\033[1A\r\033[K";
  const std::string a = "ttyA 1 reading\033[K\n";
  const std::string b =
      std::string("ttyB 2 uploading the firmware [#####] 50%").substr(0, 29) + "\033[K\n";
  EXPECT_EQ(Written([&](std::FILE* f) { script(f, true); }),
            a +                                                     // first live line
                up + a + b +                                        // the second joins it
                up + up + "ttyA 1 5.2.0.17 ok (1.0 s)\n" + a + b +  // a line that stays
                up + up + b);                                       // the first one ends
}

TEST(StationParts, ThePortListHoldsTheCharacterDevicesTheGlobsMatchOnce) {
  QTemporaryDir dir;
  const auto path = [&dir](const char* name) { return dir.filePath(name).toStdString(); };
  ASSERT_EQ(::symlink("/dev/null", path("ttyX1").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("ttyX0").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("ttyX2").c_str()), 0);  // dangling
  QFile plain(dir.filePath("ttyX3"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));  // a file, not a device
  plain.close();
  const std::vector<wux::serial::WatchedPort> ports =
      wux::serial::ListWatchedPorts({path("ttyX*"), path("ttyX1"), path("nothing*")});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].path, path("ttyX0"));
  EXPECT_EQ(ports[0].target, "/dev/zero");
  EXPECT_EQ(ports[1].path, path("ttyX1"));
  EXPECT_EQ(ports[1].target, "/dev/null");
}

// The default set is the port scan: it takes the simulators' links in the user's private
// folder too (wuxsim --link NAME, no root needed), and says so in the globs it shows.
TEST(StationParts, TheDefaultSetTakesTheUserFoldersLinksAndShowsItsGlobs) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const wux::test::RuntimeDir runtime(root.filePath("rt"));
  const QString folder = root.filePath("rt/wux");
  ASSERT_TRUE(wux::test::MakeFolder(folder));
  const std::string link = folder.toStdString() + "/ComWuxSim";
  ASSERT_EQ(::symlink(slave.c_str(), link.c_str()), 0);
  const std::string folderGlob = folder.toStdString() + "/*";

  EXPECT_EQ(wux::serial::DefaultPortGlobs(),
            (std::vector<std::string>{"/dev/ttyACM*", "/dev/ttyUSB*", "/dev/*", folderGlob}));
  const std::pair<std::vector<std::string>, std::string> texts[] = {
      {{},
       "/dev/ttyACM*, /dev/ttyUSB*, and the links to pseudo-terminals in /dev/* and " + folderGlob},
      {{"/dev/ttyACM*"}, "/dev/ttyACM*"},
      {{"/srv/rig/port*", "/dev/ttyUSB3"}, "/srv/rig/port*, /dev/ttyUSB3"},
  };
  for (const auto& [globs, text] : texts) {
    EXPECT_EQ(wux::serial::WatchedPortsText(globs), text);
  }

  const auto watched = [&link] {
    const std::vector<wux::serial::WatchedPort> ports = wux::serial::ListWatchedPorts({});
    return std::count_if(ports.begin(), ports.end(),
                         [&link](const auto& p) { return p.path == link; });
  };
  const std::vector<wux::serial::WatchedPort> ports = wux::serial::ListWatchedPorts({});
  EXPECT_EQ(std::count(ports.begin(), ports.end(), wux::serial::WatchedPort{link, slave}), 1);
  // Once others may change the folder, its links could come from anyone: none is watched.
  ASSERT_TRUE(QFile::setPermissions(
      folder, wux::test::kPrivateFolder | QFile::WriteOther | QFile::ExeOther));
  EXPECT_EQ(watched(), 0);
  ASSERT_TRUE(QFile::setPermissions(folder, wux::test::kPrivateFolder));
  EXPECT_EQ(watched(), 1);
  ::close(master);
  // A link whose simulator has ended is no port. The system gives a new pseudo-terminal the
  // lowest free number, so another program's (a simulator of a test beside this one) may take
  // the number at once, and the link then leads to a live terminal again: a look is judged only
  // when the node was gone before and after it; otherwise the link is made again to a new pair
  // and that one is ended.
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  std::string ended = slave;
  bool judged = false;
  for (int attempt = 0; attempt < 50 && !judged; ++attempt) {
    if (!exists(ended)) {
      const auto seen = watched();
      if (!exists(ended)) {
        EXPECT_EQ(seen, 0) << "a link whose simulator has ended is no port: " << ended;
        judged = true;
        break;
      }
    }
    const int again = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::grantpt(again), 0);
    ASSERT_EQ(::unlockpt(again), 0);
    ended = ::ptsname(again);
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(ended.c_str(), link.c_str()), 0);
    EXPECT_EQ(watched(), 1);
    ::close(again);
  }
  EXPECT_TRUE(judged) << "every ended pseudo-terminal's number was taken again at once";
}

// The default set takes the links in /dev that name a pseudo-terminal, and neither other links
// nor the terminal the station itself runs in (/dev/stdin leads there through /proc).
TEST(StationParts, TheDefaultSetTakesLinksToPseudoTerminalsButNotTheStationsOwnTerminal) {
  if (::access("/dev", W_OK) != 0) GTEST_SKIP() << "making a link in /dev needs root";
  struct Pty {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    std::string slave;
    Pty() {
      if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
        slave = ::ptsname(master);
    }
    ~Pty() {
      if (master >= 0) ::close(master);
    }
  };
  Pty linked, own;
  ASSERT_FALSE(linked.slave.empty());
  ASSERT_FALSE(own.slave.empty());
  const std::string pid = std::to_string(::getpid());
  const std::string link = "/dev/ttyWUXST" + pid;
  const std::string other = "/dev/wuxst-null" + pid;
  const std::string ownLink = "/dev/ttyWUXSTown" + pid;  // a link to the station's terminal
  ASSERT_EQ(::symlink(linked.slave.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(own.slave.c_str(), ownLink.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", other.c_str()), 0);
  // The station's standard input is the other terminal for the time of the listing.
  const int ownFd = ::open(own.slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(ownFd, 0);
  const int savedStdin = ::dup(0);
  ::dup2(ownFd, 0);
  const std::vector<wux::serial::WatchedPort> ports = wux::serial::ListWatchedPorts({});
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  ::close(ownFd);
  ::unlink(link.c_str());
  ::unlink(other.c_str());
  ::unlink(ownLink.c_str());
  const auto has = [&ports](const std::function<bool(const wux::serial::WatchedPort&)>& match) {
    return std::any_of(ports.begin(), ports.end(), match);
  };
  EXPECT_TRUE(has([&](const auto& p) { return p.path == link && p.target == linked.slave; }));
  EXPECT_FALSE(has([&](const auto& p) { return p.path == other; }));
  EXPECT_FALSE(has([&](const auto& p) { return p.target == own.slave; }))
      << "the station's own terminal is no port";
  EXPECT_FALSE(has([](const auto& p) { return p.path == "/dev/stdin" || p.path == "/dev/ptmx"; }));
}

}  // namespace
