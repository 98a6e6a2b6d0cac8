// A job's end in every form a front end shows or keeps it (the exit status, the station's
// count and row, the record's and the journal's outcome), and the journal line and the record
// of the same job, which must agree on every fact they share.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "records/job_facts.hpp"
#include "records/record.hpp"
#include "records/records_import.hpp"
#include "service/job.hpp"
#include "service/job_end.hpp"
#include "service/job_record.hpp"
#include "service/journal.hpp"
#include "service/transfer_stop.hpp"

namespace {

using wux::service::ExitStatus;
using wux::service::JobEnd;
using wux::service::RecordOutcome;
using wux::service::RoutedEnd;

// The forms are not one to one, which is why each has its own column. Refused keeps its own word
// in the record but counts as Failed at the station, and PortUnavailable counts as NoDevice there
// yet has an exit status of its own, 2 instead of 1. Only the first four ends say something about
// a device, so only they have a record outcome.
TEST(JobEndForms, EachEndComesToOneFormInEveryFrontEnd) {
  struct Case {
    JobEnd end;
    int exitStatus;
    RoutedEnd station;
    std::optional<RecordOutcome> record;
    const char* word;  // the record's and the journal's; nullptr: neither is written
  };
  // 130 follows the shell's custom for a program ended by Ctrl-C: 128 plus 2, the number of
  // SIGINT.
  const std::vector<Case> cases = {
      {JobEnd::Ok, 0, RoutedEnd::Ok, RecordOutcome::Ok, "ok"},
      {JobEnd::Failed, 1, RoutedEnd::Failed, RecordOutcome::Failed, "failed"},
      {JobEnd::Refused, 1, RoutedEnd::Failed, RecordOutcome::Refused, "refused"},
      {JobEnd::Interrupted, 130, RoutedEnd::Interrupted, RecordOutcome::Interrupted, "interrupted"},
      {JobEnd::NoDevice, 1, RoutedEnd::NoDevice, std::nullopt, nullptr},
      {JobEnd::PortUnavailable, 2, RoutedEnd::NoDevice, std::nullopt, nullptr},
      {JobEnd::Skipped, 1, RoutedEnd::Skipped, std::nullopt, nullptr},
      {JobEnd::HandedOver, 1, RoutedEnd::HandedOver, std::nullopt, nullptr},
      {JobEnd::Released, 1, RoutedEnd::Released, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    EXPECT_EQ(static_cast<int>(wux::service::ExitStatusOf(c.end)), c.exitStatus);
    EXPECT_EQ(wux::service::StationEndOf(c.end), c.station);
    EXPECT_EQ(wux::service::RecordOutcomeOf(c.end), c.record);
    // The two functions must agree on which ends have an outcome at all; a job with one and not
    // the other would be counted in one place and absent in the other.
    EXPECT_EQ(wux::service::DeviceOutcomeOf(c.end).has_value(), c.record.has_value());
    if (c.record) {
      EXPECT_STREQ(wux::service::OutcomeText(*c.record), c.word);
      // The word has to lead back to the same outcome, since a journal line is read in again by
      // its words.
      EXPECT_EQ(wux::service::OutcomeFromText(c.word), c.record);
    }
  }
}

// A job that has ended as the case says, on a device that identified as a version-5 tracker.
class EndedView : public wux::service::JobView {
 public:
  // Fills in the state that a real job would gather while it runs, so no port or thread is needed.
  // Whatever a case does not set afterwards stays as JobView starts it, and the comparison below
  // relies on that for facts that are absent.
  EndedView(wux::service::Plan plan, JobEnd end) : JobView(std::move(plan), "/dev/ttyUSB0", 7) {
    using namespace std::chrono;
    // These milliseconds since 1970 are 2026-12-16T05:46:40.123Z, the text expected further down;
    // the end is 12.345 s later, at 05:46:52.468Z. The odd milliseconds show up a form that rounds
    // to seconds.
    startTime_ = system_clock::time_point(milliseconds(1797400000123));
    endTime_ = startTime_ + milliseconds(12345);
    identified_ = true;
    before_.IdWord1 = 0x00010005;
    before_.IdWord2 = 0x4B3A2918;
    before_.IdWord3 = 0x000007E8;
    // The last byte, E9, is an accented e in Latin-1 but no valid UTF-8 on its own. JSON text
    // cannot carry it as it stands, so the label's exact bytes are also compared as hex.
    before_.DeviceLabel = "WUX - Caf\xE9";
    before_.Version = {5, 2, 0, 17};
    before_.Imei = 356938035643809;
    before_.SettingsBase = 0x81000;
    state_.phase = Phase::Done;
    state_.end = end;
  }
  // Replaces the whole list of finished steps; a step that was still under way belongs in Running
  // instead.
  void Did(std::vector<wux::service::Step> steps) { stepsDone_ = std::move(steps); }
  // A case that never calls this has no step running at its end, which both forms must show as
  // null.
  void Running(wux::service::Step step) { state_.step = step; }
  void Why(std::string reason, std::vector<std::string> details = {}, std::string hint = {}) {
    reason_ = std::move(reason);
    details_ = std::move(details);
    hint_ = std::move(hint);
  }
  void Holds(wux::service::DeviceHolds holds) { holds_ = holds; }
  // Sets together what a completed upload leaves behind. A case whose upload broke off must not
  // call it, or the version after the job would be filled in.
  void Flashed(std::array<std::uint8_t, 4> version, std::string portAfter) {
    firmwareDone_ = true;
    versionAfter_ = version;
    portAfter_ = std::move(portAfter);
  }
  void BackedUp(std::string path) { backupFile_ = std::move(path); }
  // Its rows came from line `line` of a values list.
  void Listed(const std::string& list, int line) {
    wux::service::ValuesCheck check = wux::service::ParseValuesList(list, "order.csv");
    EXPECT_TRUE(check.list);
    // The view holds its plan through a shared pointer, so the values go into a copy that then
    // takes the old plan's place; anything else that shares the old plan sees no change.
    auto plan = std::make_shared<wux::service::Plan>(*plan_);
    plan->values = check.list;
    plan_ = plan;
    valuesLine_ = line;
  }
};

// On a parse error the returned object is empty, so the checks of the single facts fail as well
// and the message shows the line that did not parse.
QJsonObject Parsed(const std::string& line) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
  return doc.object();
}

TEST(JobEndForms, AJobsJournalLineAndItsRecordAgreeOnEveryFactTheyShare) {
  using wux::service::Step;
  // Each view is copied into the table, so a case must be set up completely before it is pushed.
  struct Case {
    const char* name;
    EndedView view;
    const char* outcome;  // the word both say; nullptr: neither is written
  };
  std::vector<Case> cases;
  {
    EndedView ok(wux::service::StationPlan("backups", true, {}, {}), JobEnd::Ok);
    // Read stands here twice, once before the backup and once after the device was found again.
    // The list keeps order and repeats, so a form that treated the steps as a set would differ.
    ok.Did({Step::Identify, Step::Read, Step::Backup, Step::Flash, Step::FindAgain, Step::Read});
    ok.BackedUp("backups/356938035643809-20261216T053000Z.json");
    ok.Flashed({5, 3, 0, 1}, "/dev/ttyUSB1");
    ok.Listed("imei,ssid1\n490154203237518,Other\n356938035643809,Depot\n", 3);
    cases.push_back({"ok", ok, "ok"});
  }
  {
    EndedView failed(wux::service::WritePlan({std::string("Net")}, {}, true), JobEnd::Failed);
    failed.Did({Step::Identify, Step::Read, Step::Write});
    // The step that failed is the running one and is missing from the finished ones, so the list
    // above ends at Write.
    failed.Running(Step::Verify);
    failed.Why("the settings read back differ from those sent in 1 place",
               {"offset 0x10: network 1 SSID"}, "Write again.");
    failed.Holds(wux::service::DeviceHolds::SettingsOtherThanSent);
    cases.push_back({"failed", failed, "failed"});
  }
  {
    EndedView refused(wux::service::ReadPlan(), JobEnd::Refused);
    // Nothing was finished before the refusal, so this case covers an empty list of steps beside a
    // running one.
    refused.Running(Step::Identify);
    refused.Why("the device on /dev/ttyUSB0 was refused: version 4.0.0.1 is not supported.");
    refused.Holds(wux::service::DeviceHolds::Unchanged);
    cases.push_back({"refused", refused, "refused"});
  }
  {
    EndedView interrupted(wux::service::FlashPlan(), JobEnd::Interrupted);
    interrupted.Did({Step::Identify, Step::Read});
    // Flash was running but Flashed is not called, so the version after the job has to come out as
    // null, which is checked for this case below.
    interrupted.Running(Step::Flash);
    interrupted.Why("the firmware upload was interrupted: flash it again before use");
    interrupted.Holds(wux::service::DeviceHolds::FirmwareInterrupted);
    cases.push_back({"interrupted", interrupted, "interrupted"});
  }
  {
    EndedView skipped(wux::service::StationPlan("", false, {}, {}), JobEnd::Skipped);
    // Even a job that identified its device leaves neither line nor record when it was skipped;
    // the loop stops before it builds either form.
    skipped.Did({Step::Identify});
    skipped.Why("already serviced in this run");
    cases.push_back({"skipped", skipped, nullptr});
  }
  // The journal's names for the facts, beside the record's.
  const std::vector<std::pair<const char*, const char*>> shared = {
      {"start", "start"},
      {"end", "end"},
      {"port", "port"},
      {"portAfter", "portAfter"},
      {"identityWords", "identityWords"},
      {"label", "label"},
      {"labelHex", "labelHex"},
      {"imei", "imei"},
      {"versionBefore", "versionBefore"},
      {"versionAfter", "versionAfter"},
      {"steps", "steps"},
      {"stepRunning", "stepAtEnd"},
      {"outcome", "outcome"},
      {"reason", "reason"},
      {"backupFile", "backupPath"},
      {"valuesSha256", "valuesSha256"},
      {"valuesLine", "valuesLine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EndedView& view = c.view;
    // The station journals a job that came to an outcome for its device; a record is left by
    // the same jobs.
    const bool journaled = wux::service::RecordOutcomeOf(view.end()).has_value();
    EXPECT_EQ(journaled, c.outcome != nullptr);
    // Three sources have to say the same here: the table, the outcome of the end, and the function
    // that decides whether a record is left.
    EXPECT_EQ(wux::service::LeavesRecord(view), journaled);
    if (!journaled) continue;
    // Both forms are built from one view, so a difference between them can only come from how each
    // is built or written.
    const std::string journalLine = wux::service::JournalLine(wux::service::EntryFor(view));
    const wux::service::Record record = wux::service::RecordOf(view, {"wuxctl", "bench", "op"});
    const QJsonObject j = Parsed(journalLine);
    const QJsonObject r = Parsed(wux::service::RecordJson(record));
    // Ties the table to the journal: a key added to the line without a row in `shared` makes the
    // sizes differ. The record is not held to this and may have keys of its own.
    EXPECT_EQ(j.size(), static_cast<qsizetype>(shared.size())) << journalLine;
    for (const auto& [journalName, recordName] : shared) {
      // Looked for first, because value() gives Undefined for a key that is missing, and two
      // missing keys would compare equal. A fact the job does not have must therefore be present
      // as null in both.
      EXPECT_TRUE(j.contains(QLatin1String(journalName))) << journalName;
      EXPECT_TRUE(r.contains(QLatin1String(recordName))) << recordName;
      EXPECT_EQ(j.value(QLatin1String(journalName)), r.value(QLatin1String(recordName)))
          << journalName << " / " << recordName << "\n"
          << journalLine;
    }
    EXPECT_EQ(j.value("outcome").toString().toStdString(), c.outcome);
    // What each case holds reaches both forms (not merely the same nulls in both).
    EXPECT_EQ(j.value("imei").toString(), "356938035643809");
    // The label byte by byte: 57 55 58 is WUX, 20 2D 20 the spaced dash, 43 61 66 is Caf, and E9
    // the byte that is kept as it was.
    EXPECT_EQ(j.value("labelHex").toString(), "575558202D20436166E9");
    EXPECT_EQ(j.value("start").toString().toStdString(), "2026-12-16T05:46:40.123Z");
    // toString() gives an empty string for null too, so a job that ended ok may have either an
    // empty reason or none.
    EXPECT_EQ(j.value("reason").toString().toStdString(),
              view.end() == JobEnd::Ok ? std::string() : view.FullReason());
    EXPECT_EQ(j.value("stepRunning").isNull(), !view.runningStep().has_value());
    if (view.end() == JobEnd::Ok) {
      EXPECT_EQ(j.value("versionAfter").toString(), "5.3.0.1");
      EXPECT_EQ(j.value("portAfter").toString(), "/dev/ttyUSB1");
      EXPECT_FALSE(j.value("backupFile").isNull());
      // A SHA-256 is 32 bytes, written as 64 hex digits.
      EXPECT_EQ(j.value("valuesSha256").toString().size(), 64);
      EXPECT_EQ(j.value("valuesLine").toInt(), 3);
    }
    if (view.end() == JobEnd::Interrupted) {
      EXPECT_TRUE(j.value("versionAfter").isNull());
    }
    // The journal line brought in by `records import` holds the same facts as the record.
    std::string error;
    const std::optional<wux::service::Record> imported =
        wux::service::RecordFromJournalLine(journalLine, &error);
    ASSERT_TRUE(imported.has_value()) << error;
    // The facts are compared and not the whole records: the tool, bench and operator strings given
    // to RecordOf above never went into the journal line, so an import cannot bring them back.
    EXPECT_EQ(wux::service::FactsOf(*imported), wux::service::FactsOf(record));
  }
}

// Why a transfer stopped and what that left on the device, as a job and the window's recorder
// both say it: the port lost says why first, then a refusal, then a closed port, then a give-up
// with its box; a settings upload whose closing block went out may have been saved.
TEST(TransferStop, EachStopIsSaidTheOneWay) {
  using wux::Outcome;
  using wux::TransferKind;
  // The three texts are the possible sources of a reason, and an empty one means that this source
  // has nothing to say. The outcome alone does not settle the wording: two cases below have
  // PortClosed and no lost line, but only the one with a `refusedWhy` is told as a refusal.
  struct Case {
    TransferKind kind;
    Outcome outcome;
    std::string lostWhy, refusedWhy, box;
    bool closingSent;
    std::string reason;
    std::string holds;
  };
  const std::string port = "/dev/ttyUSB0";
  const std::string keeps = "interrupted before any change: the device keeps what it held";
  // The second case carries an escape byte in the line's error text; it must come out as the
  // visible characters \x1B, so that a printed reason cannot steer a terminal. The first and last
  // cases both gave up, and only the one with a box gets the brackets.
  const std::vector<Case> cases = {
      {TransferKind::ReadBack, Outcome::GaveUp, "", "", "ERROR #0x04: Operation not completed!!",
       false,
       "the device stopped answering during the settings read-back (ERROR #0x04: Operation not "
       "completed!!)",
       keeps},
      {TransferKind::Firmware, Outcome::PortClosed, "the line hung up\x1b[2J", "", "", false,
       "the port /dev/ttyUSB0 went away during the firmware upload (the line hung up\\x1B[2J): "
       "the device was unplugged or hung up; flash it again before use",
       "the firmware upload was interrupted: flash it again before use"},
      {TransferKind::Settings, Outcome::PortClosed, "", "version 4.0.0.1 is not supported", "",
       false,
       "the device on /dev/ttyUSB0 was refused during the settings upload: version 4.0.0.1 is "
       "not supported; the device keeps its previous settings",
       "the settings upload was interrupted: the device keeps its previous settings"},
      {TransferKind::Settings, Outcome::PortClosed, "", "", "", true,
       "the port /dev/ttyUSB0 was closed during the settings upload; its last block went out, so "
       "the device may hold the new settings or its previous ones: read them to see",
       "the settings upload was interrupted after its last block went out: the device may hold "
       "the new settings or its previous ones; read them to see"},
      {TransferKind::Settings, Outcome::GaveUp, "", "", "", false,
       "the device stopped answering during the settings upload; the device keeps its previous "
       "settings",
       "the settings upload was interrupted: the device keeps its previous settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    wux::service::TransferStop stop;
    stop.kind = c.kind;
    stop.outcome = c.outcome;
    stop.port = port;
    stop.lostWhy = c.lostWhy;
    stop.refusedWhy = c.refusedWhy;
    stop.box = c.box;
    stop.closingSent = c.closingSent;
    EXPECT_EQ(wux::service::StoppedReason(stop), c.reason);
    // What the device holds follows from the kind of transfer and the closing block alone. The
    // refused settings upload and the one given up therefore share one text, though their reasons
    // differ.
    EXPECT_EQ(wux::service::DeviceHoldsText(wux::service::HoldsAfterStopped(c.kind, c.closingSent)),
              c.holds);
  }
  // Only a refusal for the version goes on to say what is served; the malformed identification
  // below ends after its reason. The served versions are asked for and not spelled out, so the
  // expected text follows the tool when they change.
  EXPECT_EQ(
      wux::service::RefusedReason(port, "version 4.0.0.1 is not supported", wux::Refusal::Version),
      "the device on /dev/ttyUSB0 was refused: version 4.0.0.1 is not supported; this tool "
      "serves devices of major version " +
          wux::service::ServedMajorVersions() + ".");
  EXPECT_EQ(wux::service::RefusedReason(port, "its identification is 47 bytes, not 48",
                                        wux::Refusal::Malformed),
            "the device on /dev/ttyUSB0 was refused: its identification is 47 bytes, not 48.");
}

}  // namespace
