// wuxctl as a process against the real wuxsim process, over real pseudo-terminals. What the
// device ends up holding is read from the simulator's own files, never from wuxctl's word.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "devicedata/settings_image.hpp"
#include "serial/serial_port.hpp"
#include "wuxsim/launcher.h"
#include "wuxsim/sector.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CtlResult {
  int exitCode = -1;
  bool crashed = false;
  std::string out;
  std::string err;
};

std::string Text(const QByteArray& b) {
  return b.toStdString();
}

CtlResult Collect(QProcess& p, int timeoutMs) {
  CtlResult r;
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "wuxctl did not finish within " << timeoutMs << " ms";
  }
  r.crashed = p.exitStatus() == QProcess::CrashExit;
  r.exitCode = p.exitCode();
  r.out = Text(p.readAllStandardOutput());
  r.err = Text(p.readAllStandardError());
  return r;
}

CtlResult RunCtl(const QStringList& args, int timeoutMs = 100000) {
  QProcess p;
  p.start(WUXCTL_EXECUTABLE, args);
  EXPECT_TRUE(p.waitForStarted());
  return Collect(p, timeoutMs);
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

std::optional<Bytes> ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray b = f.readAll();
  return Bytes(b.begin(), b.end());
}

Bytes ReadFirmwareFile(const std::string& name) {
  const auto b = ReadFile(QString(FIRMWARE_DIR "/") + QString::fromStdString(name));
  EXPECT_TRUE(b.has_value()) << name;
  return b.value_or(Bytes{});
}

// "29 00 91 8A D5" -> five bytes.
Bytes HexBytes(const Bytes& text) {
  Bytes out;
  std::istringstream in(std::string(text.begin(), text.end()));
  for (unsigned v; in >> std::hex >> v;) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::string HexText(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v);
    s += buf;
  }
  return s;
}

// One simulator, with its sector and firmware written to a private folder.
class Sim {
 public:
  explicit Sim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--verbose", "--sector-out", sectorPath().toStdString(),
                                     "--firmware-out", firmwarePath().toStdString()};
    args.insert(args.end(), extra.begin(), extra.end());
    wuxsim::SimProcess::Options options;
    options.stderrPath = dir_.filePath("sim.log").toStdString();
    process_ = std::make_unique<wuxsim::SimProcess>(args, options);
  }
  QString port() const { return QString::fromStdString(process_->port()); }
  QString sectorPath() const { return dir_.filePath("sector.bin"); }
  QString firmwarePath() const { return dir_.filePath("firmware.bin"); }
  std::optional<Bytes> sector() const { return ReadFile(sectorPath()); }
  std::optional<Bytes> firmware() const { return ReadFile(firmwarePath()); }
  std::optional<Bytes> firmwareTrailer() const { return ReadFile(firmwarePath() + ".trailer"); }
  std::string log() const {
    const auto b = ReadFile(dir_.filePath("sim.log"));
    return b ? std::string(b->begin(), b->end()) : std::string();
  }
  wuxsim::SimProcess& process() { return *process_; }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<wuxsim::SimProcess> process_;
};

Bytes ToBytes(const wux::SectorImage& s) {
  return Bytes(s.begin(), s.end());
}

wux::SectorImage DefaultSector() {
  const wuxsim::Sector s = wuxsim::DefaultSector();
  wux::SectorImage image{};
  std::copy(s.begin(), s.end(), image.begin());
  return image;
}

wux::NetworkRows DefaultRows() {
  const wuxsim::Sector s = wuxsim::DefaultSector();
  wux::NetworkRows rows;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const wuxsim::NetworkEntry e = wuxsim::ReadNetwork(s, n);
    if (e.inUse()) rows[n] = {e.ssid, e.password};
  }
  return rows;
}

// The sector the device must hold after the rows were written over `before`.
Bytes Expected(const wux::SectorImage& before, const wux::NetworkRows& rows) {
  wux::SectorImage out{};
  wux::BuildOutgoingImage(before, rows, out);
  return ToBytes(out);
}

std::string NetworkLine(std::size_t n, const wux::NetworkRow& row, bool show) {
  const std::string prefix = "Network " + std::to_string(n + 1) + ": ";
  if (row.ssid.empty() && row.password.empty()) return prefix + "(empty)";
  return prefix + "SSID \"" + row.ssid + "\" password \"" +
         (show ? row.password : std::string(row.password.size(), '*')) + "\"";
}

void ExpectNetworks(const CtlResult& r, const wux::NetworkRows& rows, bool show) {
  for (std::size_t n = 0; n < rows.size(); ++n) {
    EXPECT_TRUE(Contains(r.out, NetworkLine(n, rows[n], show) + "\n"))
        << NetworkLine(n, rows[n], show) << "\nin:\n"
        << r.out;
  }
}

void ExpectNoPasswords(const CtlResult& r, const wux::NetworkRows& rows) {
  for (const wux::NetworkRow& row : rows) {
    if (row.password.size() < 3) continue;
    EXPECT_FALSE(Contains(r.out, row.password)) << "password in the clear on stdout";
    EXPECT_FALSE(Contains(r.err, row.password)) << "password in the clear on stderr";
  }
}

// The log lines of a session, in the order they must come.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = out.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << out;
    at = found + line.size();
  }
}

const std::vector<std::string> kOpening = {
    "COM Port opened",        "Zelvan v5.2.0.17 (WUX - TRK-5)", "Id: 000007E8 4B3A2918 00010005",
    "IMEI: 356938035643809 ", "Checking current settings...",   "Current settings available"};

// --- the whole service cycle -------------------------------------------------------------------

TEST(Cycle, IdentifyReadWriteAndReadAgain) {
  Sim sim;
  const wux::NetworkRows before = DefaultRows();

  CtlResult r = RunCtl({"--port", sim.port(), "read"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  ExpectInOrder(r.out, kOpening);
  ExpectNetworks(r, before, false);
  ExpectNoPasswords(r, before);
  EXPECT_EQ(Lines(r.out).front(), "COM Port opened");

  r = RunCtl({"--port", sim.port(), "read", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << "stdout is not one JSON object:\n" << r.out;
  const QJsonObject json = doc.object();
  EXPECT_EQ(json["version"].toString(), "5.2.0.17");
  EXPECT_EQ(json["label"].toString(), "WUX - TRK-5");
  EXPECT_EQ(json["imei"].toString(), "356938035643809");
  EXPECT_EQ(json["settingsBase"].toInteger(), 0x81000);
  EXPECT_EQ(json["identityWords"].toArray(), (QJsonArray{"00010005", "4B3A2918", "000007E8"}));
  const QJsonArray networks = json["networks"].toArray();
  ASSERT_EQ(networks.size(), 3);
  for (int n = 0; n < 3; ++n) {
    const wux::NetworkRow& row = before[static_cast<std::size_t>(n)];
    EXPECT_EQ(networks[n]["ssid"].toString().toStdString(), row.ssid);
    EXPECT_EQ(networks[n]["password"].toString().toStdString(),
              std::string(row.password.size(), '*'));
  }
  EXPECT_TRUE(Contains(r.err, "Current settings available"));  // the log moved to stderr
  ExpectNoPasswords(r, before);

  const wux::NetworkRows rows = {{{"Office LAN", "correct horse"},
                                  {"Van-7 hotspot", "battery staple"},
                                  {"Yard", "p4ssw0rd-yard"}}};
  r = RunCtl({"--port", sim.port(), "write", "--ssid1", "Office LAN", "--pass1", "correct horse",
              "--ssid2", "Van-7 hotspot", "--pass2", "battery staple", "--ssid3", "Yard",
              "--pass3=p4ssw0rd-yard"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  std::vector<std::string> expected = kOpening;
  for (const char* line : {"Starting update...", "Updating settings...",
                           "Update completed successfully!", "COM Port closed"}) {
    expected.push_back(line);
  }
  ExpectInOrder(r.out, expected);
  EXPECT_EQ(Lines(r.out).back(), "COM Port closed");
  ExpectNoPasswords(r, rows);
  ExpectNoPasswords(r, before);
  const Bytes written = Expected(DefaultSector(), rows);
  EXPECT_EQ(sim.sector(), written);

  r = RunCtl({"--port", sim.port(), "read", "--show-passwords"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectNetworks(r, rows, true);

  // Rows keep what the device holds unless given; an empty value clears a row.
  r = RunCtl({"--port", sim.port(), "write", "--ssid2", "", "--ssid3", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  wux::SectorImage now{};
  std::copy(written.begin(), written.end(), now.begin());
  const wux::NetworkRows cleared = {{rows[0], {"", rows[1].password}, {"", rows[2].password}}};
  EXPECT_EQ(sim.sector(), Expected(now, cleared));
  r = RunCtl({"--port", sim.port(), "read"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectNetworks(r, {{rows[0], {}, {}}}, false);
}

TEST(Cycle, AGapInTheNetworksIsRefusedAndNothingIsSent) {
  Sim sim;
  // The device holds rows 1 and 2; clearing row 1 leaves a gap before row 2.
  const CtlResult r = RunCtl({"--port", sim.port(), "write", "--ssid1", ""});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.crashed);
  EXPECT_EQ(r.err,
            "ERROR #0x05: The settings must be sequential. When using only 1 or 2 nets, fill the "
            "lowest fields first.\n");
  EXPECT_FALSE(Contains(r.out, "Starting update..."));
  EXPECT_EQ(Lines(r.out).back(), "COM Port closed");
  EXPECT_FALSE(sim.sector().has_value());
}

// --- firmware ----------------------------------------------------------------------------------

struct FirmwareCase {
  std::string version;
  std::string image;
  std::vector<std::string> faults;
};

void PrintTo(const FirmwareCase& c, std::ostream* os) {
  *os << c.image << " to " << c.version;
}

class Firmware : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(Firmware, TheDeviceGetsTheImageForItsMajorVersion) {
  const FirmwareCase& c = GetParam();
  const Bytes image = ReadFirmwareFile(c.image + ".bin");
  const Bytes trailer = HexBytes(ReadFirmwareFile(c.image + ".trailer"));
  ASSERT_EQ(trailer.size(), 5u);
  std::vector<std::string> args = {"--version", c.version, "--firmware-trailer", HexText(trailer)};
  args.insert(args.end(), c.faults.begin(), c.faults.end());
  Sim sim(args);

  const CtlResult r = RunCtl({"--port", sim.port(), "flash"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_FALSE(r.crashed);
  ExpectInOrder(r.out, {"Current settings available", "Starting update...", "Updating firmware...",
                        "Update completed successfully!", "COM Port closed"});
  EXPECT_EQ(Lines(r.out).back(), "COM Port closed");
  const std::optional<Bytes> received = sim.firmware();
  ASSERT_TRUE(received.has_value()) << sim.log();
  EXPECT_TRUE(*received == image) << "the simulator holds " << received->size()
                                  << " bytes that differ from " << c.image << ".bin";
  EXPECT_EQ(sim.firmwareTrailer(), trailer);
}

INSTANTIATE_TEST_SUITE_P(
    Upload, Firmware,
    ::testing::Values(FirmwareCase{"5.2.0.17", "v5", {}}, FirmwareCase{"3.1.0.4", "v3", {}},
                      FirmwareCase{
                          "5.1.0.0", "v5", {"--split", "5:0", "--dup-ack", "0.2", "--seed", "11"}}),
    [](const ::testing::TestParamInfo<FirmwareCase>& info) {
      return info.param.image + "_" + std::to_string(info.index);
    });

// --- faults the tool rides out -----------------------------------------------------------------

struct FaultCase {
  std::string name;
  std::vector<std::string> faults;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class Recoverable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Recoverable, TheSettingsArriveIntact) {
  Sim sim(GetParam().faults);
  const wux::NetworkRows rows = {{{"Depot", "0123456789"}, {"Field", "abcdefghij"}, {}}};
  const CtlResult r =
      RunCtl({"--port", sim.port(), "write", "--ssid1", "Depot", "--pass1", "0123456789", "--ssid2",
              "Field", "--pass2", "abcdefghij", "--ssid3", "", "--pass3", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out << sim.log();
  EXPECT_FALSE(r.crashed);
  ExpectInOrder(r.out, {"Current settings available", "Starting update...",
                        "Update completed successfully!", "COM Port closed"});
  ExpectNoPasswords(r, rows);
  EXPECT_EQ(sim.sector(), Expected(DefaultSector(), rows));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Recoverable,
    ::testing::Values(FaultCase{"UsbSizedPieces", {"--split", "64:10"}},
                      FaultCase{"PiecesThatSplitTheHeader", {"--split", "3:1"}},
                      FaultCase{"Drops", {"--drop", "0.05", "--seed", "3"}},
                      FaultCase{"Corruption", {"--corrupt", "0.03", "--seed", "4"}},
                      FaultCase{"Garbage", {"--garbage", "0.03", "--seed", "5"}},
                      FaultCase{"DuplicateAcks", {"--dup-ack", "0.3", "--seed", "6"}},
                      FaultCase{"Rejects", {"--reject", "0.03", "--seed", "7"}},
                      FaultCase{"Latency", {"--latency", "30"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// --- faults that end the job -------------------------------------------------------------------

struct FailureCase {
  std::string name;
  std::vector<std::string> faults;
  std::string command;
  std::string stdoutLine;  // a log line that must be there
  std::string stderrText;  // text that must be on stderr
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class Failing : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failing, EndsWithAClearFailureAndNothingCommitted) {
  const FailureCase& c = GetParam();
  Sim sim(c.faults);
  const CtlResult r = RunCtl({"--port", sim.port(), QString::fromStdString(c.command)});
  EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
  EXPECT_FALSE(r.crashed);
  if (!c.stdoutLine.empty()) {
    EXPECT_TRUE(Contains(r.out, c.stdoutLine + "\n")) << r.out;
  }
  EXPECT_TRUE(Contains(r.err, c.stderrText)) << r.err;
  EXPECT_FALSE(Contains(r.out, "Update completed successfully!"));
  EXPECT_EQ(Lines(r.out).back(), "COM Port closed") << r.out;
  EXPECT_FALSE(sim.sector().has_value());
  EXPECT_FALSE(sim.firmware().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Failing,
    ::testing::Values(
        FailureCase{"SilentAfterIdentifying",
                    {"--silent-after", "0"},
                    "read",
                    "Checking current settings...",
                    "ERROR #0x04: Operation not completed!!\n"},
        FailureCase{"SilentDuringSettingsUpload",
                    {"--silent-after", "12"},
                    "write",
                    "Updating settings...",
                    "ERROR #0x02: Operation not completed!!\n"},
        FailureCase{"HangUpDuringReadBack",
                    {"--hangup-after", "4"},
                    "read",
                    "Checking current settings...",
                    "ERROR #0x03: No connection established!\n"},
        FailureCase{"HangUpDuringFirmwareUpload",
                    {"--hangup-after", "60"},
                    "flash",
                    "Updating firmware...",
                    "ERROR #0x01: No connection established!\n"},
        FailureCase{"WrongSender",
                    {"--wrong-sender", "1"},
                    "read",
                    "Invalid operation!",
                    "ERROR #0x04: Operation not completed!!\n"},
        FailureCase{
            "MalformedIdentification", {"--ident-size", "47"}, "read", "Device not supported!", ""},
        FailureCase{"UnsupportedVersion",
                    {"--version", "4.1.0.0"},
                    "flash",
                    "The attached ZELVAN version is not supported!",
                    ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(Failing, HangUpSaysThePortWentAway) {
  Sim sim({"--hangup-after", "30"});
  const CtlResult r = RunCtl({"--port", sim.port(), "flash"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.err, "wuxctl: the port " + sim.port().toStdString() + " went away"))
      << r.err;
}

TEST(Failing, NoIdentificationWithinFiveSeconds) {
  Sim sim({"--announce-delay", "8000"});
  const CtlResult r = RunCtl({"--port", sim.port(), "read"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"COM Port opened", "COM Port closed"}));
  EXPECT_TRUE(Contains(
      r.err, "no identification from the device on " + sim.port().toStdString() + " within 5 s"))
      << r.err;
}

TEST(Interrupt, CtrlCClosesThePortCleanly) {
  Sim sim({"--latency", "2"});
  QProcess p;
  p.start(WUXCTL_EXECUTABLE, {"--port", sim.port(), "flash"});
  ASSERT_TRUE(p.waitForStarted());
  std::string out;
  for (int i = 0; i < 300 && !Contains(out, "Updating firmware..."); ++i) {
    p.waitForReadyRead(100);
    out += Text(p.readAllStandardOutput());
  }
  ASSERT_TRUE(Contains(out, "Updating firmware...")) << out;
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  CtlResult r = Collect(p, 20000);
  r.out = out + r.out;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.crashed);
  EXPECT_TRUE(Contains(r.err, "interrupted")) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "COM Port closed");
  EXPECT_FALSE(sim.firmware().has_value());
  // The port is free again at once.
  r = RunCtl({"--port", sim.port(), "read"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// --- ports -------------------------------------------------------------------------------------

TEST(Ports, ListsTheSimulatorsLinkAndOpensItByName) {
  const std::string name = "ttyWUXTEST" + std::to_string(::getpid());
  const std::string link = "/dev/" + name;
  if (::access("/dev", W_OK) != 0) GTEST_SKIP() << "making a link in /dev needs root";
  Sim sim({"--link", link});
  CtlResult r = RunCtl({"ports"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> listed = Lines(r.out);
  EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << r.out;
  r = RunCtl({"--port", QString::fromStdString(name), "read"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ExpectNetworks(r, DefaultRows(), false);
}

struct OpenCase {
  std::string name;
  std::string hint;
};

TEST(Ports, APortThatWillNotOpenIsNamedWithTheReasonAndWhatToTry) {
  QTemporaryDir dir;
  const QString file = dir.filePath("plain");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  Sim sim;
  wux::serial::SerialPort holder;  // another program holds the simulator's port
  holder.setPortName(sim.port());
  ASSERT_TRUE(holder.open()) << holder.errorString().toStdString();

  const std::vector<std::pair<QString, std::string>> cases = {
      {dir.filePath("missing"), "wuxctl ports"},
      {file, "holds it open"},
      {dir.path(), "holds it open"},
      {sim.port(), "holds it open"},
  };
  for (const auto& [port, hint] : cases) {
    SCOPED_TRACE(port.toStdString());
    const CtlResult r = RunCtl({"--port", port, "read"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "wuxctl: cannot open the port " + port.toStdString() + ": "))
        << r.err;
    EXPECT_TRUE(Contains(r.err, hint)) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
}

// --- usage -------------------------------------------------------------------------------------

struct UsageCase {
  QStringList args;
  std::string error;
};

TEST(Usage, WrongArgumentsSayWhatIsWrongAndExit2) {
  const QString secret = "hunter2-secret";
  const std::vector<UsageCase> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"read"}, "which port?"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "", "read"}, "--port needs a port name"},
      {{"--port", "x", "read", "--bogus"}, "unknown option --bogus"},
      {{"--port", "x", "read", "--json", "--json"}, "--json is given twice"},
      {{"--port", "x", "read", "--ssid1", "a"}, "--ssidN and --passN belong to write"},
      {{"--port", "x", "write", "--json"}, "--show-passwords and --json belong to read"},
      {{"--port", "x", "flash", "--ssid1", "a"}, "flash takes no options"},
      {{"--port", "x", "ports"}, "ports takes no options"},
      {{"--port", "x", "write", "--ssid1", QString(32, 'a')}, "--ssid1 is 32 bytes long"},
      {{"--port", "x", "write", "--pass2", secret + QString(50, 'p')}, "--pass2 is 64 bytes long"},
      {{"--port", "x", "write", "--pass1", secret, secret}, "unexpected argument 6"},
      {{"--port", "x", "write", "--pass1=" + secret, "--pass1", "y"}, "--pass1 is given twice"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CtlResult r = RunCtl(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "wuxctl: " + c.error)) << r.err;
    EXPECT_TRUE(Contains(r.err, "wuxctl --help")) << r.err;
    EXPECT_FALSE(Contains(r.err, secret.toStdString())) << r.err;
  }
}

TEST(Usage, HelpPrintsTheContract) {
  const CtlResult r = RunCtl({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* line :
       {"wuxctl ports", "wuxctl --port PORT read [--show-passwords] [--json]",
        "wuxctl --port PORT write [--ssid1 S] [--pass1 P] [--ssid2 S] [--pass2 P] [--ssid3 S] "
        "[--pass3 P]",
        "wuxctl --port PORT flash"}) {
    EXPECT_TRUE(Contains(r.out, std::string("  ") + line + "\n")) << line;
  }
}

}  // namespace
