// wuxctl report at the end of a station run: wuxctl station services real wuxsim processes (one
// of them faulty) into a SQLite file of the test's own, then wuxctl report writes the delivery
// report of the order, and of the day, read back with pdftotext and rendered with pdftoppm.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/sim_device.hpp"
#include "tests/report/pdf_tools.hpp"

namespace {

using wux::test::Contains;
using wux::test::SimDevice;

constexpr const char* kPassword = "hunter2-fleet";
constexpr const char* kSecondPassword = "Backroom-7731";

struct Ran {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// wuxctl with XDG_DATA_HOME in a folder of the test's own. `displayOutOfReach`: as in a shell
// whose DISPLAY names an X server that is not there, and no QT_QPA_PLATFORM.
Ran Ctl(const QStringList& args, const QString& dataHome, int waitMs = 120000,
        bool displayOutOfReach = false) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", dataHome);
  env.remove("WUX_RECORDS");
  if (displayOutOfReach) {
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    env.insert("DISPLAY", ":97");
  }
  p.setProcessEnvironment(env);
  p.start(WUXCTL_EXECUTABLE, args);
  Ran r;
  if (!p.waitForFinished(waitMs)) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "wuxctl did not finish: " << p.readAllStandardOutput().toStdString();
    return r;
  }
  r.exitCode = p.exitStatus() == QProcess::CrashExit ? -1 : p.exitCode();
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

void WriteText(const QString& path, const std::string& text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text.data(), static_cast<qint64>(text.size()));
}

TEST(ReportRun, TheReportOfAStationRunHoldsEveryDeviceAndNoPassword) {
  QTemporaryDir ports;
  QTemporaryDir files;
  const QString records = "sqlite:" + files.filePath("records.sqlite");
  struct Device {
    std::string imei;
    std::string version;
    std::vector<std::string> faults;
  };
  const std::vector<Device> fleet = {
      {"356938035643809", "5.2.0.17", {}},
      {"490154203237518", "3.1.0.4", {}},
      {"862305040998301", "5.1.0.0", {"--split", "7:0"}},
      {"351756051523999", "5.2.0.17", {"--silent-after", "0"}},
  };
  std::vector<std::unique_ptr<SimDevice>> sims;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    sims.push_back(std::make_unique<SimDevice>(ports.filePath("tty" + QString::number(i)),
                                               fleet[i].imei, fleet[i].version, fleet[i].faults));
  }
  WriteText(files.filePath("pass2.txt"), std::string(kSecondPassword) + "\n");
  const Ran station = Ctl({"station", "--ports", ports.filePath("tty*"), "--ssid1", "Shop-Net",
                           "--pass1", kPassword, "--ssid2", "Back-Room", "--pass2-file",
                           files.filePath("pass2.txt"), "--count", QString::number(fleet.size()),
                           "--records", records, "--station", "bench-7", "--operator", "ana"},
                          files.path());
  // The faulty device fails; the others are done.
  ASSERT_EQ(station.exitCode, 1) << station.out << station.err;

  WriteText(files.filePath("order.csv"),
            "# order 1187, handed in on Monday\nimei,customer\n356938035643809,Acme\n"
            "490154203237518,Acme\n862305040998301,Acme\n351756051523999,Acme\n"
            "999999999999994,Acme\n");
  const QString pdf = files.filePath("order-1187.pdf");
  // It needs no display: a DISPLAY out of reach does not stop it.
  const Ran report = Ctl({"report", pdf, "--order", files.filePath("order.csv"), "--shop",
                          "Fleet Service North", "--records", records},
                         files.path(), 120000, true);
  ASSERT_EQ(report.exitCode, 0) << report.out << report.err;
  EXPECT_TRUE(Contains(report.out, "4 devices (3 ok), 1 failed job, 1 of the order not serviced"))
      << report.out;

  const std::string text = wux::test::PdfText(pdf);
  for (const Device& d : fleet) {
    EXPECT_TRUE(Contains(text, d.imei)) << d.imei << "\n" << text;
    EXPECT_TRUE(Contains(text, d.version)) << d.version;
  }
  for (const char* part :
       {"Fleet Service North", "bench-7", "ana", "\"Shop-Net\"", "\"Back-Room\"",
        "the device stopped answering during the settings read-back", "Not serviced",
        "999999999999994", "Devices done per hour", "Results by reason"}) {
    EXPECT_TRUE(Contains(text, part)) << part << "\n" << text;
  }
  for (const char* password : {kPassword, kSecondPassword}) {
    EXPECT_FALSE(Contains(text, password)) << text;
    const QByteArray bytes = [&] {
      QFile f(pdf);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    EXPECT_FALSE(bytes.contains(password));
    EXPECT_FALSE(Contains(report.out + report.err, password));
  }

  // Page 1 drawn: a page of mostly white with the chart's green (ok) and red (not ok) bars.
  const QImage page = wux::test::PdfPage(pdf, 1, 50, files.filePath("page.png"));
  ASSERT_FALSE(page.isNull());
  EXPECT_GT(page.height(), page.width());
  EXPECT_GT(wux::test::PixelsLike(page, QColor(0x2e, 0x7d, 0x32)), 50);
  EXPECT_GT(wux::test::PixelsLike(page, QColor(0xc6, 0x28, 0x28)), 50);
  EXPECT_GT(wux::test::PixelsLike(page, Qt::white), page.width() * page.height() / 2);

  // The report of the last hour's jobs without an order holds the same devices.
  const QString day = files.filePath("today.pdf");
  const QString since = QDateTime::currentDateTime().addSecs(-3600).toString("yyyy-MM-dd HH:mm");
  const Ran today =
      Ctl({"report", day, "--since", since, "--station", "bench-7", "--records", records},
          files.path());
  ASSERT_EQ(today.exitCode, 0) << today.out << today.err;
  const std::string dayText = wux::test::PdfText(day);
  for (const Device& d : fleet) EXPECT_TRUE(Contains(dayText, d.imei)) << d.imei;
  EXPECT_FALSE(Contains(dayText, "Not serviced"));
}

// What report refuses, with what is wrong and a non-zero status; nothing is written then.
TEST(ReportRun, RefusesBadArgumentsAndWritesNothing) {
  QTemporaryDir files;
  const QString records = "sqlite:" + files.filePath("records.sqlite");
  WriteText(files.filePath("bad.csv"), "356938035643809\nnot-an-imei\n");
  const QString pdf = files.filePath("out.pdf");
  struct Case {
    QStringList args;
    int exitCode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"report"}, 2, "report needs the PDF to write"},
      {{"report", pdf, "--order", files.filePath("bad.csv")},
       2,
       "line 2: 'not-an-imei' is not an IMEI"},
      {{"report", pdf, "--order", files.filePath("none.csv")}, 2, "cannot open"},
      {{"report", pdf, "--since", "someday"}, 2, "--since"},
      {{"report", pdf, "--since", "today", "--until", "yesterday"}, 2, "--until is not after"},
      {{"report", pdf, "--imei", "1"}, 2, "--imei does not belong to report"},
      {{"report", pdf, "other.pdf"}, 2, "report writes one PDF"},
      {{"report", pdf, "--records", "none"}, 2, "records are off"},
      // An empty store: nothing to report.
      {{"report", pdf, "--records", records}, 1, "holds no record that matches"},
  };
  for (const Case& c : cases) {
    const Ran r = Ctl(c.args, files.path(), 30000);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(' ').toStdString() << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, c.error)) << c.args.join(' ').toStdString() << ": " << r.err;
    EXPECT_FALSE(QFile::exists(pdf)) << c.args.join(' ').toStdString();
  }
  const Ran help = Ctl({"help", "report"}, files.path(), 30000);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.out, "--order FILE")) << help.out;
}

}  // namespace
