// A record's words for a person (wuxctl's history and records, the station window's History
// tab) and the station window's questions to the records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "records/record_text.hpp"
#include "records/records_questions.hpp"
#include "records/records_time.hpp"

namespace {

using namespace wux::service;

// Local time is Central European, with its summer time.
class RecordTextTest : public ::testing::Test {
 protected:
  // The expected times in the tests below rest on this zone: UTC+1 in winter, UTC+2 from the last
  // Sunday of March to the last Sunday of October. The rule is spelled out in TZ itself, so no
  // zone database is needed, and tzset() makes the C library take it up before a test converts a
  // time.
  void SetUp() override {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
};

// A record with just enough filled in for the texts and questions below. An empty IMEI makes it
// unidentified, and an outcome other than Ok gets a reason. versionAfter stays empty, so a test
// that wants a version change sets it against the fixed versionBefore, 5.2.0.17.
Record Minimal(const std::string& imei, std::int64_t startMs, RecordOutcome outcome) {
  Record r;
  r.id = NewRecordId();
  r.startMs = startMs;
  r.endMs = startMs + 1000;
  r.program = "wuxctl";
  r.imei = imei;
  r.identified = !imei.empty();
  r.versionBefore = "5.2.0.17";
  r.asked = "read";
  r.outcome = outcome;
  if (outcome != RecordOutcome::Ok) r.reason = "the device gave no answer";
  return r;
}

// The words a record is shown in, the same for wuxctl and the station window: device text
// escaped, a version change shown, what the device may hold said once.
TEST_F(RecordTextTest, ARecordIsShownInTheSameWordsEverywhere) {
  struct VersionCase {
    std::string before, after, text;
  };
  // The arrow appears only when the later version is known and differs from the earlier one.
  // Control bytes come out as visible text: the single byte 1B becomes the four characters \x1B,
  // so a terminal does not act on it.
  const VersionCase versions[] = {
      {"5.2.0.17", "", "5.2.0.17"},
      {"5.2.0.17", "5.2.0.17", "5.2.0.17"},
      {"5.2.0.17", "5.3.0.1", "5.2.0.17 → 5.3.0.1"},
      {"", "", ""},
      {"5.2\x1B[2J", "", "5.2\\x1B[2J"},  // an imported record's bytes
      {"5.2.0.17", "6\x07", "5.2.0.17 → 6\\x07"},
  };
  for (const VersionCase& c : versions) {
    Record r = Minimal("356938035643809", 0, RecordOutcome::Ok);
    r.versionBefore = c.before;
    r.versionAfter = c.after;
    EXPECT_EQ(RecordVersionText(r), c.text) << c.before << " / " << c.after;
  }
  struct ReasonCase {
    std::string reason, mayHold, text;
  };
  // The two parts are joined with "; " only when both are present and differ; equal parts are said
  // once, and a lone part stands without a separator.
  const ReasonCase reasons[] = {
      {"", "", ""},
      {"the device gave no answer", "", "the device gave no answer"},
      {"the device gave no answer", "a partial firmware image",
       "the device gave no answer; a partial firmware image"},
      {"flash it again", "flash it again", "flash it again"},
      {"", "a partial firmware image", "a partial firmware image"},
      {"refused \x1B]0;x\x07", "", "refused \\x1B]0;x\\x07"},
  };
  for (const ReasonCase& c : reasons) {
    Record r = Minimal("356938035643809", 0, RecordOutcome::Failed);
    // Overwrites the reason that Minimal gives a failed record, so the rows with an empty reason
    // really test an empty one.
    r.reason = c.reason;
    r.deviceMayHold = c.mayHold;
    EXPECT_EQ(RecordReasonText(r), c.text) << c.reason << " / " << c.mayHold;
  }
  Record held = Minimal("356938035643809", 0, RecordOutcome::Ok);
  EXPECT_EQ(RecordHeldBeforeText(held), "version 5.2.0.17");
  held.versionBefore.clear();
  // A table that is present but has no network in use reads "networks: none". Without a table, as
  // in the check before, networks are not mentioned at all.
  held.networksBefore = RecordNetworkTable{};
  EXPECT_EQ(RecordHeldBeforeText(held), "version -; networks: none");
  (*held.networksBefore)[0] = {true, "Old-Net", false};
  (*held.networksBefore)[1] = {false, "Unused", false};
  (*held.networksBefore)[2] = {true, "Caf\xE9", false};
  // Slot 1 has its first flag false and is left out although it has a name. The lone byte E9 is
  // not valid UTF-8 and is shown escaped.
  EXPECT_EQ(RecordHeldBeforeText(held), "version -; networks: \"Old-Net\", \"Caf\\xE9\"");
  // 05:30 UTC in December is 06:30 local time, and the offset is part of the text.
  EXPECT_EQ(RecordWhenText(Minimal("1", *MsFromIso("2026-12-16T05:30:00.000Z"), RecordOutcome::Ok)),
            "2026-12-16 06:30:00 +01:00");
}

// The station window's questions: the days each asks for, in local time, and which of the
// records found answer it.
TEST_F(RecordTextTest, TheShopsQuestionsAskForTheirDaysAndKeepTheirRecords) {
  // The result is dereferenced unchecked, so each time given here must be one that MsFromIso can
  // parse.
  const auto at = [](const char* utc) { return *MsFromIso(utc); };
  struct DaysCase {
    const char* now;
    RecordsQuestion question;
    std::optional<std::int64_t> since, until;
  };
  // Bounds are local midnights written in UTC. For Wednesday 16 December the week starts on Monday
  // the 14th at 00:00 +01:00, which is 23:00 UTC on the 13th. The week has no upper bound;
  // yesterday has both.
  const DaysCase days[] = {
      // A Wednesday, a Monday just after midnight, a Sunday night: the week starts on Monday.
      {"2026-12-16T11:00:00.000Z", RecordsQuestion::FailuresThisWeek,
       at("2026-12-13T23:00:00.000Z"), std::nullopt},
      {"2026-12-13T23:30:00.000Z", RecordsQuestion::FailuresThisWeek,
       at("2026-12-13T23:00:00.000Z"), std::nullopt},
      {"2026-12-20T22:30:00.000Z", RecordsQuestion::FailuresThisWeek,
       at("2026-12-13T23:00:00.000Z"), std::nullopt},
      {"2026-12-16T11:00:00.000Z", RecordsQuestion::ServicedYesterday,
       at("2026-12-14T23:00:00.000Z"), at("2026-12-15T23:00:00.000Z")},
      // Yesterday across the change to summer time is 23 hours long.
      {"2026-03-30T10:00:00.000Z", RecordsQuestion::ServicedYesterday,
       at("2026-03-28T23:00:00.000Z"), at("2026-03-29T22:00:00.000Z")},
      {"2026-12-16T11:00:00.000Z", RecordsQuestion::Latest, std::nullopt, std::nullopt},
      {"2026-12-16T11:00:00.000Z", RecordsQuestion::Device, std::nullopt, std::nullopt},
  };
  for (const DaysCase& c : days) {
    SCOPED_TRACE(std::string(c.now) + " question " + std::to_string(static_cast<int>(c.question)));
    // The IMEI is handed over for every question, so the check below shows that it is dropped
    // where the question is not about one device.
    const RecordQuery q = QueryFor(c.question, "356938035643809", at(c.now));
    EXPECT_EQ(q.sinceMs, c.since);
    EXPECT_EQ(q.untilMs, c.until);
    EXPECT_FALSE(q.oldestFirst);
    EXPECT_EQ(q.imei, NeedsImei(c.question) ? "356938035643809" : "");
    EXPECT_EQ(q.limit, c.question == RecordsQuestion::Latest ? kLatestRecords : 0u);
    // The week's failures leave the outcome open: they cover both Failed and Refused, which a
    // single outcome cannot express, so Answers picks them from the records found.
    EXPECT_EQ(q.outcome, c.question == RecordsQuestion::ServicedYesterday
                             ? std::optional<RecordOutcome>(RecordOutcome::Ok)
                             : std::nullopt);
  }
  // Stated outright because the loop takes its expected IMEI from NeedsImei itself and would not
  // notice a wrong answer from it.
  EXPECT_TRUE(NeedsImei(RecordsQuestion::HeldBeforeChange));
  EXPECT_FALSE(NeedsImei(RecordsQuestion::FailuresThisWeek));

  const auto record = [](RecordOutcome outcome, std::vector<std::string> changed,
                         std::string after) {
    Record r = Minimal("356938035643809", 0, outcome);
    r.changedFields = std::move(changed);
    r.versionAfter = std::move(after);
    return r;
  };
  struct AnswerCase {
    RecordsQuestion question;
    Record record;
    bool answers;
  };
  // A device counts as changed when a field changed or when a later version is known and differs
  // from 5.2.0.17. A refused job counts as a failure, an interrupted one does not.
  const AnswerCase answers[] = {
      {RecordsQuestion::HeldBeforeChange, record(RecordOutcome::Ok, {"network 1 SSID"}, ""), true},
      {RecordsQuestion::HeldBeforeChange, record(RecordOutcome::Ok, {}, "5.3.0.1"), true},
      {RecordsQuestion::HeldBeforeChange, record(RecordOutcome::Ok, {}, "5.2.0.17"), false},
      {RecordsQuestion::HeldBeforeChange, record(RecordOutcome::Ok, {}, ""), false},
      {RecordsQuestion::FailuresThisWeek, record(RecordOutcome::Failed, {}, ""), true},
      {RecordsQuestion::FailuresThisWeek, record(RecordOutcome::Refused, {}, ""), true},
      {RecordsQuestion::FailuresThisWeek, record(RecordOutcome::Interrupted, {}, ""), false},
      {RecordsQuestion::FailuresThisWeek, record(RecordOutcome::Ok, {}, ""), false},
      {RecordsQuestion::Latest, record(RecordOutcome::Interrupted, {}, ""), true},
      {RecordsQuestion::Device, record(RecordOutcome::Failed, {}, ""), true},
      {RecordsQuestion::ServicedYesterday, record(RecordOutcome::Ok, {}, ""), true},
  };
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    // Answers is given no current time, and these records all start at 0: keeping to the right
    // days is the query's part. The index names the failing row.
    EXPECT_EQ(Answers(answers[i].question, answers[i].record), answers[i].answers) << i;
  }
}

}  // namespace
