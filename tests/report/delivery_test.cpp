// The delivery report's content from records (which job stands for a device, the order's
// devices without one, the failures, the chart's counts) and its PDF read back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "report/delivery.hpp"
#include "report/delivery_pdf.hpp"
#include "tests/integration/sim_device.hpp"
#include "tests/report/pdf_tools.hpp"

namespace {

using wux::report::Delivery;
using wux::report::MakeDelivery;
using wux::report::ParseOrder;
using wux::service::Record;
using wux::service::RecordOutcome;
using wux::test::Contains;

// 2026-12-16 10:00:00 UTC.
constexpr std::int64_t kT0 = 1797415200000;
constexpr std::int64_t kMinute = 60 * 1000;

Record Job(std::string imei, std::int64_t startMinute, RecordOutcome outcome,
           std::string versionBefore, std::string reason = "") {
  Record r;
  r.id = imei + "-" + std::to_string(startMinute);
  r.imei = std::move(imei);
  r.identified = !r.imei.empty();
  r.startMs = kT0 + startMinute * kMinute;
  r.endMs = r.startMs + kMinute;
  r.station = "bench-1";
  r.operatorName = "ana";
  r.port = "/dev/ttyACM0";
  r.versionBefore = std::move(versionBefore);
  r.outcome = outcome;
  r.reason = std::move(reason);
  return r;
}

wux::service::RecordNetworkTable Networks(std::vector<std::string> ssids) {
  wux::service::RecordNetworkTable table{};
  for (std::size_t i = 0; i < ssids.size(); ++i) {
    table[i].inUse = !ssids[i].empty();
    table[i].ssid = ssids[i];
    table[i].passwordChanged = true;
  }
  return table;
}

// Device A failed, then came back and was serviced (firmware and networks); B was serviced an
// hour later without a write; C is not of the order; one job identified no device.
std::vector<Record> Fleet() {
  std::vector<Record> records;
  records.push_back(Job("356938035643809", 5, RecordOutcome::Failed, "5.2.0.17",
                        "the device stopped answering during the settings read-back"));
  Record serviced = Job("356938035643809", 20, RecordOutcome::Ok, "5.2.0.17");
  serviced.versionAfter = "5.3.0.1";
  serviced.networksBefore = Networks({"Old-Net"});
  serviced.networksAfter = Networks({"Shop-Net", "", "Back-Room"});
  records.push_back(serviced);
  records.push_back(Job("490154203237518", 70, RecordOutcome::Ok, "3.1.0.4"));
  records.push_back(Job("111111111111111", 75, RecordOutcome::Ok, "5.2.0.17"));
  records.push_back(Job("", 80, RecordOutcome::Failed, "", "no device answered on the port"));
  return records;
}

TEST(Order, TakesTheFirstColumnOfEachLine) {
  struct Case {
    const char* text;
    std::vector<std::string> imeis;
  };
  const std::vector<Case> cases = {
      {"356938035643809\n490154203237518\n", {"356938035643809", "490154203237518"}},
      // A CSV with a header, quoted cells, CRLF, comments, blank lines and a repeat.
      {"imei,customer\r\n\"356938035643809\",Acme\r\n# returned later\r\n\r\n"
       "490154203237518 , Acme\r\n356938035643809,again\r\n",
       {"356938035643809", "490154203237518"}},
      {"  356938035643809;x\n490154203237518\tnote", {"356938035643809", "490154203237518"}},
  };
  for (const Case& c : cases) {
    const wux::report::OrderParse order = ParseOrder(c.text);
    EXPECT_TRUE(order.ok) << c.text << ": " << order.error;
    EXPECT_EQ(order.imeis, c.imeis) << c.text;
  }
}

TEST(Order, RefusesWhatIsNoListOfImeisAndSaysWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"356938035643809\n35693803564380X\n", "line 2: '35693803564380X' is not an IMEI"},
      {"imei\n356938035643809\nimei\n", "line 3: 'imei' is not an IMEI"},
      {"# nothing yet\n\n", "names no IMEI"},
      {"", "names no IMEI"},
      // Device-like text in a bad line is shown escaped.
      {"1\n\x1b[2Jx\n", "'\\x1B[2Jx'"},
  };
  for (const Case& c : cases) {
    const wux::report::OrderParse order = ParseOrder(c.text);
    EXPECT_FALSE(order.ok) << c.text;
    EXPECT_TRUE(Contains(order.error, c.error)) << order.error;
  }
}

TEST(Order, IsReadOnlyFromARegularFile) {
  QTemporaryDir dir;
  const std::string fifo = dir.filePath("order").toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const wux::report::OrderParse fromFifo = wux::report::ReadOrderFile(fifo);
  EXPECT_FALSE(fromFifo.ok);
  EXPECT_TRUE(Contains(fromFifo.error, "named pipe")) << fromFifo.error;
  const wux::report::OrderParse missing =
      wux::report::ReadOrderFile(dir.filePath("none.csv").toStdString());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(Contains(missing.error, "cannot open")) << missing.error;
}

TEST(Delivery, AnOrderShowsEachDeviceByItsLastJobInTheOrdersOrder) {
  const std::vector<std::string> order = {"490154203237518", "356938035643809", "862305040998301"};
  const Delivery d = MakeDelivery(Fleet(), order, "Fleet Service", "order o.csv", kT0);
  ASSERT_EQ(d.devices.size(), 2u);
  EXPECT_EQ(d.devices[0].imei, "490154203237518");
  EXPECT_FALSE(d.devices[0].wroteNetworks);
  EXPECT_EQ(d.devices[0].versionAfter, "3.1.0.4");
  const auto& a = d.devices[1];
  EXPECT_EQ(a.imei, "356938035643809");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.jobs, 2);
  EXPECT_EQ(a.versionBefore, "5.2.0.17");
  EXPECT_EQ(a.versionAfter, "5.3.0.1");
  EXPECT_EQ(a.networksSet, (std::vector<std::string>{"Shop-Net", "Back-Room"}));
  EXPECT_EQ(d.notServiced, std::vector<std::string>{"862305040998301"});
  // The failed first job of A is still a failure of the run; C and the port job are not of it.
  ASSERT_EQ(d.failures.size(), 1u);
  EXPECT_EQ(d.failures[0].imei, "356938035643809");
  EXPECT_TRUE(Contains(d.failures[0].reason, "stopped answering"));
  EXPECT_EQ(d.jobs, 3);
  EXPECT_EQ(d.devicesOk, 2);
  EXPECT_EQ(d.byReason, (std::vector<std::pair<std::string, int>>{{"ok", 2}}));
  // A was done in the first hour, B in the second.
  ASSERT_EQ(d.perHour.size(), 2u);
  EXPECT_EQ(d.perHour.begin()->second, std::make_pair(1, 0));
  EXPECT_EQ(d.perHour.rbegin()->second, std::make_pair(1, 0));
  EXPECT_EQ(d.stations, std::vector<std::string>{"bench-1"});
  EXPECT_EQ(d.operators, std::vector<std::string>{"ana"});
}

TEST(Delivery, ASpanShowsEveryJobAndCountsResultsByReason) {
  std::vector<Record> records = Fleet();
  // A device that failed last stays failed, under its reason.
  records.push_back(Job("490154203237518", 90, RecordOutcome::Failed, "3.1.0.4",
                        "the device refused the settings"));
  const Delivery d = MakeDelivery(records, std::nullopt, "", "today", kT0);
  ASSERT_EQ(d.devices.size(), 4u);
  EXPECT_EQ(d.devices[3].imei, "-");
  EXPECT_EQ(d.devices[1].result, "failed");
  EXPECT_EQ(d.devices[1].reason, "the device refused the settings");
  EXPECT_EQ(d.failures.size(), 3u);
  EXPECT_EQ(d.devicesOk, 2);
  EXPECT_EQ(d.byReason,
            (std::vector<std::pair<std::string, int>>{{"ok", 2},
                                                      {"no device answered on the port", 1},
                                                      {"the device refused the settings", 1}}));
  int done = 0;
  int notOk = 0;
  for (const auto& [hour, counts] : d.perHour) {
    done += counts.first + counts.second;
    notOk += counts.second;
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(notOk, 2);
}

// The chart's time axis: hours over up to two days, days over up to two months, else weeks;
// every bucket from the first to the last, the quiet ones too, and no device lost.
TEST(Delivery, TheChartCountsEveryDeviceInBucketsThatFitTheSpan) {
  constexpr std::int64_t kHour = 60;
  struct Case {
    std::vector<std::int64_t> minutes;  // when each device's job started, from kT0
    std::string unit;
    std::size_t buckets;
  };
  const std::vector<Case> cases = {
      {{0, 5, 3 * kHour + 5}, "hour", 4},
      {{0, 30 * kHour}, "hour", 31},
      {{0, 3 * 24 * kHour, 9 * 24 * kHour + 1}, "day", 10},
      {{0, 100 * 24 * kHour}, "week", 0},  // 15 weeks or 16, as the days fall
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < c.minutes.size(); ++i) {
      records.push_back(Job("3569380356438" + std::to_string(10 + i), c.minutes[i],
                            i == 0 ? RecordOutcome::Failed : RecordOutcome::Ok, "5.2.0.17",
                            i == 0 ? "the port went away" : ""));
    }
    const wux::report::DoneChart chart =
        wux::report::DoneByTime(MakeDelivery(records, std::nullopt, "", "span", kT0));
    EXPECT_EQ(chart.unit, c.unit) << c.minutes.back();
    if (c.buckets != 0) {
      EXPECT_EQ(chart.buckets.size(), c.buckets) << c.minutes.back();
    } else {
      EXPECT_GE(chart.buckets.size(), 15u);
      EXPECT_LE(chart.buckets.size(), 16u);
    }
    int ok = 0;
    int notOk = 0;
    for (const auto& b : chart.buckets) {
      ok += b.ok;
      notOk += b.notOk;
      EXPECT_FALSE(b.label.empty());
    }
    EXPECT_EQ(ok, static_cast<int>(c.minutes.size()) - 1) << c.minutes.back();
    EXPECT_EQ(notOk, 1) << c.minutes.back();
    ASSERT_FALSE(chart.buckets.empty());
    EXPECT_EQ(chart.buckets.front().notOk, 1);
    EXPECT_EQ(chart.buckets.back().ok, 1);
  }
}

TEST(Delivery, DeviceTextIsEscaped) {
  std::vector<Record> records = {Job("356938035643809", 0, RecordOutcome::Ok, "5.2\x1b[2J")};
  records[0].networksAfter = Networks({"Caf\xe9\x1b]0;x\x07"});
  records[0].station = "bench\x1b[31m";
  const Delivery d = MakeDelivery(records, std::nullopt, "Shop\x1b[0m", "today", kT0);
  ASSERT_EQ(d.devices.size(), 1u);
  for (const std::string& text : {d.devices[0].versionBefore, d.devices[0].networksSet.at(0),
                                  d.devices[0].station, d.shop, d.stations.at(0)}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  }
}

// The PDF as a reader gets it: every device, its versions and networks, the failures and the
// order's missing devices, on as many pages as it takes, the table's head on each.
TEST(DeliveryPdf, HoldsEveryDeviceOnAsManyPagesAsItTakes) {
  std::vector<Record> records = Fleet();
  std::vector<std::string> order = {"356938035643809", "490154203237518", "862305040998301"};
  for (int i = 0; i < 70; ++i) {
    const std::string imei = "35000000000" + std::to_string(1000 + i);
    records.push_back(Job(imei, 100 + i, i % 7 == 0 ? RecordOutcome::Failed : RecordOutcome::Ok,
                          "5.2.0.17", i % 7 == 0 ? "the port went away" : ""));
    order.push_back(imei);
  }
  const Delivery d = MakeDelivery(records, order, "Fleet Service North", "order o.csv", kT0);
  QTemporaryDir dir;
  const QString pdf = dir.filePath("report.pdf");
  ASSERT_EQ(wux::report::WriteDeliveryPdf(d, pdf.toStdString()), "");
  const std::string text = wux::test::PdfText(pdf);
  for (const std::string& imei : order) {
    EXPECT_TRUE(Contains(text, imei)) << imei;
  }
  for (const char* part :
       {"Fleet Service North", "5.2.0.17 → 5.3.0.1", "\"Shop-Net\"", "\"Back-Room\"",
        "stopped answering", "the port went away", "Not serviced", "bench-1", "ana",
        "Devices done per hour", "Results by reason"}) {
    EXPECT_TRUE(Contains(text, part)) << part << "\n" << text;
  }
  const int pages = wux::test::PdfPages(pdf);
  EXPECT_GE(pages, 2);
  EXPECT_TRUE(Contains(text, "page " + std::to_string(pages)));
  // The devices' table head stands on every page it runs over.
  EXPECT_GE(wux::test::CountOf(text, "Networks set"), 2);
}

TEST(DeliveryPdf, ARefusedPathLeavesNothing) {
  QTemporaryDir dir;
  const Delivery d = MakeDelivery(Fleet(), std::nullopt, "", "today", kT0);
  const std::string error =
      wux::report::WriteDeliveryPdf(d, dir.filePath("missing/report.pdf").toStdString());
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

}  // namespace
