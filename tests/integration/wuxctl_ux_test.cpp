// What a new user meets in wuxctl, run against the real wuxsim over real pseudo-terminals:
// progress in a pipe and on a terminal, the help texts and output levels, the networks beyond the
// first three, and what is refused before the port opens.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include "cli/cli.hpp"
#include "service/station_profile.hpp"
#include "tests/integration/capture.hpp"
#include "tests/integration/sim_device.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wux::test::Capture;

struct CtlResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

CtlResult RunCtl(const QStringList& args, const QProcessEnvironment& env = {},
                 bool merged = false) {
  QProcess p;
  if (!env.isEmpty()) p.setProcessEnvironment(env);
  if (merged) p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(WUXCTL_EXECUTABLE, args);
  EXPECT_TRUE(p.waitForStarted());
  if (!p.waitForFinished(100000)) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "wuxctl did not finish";
  }
  CtlResult r;
  r.exitCode = p.exitStatus() == QProcess::CrashExit ? -1 : p.exitCode();
  r.out = p.readAllStandardOutput().toStdString();
  if (!merged) r.err = p.readAllStandardError().toStdString();
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& part) {
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [&part](const std::string& l) { return Contains(l, part); });
  return it == lines.end() ? -1 : it - lines.begin();
}

bool Matches(const std::string& text, const QString& pattern) {
  return QRegularExpression(pattern).match(QString::fromStdString(text)).hasMatch();
}

std::optional<Bytes> ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray b = f.readAll();
  return Bytes(b.begin(), b.end());
}

// A simulator with its sector (the default one, or `sector`) and what it commits in files.
class Sim {
 public:
  explicit Sim(std::optional<wuxsim::Sector> sector = std::nullopt,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--verbose", "--sector-out",
                                     dir_.filePath("out.bin").toStdString()};
    if (sector) {
      QFile f(dir_.filePath("in.bin"));
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(reinterpret_cast<const char*>(sector->data()), static_cast<qint64>(sector->size()));
      f.close();
      args.push_back("--sector-in");
      args.push_back(dir_.filePath("in.bin").toStdString());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    wuxsim::SimProcess::Options options;
    options.stderrPath = dir_.filePath("sim.log").toStdString();
    process_ = std::make_unique<wuxsim::SimProcess>(args, options);
  }
  QString port() const { return QString::fromStdString(process_->port()); }
  std::optional<Bytes> sector() const { return ReadFile(dir_.filePath("out.bin")); }
  QString file(const QString& name) const { return dir_.filePath(name); }
  // What the simulator logged (--verbose): for the message of a failure.
  std::string log() const {
    const auto b = ReadFile(dir_.filePath("sim.log"));
    return b ? std::string(b->begin(), b->end()) : std::string();
  }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<wuxsim::SimProcess> process_;
};

// The default sector with networks in use in slots 4, 7 and 10 (counted from 1), one of them
// named with bytes that must not reach a terminal raw.
wuxsim::Sector ThreeHiddenNetworks() {
  wuxsim::Sector s = wuxsim::DefaultSector();
  wuxsim::WriteNetwork(s, 6, 1, "Yard\x1b[2J\xE9", "yard-secret-1");
  wuxsim::WriteNetwork(s, 9, 1, "Office-5G", "office-secret-2");
  return s;
}

// The default sector with nothing in use beyond the first three slots.
wuxsim::Sector NoHiddenNetworks() {
  wuxsim::Sector s = wuxsim::DefaultSector();
  s[wuxsim::SlotOffset(3) + wuxsim::kSlotFlagOffset] = 0;
  return s;
}

// --- progress ----------------------------------------------------------------------------------

struct UploadCase {
  std::string name;
  QStringList args;    // after --port
  std::string moving;  // what the progress lines say is uploaded
  bool backupFirst;    // restore: a backup of the same device is made first
};
// A case is named by its name in test lists, not shown as its bytes.
void PrintTo(const UploadCase& c, std::ostream* os) {
  *os << c.name;
}

class Progress : public ::testing::TestWithParam<UploadCase> {};

// In a pipe, an upload says where it is at every tenth: one line each, in order, the last at
// 100 %; and the job ends with how long it took.
TEST_P(Progress, InAPipeAnUploadPrintsOneLineAtEveryTenth) {
  const UploadCase& c = GetParam();
  Sim sim;
  QStringList args = c.args;
  if (c.backupFirst) {
    const QString backup = sim.file("b.json");
    ASSERT_EQ(RunCtl({"--port", sim.port(), "backup", backup}).exitCode, 0);
    args << backup;
  }
  const CtlResult r = RunCtl(QStringList{"--port", sim.port()} + args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<int> tenths;
  unsigned total = 0;
  const QRegularExpression line(
      QString::fromStdString("^wuxctl: " + c.moving + R"(: (\d+)% \((\d+)/(\d+) blocks\)$)"));
  for (const std::string& l : Lines(r.err)) {
    const auto m = line.match(QString::fromStdString(l));
    if (!m.hasMatch()) continue;
    const int percent = m.captured(1).toInt();
    const unsigned position = m.captured(2).toUInt();
    total = m.captured(3).toUInt();
    EXPECT_EQ(percent, static_cast<int>(position * 100 / total)) << l;
    tenths.push_back(percent / 10);
  }
  EXPECT_EQ(tenths, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << r.err;
  EXPECT_GT(total, 0u);
  EXPECT_FALSE(Contains(r.err, "\r")) << "a bar drawn into a pipe";
  ASSERT_FALSE(Lines(r.out).empty());
  const std::string kind = c.args.front().toStdString();
  EXPECT_TRUE(
      Matches(Lines(r.out).back(), QString::fromStdString("^" + kind + R"( took \d+\.\d s$)")))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, Progress,
    ::testing::Values(
        UploadCase{"Write", {"write", "--ssid2", "Yard"}, "uploading the settings", false},
        UploadCase{"Flash", {"flash"}, "uploading the firmware", false},
        UploadCase{"Restore", {"restore"}, "uploading the settings", true}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.name; });

// flash names the image it is about to upload: its major version and its size.
TEST(Progress, FlashNamesTheImageBeforeItUploadsIt) {
  const auto image = ReadFile(FIRMWARE_DIR "/v5.bin");
  ASSERT_TRUE(image.has_value());
  Sim sim;
  const CtlResult r = RunCtl({"--port", sim.port(), "flash"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  const std::string named =
      "Firmware image for major version 5: " + std::to_string(image->size()) + " bytes";
  const auto at = IndexOf(lines, named);
  ASSERT_GE(at, 0) << r.out;
  EXPECT_LT(at, IndexOf(lines, "Updating firmware...")) << r.out;
}

// The bar's rate and time left, worked out from the blocks moved and the time they took.
TEST(Progress, TheBarShowsTheRateAndTheTimeLeft) {
  struct Case {
    unsigned position, max, start;
    double seconds;
    std::size_t bytes;
    std::string expected;
  };
  const std::string half = "[" + std::string(15, '#') + std::string(15, '-') + "] 50% ";
  const std::vector<Case> cases = {
      // Nothing moved yet, or no time: no rate to give.
      {0, 93, 0, 0.0, 4096, "[" + std::string(30, '-') + "] 0% (0/93)"},
      {47, 93, 47, 1.0, 4096, half + "(47/93)"},
      {47, 93, 1, 0.0, 4096, half + "(47/93)"},
      // 46 blocks in 2 s of 4096 / 93 bytes each: 1013 B/s, 46 blocks to go: 2 s.
      {47, 93, 1, 2.0, 4096, half + "(47/93) 1.0 kB/s, 2 s left"},
      // 10 blocks a second of 114616 / 2389 bytes: 480 B/s; 2379 blocks to go: 238 s.
      {10, 2389, 0, 1.0, 114616,
       "[" + std::string(30, '-') + "] 0% (10/2389) 480 B/s, 3 min 58 s left"},
      // Size unknown: the rate in blocks.
      {20, 100, 10, 4.0, 0,
       "[######------------------------] 20% (20/100) 2.5 blocks/s, 32 s left"},
      // Done: nothing left.
      {93, 93, 3, 1.5, 4096, "[" + std::string(30, '#') + "] 100% (93/93) 2.6 kB/s, 0 s left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wux::cli::ProgressBarText(c.position, c.max, c.start, c.seconds, c.bytes),
              c.expected);
  }
}

// On a terminal the bar is redrawn in place, with the rate and the time left, and no plain
// progress line is printed.
TEST(Progress, OnATerminalTheBarShowsTheRateAndTheTimeLeft) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  Sim sim;
  QProcess p;
  p.setStandardErrorFile(QString::fromLocal8Bit(name));
  p.start(WUXCTL_EXECUTABLE, {"--port", sim.port(), "write", "--ssid2", "Yard"});
  ASSERT_TRUE(p.waitForStarted());
  std::string terminal;
  const auto drain = [&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) terminal.append(buffer, n);
  };
  for (int waited = 0; p.state() != QProcess::NotRunning && waited < 100000; waited += 20) {
    p.waitForFinished(20);
    drain();
  }
  // The system hands a pseudo-terminal's bytes on a little after they were written: a mark
  // written after wuxctl has ended comes after everything it wrote, and the terminal is read up
  // to it.
  const std::string mark = "\x01wuxctl-ended\x01";
  ASSERT_EQ(::write(slave, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
  for (int waited = 0; !terminal.ends_with(mark) && waited < 10000; waited += 5) {
    pollfd ready{master, POLLIN, 0};
    ::poll(&ready, 1, 5);
    drain();
  }
  ASSERT_TRUE(terminal.ends_with(mark)) << "the mark did not come through:\n" << terminal;
  terminal.resize(terminal.size() - mark.size());
  ::close(slave);
  ::close(master);
  EXPECT_EQ(p.exitCode(), 0) << terminal;
  EXPECT_FALSE(Contains(terminal, "blocks)")) << "a plain progress line on a terminal";
  bool rated = false;
  std::string last;
  std::istringstream parts(terminal);
  for (std::string part; std::getline(parts, part, '\r');) {
    if (Matches(
            part,
            R"(^\[[#-]{30}\] \d+% \(\d+/93\) \d+(\.\d)? k?B/s, (\d+ min )?\d+ s left\x1b\[K$)")) {
      rated = true;
      last = part;
    }
  }
  EXPECT_TRUE(rated) << terminal;
  EXPECT_TRUE(Contains(last, "100% (93/93)")) << last;
}

// --- help and output levels --------------------------------------------------------------------

using wux::test::RunInProcess;

// --help is a short overview; a command's help, asked for any of three ways, is the same text:
// its usage, its options and an example.
TEST(Help, AnOverviewAndEachCommandsOwnHelp) {
  std::string overview, err;
  ASSERT_EQ(RunInProcess({"--help"}, overview, err), 0);
  EXPECT_EQ(err, "");
  EXPECT_LT(Lines(overview).size(), 50u) << overview;
  for (const char* part : {"Commands:", "wuxctl help COMMAND", "-v, --verbose", "-q, --quiet"}) {
    EXPECT_TRUE(Contains(overview, part)) << part;
  }
  EXPECT_FALSE(Contains(overview, "--passN-file")) << "the overview holds a command's options";
  for (const std::vector<std::string>& same : {std::vector<std::string>{"-h"}, {"help"}}) {
    std::string out;
    ASSERT_EQ(RunInProcess(same, out, err), 0);
    EXPECT_EQ(out, overview) << same.front();
  }

  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"ports", {"--json"}},
      {"read", {"--show-passwords", "--json", "otherNetworks", "--port PORT"}},
      {"write", {"--ssidN-hex HEX", "--passN-file FILE", "--no-verify", "slots 4 to 10"}},
      {"flash", {"major version"}},
      {"backup", {"mode 0600", "<IMEI>-<UTC time>.json"}},
      {"restore", {"--networks-only", "--no-verify"}},
      {"verify", {"differing byte ranges"}},
      {"station", {"--ports GLOB", "--journal FILE", "PORT IMEI VERSION ok (12.3 s)"}},
  };
  for (const auto& [command, parts] : commands) {
    SCOPED_TRACE(command);
    std::string help;
    ASSERT_EQ(RunInProcess({"help", command}, help, err), 0) << err;
    EXPECT_TRUE(Contains(help, "wuxctl")) << help;
    EXPECT_TRUE(Contains(help, " " + command)) << help;
    EXPECT_TRUE(Matches(help, QString::fromStdString("\nExample:\n  wuxctl .*" + command))) << help;
    for (const std::string& part : parts) EXPECT_TRUE(Contains(help, part)) << part;
    EXPECT_NE(help, overview);
    for (const std::vector<std::string>& same : {std::vector<std::string>{command, "--help"},
                                                 {"-h", command},
                                                 {"--port", "x", command, "--help"}}) {
      std::string out;
      ASSERT_EQ(RunInProcess(same, out, err), 0);
      EXPECT_EQ(out, help) << same.front() << " " << same.back();
    }
  }
}

// Usage errors of this kind: exit 2, one line naming what is wrong, then the pointer to --help.
TEST(Help, WrongWordsAreNamedAsWhatTheyAre) {
  const std::string secret = "hunter2-secret";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "unknown option -x (argument 1): the short options are -h, -v and -q"},
      {{"read", "-s"}, "unknown option -s (argument 2)"},
      {{"--port", "p", "write", "--pass1", secret, "-" + secret},
       "unknown option at argument 6: the short options are -h, -v and -q"},
      {{"bogus"},
       "unknown command 'bogus': use ports, read, write, flash, backup, restore, "
       "verify, station, history, records, report, order, doctor or help"},
      {{"help", "bogus"}, "help knows no command 'bogus'"},
      {{"help", "read", "write"}, "help takes one command: wuxctl help COMMAND"},
      {{"-q", "read", "-v"}, "-q (--quiet) and -v (--verbose) exclude each other"},
      {{"station", "-v"}, "-v (--verbose) does not belong to station"},
      {{"ports", "-q"}, "ports takes no options but --json"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    std::string out, err;
    EXPECT_EQ(RunInProcess(args, out, err), wux::cli::kExitUsage);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(Contains(err, "wuxctl: " + error)) << err;
    EXPECT_EQ(Lines(err).size(), 2u) << err;
    EXPECT_FALSE(Contains(err, secret)) << err;
  }
}

// -v shows every step and every package, in hex; -q only the result (and notes); both keep
// standard error safe for a terminal.
TEST(OutputLevel, VerboseShowsEveryPackageInHexAndQuietOnlyTheResult) {
  // A label with an escape sequence: in a package it is hex like every other byte.
  Sim sim(std::nullopt, {"--name-a", "W\x1b[2J"});

  CtlResult r = RunCtl({"-v", "--port", sim.port(), "read"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QRegularExpression package(
      R"(^wuxctl: (sent|received) (\d+) bytes?: ([0-9A-F]{2}(?: [0-9A-F]{2})*)$)");
  int sent = 0;
  int received = 0;
  for (const std::string& line : Lines(r.err)) {
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        << line;
    const auto m = package.match(QString::fromStdString(line));
    if (!m.hasMatch()) continue;
    EXPECT_EQ(m.captured(3).size(), m.captured(2).toInt() * 3 - 1) << line;
    EXPECT_TRUE(m.captured(3).startsWith("BC")) << line;
    (m.captured(1) == "sent" ? sent : received)++;
  }
  // The identification and nine read blocks come in; nine read requests go out.
  EXPECT_GE(received, 10) << r.err;
  EXPECT_GE(sent, 9) << r.err;
  // The identification's payload holds the label's bytes: 57 1B 5B 32 4A is "W\x1b[2J".
  EXPECT_TRUE(Contains(r.err, "57 1B 5B 32 4A")) << r.err;
  const std::vector<std::string> err = Lines(r.err);
  EXPECT_LT(IndexOf(err, "wuxctl: step identify"), IndexOf(err, "wuxctl: step identify done: "));
  EXPECT_LT(IndexOf(err, "wuxctl: step read"),
            IndexOf(err, "wuxctl: step read done: settings read"));
  EXPECT_TRUE(Contains(r.out, "Network 1: SSID")) << r.out;

  // Quiet: the result only.
  struct QuietCase {
    QStringList args;
    std::string out;  // the whole of standard output ("" : see below)
  };
  const QString backup = sim.file("q.json");
  const std::vector<QuietCase> cases = {
      {{"read"},
       "Network 1: SSID \"Workshop-2G\" password \"************\"\n"
       "Network 2: SSID \"Depot WiFi\" password \"***********\"\n"
       "Network 3: (empty)\n"
       "In use beyond the first three: network 4 SSID \"Backup-AP\" (a write frees it)\n"},
      {{"backup", backup}, "backup: backup written: " + backup.toStdString() + "\n"},
      {{"verify", backup}, "verify: the settings match the backup\n"},
      {{"write", "--ssid2", "Yard"}, "write: verified\n"},
  };
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    r = RunCtl(QStringList{"-q", "--port", sim.port()} + c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Only the note of what the write frees reaches standard error.
    for (const std::string& line : Lines(r.err)) {
      EXPECT_TRUE(Contains(line, "wuxctl: note: this write frees")) << line;
    }
  }
}

// --- networks beyond the first three -----------------------------------------------------------

// read lists every other slot in use by its SSID (escaped), never its password, in text and JSON.
TEST(HiddenNetworks, ReadListsTheSlotsInUseBeyondTheFirstThree) {
  Sim sim(ThreeHiddenNetworks());
  CtlResult r = RunCtl({"--port", sim.port(), "read", "--show-passwords"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  const auto first = IndexOf(lines, "In use beyond the first three: ");
  ASSERT_GE(first, 0) << r.out;
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + first, lines.begin() + first + 3),
      (std::vector<std::string>{
          "In use beyond the first three: network 4 SSID \"Backup-AP\" (a write frees it)",
          "In use beyond the first three: network 7 SSID \"Yard\\x1B[2J\\xE9\" (a write "
          "frees it)",
          "In use beyond the first three: network 10 SSID \"Office-5G\" (a write frees it)"}));
  // Scripts count the rows by their "Network N:" lines: still three.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Network ", 0) == 0; }),
            3)
      << r.out;
  for (const char* secret : {"backup-key-7", "yard-secret-1", "office-secret-2"}) {
    EXPECT_FALSE(Contains(r.out + r.err, secret)) << secret;
  }

  r = RunCtl({"--port", sim.port(), "read", "--json", "--show-passwords"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
  const QJsonArray others = json["otherNetworks"].toArray();
  ASSERT_EQ(others.size(), 3) << r.out;
  const std::vector<std::pair<int, QString>> expected = {
      {4, "4261636B75702D4150"}, {7, "596172641B5B324AE9"}, {10, "4F66666963652D3547"}};
  for (qsizetype i = 0; i < others.size(); ++i) {
    const QJsonObject o = others[i].toObject();
    EXPECT_EQ(o.keys(), (QStringList{"slot", "ssid", "ssidHex"})) << r.out;
    EXPECT_EQ(o["slot"].toInt(), expected[i].first);
    EXPECT_EQ(o["ssidHex"].toString(), expected[i].second);
  }
  for (const char* secret : {"backup-key-7", "yard-secret-1", "office-secret-2"}) {
    EXPECT_FALSE(Contains(r.out, secret)) << secret;
  }

  // None in use: no line, and an empty list.
  Sim plain(NoHiddenNetworks());
  r = RunCtl({"--port", plain.port(), "read", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(r.out))
                  .object()["otherNetworks"]
                  .toArray()
                  .isEmpty())
      << r.out;
  r = RunCtl({"--port", plain.port(), "read"});
  EXPECT_EQ(IndexOf(Lines(r.out), "In use beyond"), -1) << r.out;
}

// Every write that frees networks in use says which, before the upload starts; one that frees
// none, or that puts a whole sector back, says nothing. The bytes written stay as they were.
TEST(HiddenNetworks, AWriteNamesTheNetworksItFreesBeforeTheUpload) {
  const std::string note =
      "wuxctl: note: this write frees networks in use beyond the first three: slot 4 "
      "\"Backup-AP\", slot 7 \"Yard\\x1B[2J\\xE9\", slot 10 \"Office-5G\" (the device stops "
      "using them; their bytes stay)";
  const std::string one =
      "wuxctl: note: this write frees a network in use beyond the first three: slot 4 "
      "\"Backup-AP\" (the device stops using it; its bytes stay)";
  struct Case {
    std::string name;
    std::optional<wuxsim::Sector> sector;
    QStringList args;
    bool backupOfAnother;  // restore --networks-only of a backup of another device
    bool backupOfThis;     // restore of a backup of this device
    std::string expected;  // the note, or "" for none
  };
  const std::vector<Case> cases = {
      {"write", ThreeHiddenNetworks(), {"write", "--ssid2", "Yard"}, false, false, note},
      {"write with no option", std::nullopt, {"write"}, false, false, one},
      {"write freeing none", NoHiddenNetworks(), {"write", "--ssid2", "Yard"}, false, false, ""},
      {"write refused for a gap",
       ThreeHiddenNetworks(),
       {"write", "--ssid1", ""},
       false,
       false,
       ""},
      {"restore networks only",
       ThreeHiddenNetworks(),
       {"restore", "--networks-only"},
       true,
       false,
       note},
      {"restore of the same device", ThreeHiddenNetworks(), {"restore"}, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.sector);
    QStringList args = c.args;
    if (c.backupOfThis || c.backupOfAnother) {
      Sim other(NoHiddenNetworks(), {"--imei", "490154203237518"});
      const QString file = sim.file("backup.json");
      const QString from = c.backupOfAnother ? other.port() : sim.port();
      const CtlResult backup = RunCtl({"--port", from, "backup", file});
      ASSERT_EQ(backup.exitCode, 0)
          << backup.err << backup.out << (c.backupOfAnother ? other.log() : sim.log());
      args.insert(1, file);
    }
    const CtlResult r = RunCtl(QStringList{"--port", sim.port()} + args, {}, true);
    const std::vector<std::string> lines = Lines(r.out);
    const auto at = IndexOf(lines, "wuxctl: note: this write frees");
    if (c.expected.empty()) {
      EXPECT_EQ(at, -1) << r.out;
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << sim.log();
    ASSERT_GE(at, 0) << r.out;
    EXPECT_EQ(lines[at], c.expected);
    EXPECT_LT(at, IndexOf(lines, "Starting update...")) << r.out;
    // The slots were freed as before: flag 0, their bytes kept.
    const auto sector = sim.sector();
    ASSERT_TRUE(sector.has_value());
    const wuxsim::Sector before = c.sector.value_or(wuxsim::DefaultSector());
    for (std::size_t slot = 3; slot < wuxsim::kNetworkSlotCount; ++slot) {
      const std::size_t at = wuxsim::SlotOffset(slot);
      EXPECT_EQ((*sector)[at + wuxsim::kSlotFlagOffset], 0) << slot;
      EXPECT_TRUE(
          std::equal(before.begin() + at + 1, before.begin() + at + 100, sector->begin() + at + 1))
          << "slot " << slot + 1 << " changed beyond its flag";
    }
  }
}

// --- refused before the port opens ------------------------------------------------------------

// What can be known without the device is refused with exit 2, naming the option, and the port
// is never opened (no log line, nothing on the device).
TEST(BeforeThePort, WhatCanBeCheckedWithoutTheDeviceIsRefusedWithExit2) {
  Sim sim;
  QTemporaryDir dir;
  const QString file = dir.filePath("plain");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("WUX_PORT");
  QProcessEnvironment fromEnv = env;
  fromEnv.insert("WUX_PORT", file);

  struct Case {
    std::string name;
    QStringList args;
    QProcessEnvironment env;
    std::string error;
  };
  const QString port = sim.port();
  std::vector<Case> cases = {
      {"gap in row 1",
       {"--port", port, "write", "--ssid1", "", "--ssid2", "A", "--ssid3", "B"},
       env,
       "wuxctl: --ssid1 leaves network 1 empty: the networks must be filled from the first row "
       "down (ERROR #0x05 on the device). Nothing was sent to the device"},
      {"gap in row 2",
       {"--port", port, "write", "--ssid3", "C", "--ssid2-hex", "", "--ssid1", "A"},
       env,
       "wuxctl: --ssid2-hex leaves network 2 empty before --ssid3: the networks must be filled"},
      {"all three empty",
       {"--port", port, "write", "--ssid1", "", "--ssid2", "", "--ssid3", ""},
       env,
       "wuxctl: --ssid1 leaves network 1 empty"},
      {"station with a gap",
       {"station", "--ports", dir.filePath("none*"), "--ssid1", "A", "--ssid2", "", "--ssid3", "C"},
       env,
       "wuxctl: --ssid2 leaves network 2 empty before --ssid3"},
      {"backup folder missing",
       {"--port", port, "backup", dir.filePath("missing/b.json")},
       env,
       "wuxctl: backup " + dir.filePath("missing/b.json").toStdString() + ": the folder " +
           dir.filePath("missing").toStdString() + " does not exist. Nothing was sent"},
      {"backup folder is a file",
       {"--port", port, "backup", file + "/b.json"},
       env,
       "wuxctl: backup " + file.toStdString() + "/b.json: " + file.toStdString() +
           " is not a folder. Nothing was sent"},
      {"port from WUX_PORT is a file",
       {"read"},
       fromEnv,
       "wuxctl: WUX_PORT (the environment variable) names " + file.toStdString() +
           ", which is not a serial port: it is a regular file. Nothing was opened"},
  };
  if (::geteuid() != 0) {
    // Root may write anywhere: this case needs an ordinary user.
    const QString locked = dir.filePath("locked");
    ASSERT_EQ(::mkdir(locked.toLocal8Bit().constData(), 0500), 0);
    cases.push_back({"backup folder not writable",
                     {"--port", port, "backup", locked},
                     env,
                     "you may not write into the folder " + locked.toStdString()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CtlResult r = RunCtl(c.args, c.env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "") << "the port was opened";
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
  }
  // Nothing reached the device, which is still there to serve: rows without a gap pass.
  EXPECT_FALSE(sim.sector().has_value());
  const CtlResult ok =
      RunCtl({"--port", port, "write", "--ssid1", "A", "--ssid2", "B", "--ssid3", ""}, env);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

// A port that WUX_PORT named and that fails says where its name came from; --port does not.
TEST(BeforeThePort, AnErrorAboutAPortFromWuxPortSaysSo) {
  QTemporaryDir dir;
  const QString missing = dir.filePath("ttyGone");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("WUX_PORT", missing);
  const std::string said = "wuxctl: the port name " + missing.toStdString() +
                           " came from the environment variable WUX_PORT";
  CtlResult r = RunCtl({"read"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.err, "wuxctl: cannot open the port " + missing.toStdString())) << r.err;
  EXPECT_TRUE(Contains(r.err, said)) << r.err;

  r = RunCtl({"--port", missing, "read"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(Contains(r.err, "WUX_PORT")) << r.err;
}

// Whether a port is held exclusively now, as the kernel says. (Root may open it all the same,
// so the test asks rather than opens.)
std::optional<bool> HeldExclusively(const QString& port) {
  const int fd = ::open(port.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  int exclusive = 0;
  const int rc = ::ioctl(fd, TIOCGEXCL, &exclusive);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return exclusive != 0;
}

// A wuxctl that ends by a signal leaves the port free for the next program: its reader gone
// (wuxctl read | head -1), its terminal closed, or a signal that ends it at once. A
// pseudo-terminal outlives the program, and an ordinary user could not open it again. A port
// given by a link is locked under the link's name.
TEST(Signals, AWuxctlEndedByASignalLeavesThePortFree) {
  struct Case {
    const char* name;
    int signal;    // sent once the port is open; 0: the reader of its output goes away
    int exitCode;  // -1: ended by the signal
    bool link;     // the port given by a link to the pseudo-terminal
  };
  QTemporaryDir links;
  for (const Case& c : {Case{"reader gone", 0, 0, false}, Case{"SIGHUP", SIGHUP, 130, false},
                        Case{"SIGQUIT", SIGQUIT, -1, false}, Case{"SIGUSR1", SIGUSR1, -1, false},
                        Case{"SIGUSR1 through a link", SIGUSR1, -1, true}}) {
    SCOPED_TRACE(c.name);
    const QString link = links.filePath("ttySig");
    Sim sim(std::nullopt,
            c.link ? std::vector<std::string>{"--latency", "20", "--link", link.toStdString()}
                   : std::vector<std::string>{"--latency", "20"});
    const QString port = c.link ? link : sim.port();
    QProcess p;
    p.start(WUXCTL_EXECUTABLE, {"--port", port, "read", "--records", "none"});
    ASSERT_TRUE(p.waitForStarted());
    std::string out;
    while (!Contains(out, "COM Port opened") && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput().toStdString();
    }
    ASSERT_TRUE(Contains(out, "COM Port opened")) << out;
    const qint64 pid = p.processId();
    if (c.signal == 0) {
      p.closeReadChannel(QProcess::StandardOutput);
    } else {
      ::kill(static_cast<pid_t>(pid), c.signal);
    }
    ASSERT_TRUE(p.waitForFinished(60000));
    if (c.exitCode < 0) {
      EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
    } else {
      EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(p.exitCode(), c.exitCode) << p.readAllStandardError().toStdString();
    }
    EXPECT_EQ(HeldExclusively(sim.port()), std::optional<bool>(false));
    // Nor a lock file of the process that has gone, which another user could not remove.
    QString lockName = port.startsWith("/dev/") ? port.mid(5) : port;
    lockName.replace('/', '_');
    for (const char* folder : {"/run/lock", "/var/lock", "/tmp", "/var/tmp"}) {
      QFile lock(QString(folder) + "/LCK.." + lockName);
      if (!lock.open(QIODevice::ReadOnly)) continue;
      EXPECT_NE(lock.readAll().trimmed().toLongLong(), p.processId())
          << lock.fileName().toStdString();
    }
  }
}

// --- a station profile on the command line ----------------------------------------------------

// A bench PC without a display runs what the window saved: the profile's plan, with the options
// given beside it over it; a locked profile as it is, taking only the passwords it did not keep.
TEST(StationProfile, TheCommandLineRunsTheWindowsProfile) {
  QTemporaryDir dir;
  wux::test::SimDevice device(dir.filePath("ttyP"), "356938035643811", "5.2.0.17");
  wux::service::StationProfile profile;
  profile.portGlobs = {dir.filePath("tty*").toStdString()};
  profile.ssid[0] = "Depot";
  profile.password[0] = "depot-secret-1";
  profile.savePasswords = true;
  profile.count = 5;
  const QString saved = dir.filePath("saved.json");
  ASSERT_EQ(wux::service::WriteProfileFile(saved.toStdString(), profile), "");

  // --count beside it ends the run after the one device.
  const CtlResult r = RunCtl({"station", "--profile", saved, "--count", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::optional<wuxsim::NetworkEntry> n1 = device.Network1();
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->ssid, "Depot");
  EXPECT_EQ(n1->password, "depot-secret-1");
  EXPECT_FALSE(Contains(r.out + r.err, "depot-secret-1"));

  // Locked, without its passwords kept: the password is given from a file, and the rest is the
  // profile's (its count of one device included).
  profile.savePasswords = false;
  profile.ssid[0] = "Yard";
  profile.count = 1;
  const QString locked = dir.filePath("locked.json");
  ASSERT_EQ(wux::service::WriteProfileFile(locked.toStdString(), profile), "");
  const QString secret = dir.filePath("pass.txt");
  {
    QFile f(secret);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("yard-secret-22\n");
  }
  const CtlResult l = RunCtl({"station", "--profile", locked, "--locked", "--pass1-file", secret});
  EXPECT_EQ(l.exitCode, 0) << l.out << l.err;
  n1 = device.Network1();
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->ssid, "Yard");
  EXPECT_EQ(n1->password, "yard-secret-22");
}

TEST(StationProfile, WhatCannotRunIsRefusedBeforeAnyPortOpens) {
  QTemporaryDir dir;
  wux::service::StationProfile profile;
  profile.portGlobs = {dir.filePath("none*").toStdString()};
  profile.ssid[0] = "Depot";
  profile.password[0] = "depot-secret-1";
  profile.savePasswords = true;
  const QString kept = dir.filePath("kept.json");
  ASSERT_EQ(wux::service::WriteProfileFile(kept.toStdString(), profile), "");
  profile.savePasswords = false;
  const QString unkept = dir.filePath("unkept.json");
  ASSERT_EQ(wux::service::WriteProfileFile(unkept.toStdString(), profile), "");
  const QString notProfile = dir.filePath("other.json");
  {
    QFile f(notProfile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"format\": \"wux-backup\"}\n");
  }
  const QString secret = dir.filePath("pass.txt");
  {
    QFile f(secret);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("another-secret\n");
  }
  struct Case {
    const char* name;
    QStringList args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"locked without a profile", {"station", "--locked"}, "--locked needs --profile FILE"},
      {"a plan option beside a locked profile",
       {"station", "--profile", kept, "--locked", "--count", "2"},
       "--locked keeps the profile's plan as it is: give no plan options with it"},
      {"a password the locked profile keeps",
       {"station", "--profile", kept, "--locked", "--pass1-file", secret},
       "--locked keeps the profile's plan: network 1's password is the profile's"},
      {"a password the profile did not keep, not given",
       {"station", "--profile", unkept},
       unkept.toStdString() +
           " does not keep network 1's password: give it with --pass1-file FILE"},
      {"no profile", {"station", "--profile", dir.filePath("missing.json")}, "cannot open"},
      {"another file", {"station", "--profile", notProfile}, "cannot be used"},
      {"rows that leave a gap",
       {"station", "--profile", kept, "--ssid2", "", "--ssid3", "C"},
       "are not filled from the first row down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CtlResult r = RunCtl(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "wuxctl: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    EXPECT_FALSE(Contains(r.err, "secret")) << r.err;
  }
}

}  // namespace
