// wuxstation's window offscreen: its profiles, its table from a real station against real wuxsim
// processes with faults, Stop in the middle, and a locked plan. What each device ends up holding
// is read from its simulator's files, and each row is held against the record its job left.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <csignal>

#include <sys/stat.h>

#include "devicedata/device_text.hpp"
#include "devicedata/firmware.hpp"
#include "records/record.hpp"
#include "records/records.hpp"
#include "records/records_time.hpp"
#include "service/job_record.hpp"
#include "service/plan_values.hpp"
#include "service/station_profile.hpp"
#include "tests/integration/sim_device.hpp"
#include "tests/integration/spin.hpp"
#include "tests/support/stalled_store.hpp"
#include "ui/outcome_look.hpp"
#include "ui/station_window.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wux::service::FirmwareChoice;
using wux::service::Record;
using wux::service::RecordOutcome;
using wux::service::RecordsQuestion;
using wux::service::StationProfile;
using wux::test::ReadFile;
using wux::test::SimDevice;
using wux::ui::RowResult;
using wux::ui::StationModel;
using wux::ui::StationWindow;

// Reads a whole file into a string. When ReadFile gives nothing, the result is an empty string, so
// a caller that looks for text that must be absent also needs a check that the file was there; the
// profile test has one in its assertion that the same file parses.
std::string Text(const QString& path) {
  const auto b = ReadFile(path);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// An empty part is found in any text, so a test case that leaves its expected part empty checks
// nothing here.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The two values the plan writes. The password is also searched for in saved profiles, the details
// view and the records' JSON, so it has to stay a string that would not turn up there by chance.
constexpr const char* kSsid = "Shop-WiFi";
constexpr const char* kPassword = "s3cret-bench-pass";

class StationWindowTest : public ::testing::Test {
 protected:
  QString Link(const std::string& name) const {
    return ports_.filePath(QString::fromStdString(name));
  }
  std::string Records() const {
    return "sqlite:" + files_.filePath("records.sqlite").toStdString();
  }
  std::unique_ptr<StationWindow> Window(
      const StationProfile& profile, bool locked = false,
      const std::function<void(wux::ui::StationSetup&)>& adjust = {}) {
    wux::ui::StationSetup setup;
    setup.profile = profile;
    setup.locked = locked;
    setup.recordsUrl = Records();
    setup.context.station = "bench-1";
    setup.pollMs = 50;
    if (adjust) adjust(setup);
    auto window = std::make_unique<StationWindow>(setup);
    window->confirmClose = [] { return true; };
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    return window;
  }
  StationProfile Plan(int count) const {
    StationProfile p;
    p.portGlobs = {ports_.filePath("tty*").toStdString()};
    p.firmware = FirmwareChoice::Always;
    p.ssid[0] = kSsid;
    p.password[0] = kPassword;
    p.count = count;
    return p;
  }
  std::vector<Record> StoredRecords() const {
    std::vector<Record> found;
    auto store = wux::service::MakeRecordStore(wux::service::ParseRecordsUrl(Records()).location);
    std::string error;
    EXPECT_TRUE(store->Open(&error)) << error;
    EXPECT_TRUE(store->Find({}, &found, &error)) << error;
    return found;
  }

  QTemporaryDir ports_;
  QTemporaryDir files_;
};

// Finds a record by the id its table row carries. It returns a copy, so the result stays valid
// apart from the list, and nothing when no record has that id.
std::optional<Record> RecordOf(const std::vector<Record>& records, const std::string& id) {
  for (const Record& r : records) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

// --- profiles ----------------------------------------------------------------------------------

TEST(StationProfile, SavedAndReadAgainGivesTheSamePlanAndKeepsPasswordsOnlyWhenAsked) {
  QTemporaryDir dir;
  StationProfile p;
  p.portGlobs = {"/dev/ttyUSB*", "/dev/ttyACM*"};
  p.backupDir = "/srv/backups";
  p.firmware = FirmwareChoice::IfNeeded;
  // The hyphen and the N also end the hex escapes before them. A letter from A to F or a digit in
  // their place would be read as part of the escape.
  p.ssid[0] = std::string("Caf\xE9-\x01Net");  // not UTF-8, and a control byte
  p.password[0] = kPassword;
  // Row 2 holds an empty string and row 3 holds no string at all. The file has to keep the two
  // apart: the first empties the row on the device, the second leaves it alone.
  p.ssid[1] = "";  // given empty
  p.password[1] = "";
  p.ssid[2] = std::nullopt;  // kept
  p.jobs = 4;
  p.count = 12;
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "with passwords" : "without passwords");
    p.savePasswords = save;
    // Each pass writes a file of its own, so the search for the password in the second pass cannot
    // meet bytes left from the first.
    const QString path = dir.filePath(save ? "with.json" : "without.json");
    ASSERT_EQ(wux::service::WriteProfileFile(path.toStdString(), p), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. 0600 lets the owner alone read
    // and write, and it is asked for in both passes, with or without passwords in the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = Text(path);
    const wux::service::ProfileParse read = wux::service::ReadProfileFile(path.toStdString());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.profile.ToPlan().ssid, p.ToPlan().ssid);
    if (save) {
      EXPECT_EQ(read.profile, p);
    } else {
      // No byte of the password, in either form; the row says it must be typed again.
      EXPECT_FALSE(Contains(text, kPassword)) << text;
      EXPECT_FALSE(Contains(text, wux::HexBytes(kPassword))) << text;
      EXPECT_FALSE(read.profile.password[0].has_value());
      EXPECT_TRUE(read.profile.passwordMissing[0]);
      // Starts from the full plan and takes away just what is lost without passwords. Rows 1 and 2
      // had one, so they are marked as missing; row 3 never had one and stays as it was.
      StationProfile expected = p;
      expected.password[0] = std::nullopt;
      expected.passwordMissing[0] = true;
      expected.password[1] = std::nullopt;  // an empty password is a password too
      expected.passwordMissing[1] = true;
      EXPECT_EQ(read.profile, expected);
    }
  }
}

// The JSON of a default profile must parse first. That shows the format and version used in the
// cases are accepted, so a refusal comes from the one thing each text has wrong.
TEST(StationProfile, RefusesWhatIsNoProfileOfThisVersion) {
  const std::string ok = wux::service::ProfileJson({});
  ASSERT_TRUE(wux::service::ParseProfile(ok).ok);
  struct Case {
    std::string text;
    std::string error;
  };
  // Each error is a part of the expected message. "4G" fails on the G; "4100" is valid hex but
  // decodes to the letter A and a zero byte; 128 digits decode to 64 bytes, one more than the 63 a
  // password may have. The empty object before that password makes it row 2, as networks are
  // counted from 1 in messages.
  const std::vector<Case> cases = {
      {"[]", "not a JSON object"},
      {R"({"format":"wux-settings-backup","version":1})", "no station profile"},
      {R"({"format":"wux-station-profile","version":2})", "version is not 1"},
      {R"({"format":"wux-station-profile","version":1,"firmware":"sometimes"})", "firmware"},
      {R"({"format":"wux-station-profile","version":1,"networks":[{"ssidHex":"4G"}]})",
       "network 1 ssidHex is not hexadecimal"},
      {R"({"format":"wux-station-profile","version":1,"networks":[{"ssidHex":"4100"}]})",
       "zero byte"},
      {R"({"format":"wux-station-profile","version":1,"networks":[{},{"passwordHex":")" +
           std::string(128, 'A') + R"("}]})",
       "network 2 password is 64 bytes long"},
      {R"({"format":"wux-station-profile","version":1,"networks":[{"ssid":"A"}]})",
       "has no ssidHex"},
      {R"({"format":"wux-station-profile","version":1,"jobs":-1})", "jobs is not a whole number"},
  };
  for (const Case& c : cases) {
    const wux::service::ProfileParse parse = wux::service::ParseProfile(c.text);
    EXPECT_FALSE(parse.ok) << c.text;
    EXPECT_TRUE(Contains(parse.error, c.error)) << c.text << " -> " << parse.error;
  }
}

// No value means the device keeps its row, an empty string means the row is emptied, and other
// text is written. A row with text may not come after one that is emptied: in "A", "", "C" the gap
// at row 2 makes C wrong. A kept row is no gap, since its content is not known here.
TEST(StationPlanValues, TheGivenRowsMustLeaveNoGap) {
  using Rows = std::array<std::optional<std::string>, 3>;
  struct Case {
    Rows ssid;
    bool inOrder;
  };
  const std::vector<Case> cases = {
      {{"A", std::nullopt, std::nullopt}, true},
      {{std::nullopt, std::nullopt, std::nullopt}, true},
      {{"A", "", ""}, true},
      {{std::nullopt, "B", std::nullopt}, true},  // row 1 is the device's: may be filled
      {{"", "B", std::nullopt}, false},
      {{"A", "", "C"}, false},
      {{std::nullopt, "", "C"}, false},
      {{"", "", ""}, false},  // nothing left to write
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wux::service::RowsOrderError(c.ssid).empty(), c.inOrder)
        << c.ssid[0].value_or("<kept>") << " | " << c.ssid[1].value_or("<kept>") << " | "
        << c.ssid[2].value_or("<kept>");
  }
}

// --- the table from a real station ---------------------------------------------------------------

// Six devices at once, five with a fault: each row's final cells, against its record and what
// its simulator holds.
TEST_F(StationWindowTest, EveryRowEndsAsItsRecordAndItsDeviceSay) {
  struct Case {
    std::string port;
    std::string imei;
    std::string version;
    std::vector<std::string> faults;
    RowResult result;
    std::string resultPart;  // part of the result cell
    std::string stepAtEnd;   // the step cell at the end
    std::string portCell;
    RecordOutcome outcome;
  };
  const std::string moved = Link("ttyMoved").toStdString();
  const std::vector<Case> cases = {
      {"ttyA", "700000000000001", "5.2.0.17", {}, RowResult::Ok, "ok", "", "", RecordOutcome::Ok},
      {"ttyB",
       "700000000000002",
       "5.2.0.17",
       {"--silent-after", "0"},
       RowResult::Failed,
       "FAILED: the device stopped answering during the settings read-back",
       "read",
       "",
       RecordOutcome::Failed},
      {"ttyC",
       "700000000000003",
       "5.2.0.17",
       {"--hangup-after", "49"},
       RowResult::Failed,
       "went away during the firmware upload",
       "flash",
       "",
       RecordOutcome::Failed},
      {"ttyD",
       "700000000000004",
       "5.2.0.17",
       {"--commit-flip", "2048"},
       RowResult::Failed,
       "FAILED: the settings read back differ from those sent in 1 place",
       "verify",
       "",
       RecordOutcome::Failed},
      {"ttyE",
       "700000000000005",
       "3.1.0.4",
       {"--restart-link", moved},
       RowResult::Ok,
       "ok",
       "",
       Link("ttyE").toStdString() + " → " + moved,
       RecordOutcome::Ok},
      {"ttyF",
       "700000000000006",
       "9.0.0.0",
       {},
       RowResult::Failed,
       "version 9.0.0.0 is not supported",
       "identify",
       "",
       RecordOutcome::Refused},
  };
  std::vector<std::unique_ptr<SimDevice>> devices;
  for (const Case& c : cases) {
    devices.push_back(std::make_unique<SimDevice>(Link(c.port), c.imei, c.version, c.faults));
  }
  auto window = Window(Plan(static_cast<int>(cases.size())));
  QTest::keyClick(window.get(), Qt::Key_F5);  // Start
  ASSERT_TRUE(window->running()) << window->jobs().widgets().message->text().toStdString();
  ASSERT_TRUE(wux::test::SpinUntil([&] { return !window->running(); }, 100000))
      << window->jobs().widgets().counts->text().toStdString();
  // The records are stored as each job ends.
  const std::vector<Record> records = StoredRecords();
  const StationModel& model = *window->jobs().model();
  std::string rows;  // what the table holds, should it hold another number of rows
  int devicesRows = 0;
  for (int k = 0; k < model.rowCount(); ++k) {
    rows += model.row(k).port + " " + model.row(k).imei + " " +
            model.Cell(k, StationModel::kResult).toStdString() + "\n";
    if (model.row(k).result != RowResult::NoDevice) {
      ++devicesRows;
      continue;
    }
    // The simulator that hangs up comes back on its port as a device plugged in again would:
    // while the count is not reached, that port gets a job, which may find the line hanging up
    // again before anything identifies. No other port may hold a row without a device.
    EXPECT_EQ(model.row(k).port, Link("ttyC").toStdString()) << rows;
  }
  ASSERT_EQ(devicesRows, static_cast<int>(cases.size())) << rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const SimDevice& d = *devices[i];
    SCOPED_TRACE(c.imei);
    int r = -1;
    for (int k = 0; k < model.rowCount(); ++k) {
      if (model.row(k).imei == c.imei) r = k;
    }
    ASSERT_GE(r, 0);
    const wux::ui::StationRow& row = model.row(r);
    const std::string result = model.Cell(r, StationModel::kResult).toStdString();
    EXPECT_EQ(row.result, c.result) << result;
    EXPECT_TRUE(Contains(result, c.resultPart)) << result;
    EXPECT_EQ(model.Cell(r, StationModel::kStep).toStdString(), c.stepAtEnd);
    EXPECT_EQ(model.Cell(r, StationModel::kPort).toStdString(),
              c.portCell.empty() ? Link(c.port).toStdString() : c.portCell);
    EXPECT_EQ(model.Cell(r, StationModel::kImei).toStdString(), c.imei);
    EXPECT_TRUE(Contains(model.Cell(r, StationModel::kTime).toStdString(), " s"));
    EXPECT_EQ(model.Cell(r, StationModel::kProgress).toStdString(), "");
    // The record says the same.
    const std::optional<Record> record = RecordOf(records, row.recordId);
    ASSERT_TRUE(record.has_value()) << "no record " << row.recordId;
    EXPECT_EQ(record->imei, c.imei);
    // Whatever the end, the device identified: its words are in the record.
    EXPECT_TRUE(record->identified);
    EXPECT_EQ(record->identityWords,
              (std::array<std::uint32_t, 3>{0x00010005, 0x4B3A2918, 0x000007E8}));
    EXPECT_EQ(record->outcome, c.outcome);
    EXPECT_EQ(record->program, "wuxstation");
    EXPECT_EQ(record->station, "bench-1");
    EXPECT_EQ(record->port, row.port);
    EXPECT_EQ(record->portAfter, row.portAfter);
    EXPECT_EQ(record->stepAtEnd, c.stepAtEnd);
    if (c.result == RowResult::Failed) {
      EXPECT_TRUE(Contains(result, wux::TerminalLine(record->reason))) << record->reason;
    }
    // The table shows the version read again after a firmware upload; the record also keeps
    // the version of a device nothing was flashed to (as the journal does).
    const std::string version = model.Cell(r, StationModel::kVersion).toStdString();
    const bool readAgain =
        std::find(record->steps.begin(), record->steps.end(), "reconnect") != record->steps.end();
    EXPECT_EQ(version, readAgain && !record->versionAfter.empty()
                           ? record->versionBefore + " → " + record->versionAfter
                           : record->versionBefore);
    // And the device holds what the row says.
    const auto network = d.Network1();
    if (c.result == RowResult::Ok) {
      EXPECT_TRUE(d.HoldsImage()) << d.log();
      ASSERT_TRUE(network.has_value());
      EXPECT_EQ(network->ssid, kSsid);
      EXPECT_EQ(network->password, kPassword);
      ASSERT_TRUE(record->networksAfter.has_value());
      EXPECT_EQ((*record->networksAfter)[0].ssid, kSsid);
    } else if (c.stepAtEnd != "verify") {
      EXPECT_FALSE(network && network->ssid == kSsid) << "a failed job wrote the device";
    }
    // The details show the reason, the record and the job's own lines.
    window->jobs().SelectRow(r);
    const std::string details = window->jobs().widgets().details->toPlainText().toStdString();
    EXPECT_TRUE(Contains(details, "Record: " + row.recordId)) << details;
    EXPECT_TRUE(Contains(details, result)) << details;
    EXPECT_FALSE(Contains(details, kPassword));
  }
  // "Failed only" leaves the four failed rows; the counts say the same.
  window->jobs().widgets().failedOnly->click();
  EXPECT_EQ(window->jobs().filter()->rowCount(), 4);
  EXPECT_TRUE(
      Contains(window->jobs().widgets().counts->text().toStdString(), "2 ok, 4 failed, 0 running"))
      << window->jobs().widgets().counts->text().toStdString();
  for (const Record& r : records) {
    EXPECT_FALSE(Contains(wux::service::RecordJson(r), kPassword));
  }
}

// "Only if needed" with a record of this device's image that ended failed: the image goes up,
// and the job's details say in one line why the record did not count.
TEST_F(StationWindowTest, OnlyIfNeededUploadsWhenTheRecordDoesNotCountAndSaysWhy) {
  SimDevice device(Link("ttyN"), "720000000000001", "5.2.0.17");
  Record failed = wux::service::NewRecord("wuxstation");
  failed.startMs = wux::service::NowMs() - 60000;
  failed.endMs = failed.startMs + 1000;
  failed.identified = true;
  failed.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  failed.imei = "720000000000001";
  failed.versionBefore = failed.versionAfter = "5.2.0.17";
  failed.asked = "station: flash";
  failed.steps = {"identify", "read", "flash"};
  failed.outcome = RecordOutcome::Failed;
  failed.reason = "the device stopped answering";
  failed.image = wux::service::ImageRecordOf(*wux::FindFirmware(5));
  {
    auto store = wux::service::MakeRecordStore(wux::service::ParseRecordsUrl(Records()).location);
    int added = 0;
    std::string error;
    ASSERT_TRUE(store->Insert({failed}, &added, &error)) << error;
  }
  StationProfile plan = Plan(1);
  plan.firmware = FirmwareChoice::IfNeeded;
  auto window = Window(plan);
  window->jobs().widgets().start->click();
  ASSERT_TRUE(window->running()) << window->jobs().widgets().message->text().toStdString();
  ASSERT_TRUE(wux::test::SpinUntil([&] { return !window->running(); }, 60000));
  EXPECT_TRUE(device.HoldsImage()) << device.log();
  const StationModel& model = *window->jobs().model();
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.row(0).result, RowResult::Ok);
  window->jobs().SelectRow(0);
  const std::string details = window->jobs().widgets().details->toPlainText().toStdString();
  EXPECT_TRUE(Contains(details, "the firmware is uploaded: the record " + failed.id + " of "))
      << details;
  EXPECT_TRUE(Contains(details, "does not count: it ended failed")) << details;
  EXPECT_FALSE(Contains(details, "firmware not uploaded")) << details;
}

// A values list chosen in the plan is checked before the start, its problems shown under the
// plan by line; mended, each listed device gets its own network, one the list does not name is
// refused, and "stop when the list is done" ends the run by itself.
TEST_F(StationWindowTest, AValuesListGivesEachDeviceItsOwnNetworkAndEndsTheRunWhenDone) {
  const QString path = files_.filePath("order.csv");
  auto write = [&path](const std::string& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), static_cast<qint64>(text.size()));
  };
  const std::string good =
      "imei,ssid1,pass1,label\n"
      "356938035643809,North-Depot,pw-north,van 1\n"
      "490154203237518,South-Depot,pw-south,van 2\n";
  write(good + "12345,Nowhere,pw-none,van 3\n");
  StationProfile plan = Plan(0);
  plan.firmware = FirmwareChoice::Never;
  auto window = Window(plan, false, [&path](wux::ui::StationSetup& s) {
    s.valuesPath = path.toStdString();
    s.untilDone = true;
  });
  const wux::ui::PlanPanel::Widgets& w = window->plan().widgets();
  EXPECT_EQ(w.values->text(), path);
  EXPECT_TRUE(w.untilDone->isChecked());
  EXPECT_FALSE(window->Start());
  EXPECT_TRUE(w.valuesProblems->isVisible());
  EXPECT_TRUE(Contains(w.valuesProblems->text().toStdString(),
                       path.toStdString() + ":4: the IMEI 12345 has 5 digits"))
      << w.valuesProblems->text().toStdString();
  EXPECT_TRUE(Contains(window->jobs().widgets().message->text().toStdString(),
                       "The values list has 1 problem"));

  write(good);
  SimDevice north(Link("ttyV1"), "356938035643809", "5.2.0.17");
  SimDevice south(Link("ttyV2"), "490154203237518", "3.1.0.4");
  SimDevice stranger(Link("ttyV3"), "012345678901237", "5.2.0.17");
  ASSERT_TRUE(window->Start()) << window->jobs().widgets().message->text().toStdString();
  EXPECT_FALSE(w.valuesProblems->isVisible());
  EXPECT_TRUE(wux::ui::PlanPanel::LooksReadOnly(w.values));
  ASSERT_TRUE(wux::test::SpinUntil([&] { return !window->running(); }, 60000));
  for (const auto& [device, ssid] :
       {std::pair{&north, "North-Depot"}, std::pair{&south, "South-Depot"}}) {
    const auto network = device->Network1();
    ASSERT_TRUE(network.has_value()) << device->log();
    EXPECT_EQ(network->ssid, ssid);
  }
  EXPECT_FALSE(stranger.sector().has_value()) << "the stranger was written";
  const StationModel& model = *window->jobs().model();
  ASSERT_EQ(model.rowCount(), 3);
  int refused = 0;
  for (int r = 0; r < model.rowCount(); ++r) {
    if (model.row(r).imei == "12345678901237") {
      EXPECT_EQ(model.row(r).result, RowResult::Failed);
      ++refused;
    } else {
      EXPECT_EQ(model.row(r).result, RowResult::Ok) << model.row(r).imei;
    }
  }
  EXPECT_EQ(refused, 1);
  int named = 0;
  for (const Record& r : StoredRecords()) {
    EXPECT_EQ(r.valuesSha256.size(), 64u);
    named += r.valuesLine > 0 ? 1 : 0;
  }
  EXPECT_EQ(named, 2);

  // The Order tab tells the list's progress from the records: the run's list is its order.
  wux::ui::OrderPanel& order = window->order();
  order.Suggest(path.toStdString());
  EXPECT_EQ(order.widgets().file->text(), path);
  order.widgets().ask->click();
  ASSERT_TRUE(wux::test::SpinUntil(
      [&] { return order.widgets().status->text().contains(QStringLiteral("devices:")); }, 30000))
      << order.widgets().status->text().toStdString();
  EXPECT_EQ(order.widgets().status->text().toStdString(),
            "2 devices: 2 done, 0 failed, 0 not seen yet");
  const QTableWidget& table = *order.widgets().table;
  ASSERT_EQ(table.rowCount(), 2);
  EXPECT_EQ(table.item(0, wux::ui::OrderPanel::kImei)->text(), "356938035643809");
  EXPECT_EQ(table.item(1, wux::ui::OrderPanel::kState)->text(), "done");
  EXPECT_EQ(table.item(1, wux::ui::OrderPanel::kLabel)->text(), "van 2");

  // A list with a problem asks nothing and says what is wrong, by line.
  write(good + "490154203237518,Again,pw-again,van 9\n");
  order.widgets().ask->click();
  EXPECT_EQ(table.rowCount(), 0);
  EXPECT_TRUE(Contains(order.widgets().status->text().toStdString(),
                       path.toStdString() + ":4: the IMEI 490154203237518 is on line 3 already"))
      << order.widgets().status->text().toStdString();
  EXPECT_FALSE(order.widgets().status->text().contains(QStringLiteral("pw-")));
}

// Stop ends the running uploads: the rows say interrupted with what the device may hold, and
// so do the records; the devices did not get their whole image.
TEST_F(StationWindowTest, StopInTheMiddleInterruptsAndRecordsEveryRunningJob) {
  SimDevice first(Link("ttyS1"), "710000000000001", "5.2.0.17", {"--latency", "5"});
  SimDevice second(Link("ttyS2"), "710000000000002", "3.1.0.4", {"--latency", "5"});
  auto window = Window(Plan(0));
  window->jobs().widgets().start->click();
  ASSERT_TRUE(window->running()) << window->jobs().widgets().message->text().toStdString();
  const StationModel& model = *window->jobs().model();
  ASSERT_TRUE(wux::test::SpinUntil(
      [&] {
        int uploading = 0;
        for (int r = 0; r < model.rowCount(); ++r) {
          if (model.row(r).uploading && model.row(r).progress > 3) ++uploading;
        }
        return uploading == 2;
      },
      60000));
  // The progress cell shows the blocks.
  EXPECT_TRUE(Contains(model.Cell(0, StationModel::kProgress).toStdString(), " blocks"));
  EXPECT_GE(
      model.data(model.index(0, StationModel::kProgress), StationModel::kProgressRole).toInt(), 0);
  // While it runs, the plan cannot be changed and looks it.
  const wux::ui::PlanPanel::Widgets& plan = window->plan().widgets();
  EXPECT_TRUE(wux::ui::PlanPanel::LooksReadOnly(plan.ports));
  EXPECT_TRUE(wux::ui::PlanPanel::LooksReadOnly(plan.networks[0].password));
  // The window has ended the run when it says so (its controls come back then), a moment after
  // the station has.
  bool ended = false;
  QObject::connect(window.get(), &wux::ui::StationWindow::ended, window.get(),
                   [&ended] { ended = true; });
  QTest::keyClick(window.get(), Qt::Key_F5, Qt::ShiftModifier);  // Stop
  ASSERT_TRUE(wux::test::SpinUntil([&] { return ended; }, 30000));
  EXPECT_FALSE(window->running());
  EXPECT_TRUE(window->station()->stopped());
  const std::vector<Record> records = StoredRecords();
  ASSERT_EQ(model.rowCount(), 2);
  for (int r = 0; r < model.rowCount(); ++r) {
    const wux::ui::StationRow& row = model.row(r);
    SCOPED_TRACE(row.imei);
    EXPECT_EQ(row.result, RowResult::Interrupted);
    EXPECT_TRUE(Contains(model.Cell(r, StationModel::kResult).toStdString(), "interrupted: "));
    EXPECT_EQ(model.Cell(r, StationModel::kStep).toStdString(), "flash");
    EXPECT_FALSE(row.deviceHolds.empty());
    const std::optional<Record> record = RecordOf(records, row.recordId);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->outcome, RecordOutcome::Interrupted);
    EXPECT_EQ(record->deviceMayHold, row.deviceHolds);
    EXPECT_TRUE(record->identified);
    EXPECT_EQ(record->identityWords,
              (std::array<std::uint32_t, 3>{0x00010005, 0x4B3A2918, 0x000007E8}));
  }
  EXPECT_FALSE(first.HoldsImage());
  EXPECT_FALSE(second.HoldsImage());
  EXPECT_TRUE(window->jobs().widgets().start->isEnabled());
  EXPECT_FALSE(window->jobs().widgets().stop->isEnabled());
  EXPECT_FALSE(wux::ui::PlanPanel::LooksReadOnly(plan.ports));
  EXPECT_FALSE(plan.ports->isReadOnly());
}

// "Only if needed" with records that take the question and never answer: the job waits for them
// a bounded time, uploads the firmware, says so once, and the run ends as it would.
TEST_F(StationWindowTest, OnlyIfNeededUploadsWhenTheRecordsDoNotAnswerAndSaysSoOnce) {
  SimDevice device(Link("ttyQ"), "720000000000009", "5.2.0.17");
  auto gate = std::make_shared<wux::test::Gate>();
  const wux::test::ReleaseAtEnd release{gate};
  StationProfile plan = Plan(1);
  plan.firmware = FirmwareChoice::IfNeeded;
  auto window = Window(plan, false, [gate](wux::ui::StationSetup& setup) {
    setup.flashAnswerMs = 300;
    setup.makeStore = [gate](const wux::service::RecordsLocation&) {
      return std::make_unique<wux::test::StalledStore>(gate);
    };
  });
  window->jobs().widgets().start->click();
  ASSERT_TRUE(window->running()) << window->jobs().widgets().message->text().toStdString();
  ASSERT_TRUE(wux::test::SpinUntil([&] { return !window->running(); }, 60000));
  EXPECT_TRUE(device.HoldsImage()) << device.log();
  EXPECT_EQ(gate->asked, 1);
  const StationModel& model = *window->jobs().model();
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.row(0).result, RowResult::Ok);
  window->jobs().SelectRow(0);
  const std::string details = window->jobs().widgets().details->toPlainText().toStdString();
  const std::string note = "the records did not answer within 300 ms; the firmware is uploaded";
  const std::size_t first = details.find(note);
  ASSERT_NE(first, std::string::npos) << details;
  EXPECT_EQ(details.find(note, first + 1), std::string::npos) << "said twice:\n" << details;
  // The job's own record went to the store the URL names, as it would.
  const std::vector<Record> records = StoredRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, RecordOutcome::Ok);
}

// The History tab asks on a thread of its own: while the records hold a question the window goes
// on with its events; past the limit the tab says they did not answer and what to try, and the
// next question (on a new connection) is answered.
TEST_F(StationWindowTest, TheHistoryTabStaysResponsiveWhileTheRecordsDoNotAnswer) {
  Record r = wux::service::NewRecord(std::string("wuxstation"));
  r.identified = true;
  r.imei = "730000000000001";
  r.startMs = wux::service::NowMs() - 60000;
  r.endMs = r.startMs + 5000;
  r.versionBefore = "5.2.0.17";
  r.asked = "station: read";
  r.outcome = RecordOutcome::Ok;
  {
    auto store = wux::service::MakeRecordStore(wux::service::ParseRecordsUrl(Records()).location);
    int added = 0;
    std::string error;
    ASSERT_TRUE(store->Insert({r}, &added, &error)) << error;
  }
  auto gate = std::make_shared<wux::test::Gate>();
  const wux::test::ReleaseAtEnd release{gate};
  auto made = std::make_shared<std::atomic<int>>(0);
  auto window = Window(Plan(1), false, [gate, made](wux::ui::StationSetup& setup) {
    setup.historyAnswerMs = 300;
    // The first connection stalls; the ones after it are the real store's.
    setup.makeStore = [gate, made](const wux::service::RecordsLocation& location)
        -> std::unique_ptr<wux::service::RecordStore> {
      if ((*made)++ == 0) return std::make_unique<wux::test::StalledStore>(gate);
      return wux::service::MakeRecordStore(location);
    };
  });
  window->history().widgets().imei->setText("730000000000001");
  window->history().Ask(RecordsQuestion::Device);
  EXPECT_EQ(window->history().widgets().status->text().toStdString(), "Asking the records…");
  ASSERT_TRUE(wux::test::SpinUntil([&] { return gate->held == 1; }, 30000));
  // While the question is held, the window's events run.
  bool ran = false;
  QTimer::singleShot(0, window.get(), [&] { ran = gate->held == 1; });
  ASSERT_TRUE(wux::test::SpinUntil([&] { return ran; }, 30000));
  ASSERT_TRUE(wux::test::SpinUntil(
      [&] { return window->history().widgets().status->text().contains("did not answer"); },
      30000));
  const std::string said = window->history().widgets().status->text().toStdString();
  EXPECT_TRUE(Contains(said, "The records did not answer within 300 ms: the records database "))
      << said;
  EXPECT_TRUE(Contains(said, "then ask again")) << said;
  EXPECT_EQ(window->history().widgets().table->rowCount(), 0);

  window->history().Ask(RecordsQuestion::Device);
  ASSERT_TRUE(wux::test::SpinUntil(
      [&] { return !window->history().widgets().status->text().startsWith("Asking"); }, 30000));
  EXPECT_EQ(window->history().widgets().status->text().toStdString(), "1 records");
  ASSERT_EQ(window->history().widgets().table->rowCount(), 1);
  EXPECT_EQ(gate->held, 1) << "the first question is still held";
}

// --- the plan panel ------------------------------------------------------------------------------

TEST_F(StationWindowTest, APlanSavedFromTheWindowOpensAsTheSamePlan) {
  auto window = Window({});
  window->plan().widgets().ports->setText("/dev/ttyUSB* /dev/ttyACM*");
  window->plan().widgets().firmware->setCurrentIndex(2);
  window->plan().widgets().networks[0].keep->setChecked(false);
  window->plan().widgets().networks[0].ssid->setBytes(std::string("Caf\xE9", 4));
  window->plan().widgets().networks[0].password->setBytes(kPassword);
  window->plan().widgets().networks[1].keep->setChecked(false);
  window->plan().widgets().jobs->setValue(3);
  window->plan().widgets().count->setValue(20);
  window->plan().widgets().savePasswords->setChecked(true);
  EXPECT_EQ(window->plan().widgets().networks[0].ssidCount->text(), "4");
  EXPECT_EQ(window->plan().widgets().networks[0].ssidCount->accessibleName(), "SSID 1: 4 bytes");
  const StationProfile shown = window->Profile();
  EXPECT_EQ(shown.ssid[0], std::string("Caf\xE9", 4));
  EXPECT_EQ(shown.ssid[1], std::string());
  EXPECT_FALSE(shown.ssid[2].has_value());
  const std::string path = files_.filePath("plan.json").toStdString();
  ASSERT_TRUE(window->SaveProfile(path)) << window->jobs().widgets().message->text().toStdString();

  auto other = Window({});
  ASSERT_TRUE(other->OpenProfile(path)) << other->jobs().widgets().message->text().toStdString();
  EXPECT_EQ(other->Profile(), shown);
  EXPECT_EQ(other->Profile().ToPlan().steps, shown.ToPlan().steps);
  // Rows 2 and 3 given empty with row 1 empty too would leave nothing: the window says so and
  // does not start.
  other->plan().widgets().networks[0].ssid->setBytes("");
  other->plan().widgets().networks[2].keep->setChecked(false);
  EXPECT_FALSE(other->Start());
  EXPECT_TRUE(other->jobs().widgets().message->text().contains("sequential"));
}

TEST_F(StationWindowTest, ALockedPlanIsShownButCannotBeChanged) {
  StationProfile p = Plan(5);
  p.password[0] = std::nullopt;
  p.passwordMissing[0] = true;  // as a profile saved without passwords
  auto window = Window(p, true);
  ASSERT_TRUE(window->locked());
  QTest::keyClicks(window->plan().widgets().ports, "x");
  QTest::keyClicks(window->plan().widgets().networks[0].ssid, "x");
  EXPECT_FALSE(window->plan().widgets().networks[0].keep->isEnabled());
  EXPECT_FALSE(window->plan().widgets().firmware->isEnabled());
  EXPECT_FALSE(window->plan().widgets().open->isEnabled());
  EXPECT_FALSE(window->plan().widgets().save->isEnabled());
  EXPECT_TRUE(window->plan().widgets().jobs->isReadOnly());
  EXPECT_FALSE(window->OpenProfile(files_.filePath("any.json").toStdString()));
  // Only the password the profile did not keep is typed in; until then it will not start.
  EXPECT_FALSE(window->Start());
  EXPECT_TRUE(window->jobs().widgets().message->text().contains("Type the password of network 1"));
  QTest::keyClicks(window->plan().widgets().networks[0].password, kPassword);
  StationProfile expected = p;
  expected.password[0] = kPassword;
  expected.passwordMissing[0] = false;
  EXPECT_EQ(window->Profile(), expected);
  EXPECT_TRUE(window->PlanError().empty()) << window->PlanError();

  // The fields that cannot be changed look it: read-only (their text can still be selected and
  // copied) on another ground than the same fields of a plan that can be changed.
  p.backupDir = files_.path().toStdString();
  window = Window(p, true);
  auto open = Window(p);
  const wux::ui::PlanPanel::Widgets& lockedPlan = window->plan().widgets();
  const wux::ui::PlanPanel::Widgets& openPlan = open->plan().widgets();
  const auto readOnly = [](const QWidget* w) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->isReadOnly();
    if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(w)) return spin->isReadOnly();
    return false;
  };
  const auto ground = [](const QWidget* w) { return w->palette().color(QPalette::Base); };
  const std::pair<QWidget*, QWidget*> fields[] = {
      {lockedPlan.ports, openPlan.ports},
      {lockedPlan.backupDir, openPlan.backupDir},
      {lockedPlan.networks[0].ssid, openPlan.networks[0].ssid},
      {lockedPlan.jobs, openPlan.jobs},
      {lockedPlan.count, openPlan.count},
  };
  for (const auto& [locked, editable] : fields) {
    SCOPED_TRACE(locked->accessibleName().toStdString());
    EXPECT_TRUE(readOnly(locked));
    EXPECT_FALSE(readOnly(editable));
    EXPECT_NE(ground(locked), ground(editable));
    EXPECT_TRUE(wux::ui::PlanPanel::LooksReadOnly(locked));
    EXPECT_FALSE(wux::ui::PlanPanel::LooksReadOnly(editable));
  }
  EXPECT_TRUE(lockedPlan.ports->isEnabled());
  // As drawn: the ground at the field's right end, past its text.
  const QImage lockedPorts = lockedPlan.ports->grab().toImage();
  const QImage openPorts = openPlan.ports->grab().toImage();
  const QPoint inside(lockedPorts.width() - 8, lockedPorts.height() / 2);
  EXPECT_NE(lockedPorts.pixelColor(inside), openPorts.pixelColor(inside));
  // The password still to be typed is an editor like any other.
  EXPECT_FALSE(readOnly(lockedPlan.networks[0].password));
  EXPECT_EQ(ground(lockedPlan.networks[0].password), ground(openPlan.networks[0].password));
}

// At its default size, on a 1280x800 screen, the window shows every column of the jobs table
// whole: nothing to scroll to, no column narrower than its title or what it usually holds.
TEST_F(StationWindowTest, AtItsDefaultSizeTheJobsTableShowsEveryColumn) {
  const QSize size = StationWindow::DefaultSize();
  // Room for a frame and a title bar, and a desktop's panel.
  EXPECT_LE(size.width(), 1280 - 2 * 10);
  EXPECT_LE(size.height(), 800 - 40 - 32);
  auto window = Window(Plan(1));
  EXPECT_EQ(window->size(), size);
  EXPECT_LE(window->minimumSizeHint().width(), size.width());
  EXPECT_LE(window->minimumSizeHint().height(), size.height());
  QTableView* table = window->jobs().widgets().table;
  QHeaderView* header = table->horizontalHeader();
  EXPECT_LE(header->length(), table->viewport()->width());
  EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
  const QFontMetrics metrics(table->font());
  const std::pair<int, const char*> usual[] = {
      {StationModel::kPort, "/dev/ttyUSB10"},
      {StationModel::kImei, "356938035643809"},
      {StationModel::kLabel, "WUX - TRK-5LT"},
      {StationModel::kVersion, "5.2.0.17 → 5.3.0.1"},
      {StationModel::kStep, "uploading the firmware"},
      {StationModel::kProgress, "2389 / 2389 blocks"},
      {StationModel::kResult, "FAILED: the device stopped answering"},
      {StationModel::kTime, "1000.0 s"},
  };
  for (const auto& [column, text] : usual) {
    SCOPED_TRACE(column);
    EXPECT_FALSE(table->isColumnHidden(column));
    EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column));
    EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(QString::fromUtf8(text)));
  }
}

// The block count on a job's progress bar reads over the filled part and over the rest alike,
// in a light palette and a dark one.
TEST(StationProgress, TheBlockCountReadsOverTheFilledPartAndTheRest) {
  QStandardItemModel model(1, 1);
  const QModelIndex index = model.index(0, 0);
  model.setData(index, QStringLiteral("1194 / 2389 blocks"), Qt::DisplayRole);
  model.setData(index, 500, StationModel::kProgressRole);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
  dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Mid, QColor(0x60, 0x60, 0x60));
  for (const QPalette& palette : {QApplication::palette(), dark}) {
    SCOPED_TRACE(palette.color(QPalette::Base).name().toStdString());
    QImage image(240, 28, QImage::Format_RGB32);
    image.fill(palette.color(QPalette::Base));
    {
      QPainter painter(&image);
      QStyleOptionViewItem option;
      option.rect = image.rect();
      option.palette = palette;
      option.font = QApplication::font();
      option.state = QStyle::State_Enabled;
      wux::ui::ProgressDelegate().paint(&painter, option, index);
    }
    // Each half of the bar, inside its edge: its ground is its most frequent colour, and its text
    // the pixels that stand out from it most.
    std::vector<QColor> grounds;
    for (const auto& [left, right] : {std::pair{5, 116}, std::pair{124, 235}}) {
      std::map<QRgb, int> seen;
      for (int x = left; x < right; ++x) {
        for (int y = 5; y < 23; ++y) ++seen[image.pixel(x, y)];
      }
      const QColor groundColour(
          std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
          })->first);
      double strongest = 1;
      int textPixels = 0;
      for (const auto& [rgb, count] : seen) {
        const double contrast = wux::ui::ContrastRatio(groundColour, QColor(rgb));
        strongest = std::max(strongest, contrast);
        if (contrast > 2) textPixels += count;
      }
      EXPECT_GT(textPixels, 20) << "no text over " << left << ".." << right;
      EXPECT_GE(strongest, 4.5) << "over " << left << ".." << right << " on "
                                << groundColour.name().toStdString();
      grounds.push_back(groundColour);
    }
    EXPECT_NE(grounds[0], grounds[1]) << "the filled part looks as the rest";
  }
}

// Every control of the window says what it is to assistive technology.
// The History tab's three questions and the export, over records of known days and outcomes.
TEST_F(StationWindowTest, TheHistoryAnswersTheShopsQuestionsAndExportsWhatItShows) {
  const std::int64_t now = wux::service::NowMs();
  const std::int64_t day = 24LL * 3600 * 1000;
  std::string error;
  // Days at 10:00 local time, so that no case depends on the hour the test runs at.
  const auto at = [&](const char* when) {
    return *wux::service::ParseWhen(when, false, now, &error) + 10LL * 3600 * 1000;
  };
  const auto record = [](std::string imei, std::int64_t start, RecordOutcome outcome) {
    Record r = wux::service::NewRecord(std::string("wuxstation"));
    r.identified = true;
    r.imei = std::move(imei);
    r.startMs = start;
    r.endMs = start + 5000;
    r.versionBefore = r.versionAfter = "5.2.0.17";
    r.asked = "station: flash, write, verify";
    r.outcome = outcome;
    if (outcome != RecordOutcome::Ok) r.reason = "the device stopped answering";
    return r;
  };
  Record flashed = record("111111111111111", at("yesterday"), RecordOutcome::Ok);
  flashed.image = wux::service::RecordImage{5, 114616, std::string(64, 'a')};
  flashed.steps = {"identify", "read", "flash", "reconnect", "read"};
  Record written = record("111111111111111", at("today"), RecordOutcome::Ok);
  wux::service::RecordNetworkTable before{}, after{};
  before[0] = {true, "Old-Net", false};
  after[0] = {true, "New-Net", true};
  written.networksBefore = before;
  written.networksAfter = after;
  written.changedFields = {"network 1 SSID", "network 1 password"};
  const Record failed = record("222222222222222", at("today") + 60000, RecordOutcome::Failed);
  const Record oldFailure = record("333333333333333", now - 10 * day, RecordOutcome::Failed);
  {
    auto store = wux::service::MakeRecordStore(wux::service::ParseRecordsUrl(Records()).location);
    ASSERT_TRUE(store->Open(&error)) << error;
    int added = 0;
    ASSERT_TRUE(store->Insert({flashed, written, failed, oldFailure}, &added, &error)) << error;
    ASSERT_EQ(added, 4);
  }
  auto window = Window(Plan(1));
  const auto shown = [&window] {
    std::vector<std::string> rows;
    QTableWidget* table = window->history().widgets().table;
    for (int r = 0; r < table->rowCount(); ++r) {
      std::string line;
      for (int c = 0; c < table->columnCount(); ++c) {
        if (const QTableWidgetItem* item = table->item(r, c)) {
          line += item->text().toStdString() + "|";
        }
      }
      rows.push_back(line);
    }
    return rows;
  };
  const auto has = [](const std::string& row, const std::string& part) {
    return row.find(part) != std::string::npos;
  };
  // The records answer on a thread of their own; the table is filled when they have.
  const auto answered = [&window] {
    EXPECT_TRUE(wux::test::SpinUntil(
        [&] { return !window->history().widgets().status->text().startsWith("Asking"); }, 30000));
  };

  // Serviced yesterday, with which firmware: the one flashed yesterday, with its image.
  window->history().Ask(RecordsQuestion::ServicedYesterday);
  answered();
  std::vector<std::string> rows = shown();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(has(rows[0], "111111111111111") && has(rows[0], std::string(64, 'a'))) << rows[0];

  // What the device held before a change: the write, with the SSID it replaced.
  window->history().widgets().imei->setText("111111111111111");
  window->history().Ask(RecordsQuestion::HeldBeforeChange);
  answered();
  rows = shown();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(has(rows[0], "Old-Net")) << rows[0];

  // Its whole history, newest first.
  window->history().Ask(RecordsQuestion::Device);
  answered();
  rows = shown();
  ASSERT_EQ(rows.size(), 2u);

  // Failures this week: not the one of ten days ago, not the ones that went well.
  window->history().Ask(RecordsQuestion::FailuresThisWeek);
  answered();
  rows = shown();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(has(rows[0], "222222222222222")) << rows[0];

  // The export holds what the table shows, one line a record under a header.
  const std::string csv = files_.filePath("failures.csv").toStdString();
  ASSERT_EQ(window->history().ExportCsv(csv), "");
  QFile file(QString::fromStdString(csv));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].contains("222222222222222")) << lines[1].toStdString();
  EXPECT_FALSE(lines[1].contains("111111111111111"));
}

// The History tab opens with the latest jobs, newest first, each outcome on a ground of its own
// with its word readable on it, the firmware's sum in a narrow column; a click on When turns the
// order over, and the export follows the table.
TEST_F(StationWindowTest, TheHistoryTabOpensWithTheLatestJobsNewestFirstInTheirColours) {
  const std::int64_t now = wux::service::NowMs();
  const std::int64_t hour = 3600LL * 1000;
  struct Job {
    const char* imei;
    std::int64_t start;
    RecordOutcome outcome;
  };
  // Stored in another order than the time's.
  const Job jobs[] = {
      {"740000000000002", now - 3 * hour, RecordOutcome::Interrupted},
      {"740000000000004", now - 1 * hour, RecordOutcome::Failed},
      {"740000000000001", now - 4 * hour, RecordOutcome::Ok},
      {"740000000000003", now - 2 * hour, RecordOutcome::Refused},
  };
  const std::string sum(64, 'c');
  {
    std::vector<Record> records;
    for (const Job& j : jobs) {
      Record r = wux::service::NewRecord(std::string("wuxstation"));
      r.identified = true;
      r.imei = j.imei;
      r.startMs = j.start;
      r.endMs = j.start + 5000;
      r.versionBefore = "5.2.0.17";
      r.asked = "station: flash";
      r.outcome = j.outcome;
      if (j.outcome != RecordOutcome::Ok) r.reason = "the device stopped answering";
      r.image = wux::service::RecordImage{5, 114616, sum};
      records.push_back(r);
    }
    auto store = wux::service::MakeRecordStore(wux::service::ParseRecordsUrl(Records()).location);
    std::string error;
    int added = 0;
    ASSERT_TRUE(store->Insert(records, &added, &error)) << error;
  }
  auto window = Window(Plan(1));
  const wux::ui::HistoryPanel::Widgets& history = window->history().widgets();
  QTableWidget* table = history.table;
  using Panel = wux::ui::HistoryPanel;
  EXPECT_EQ(table->rowCount(), 0);  // nothing asked before the tab is opened
  window->tabs()->setCurrentWidget(&window->history());
  EXPECT_EQ(history.status->text().toStdString(), "Asking the records…");
  ASSERT_TRUE(
      wux::test::SpinUntil([&] { return !history.status->text().startsWith("Asking"); }, 30000));
  ASSERT_EQ(table->rowCount(), 4) << history.status->text().toStdString();
  const auto column = [table](int c) {
    std::vector<std::string> cells;
    for (int r = 0; r < table->rowCount(); ++r)
      cells.push_back(table->item(r, c)->text().toStdString());
    return cells;
  };
  EXPECT_EQ(column(Panel::kImei), (std::vector<std::string>{"740000000000004", "740000000000003",
                                                            "740000000000002", "740000000000001"}));
  EXPECT_EQ(column(Panel::kOutcome),
            (std::vector<std::string>{"failed", "refused", "interrupted", "ok"}));
  EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), Panel::kWhen);
  EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);

  std::set<QRgb> grounds;
  for (int r = 0; r < table->rowCount(); ++r) {
    const QTableWidgetItem* outcome = table->item(r, Panel::kOutcome);
    const QColor ground = outcome->background().color();
    const QColor text = outcome->foreground().color();
    EXPECT_GE(wux::ui::ContrastRatio(ground, text), 4.5) << outcome->text().toStdString();
    EXPECT_NE(ground, table->palette().color(QPalette::Base)) << outcome->text().toStdString();
    grounds.insert(ground.rgb());
  }
  EXPECT_EQ(grounds.size(), 4u) << "two outcomes share a colour";

  // Below the table, the delivery report's chart of the jobs shown: one device done ok and three
  // not, under their reason, drawn in the report's green and red.
  const wux::report::Delivery& charted = history.chart->delivery();
  EXPECT_EQ(charted.devices.size(), 4u);
  EXPECT_EQ(charted.devicesOk, 1);
  EXPECT_EQ(charted.byReason, (std::vector<std::pair<std::string, int>>{
                                  {"the device stopped answering", 3}, {"ok", 1}}));
  const QImage chart = history.chart->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_GT(chart.width(), 100);
  int green = 0;
  int red = 0;
  for (int y = 0; y < chart.height(); ++y) {
    for (int x = 0; x < chart.width(); ++x) {
      const QRgb c = chart.pixel(x, y);
      green += c == qRgb(0x2e, 0x7d, 0x32);
      red += c == qRgb(0xc6, 0x28, 0x28);
    }
  }
  EXPECT_GT(green, 20);
  EXPECT_GT(red, 20);

  // The sum: narrow, whole in the tool tip; the held-before column only for its question.
  const QFontMetrics metrics(table->font());
  EXPECT_LT(table->columnWidth(Panel::kSha256),
            metrics.horizontalAdvance(QString::fromStdString(sum)) / 3);
  EXPECT_EQ(table->item(0, Panel::kSha256)->toolTip().toStdString(), sum);
  EXPECT_TRUE(table->isColumnHidden(Panel::kHeldBefore));

  // A click on When: oldest first; the export writes the rows in that order.
  QHeaderView* header = table->horizontalHeader();
  QTest::mouseClick(
      header->viewport(), Qt::LeftButton, {},
      QPoint(header->sectionViewportPosition(Panel::kWhen) + 5, header->height() / 2));
  EXPECT_EQ(column(Panel::kOutcome),
            (std::vector<std::string>{"ok", "interrupted", "refused", "failed"}));
  const std::string csv = files_.filePath("latest.csv").toStdString();
  ASSERT_EQ(window->history().ExportCsv(csv), "");
  const std::string text = Text(QString::fromStdString(csv));
  std::size_t last = 0;
  for (const char* imei :
       {"740000000000001", "740000000000002", "740000000000003", "740000000000004"}) {
    const std::size_t at = text.find(imei);
    ASSERT_NE(at, std::string::npos) << imei;
    EXPECT_GT(at, last) << imei << " out of order:\n" << text;
    last = at;
  }

  // Opened again, the tab keeps what it shows: the latest jobs are asked once.
  window->tabs()->setCurrentIndex(0);
  window->tabs()->setCurrentWidget(&window->history());
  EXPECT_EQ(history.status->text().toStdString(), "4 records");
}

// Goes through all child widgets, so a control added to the window later is checked without a
// change here.
TEST_F(StationWindowTest, EveryControlHasAnAccessibleName) {
  auto window = Window({});
  for (QWidget* w : window->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                         qobject_cast<QAbstractItemView*>(w) || qobject_cast<QPlainTextEdit*>(w);
    // Skips the parts Qt itself builds into a control, such as the line edit inside a spin box.
    // The test for a parent comes before parentWidget() is followed. The last condition looks two
    // levels up, so it skips what sits directly on a scroll area's viewport; controls inside a
    // panel placed on that viewport are one level deeper and are still checked.
    if (!control || w->parent() == nullptr || qobject_cast<QAbstractSpinBox*>(w->parentWidget()) ||
        qobject_cast<QComboBox*>(w->parentWidget()) ||
        qobject_cast<QAbstractItemView*>(w->parentWidget()) ||
        w->metaObject()->className() == QStringLiteral("QTabBar") ||
        qobject_cast<QAbstractScrollArea*>(w->parentWidget()->parentWidget())) {
      continue;
    }
    // A button may be named by its own text, as screen readers read that. Any other control needs
    // an accessible name.
    const bool named =
        !w->accessibleName().isEmpty() ||
        (qobject_cast<QAbstractButton*>(w) && !qobject_cast<QAbstractButton*>(w)->text().isEmpty());
    EXPECT_TRUE(named) << w->metaObject()->className() << " " << w->objectName().toStdString();
  }
}

// --- the program ---------------------------------------------------------------------------------

struct ProgramRun {
  // Stays -1 when the program had to be killed or crashed, a value that none of the cases expects.
  int status = -1;
  std::string out;
  std::string err;
};

// wuxstation's settings (its size and last profile) in a folder of the test's own: a profile
// another test opened must not become this run's plan.
QProcessEnvironment WithOwnSettings(QProcessEnvironment env, const QString& folder) {
  env.insert("XDG_CONFIG_HOME", folder);
  return env;
}

// Runs the program to its end, for at most 20 s, and collects what it printed. The settings folder
// is new for each run and declared before the process, so it is still there while the program
// runs. After a timeout both texts stay empty.
ProgramRun RunStation(const QStringList& args, const QProcessEnvironment& env) {
  QTemporaryDir settings;
  QProcess p;
  p.setProcessEnvironment(WithOwnSettings(env, settings.path()));
  p.start(WUXSTATION_EXECUTABLE, args);
  ProgramRun run;
  if (!p.waitForFinished(20000)) {
    p.kill();
    // Waits for the killed process to be gone before the QProcess is destroyed.
    p.waitForFinished();
    return run;
  }
  run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  run.out = p.readAllStandardOutput().toStdString();
  run.err = p.readAllStandardError().toStdString();
  return run;
}

TEST(StationProgram, AnswersWithoutADisplayAndRefusesWhatItCannotDo) {
  QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) bare.remove(name);
  struct Case {
    QStringList args;
    int status;
    std::string part;  // of standard output, or of standard error when the status is not 0
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "--profile FILE"},
      {{"--version"}, 0, "wuxstation "},
      {{}, 2, "no display"},
      {{"--start"}, 2, "no display"},
      {{"--locked"}, 2, "--locked needs --profile FILE"},
      {{"--ssid1-hex", "4100"}, 2, "zero byte"},
      {{"--pass1", std::string(64, 'p').c_str()}, 2, "at most 63 bytes"},
      {{"--flash", "--flash-if-needed"}, 2, "use one"},
      {{"--count", "0"}, 2, "--count takes a whole number"},
      {{"--records", "mysql://x"}, 2, "--records"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
      {{"--start", "--station"}, 2, "--station needs a value"},
      {{"--station=", "--start"}, 2, "--station needs a value"},
      {{"--until-done"}, 2, "--until-done belongs with --values FILE"},
      {{"--values-passwords", "p.csv"}, 2, "--values-passwords belongs with --values FILE"},
      {{"--values="}, 2, "--values needs a file"},
      {{"--unlisted", "plan"}, 2, "unknown option --unlisted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const ProgramRun run = RunStation(c.args, bare);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(Contains(c.status == 0 ? run.out : run.err, c.part)) << run.out << run.err;
    // A password given on the command line is never repeated.
    EXPECT_FALSE(Contains(run.err, std::string(64, 'p')));
  }
}

// SIGTERM (a logout, a service manager) and SIGHUP (a dropped session) end the running uploads
// as Stop does, record them, and end the program with 0.
TEST_F(StationWindowTest, SigtermStopsRecordsAndExitsWithZero) {
  int round = 0;
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string imei = "72000000000000" + std::to_string(++round);
    SimDevice device(Link("ttyT" + std::to_string(round)), imei, "5.2.0.17", {"--latency", "5"});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess p;
    p.setProcessEnvironment(WithOwnSettings(env, files_.filePath("config")));
    p.start(WUXSTATION_EXECUTABLE, {"--ports", Link("ttyT" + std::to_string(round)), "--flash",
                                    "--records", QString::fromStdString(Records()), "--start"});
    ASSERT_TRUE(p.waitForStarted());
    // The upload is under way once the device's firmware file has been started on.
    ASSERT_TRUE(wux::test::SpinUntil([&] { return Contains(device.log(), "firmware"); }, 30000))
        << device.log();
    ::kill(static_cast<pid_t>(p.processId()), signal);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    std::vector<Record> records = StoredRecords();
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&imei](const Record& r) { return r.imei != imei; }),
                  records.end());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, RecordOutcome::Interrupted);
    EXPECT_FALSE(records[0].deviceMayHold.empty());
    EXPECT_FALSE(device.HoldsImage());
  }
}

// Started with a count, the program ends once that many devices are done: 0 when every job went
// well, 1 when one failed; the record of each job is there by then.
TEST_F(StationWindowTest, StartedWithACountTheProgramEndsWithTheRun) {
  struct Case {
    std::vector<std::string> fault;
    int status;
    RecordOutcome outcome;
  };
  const std::vector<Case> cases = {
      {{}, 0, RecordOutcome::Ok},
      {{"--commit-flip", "2048"}, 1, RecordOutcome::Failed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // The loop index is the 15th digit, giving 720000000000010 and 720000000000011. Each case
    // needs its own IMEI because both write to the same database and the records are told apart by
    // it.
    const std::string imei = "72000000000001" + std::to_string(i);
    SimDevice device(Link("ttyC" + std::to_string(i)), imei, "5.2.0.17", c.fault);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess p;
    p.setProcessEnvironment(WithOwnSettings(env, files_.filePath("config")));
    // The port is given as the exact link of this case rather than a glob, so the single device
    // that the count allows is the intended one.
    p.start(WUXSTATION_EXECUTABLE,
            {"--ports", Link("ttyC" + std::to_string(i)), "--ssid1", kSsid, "--pass1", kPassword,
             "--count", "1", "--records", QString::fromStdString(Records()), "--start"});
    ASSERT_TRUE(p.waitForStarted());
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished();
      // FAIL leaves the test at once, so the process is killed and waited for first.
      FAIL() << "wuxstation did not end after its one device\n" << device.log();
    }
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.status) << p.readAllStandardError().toStdString();
    std::vector<Record> records = StoredRecords();
    // Drops the record that the earlier case left in the shared database.
    std::erase_if(records, [&imei](const Record& r) { return r.imei != imei; });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, c.outcome);
  }
}

}  // namespace

// The environment is prepared before QApplication is made, because Qt chooses its platform there,
// and the programs started by the tests inherit it. The temporary folder is declared first and so
// removed after the application is gone.
int main(int argc, char** argv) {
  // Records, spool and settings of the test's own.
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
  qunsetenv("WUX_RECORDS");
  // The window is tested offscreen, also when the tests are only listed.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Takes Qt's own options out of the arguments, so GoogleTest is left with the rest.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
