// wuxctl as a process against the real wuxsim process, over real pseudo-terminals. What the
// device ends up holding is read from the simulator's own files, never from wuxctl's word.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "cli/ports_command.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/firmware.hpp"
#include "serial/port_watch.hpp"
#include "serial/serial_port.hpp"
#include "service/backup.hpp"
#include "service/deadlines.hpp"
#include "service/port_choice.hpp"
#include "tests/integration/capture.hpp"
#include "tests/integration/folder.hpp"
#include "tests/integration/runtime_dir.hpp"
#include "version/version.hpp"
#include "wuxsim/device.hpp"
#include "wuxsim/frame.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wux::test::Capture;

// What one finished run of the program left behind. The exit code stays -1 until Collect fills it
// in, and crashed is kept apart from it because a process ended by a signal has no exit status of
// its own worth comparing.
struct CtlResult {
  int exitCode = -1;
  bool crashed = false;
  std::string out;
  std::string err;
};

std::string Text(const QByteArray& b) {
  return b.toStdString();
}

// Shared by RunCtl, RunCtlWith and the tests that start their own QProcess. It returns only output
// not read yet, so a test that has already drained part of standard output must put that part in
// front of r.out itself. The process must still be running on entry, because Qt also reports false
// for one already seen to finish.
CtlResult Collect(QProcess& p, int timeoutMs) {
  CtlResult r;
  if (!p.waitForFinished(timeoutMs)) {
    // A run over its bound is killed and then waited for again, so that exit status and output are
    // final when they are read. The failure is recorded without ending the test, and the caller
    // still gets a result, with crashed set by the kill.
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

// Arguments pass through QString and so through Qt's text conversion. Byte strings that are not
// text therefore go in as hexadecimal options in this file rather than raw. A program that does
// not start is recorded as a failure, but Collect still runs.
CtlResult RunCtl(const QStringList& args, int timeoutMs = 100000) {
  QProcess p;
  p.start(WUXCTL_EXECUTABLE, args);
  EXPECT_TRUE(p.waitForStarted());
  return Collect(p, timeoutMs);
}

// Splits on line feeds; the last line end adds no empty line, so "a\nb\n" gives two entries and an
// empty text gives none. Callers that take front() or an index therefore need output that holds
// that many lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the log's stream without the line that ends every job, "<command> took N.N s",
// whose shape is checked (never its value).
std::vector<std::string> LogLines(const std::string& text) {
  // Removing the timing line here lets the other helpers compare the rest of a log exactly. If the
  // line is absent the test fails, but all lines are still returned, so later messages show the
  // whole log.
  std::vector<std::string> lines = Lines(text);
  static const QRegularExpression took(
      QStringLiteral("^(read|write|flash|backup|restore|verify) took \\d+\\.\\d s$"));
  // The empty test must come first: back() on an empty vector is undefined.
  if (lines.empty() || !took.match(QString::fromStdString(lines.back())).hasMatch()) {
    ADD_FAILURE() << "no \"took N.N s\" line at the end:\n" << text;
    return lines;
  }
  lines.pop_back();
  return lines;
}

// Gives the line just before the timing line, which for jobs that opened a port is expected to be
// "COM Port closed". A log with nothing but the timing line gives an empty string rather than
// reading past the vector.
std::string LastLogLine(const std::string& text) {
  const std::vector<std::string> lines = LogLines(text);
  return lines.empty() ? std::string() : lines.back();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Compares whole lines, unlike Contains, which also matches a part of a longer line. Tests use it
// where a line must appear an exact number of times, such as a single close of the port.
long Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// Only printable ASCII and line ends: nothing in it can act on a terminal.
bool PrintableAscii(const std::string& text) {
  // Tab and carriage return fail as well as the other controls, and so does each byte from 0x7F
  // up. JSON output must therefore carry non-ASCII text as escapes to pass.
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\n' || (b >= 0x20 && b < 0x7F);
  });
}

// Valid UTF-8 with no control character but the line end: C0, DEL, C1 (U+0080-U+009F), the
// line and paragraph separators and the bidirectional controls.
bool SafeForTerminal(const std::string& text) {
  // Decoding and encoding again is the UTF-8 check: a malformed byte such as a lone E9 decodes to
  // the replacement character, whose encoding is EF BF BD, so the result differs from the input
  // and the text is refused.
  const QString decoded = QString::fromUtf8(text);
  if (decoded.toUtf8().toStdString() != text) return false;
  for (const QChar c : decoded) {
    const char16_t u = c.unicode();
    if (u == '\n') continue;
    // The range from U+2028 to U+202E takes in both separators and the embedding and override
    // controls; U+2066 to U+2069 are the isolates. Characters beyond the BMP arrive as two
    // surrogate units, which lie outside these ranges and pass.
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0x2028 && u <= 0x202E) ||
        (u >= 0x2066 && u <= 0x2069)) {
      return false;
    }
  }
  return true;
}

// A file that cannot be opened gives nullopt, while an empty file gives an empty vector. The tests
// lean on that difference: no value from Sim::sector() is how they tell that the simulator has
// saved nothing.
std::optional<Bytes> ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray b = f.readAll();
  return Bytes(b.begin(), b.end());
}

// FIRMWARE_DIR is a string literal set by the build, joined to the slash at compile time. A
// missing file records a failure and gives empty bytes, so the caller goes on with an image that
// holds nothing.
Bytes ReadFirmwareFile(const std::string& name) {
  const auto b = ReadFile(QString(FIRMWARE_DIR "/") + QString::fromStdString(name));
  EXPECT_TRUE(b.has_value()) << name;
  return b.value_or(Bytes{});
}

// "29 00 91 8A D5" -> five bytes.
Bytes HexBytes(const Bytes& text) {
  // Reading stops at the first token that is not hexadecimal, so damaged text gives fewer bytes
  // instead of an error. That is why the firmware test checks for exactly five bytes before it
  // uses the result.
  Bytes out;
  std::istringstream in(std::string(text.begin(), text.end()));
  for (unsigned v; in >> std::hex >> v;) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Two upper-case digits a byte with no separators, so 29 00 becomes "2900". The tool's hex fields
// are compared with this form directly, which makes the upper case part of what is tested. The
// buffer needs room for two digits and the terminating zero.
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
  // The fixed options come first and the caller's are added behind them, so a test passes only
  // what makes its device special. The simulator's standard error goes to sim.log in the same
  // folder, where log() picks it up for failure messages.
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
  // Reads the file again at each call, so it shows the simulator's latest saved sector. It has no
  // value until the simulator has written one, which tests use as proof that an upload was not
  // committed.
  std::optional<Bytes> sector() const { return ReadFile(sectorPath()); }
  std::optional<Bytes> firmware() const { return ReadFile(firmwarePath()); }
  // The simulator keeps the five trailing bytes of an upload beside the image, under the same name
  // with ".trailer" added, so image and trailer can be compared separately.
  std::optional<Bytes> firmwareTrailer() const { return ReadFile(firmwarePath() + ".trailer"); }
  // Meant for failure messages: a log that cannot be read gives an empty string and does not fail
  // the test a second time.
  std::string log() const {
    const auto b = ReadFile(dir_.filePath("sim.log"));
    return b ? std::string(b->begin(), b->end()) : std::string();
  }
  wuxsim::SimProcess& process() { return *process_; }

 private:
  // Declared before process_ so that it is destroyed after it: the simulator has to end before the
  // folder that holds its output files is removed.
  QTemporaryDir dir_;
  std::unique_ptr<wuxsim::SimProcess> process_;
};

// One row of the editor as wuxctl gives it: an SSID and a password, as bytes.
struct Row {
  std::string ssid;
  std::string password;
};
using Rows = std::array<Row, 3>;

// Turns the fixed-size sector into the vector type that ReadFile returns, so that an expected
// sector and the saved file can be compared directly.
Bytes ToBytes(const wuxsim::Sector& s) {
  return Bytes(s.begin(), s.end());
}

// Reads the simulator's factory sector with the simulator's own code, so the expectation does not
// depend on the tool under test. A slot that is not in use stays an empty row even if its bytes
// still hold text.
Rows DefaultRows() {
  const wuxsim::Sector s = wuxsim::DefaultSector();
  Rows rows;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const wuxsim::NetworkEntry e = wuxsim::ReadNetwork(s, n);
    if (e.inUse()) rows[n] = {e.ssid, e.password};
  }
  return rows;
}

// The sector the device must hold after the rows were written over `before`, worked out on the
// device's side with the simulator's own slot layout: a row with an SSID is in use with both
// texts, an empty row is free with both texts cleared, slots 3 to 9 are free, and every other
// byte is as it was.
Bytes Expected(const wuxsim::Sector& before, const Rows& rows) {
  // Works on a copy, so `before` must be what the device held at the time of the write, not the
  // factory sector, once a test has written before. A row with a password but no SSID counts as
  // free and loses both texts.
  wuxsim::Sector out = before;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const bool used = !rows[n].ssid.empty();
    wuxsim::WriteNetwork(out, n, used ? 1 : 0, used ? rows[n].ssid : std::string(),
                         used ? rows[n].password : std::string());
  }
  // For the slots beyond the three rows only the in-use flag is cleared; their text bytes are
  // expected to stay as they were. Clearing those too would make every comparison stricter than
  // the tool's behaviour.
  for (std::size_t slot = rows.size(); slot < wuxsim::kNetworkSlotCount; ++slot) {
    out[wuxsim::SlotOffset(slot) + wuxsim::kSlotFlagOffset] = 0;
  }
  return ToBytes(out);
}

// The index counts from 0 and the printed number from 1. With n 0, SSID Yard, password abc and
// show off it gives: Network 1: SSID "Yard" password "***". One star stands for one byte. Nothing
// is escaped here, so rows passed in must be plain printable text without quotes or backslashes.
std::string NetworkLine(std::size_t n, const Row& row, bool show) {
  const std::string prefix = "Network " + std::to_string(n + 1) + ": ";
  if (row.ssid.empty() && row.password.empty()) return prefix + "(empty)";
  return prefix + "SSID \"" + row.ssid + "\" password \"" +
         (show ? row.password : std::string(row.password.size(), '*')) + "\"";
}

void ExpectNetworks(const CtlResult& r, const Rows& rows, bool show) {
  for (std::size_t n = 0; n < rows.size(); ++n) {
    // The added line feed makes the whole tail of the line count, so a masked password with too
    // many stars, or text after the closing quote, is not accepted.
    EXPECT_TRUE(Contains(r.out, NetworkLine(n, rows[n], show) + "\n"))
        << NetworkLine(n, rows[n], show) << "\nin:\n"
        << r.out;
  }
}

void ExpectNoPasswords(const CtlResult& r, const Rows& rows) {
  for (const Row& row : rows) {
    // An empty password is contained in any text and one of one or two bytes would match ordinary
    // output by chance, so such rows cannot be checked this way and are skipped.
    if (row.password.size() < 3) continue;
    EXPECT_FALSE(Contains(r.out, row.password)) << "password in the clear on stdout";
    EXPECT_FALSE(Contains(r.err, row.password)) << "password in the clear on stderr";
  }
}

// The log lines of a session, in the order they must come.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
  // Each search starts behind the previous hit, so a line listed twice must also appear twice, as
  // the read-back lines do in a verified write. Other lines may stand between. The line end is
  // matched but not the line start, and a failed assertion leaves this helper, not the calling
  // test.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = out.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << out;
    at = found + line.size();
  }
}

// The log of a successful identification and first read with the simulator's default device. The
// Id line prints the three identity words in the reverse of their order in the JSON and in a
// backup file. The blank after the IMEI belongs to the line, since ExpectInOrder matches up to the
// line end.
const std::vector<std::string> kOpening = {
    "COM Port opened",        "Zelvan v5.2.0.17 (WUX - TRK-5)", "Id: 000007E8 4B3A2918 00010005",
    "IMEI: 356938035643809 ", "Checking current settings...",   "Current settings available"};

// --- the whole service cycle -------------------------------------------------------------------

TEST(Cycle, IdentifyReadWriteAndReadAgain) {
  // One simulator lives through all the steps, so each command meets what the one before left on
  // the device: read, read as JSON, write three rows, read them in the clear, clear two rows, read
  // again.
  Sim sim;
  const Rows before = DefaultRows();

  CtlResult r = RunCtl({"--port", sim.port(), "read"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  ExpectInOrder(r.out, kOpening);
  ExpectNetworks(r, before, false);
  ExpectNoPasswords(r, before);
  EXPECT_EQ(Lines(r.out).front(), "COM Port opened");

  // With --json standard output must hold the object and nothing else, so that it can be parsed
  // whole; the log lines are expected on standard error instead.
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
  // The words stand here in stored order, while the Id line of the log shows them from last to
  // first.
  EXPECT_EQ(json["identityWords"].toArray(), (QJsonArray{"00010005", "4B3A2918", "000007E8"}));
  const QJsonArray networks = json["networks"].toArray();
  ASSERT_EQ(networks.size(), 3);
  for (int n = 0; n < 3; ++n) {
    const Row& row = before[static_cast<std::size_t>(n)];
    EXPECT_EQ(networks[n]["ssid"].toString().toStdString(), row.ssid);
    EXPECT_EQ(networks[n]["ssidHex"].toString().toStdString(),
              HexText(Bytes(row.ssid.begin(), row.ssid.end())));
    EXPECT_EQ(networks[n]["password"].toString().toStdString(),
              std::string(row.password.size(), '*'));
    // Masked passwords keep their bytes to themselves.
    EXPECT_FALSE(networks[n].toObject().contains("passwordHex"));
  }
  // The bytes of "WUX - TRK-5" in hexadecimal: 57 55 58 for WUX, 20 2D 20 for the dash with its
  // blanks, then 54 52 4B 2D 35.
  EXPECT_EQ(json["labelHex"].toString(), "575558202D2054524B2D35");
  EXPECT_EQ(json["passwordsShown"], QJsonValue(false));
  EXPECT_TRUE(PrintableAscii(r.out)) << r.out;
  EXPECT_TRUE(Contains(r.err, "Current settings available"));  // the log moved to stderr
  ExpectNoPasswords(r, before);
  for (const Row& row : before) {
    // A password could leak in encoded form while its text is masked, so the output is searched
    // for its hex digits too. An empty password has no digits to search for.
    const std::string hex = HexText(Bytes(row.password.begin(), row.password.end()));
    if (!hex.empty()) {
      EXPECT_FALSE(Contains(r.out, hex)) << "a masked password's hex on stdout";
    }
  }

  const Rows rows = {{{"Office LAN", "correct horse"},
                      {"Van-7 hotspot", "battery staple"},
                      {"Yard", "p4ssw0rd-yard"}}};
  // The last password is given in the --option=value form and the others as separate arguments, so
  // both ways of passing a value reach the device.
  r = RunCtl({"--port", sim.port(), "write", "--ssid1", "Office LAN", "--pass1", "correct horse",
              "--ssid2", "Van-7 hotspot", "--pass2", "battery staple", "--ssid3", "Yard",
              "--pass3=p4ssw0rd-yard"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  // A verified write has two reads: the opening one before the upload and the read-back after it.
  // The two "settings" lines are therefore listed a second time, and ExpectInOrder demands a
  // second occurrence.
  std::vector<std::string> expected = kOpening;
  for (const char* line :
       {"Starting update...", "Updating settings...", "Update completed successfully!",
        "Checking current settings...", "Current settings available",
        "Verified: the device holds the settings sent", "COM Port closed"}) {
    expected.push_back(line);
  }
  ExpectInOrder(r.out, expected);
  EXPECT_EQ(LastLogLine(r.out), "COM Port closed");
  ExpectNoPasswords(r, rows);
  ExpectNoPasswords(r, before);
  const Bytes written = Expected(wuxsim::DefaultSector(), rows);
  EXPECT_EQ(sim.sector(), written);

  r = RunCtl({"--port", sim.port(), "read", "--show-passwords"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectNetworks(r, rows, true);

  // Rows keep what the device holds unless given; an empty value clears a row.
  r = RunCtl({"--port", sim.port(), "write", "--ssid2", "", "--ssid3", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  // The second write starts from what the first one left, so the expected bytes are built on that
  // sector and not on the factory one. The copy relies on `written` having exactly the size of a
  // sector.
  wuxsim::Sector now{};
  std::copy(written.begin(), written.end(), now.begin());
  // Only the SSIDs were given as empty, so these rows still carry their old passwords. Expected()
  // clears both texts of a row without an SSID, which states the rule being tested: an emptied
  // SSID takes the password with it.
  const Rows cleared = {{rows[0], {"", rows[1].password}, {"", rows[2].password}}};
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
  // The box, then what failed, as the station says it too.
  EXPECT_EQ(r.err,
            "ERROR #0x05: The settings must be sequential. When using only 1 or 2 nets, fill the "
            "lowest fields first.\nwuxctl: the settings upload did not start (ERROR #0x05: The "
            "settings must be sequential. When using only 1 or 2 nets, fill the lowest fields "
            "first.)\n");
  EXPECT_FALSE(Contains(r.out, "Starting update..."));
  EXPECT_EQ(LastLogLine(r.out), "COM Port closed");
  // The refusal comes after the read but before the upload, so the simulator has had nothing to
  // save and its file does not exist.
  EXPECT_FALSE(sim.sector().has_value());
}

// --- 8-bit text: exact bytes in and out, nothing raw on the terminal ---------------------------

std::string FromHex(const std::string& hex) {
  // Takes two digits a step; a single digit left over at the end is dropped, and an empty string
  // gives no bytes. Text that is not hexadecimal makes std::stoi throw, so it is for the tests'
  // own tables and for output that has been checked.
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Repeat(const std::string& part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Lets a case give its bytes in lower case while the tool's output is compared in upper case.
std::string UpperHex(std::string hex) {
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  return hex;
}

// One byte string in the forms it takes on its way: the hex given on the command line, the text a
// JSON reader decodes, and the escaped form on the terminal. The password appears only as hex,
// since its terminal form is a row of stars.
struct TextCase {
  std::string name;
  std::string ssidHex;   // as given to --ssid1-hex (either case)
  std::string passHex;   // as given to --pass1-hex
  std::u16string json;   // the SSID's text in `read --json`
  std::string terminal;  // the SSID as `read` shows it
};

// Byte strings a device may hold, written by hex, read back as JSON and as terminal text. The
// simulator's saved sector, not wuxctl's word, says what the device got.
TEST(ByteExact, NamesWrittenAsHexComeBackByteForByte) {
  // The UTF-8 and the Latin-1 case share one JSON text, because a byte outside valid UTF-8 is
  // given as the code point of the same value. Only the hex field tells C3 A9 from E9. On the
  // terminal they do differ: the first prints as a character, the second as an escape. The last
  // case fills both fields: 28+1+2 = 31 bytes of SSID and 62+1 = 63 of password.
  const std::vector<TextCase> cases = {
      {"ASCII", "4F6666696365204C414E", "636F727265637420686F727365", u"Office LAN", "Office LAN"},
      {"UTF-8", "436166C3A92D4E6574", "70C3A47373", u"Caf\u00e9-Net", "Caf\xC3\xA9-Net"},
      {"Latin-1 E9", "436166E92D4E6574", "70E47373", u"Caf\u00e9-Net", "Caf\\xE9-Net"},
      {"Latin-1 C4, lower-case hex", "c472676572", "c4c4", u"\u00c4rger", "\\xC4rger"},
      {"a lone FF", "FF", "FF", u"\u00ff", "\\xFF"},
      {"control bytes", "4C696E650D0A4F4B1B5B324A", "0D0A", u"Line\r\nOK\x1b[2J",
       "Line\\x0D\\x0AOK\\x1B[2J"},
      {"bidi override", "E280AE74786574", "E280AE", u"\u202etxet", "\\u202Etxet"},
      {"C1 control as UTF-8", "41C29B42", "C29B",
       u"A\x9b"
       u"B",
       "A\\u009BB"},
      {"backslash and quote", "615C7862225C", "5C", u"a\\xb\"\\", "a\\\\xb\\\"\\\\"},
      {"31 bytes, full width", Repeat("41", 28) + "E9C3A9", Repeat("70", 62) + "FF",
       std::u16string(28, u'A') + u"\u00e9\u00e9", std::string(28, 'A') + "\\xE9\xC3\xA9"},
  };
  // The simulator is shared by all cases, so `device` has to follow what it holds. Each case
  // rewrites network 1 only, and the others stay as in the factory sector.
  Sim sim;
  wuxsim::Sector device = wuxsim::DefaultSector();
  const Rows held = DefaultRows();

  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ssid = FromHex(c.ssidHex);
    const std::string pass = FromHex(c.passHex);
    CtlResult r =
        RunCtl({"--port", sim.port(), "write", "--ssid1-hex", QString::fromStdString(c.ssidHex),
                "--pass1-hex", QString::fromStdString(c.passHex)});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_FALSE(Contains(r.out + r.err, UpperHex(c.passHex))) << "a password's bytes shown";
    const Rows rows = {{{ssid, pass}, held[1], held[2]}};
    const Bytes expected = Expected(device, rows);
    // This has to stop the test: the next case builds its expected sector on this one, so going on
    // after a mismatch would report failures that say nothing new.
    ASSERT_EQ(sim.sector(), expected) << "the device holds other bytes than were given";
    std::copy(expected.begin(), expected.end(), device.begin());

    r = RunCtl({"--port", sim.port(), "read", "--json", "--show-passwords"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(PrintableAscii(r.out)) << r.out;
    QJsonParseError error;
    const QJsonObject json =
        QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out;
    EXPECT_EQ(json["passwordsShown"], QJsonValue(true));
    const QJsonObject net = json["networks"].toArray()[0].toObject();
    // The tool gives upper-case digits whatever case it was given, so the c472676572 of one case
    // must come back as C472676572.
    EXPECT_EQ(net["ssidHex"].toString().toStdString(), UpperHex(c.ssidHex));
    EXPECT_EQ(net["passwordHex"].toString().toStdString(), UpperHex(c.passHex));
    EXPECT_EQ(net["ssid"].toString(), QString::fromStdU16String(c.json));
    // What a script reads is what it can write back.
    EXPECT_EQ(FromHex(net["ssidHex"].toString().toStdString()), ssid);

    r = RunCtl({"--port", sim.port(), "read"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(SafeForTerminal(r.out)) << r.out;
    // The stars count bytes, not characters: the password 70 C3 A4 73 73 is four characters long
    // but shows five stars.
    const std::string line = "Network 1: SSID \"" + c.terminal + "\" password \"" +
                             std::string(pass.size(), '*') + "\"\n";
    EXPECT_TRUE(Contains(r.out, line)) << line << "in:\n" << r.out;
  }
}

// The engine escapes the label it logs; wuxctl passes the line on as it is (a backslash stays
// one) and gives the exact bytes in JSON.
TEST(ByteExact, TheDeviceLabelIsEscapedOnceAndExactInJson) {
  // The label mixes an escape sequence, a line end, a backslash, an encoded C1 control and a byte
  // that is no UTF-8. The literal is split before the B because a hex escape in C++ would
  // otherwise take it as a further digit.
  Sim sim({"--name-a",
           "\x1B[2J\r\n\\\xC2\x9B\xE9"
           "B"});
  CtlResult r = RunCtl({"--port", sim.port(), "read"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(SafeForTerminal(r.out)) << r.out;
  // The backslash of the label shows as two, which is one round of escaping. If the program
  // escaped the finished log line again it would show as four, and the other escapes would get a
  // doubled backslash as well.
  ExpectInOrder(
      r.out, {"COM Port opened", "Zelvan v5.2.0.17 (\\x1B[2J\\x0D\\x0A\\\\\\u009B\\xE9B - TRK-5)",
              "Id: 000007E8 4B3A2918 00010005", "Current settings available"});

  r = RunCtl({"--port", sim.port(), "read", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(PrintableAscii(r.out)) << r.out;
  EXPECT_TRUE(SafeForTerminal(r.err)) << r.err;
  const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
  EXPECT_EQ(json["labelHex"].toString(), "1B5B324A0D0A5CC29BE942202D2054524B2D35");
  EXPECT_EQ(json["label"].toString(), QString::fromStdU16String(u"\x1b[2J\r\n\\\x9b\u00e9"
                                                                u"B - TRK-5"));
}

// --- firmware ----------------------------------------------------------------------------------

struct FirmwareCase {
  // The version is what the simulated device reports, and the image is the base name of the
  // firmware file it should get for that version. Further simulator options in faults let a case
  // run over a disturbed line.
  std::string version;
  std::string image;
  std::vector<std::string> faults;
};

// GoogleTest calls this to name the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const FirmwareCase& c, std::ostream* os) {
  *os << c.image << " to " << c.version;
}

class Firmware : public ::testing::TestWithParam<FirmwareCase> {};

// The trailer file holds its bytes as hexadecimal text. They are decoded once, given to the
// simulator as the trailer to expect, and compared at the end with the trailer the simulator
// saved.
TEST_P(Firmware, TheDeviceGetsTheImageForItsMajorVersion) {
  const FirmwareCase& c = GetParam();
  const Bytes image = ReadFirmwareFile(c.image + ".bin");
  const Bytes trailer = HexBytes(ReadFirmwareFile(c.image + ".trailer"));
  ASSERT_EQ(trailer.size(), 5u);
  std::vector<std::string> args = {"--firmware-version", c.version, "--firmware-trailer",
                                   HexText(trailer)};
  args.insert(args.end(), c.faults.begin(), c.faults.end());
  Sim sim(args);

  const CtlResult r = RunCtl({"--port", sim.port(), "flash"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_FALSE(r.crashed);
  ExpectInOrder(r.out, {"Current settings available", "Starting update...", "Updating firmware...",
                        "Update completed successfully!", "COM Port closed"});
  EXPECT_EQ(LastLogLine(r.out), "COM Port closed");
  const std::optional<Bytes> received = sim.firmware();
  ASSERT_TRUE(received.has_value()) << sim.log();
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print the contents of both
  // images on a mismatch; the sizes in the message are enough to start from.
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
      // The index is part of the name because two cases use the v5 image, and test names within a
      // suite have to differ: they become v5_0, v3_1 and v5_2.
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

// The success line alone would not show that the line faults were overcome without damage, so the
// saved sector is compared byte for byte as well. All three rows are given, which makes the result
// independent of the networks the device held before.
TEST_P(Recoverable, TheSettingsArriveIntact) {
  Sim sim(GetParam().faults);
  const Rows rows = {{{"Depot", "0123456789"}, {"Field", "abcdefghij"}, {}}};
  const CtlResult r =
      RunCtl({"--port", sim.port(), "write", "--ssid1", "Depot", "--pass1", "0123456789", "--ssid2",
              "Field", "--pass2", "abcdefghij", "--ssid3", "", "--pass3", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out << sim.log();
  EXPECT_FALSE(r.crashed);
  ExpectInOrder(r.out, {"Current settings available", "Starting update...",
                        "Update completed successfully!", "COM Port closed"});
  ExpectNoPasswords(r, rows);
  EXPECT_EQ(sim.sector(), Expected(wuxsim::DefaultSector(), rows));
}

// The faults given as a rate between 0 and 1 each come with a seed of their own; splitting and
// latency are given as plain numbers and need none. A new random case should bring a seed too, so
// that a failure can be run again.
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

// --- devices that repeat themselves or answer slowly: every job ends, and never falsely ------

struct StormCase {
  // The command is part of the case because the check differs by job: a read is judged by what it
  // prints, a write and a flash by what the simulator saved.
  std::string name;
  std::vector<std::string> faults;
  std::string command;
};

void PrintTo(const StormCase& c, std::ostream* os) {
  *os << c.name;
}

class Storm : public ::testing::TestWithParam<StormCase> {};

// Duplicated acknowledgements, and answers slower than the read-back clock's resend, once made
// each stale confirmation draw another request, and the job never ended. Now each job either
// completes with exactly the right data on the device, or fails with exit 1 and says so.
TEST_P(Storm, TheJobCompletesOrFailsHonestly) {
  const StormCase& c = GetParam();
  const Bytes image = ReadFirmwareFile("v5.bin");
  Sim sim(c.faults);
  const Rows rows = {{{"Storm-Net", "s3cret-storm"}, {}, {}}};
  // The command is followed by row options only for a write. Row 3 is not given there and is empty
  // in the factory sector, so the expected rows are the first one and two empty ones.
  QStringList args = {"--port", sim.port(), QString::fromStdString(c.command)};
  if (c.command == "write") {
    args += QStringList{"--ssid1", "Storm-Net", "--pass1", "s3cret-storm", "--ssid2", ""};
  }
  const CtlResult r = RunCtl(args);
  EXPECT_FALSE(r.crashed);
  // Both outcomes are allowed, but a usage error or an interrupt is not. This stops the test, as
  // the checks below split on these two values.
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << r.err;
  EXPECT_EQ(Count(Lines(r.out), "COM Port closed"), 1) << r.out;
  const bool success = Contains(r.out, "Update completed successfully!\n");
  if (r.exitCode == 1) {
    EXPECT_FALSE(r.err.empty()) << "a failure that does not say why";
    EXPECT_FALSE(Contains(r.out, "Network 1:")) << "a failed read printed networks";
  }
  if (c.command == "read" && r.exitCode == 0) ExpectNetworks(r, DefaultRows(), false);
  if (c.command == "write") {
    // The log and the exit status must tell the same story: a completed update with a failing
    // status breaks this check just as a failed one with status 0 does.
    EXPECT_EQ(r.exitCode == 0, success) << r.out << r.err;
    // A commit whose last acknowledgement was lost may leave a sector behind a failure, but
    // never other bytes than were sent.
    const std::optional<Bytes> sector = sim.sector();
    if (r.exitCode == 0) {
      ASSERT_TRUE(sector.has_value()) << sim.log();
    }
    // Checked after a failure too: whatever was saved must be the complete new sector. A mixture
    // of old and new blocks fails here.
    if (sector) {
      EXPECT_EQ(*sector, Expected(wuxsim::DefaultSector(), rows));
    }
  }
  if (c.command == "flash") {
    const std::optional<Bytes> received = sim.firmware();
    if (r.exitCode == 0) {
      ASSERT_TRUE(received.has_value()) << sim.log();
    }
    if (received) {
      EXPECT_TRUE(*received == image) << "the device holds another image";
    }
  }
  // Either outcome passes, so the exit status is put into the test report, where it shows which
  // way the job went.
  RecordProperty("exit", r.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Storm,
    ::testing::Values(StormCase{"DupAckRead", {"--dup-ack", "0.3", "--seed", "21"}, "read"},
                      StormCase{"DupAckWrite", {"--dup-ack", "0.3", "--seed", "22"}, "write"},
                      StormCase{"DupAckFlash", {"--dup-ack", "0.3", "--seed", "23"}, "flash"},
                      StormCase{"SlowRead", {"--latency", "400"}, "read"},
                      StormCase{"SlowWrite", {"--latency", "400"}, "write"}),
    [](const ::testing::TestParamInfo<StormCase>& info) { return info.param.name; });

// --- faults that end the job -------------------------------------------------------------------

struct FailureCase {
  // A case names the fault, the job it hits, and one text on each output stream. The log line
  // shows how far the job had got, and the text on standard error gives the reason it ended.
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

// The write case passes no row options, so it would send back what it has read. The job must end
// on its own, close the port exactly once and leave neither a sector nor an image with the
// simulator.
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
  EXPECT_FALSE(Contains(r.out, "Network 1:")) << "a failed read printed networks:\n" << r.out;
  EXPECT_EQ(LastLogLine(r.out), "COM Port closed") << r.out;
  EXPECT_EQ(Count(Lines(r.out), "COM Port closed"), 1) << "the port closed twice:\n" << r.out;
  EXPECT_FALSE(sim.sector().has_value());
  EXPECT_FALSE(sim.firmware().has_value());
}

// The numbers place each fault in its stage: nine blocks are read first, so 4 falls inside that
// read, while 12 and 60 fall in an upload behind it. Silence and a wrong sender end as "Operation
// not completed", a hang-up as "No connection established". Refused devices name their reason
// instead of an error number.
INSTANTIATE_TEST_SUITE_P(
    Faults, Failing,
    ::testing::Values(FailureCase{"SilentAfterIdentifying",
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
                          "MalformedIdentification",
                          {"--ident-size", "47"},
                          "read",
                          "Device not supported!",
                          " was refused: its identification holds 47 bytes instead of 48.\n"},
                      FailureCase{"UnsupportedVersion",
                                  {"--firmware-version", "4.1.0.0"},
                                  "flash",
                                  "The attached ZELVAN version is not supported!",
                                  " was refused: version 4.1.0.0 is not supported; this tool "
                                  "serves devices of major version 3 and 5.\n"},
                      FailureCase{"UnsupportedVersionRead",
                                  {"--firmware-version", "3.4.0.0"},
                                  "read",
                                  "The attached ZELVAN version is not supported!",
                                  " was refused: version 3.4.0.0 is not supported; this tool "
                                  "serves devices of major version 3 and 5.\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// --- in-process jobs: a scripted line and an injected deadline ---------------------------------

wux::cli::Options ReadOptions(const QString& port) {
  // Goes through the real argument parser, so an in-process job starts with the same options as
  // the program would for this command line.
  const wux::cli::ParseResult parsed =
      wux::cli::ParseArguments({"--port", port.toStdString(), "read"});
  EXPECT_TRUE(parsed.ok) << parsed.error;
  return parsed.options;
}

// Runs the job on this thread's event loop, calling `opened` once Start() has opened the port. A
// job still running after `boundMs` is interrupted (and the test fails), so the test itself
// never hangs.
int RunInProcess(wux::cli::Job& job, const std::function<void()>& opened = {},
                 int boundMs = 60000) {
  // The order matters: the exit callback and the guard are in place before Start(), and the loop
  // runs only if the job is still going afterwards. The return value is the job's own exit code,
  // also when the guard had to interrupt it.
  QEventLoop loop;
  // The callback refers to the loop on this function's stack, so the job must have made its last
  // call to it before this function returns.
  job.onExit = [&loop](int code) { loop.exit(code); };
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&job, boundMs] {
    ADD_FAILURE() << "the job was still running after " << boundMs << " ms";
    job.Interrupt();
  });
  guard.start(boundMs);
  job.Start();
  // A job that failed in Start() has no open port, and a script that began to listen then would
  // see a hang-up at once, so it is not called.
  if (opened && !job.finished()) opened();
  // A job can finish inside Start(), before the loop runs. An exit() on a loop that is not running
  // is lost, and exec() would then wait until the guard fires, hence the test.
  if (!job.finished()) loop.exec();
  return job.exitCode();
}

// The device side of a real pseudo-terminal, scripted by the test: it answers read requests
// from a sector, and a hook may stand in for any answer.
class ScriptedLine {
 public:
  // A failure on the way leaves the path empty and records a test failure. Raw mode keeps the
  // terminal layer from echoing or translating bytes, which would damage binary packages. The
  // descriptor is non-blocking so that a read can never stall the event loop the job shares.
  ScriptedLine() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The path is that of the slave side, which the job opens as its port. It is copied into a
    // QString at once because ptsname() returns a buffer that a later call may overwrite.
    path_ = QString::fromLocal8Bit(::ptsname(fd_));
  }
  // The notifier goes first, since it must not keep watching a descriptor number that is closed
  // and may be given to something else.
  ~ScriptedLine() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  QString path() const { return path_; }

  // Starts listening; call once the host holds the line open (a master without a slave reports
  // a hang-up at once).
  void Listen(std::function<void(const wuxsim::HostPackage&)> onPackage) {
    onPackage_ = std::move(onPackage);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      std::uint8_t buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // A would-block result is harmless and waits for the next signal. Anything else without data
      // means the other side is gone; the descriptor then stays readable, and without switching
      // the notifier off the loop would spin on it.
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) return;
        notifier_->setEnabled(false);  // the host has closed the line
        return;
      }
      // One read may bring part of a package or several at once. The reader keeps an incomplete
      // rest for the next signal, and the loop hands out each complete package before returning.
      reader_.Feed({buffer, static_cast<std::size_t>(n)});
      while (const auto package = reader_.Next()) onPackage_(*package);
    });
  }

  // Expects the whole message to fit into one write, which holds for the small packages of these
  // scripts. A short or failed write is a test failure and is not repeated.
  void Send(const wuxsim::Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_ = -1;
  QString path_;
  std::unique_ptr<QSocketNotifier> notifier_;
  wuxsim::PackageReader reader_;
  std::function<void(const wuxsim::HostPackage&)> onPackage_;
};

// A job's platform that lets the test act at the moment a log line is written.
class WatchedPlatform : public wux::service::JobPlatform {
 public:
  std::function<void(std::string_view)> onLog;
  // The line is written first and the hook called after it, still inside the job's own call. The
  // hook therefore acts while the job is in the middle of handling the event that caused the line.
  void Log(std::string_view line) override {
    JobPlatform::Log(line);
    if (onLog) onLog(line);
  }
};

// A malformed identification arrives while the read-back runs, and the read-back's last answer
// follows at once, inside the 50 ms before the deferred disconnect: the read must fail and say
// why, not print networks and succeed.
TEST(Refused, AReadBackThatCompletesAfterTheRefusalDoesNotMakeTheReadSucceed) {
  // The script answers the read blocks normally but holds back the last one, sends a malformed
  // identification in its place, and releases the held answer when the log shows the refusal. Both
  // the refusal and a complete read-back are then in play at once.
  ScriptedLine line;
  Capture out, err;
  auto platform = std::make_unique<WatchedPlatform>();
  // Ownership of the platform moves into the job below, so a reference is taken first; it stays
  // valid as long as the job lives.
  WatchedPlatform& watched = *platform;
  wux::cli::Job job(ReadOptions(line.path()), out.file(), err.file(), std::nullopt,
                    std::move(platform));
  const wuxsim::Sector sector = wuxsim::DefaultSector();
  const std::uint32_t base = wuxsim::kSettingsBaseMajor5;
  wuxsim::Bytes lastAnswer;
  bool lastAnswered = false;

  auto answer = [&sector, base](const wuxsim::HostPackage& p) {
    const std::uint32_t address = wuxsim::ReadBe24(p.payload, 0);
    const std::uint16_t count = wuxsim::ReadBe16(p.payload, 3);
    // The subtraction is unsigned, so an address below the base wraps to a huge offset: 0x80FFF
    // less 0x81000 gives 0xFFFFFFFF. The first comparison then refuses it.
    const std::size_t at = address - base;
    // The count is compared with what is left behind the offset. That subtraction is reached only
    // if the offset lies within the sector, so it cannot wrap.
    if (at > sector.size() || count > sector.size() - at) return wuxsim::EncodeReject(7);
    return wuxsim::EncodeReadData(address, std::span(sector).subspan(at, count));
  };
  watched.onLog = [&](std::string_view text) {
    // The refusal is being handled now: the last block's answer goes out right behind it.
    if (text == "Device not supported!" && !lastAnswer.empty() && !lastAnswered) {
      lastAnswered = true;
      line.Send(lastAnswer);
    }
  };
  const int code = RunInProcess(job, [&] {
    line.Listen([&](const wuxsim::HostPackage& p) {
      if (p.command != wuxsim::kCmdRead || p.payload.size() != 5) return;
      // The ninth and last read block starts 4000 bytes into the sector. All earlier requests are
      // answered straight away, which brings the read-back to the point where a single answer is
      // missing.
      if (wuxsim::ReadBe24(p.payload, 0) != base + 4000) {
        line.Send(answer(p));
        return;
      }
      if (!lastAnswer.empty()) return;  // a resend of the last request
      // The true answer is stored and a 47-byte identification goes out in its place. From now on
      // a repeated request gets no reply, so the stored answer can reach the job only through the
      // log hook.
      lastAnswer = answer(p);
      wuxsim::Identity malformed;
      malformed.payloadSize = 47;
      line.Send(wuxsim::EncodeIdentification(malformed));
    });
    // Sent only after listening has begun, because this first, valid identification makes the job
    // start asking for blocks.
    line.Send(wuxsim::EncodeIdentification({}));
  });
  const std::string log = out.text();
  // If the held answer was never released, the remaining checks would pass without having tested
  // anything, so this shows that the race did take place.
  EXPECT_TRUE(lastAnswered) << "the script did not run as planned:\n" << log;
  EXPECT_EQ(code, wux::cli::kExitFailed) << log;
  EXPECT_FALSE(Contains(log, "Network 1:")) << log;
  EXPECT_TRUE(Contains(log, "Checking current settings...\n")) << log;
  EXPECT_TRUE(Contains(log, "Device not supported!\n")) << log;
  EXPECT_EQ(LastLogLine(log), "COM Port closed") << log;
  EXPECT_TRUE(Contains(err.text(), "was refused: its identification holds 47 bytes instead of 48."))
      << err.text();
  EXPECT_FALSE(job.platform().port().isOpen());
}

// The identification reaches the port shortly before the wait for it runs out, and the thread
// gets to run again only after that (a loaded machine): the answer and the end of the wait are
// due in the same pass of the event loop. The identification is taken; the port is not opened
// again.
class LateIdentificationPlatform : public wux::service::JobPlatform {
 public:
  std::function<void()> sendIdentification;

  // The hook is armed by the first identification wait and by no later one. With a wait of 1000 ms
  // it sends at 900 ms and then blocks the thread for 200 ms, so the wait runs out at 1000 ms
  // while nothing can run. At 1100 ms the loop finds the received bytes and the expired timer
  // together.
  void StartTimer(wux::service::JobTimer timer, int ms) override {
    JobPlatform::StartTimer(timer, ms);
    if (timer != wux::service::JobTimer::Identify || !sendIdentification) return;
    QTimer::singleShot(ms - 100, Qt::PreciseTimer, [send = std::move(sendIdentification)] {
      send();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // A moved-from std::function is in no definite state, so it is cleared explicitly. The check
    // above then holds, and a second wait after a reopened port sends nothing.
    sendIdentification = nullptr;
  }
};

TEST(Identify, AnIdentificationThatCameBeforeTheWaitRanOutIsTaken) {
  ScriptedLine line;
  Capture out, err;
  auto platform = std::make_unique<LateIdentificationPlatform>();
  LateIdentificationPlatform& late = *platform;
  wux::cli::Job job(ReadOptions(line.path()), out.file(), err.file(), std::nullopt,
                    std::move(platform));
  wux::service::JobTiming timing = job.timing();
  // The timing has to be changed before the job starts. One second keeps the test short and leaves
  // room for the 100 ms lead that the platform subtracts.
  timing.identifyMs = 1000;
  job.setTiming(timing);
  late.sendIdentification = [&line] { line.Send(wuxsim::EncodeIdentification({})); };
  const wuxsim::Sector sector = wuxsim::DefaultSector();
  const std::uint32_t base = wuxsim::kSettingsBaseMajor5;
  const int code = RunInProcess(job, [&] {
    line.Listen([&](const wuxsim::HostPackage& p) {
      if (p.command != wuxsim::kCmdRead || p.payload.size() != 5) return;
      // The offset wraps to a large number for an address below the base, and the range test after
      // it then drops the request without an answer.
      const std::size_t at = wuxsim::ReadBe24(p.payload, 0) - base;
      const std::uint16_t count = wuxsim::ReadBe16(p.payload, 3);
      if (at > sector.size() || count > sector.size() - at) return;
      line.Send(wuxsim::EncodeReadData(static_cast<std::uint32_t>(base + at),
                                       std::span(sector).subspan(at, count)));
    });
  });
  const std::string log = out.text();
  EXPECT_EQ(code, 0) << log << err.text();
  // The exit code alone would not show the fault being tested, as a reopened port could also lead
  // to a successful read. A single opening line shows that the first wait was enough.
  EXPECT_EQ(Count(Lines(log), "COM Port opened"), 1) << log;
  EXPECT_TRUE(Contains(log, "Zelvan v5.2.0.17")) << log;
}

// A job's platform whose read-back clock has stopped ticking: nothing resends and nothing gives
// up, so without the deadline the job would wait for ever once the device falls silent.
class StuckClockPlatform : public wux::service::JobPlatform {
 public:
  // The request to run the read-back clock is only remembered, and ClockOn() reports it as
  // running. The job sees a consistent state while no tick arrives; the other clocks go to the
  // real platform.
  void SetClock(wux::Clock clock, bool on) override {
    if (clock == wux::Clock::ReadBack) {
      readBackOn_ = on;
      return;
    }
    JobPlatform::SetClock(clock, on);
  }
  bool ClockOn(wux::Clock clock) override {
    return clock == wux::Clock::ReadBack ? readBackOn_ : JobPlatform::ClockOn(clock);
  }

 private:
  bool readBackOn_ = false;
};

TEST(Deadline, AJobThatNeverEndsFailsAtItsDeadlineWithThePortClosed) {
  // The device identifies itself and answers a few blocks, then falls silent in the middle of the
  // nine-block read. With the clock stuck, only the 3000 ms deadline set below can end the job,
  // well inside the 60 s guard of RunInProcess.
  Sim sim({"--silent-after", "4"});
  Capture out, err;
  wux::cli::Job job(ReadOptions(sim.port()), out.file(), err.file(), std::nullopt,
                    std::make_unique<StuckClockPlatform>());
  job.setDeadline(3000);
  const int code = RunInProcess(job);
  const std::string log = out.text();
  EXPECT_EQ(code, wux::cli::kExitFailed);
  EXPECT_TRUE(Contains(err.text(),
                       "wuxctl: the job did not finish within 3 s (it was reading the "
                       "settings); closing the port " +
                           sim.port().toStdString()))
      << err.text();
  EXPECT_TRUE(Contains(log, "Checking current settings...\n")) << log;
  EXPECT_FALSE(Contains(log, "Current settings available")) << log;
  EXPECT_EQ(LastLogLine(log), "COM Port closed") << log;
  EXPECT_FALSE(job.platform().port().isOpen());
  // The port is free for the next job at once.
  const CtlResult r = RunCtl({"--port", sim.port(), "read"});
  // A second job on the same port shows that the first one released it: it must get as far as the
  // identification, even though it fails later for lack of answers.
  EXPECT_EQ(r.exitCode, 1);  // the simulator stays silent, but it was opened and identified
  EXPECT_TRUE(Contains(r.out, "Zelvan v5.2.0.17")) << r.out << r.err;
}

// The deadline is a last resort and has to lie above the sum of all waits, or it would cut off a
// slow job that is still within its blocks' limits. With these numbers a read needs 5000 + 9000 =
// 14000 ms, a write 14000 + 465000 = 479000 ms, and a verified write 488000 ms.
TEST(Deadline, LeavesEveryBlockItsWholeGiveUpTime) {
  using wux::cli::Command;
  // The deadline of a command's plan with the identification wait of 5 s.
  const auto deadline = [](Command command, bool verify = true) {
    wux::cli::Options options;
    options.command = command;
    options.verify = verify;
    wux::service::JobTiming timing;
    timing.identifyMs = 5000;
    // The plan gets a default-constructed backup, since only the kind of job matters here and not
    // the content to be written.
    return wux::service::DeadlineMs(wux::cli::PlanFor(options, wux::service::Backup{}), timing);
  };
  // Identification wait, then per block the give-up time of its clock: 10 ticks of 100 ms for
  // the 9 read blocks, of 500 ms for the 93 settings blocks and each firmware block.
  const int read = 5000 + 9 * 1000;
  EXPECT_GT(deadline(Command::Read), read);
  EXPECT_GT(deadline(Command::Write), read + 93 * 5000);
  for (std::size_t i = 0; i < wux::kFirmwareImageCount; ++i) {
    const wux::FirmwareImage& image = wux::kFirmwareImages[i];
    // Rounds the image up to whole blocks of 48 bytes and adds one further block: 100 bytes would
    // give 147 / 48 = 3 blocks, plus 1 makes 4.
    const int blocks = static_cast<int>((image.size + 47) / 48) + 1;
    EXPECT_GT(deadline(Command::Flash), read + blocks * 5000) << "major " << int{image.major};
  }
  // A verified upload reads the nine blocks once more.
  for (Command command : {Command::Write, Command::Restore}) {
    EXPECT_GT(deadline(command), read + 93 * 5000 + 9 * 1000);
    EXPECT_GT(deadline(command, false), read + 93 * 5000);
    // The time for the read-back must be added only when there is one, so switching verification
    // off has to shorten the deadline.
    EXPECT_LT(deadline(command, false), deadline(command));
  }
  for (Command command : {Command::Backup, Command::Verify}) {
    // Both jobs only read the settings once, and what they do with files afterwards gets no extra
    // time.
    EXPECT_EQ(deadline(command), deadline(Command::Read));
  }
}

// The failure table checks the numbered error of a hang-up; this one checks the further line that
// names the port, which the user needs to find the cable.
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
  // Opened once more before the job says so: a device announces itself once an open.
  EXPECT_EQ(LogLines(r.out), (std::vector<std::string>{"COM Port opened", "COM Port closed",
                                                       "COM Port opened", "COM Port closed"}));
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
  // Waits at most 300 times 100 ms, about 30 s, for the upload to begin. Each pass drains standard
  // output, so the text has to be gathered here. The signal is sent only once the upload is seen
  // to run, as an earlier one would test another stage.
  for (int i = 0; i < 300 && !Contains(out, "Updating firmware..."); ++i) {
    p.waitForReadyRead(100);
    out += Text(p.readAllStandardOutput());
  }
  ASSERT_TRUE(Contains(out, "Updating firmware...")) << out;
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  CtlResult r = Collect(p, 20000);
  // Collect returns only what came after the loop, so the first part is put back in front before
  // the log is checked as a whole.
  r.out = out + r.out;
  // The shell's convention for a process ended by a signal, 128 plus 2 for SIGINT. The program
  // exits with it in the normal way, which is why crashed must be false.
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_FALSE(r.crashed);
  EXPECT_TRUE(Contains(r.err, "interrupted")) << r.err;
  EXPECT_TRUE(Contains(r.err,
                       "wuxctl: the firmware upload was interrupted: flash it again "
                       "before use\n"))
      << r.err;
  EXPECT_EQ(LastLogLine(r.out), "COM Port closed");
  EXPECT_FALSE(sim.firmware().has_value());
  // The port is free again at once.
  r = RunCtl({"--port", sim.port(), "read"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// --- ports -------------------------------------------------------------------------------------

TEST(Ports, ListsTheSimulatorsLinkAndOpensItByName) {
  // The process number keeps test runs on one machine from taking each other's link. The name
  // begins with tty so that it looks like a system port.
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

TEST(Ports, ListsTheSimulatorsLinkInTheUserFolderAndOpensItByNameWithoutRoot) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  // The variable is changed in the test process itself, because the simulator, the program and
  // later tests inherit it. Its old value and whether it was set at all are kept, since an empty
  // variable and a missing one are different things.
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  const bool wasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  {
    Sim sim({"--link", "ComWuxSim"});  // a bare name: the per-user folder
    ASSERT_EQ(QFile::symLinkTarget(runtime.filePath("wux/ComWuxSim")), sim.port());
    CtlResult r = RunCtl({"ports"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> listed = Lines(r.out);
    // Exactly one entry: the link must not be listed a second time under another name or folder.
    EXPECT_EQ(Count(listed, "ComWuxSim"), 1) << r.out;
    // It comes before the usual system port names.
    for (const std::string& name : listed) {
      // rfind with position 0 is a test for a prefix. The host may have ports of its own, so only
      // names of the two usual kinds are compared with the link's place in the order.
      if (name.rfind("tty", 0) == 0 || name.rfind("rfcomm", 0) == 0) {
        EXPECT_LT(QString::compare("ComWuxSim", QString::fromStdString(name), Qt::CaseInsensitive),
                  0);
      }
    }
    r = RunCtl({"--port", "ComWuxSim", "read"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectNetworks(r, DefaultRows(), false);
  }
  // The simulator has ended and taken its link with it.
  const CtlResult r = RunCtl({"ports"});
  // The scope above has ended, and with it the simulator, so its link must be gone from the folder
  // that is still set in the environment.
  EXPECT_FALSE(Contains(r.out, "ComWuxSim")) << r.out;
  if (wasSet) {
    qputenv("XDG_RUNTIME_DIR", saved);
  } else {
    qunsetenv("XDG_RUNTIME_DIR");
  }
}

// What identifies a port physically: in the text below its name, indented, so that the lines
// that start with a space are details; in the JSON as fields after the ones there were. The
// device's own texts are escaped in both, and a port without them lists as it always has.
TEST(Ports, ShowUsbFactsAndSerialLinksBelowEachNameAndAsJsonFields) {
  using wux::serial::FoundPort;
  using wux::serial::PortKind;
  FoundPort tracker{"ttyACM0", "/dev/ttyACM0", "/dev/ttyACM0", PortKind::kUsb};
  // The fields in order, as the JSON checks below show, are vendor number, product number, serial
  // number, manufacturer, product name, interface number and driver. All are strings, so swapping
  // two of them would compile.
  tracker.usb = wux::serial::UsbFacts{"1209",        "0001", "0123456789", "Example Maker",
                                      "Wux Tracker", "00",   "cdc_acm"};
  tracker.byId = {"/dev/serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00"};
  tracker.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0",
                    "/dev/serial/by-path/pci-0000:00:14.0-usbv2-0:1:1.0"};
  // A device whose strings would act on a terminal, and that says no manufacturer.
  FoundPort hostile{"ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0", PortKind::kUsb};
  // Manufacturer and interface are empty, and such facts must be left out of both forms instead of
  // appearing as empty quotes or empty strings.
  hostile.usb =
      wux::serial::UsbFacts{"0403", "6001", "A\"1\\\xE9", "", "UART\x1b[2J\u202e", "", "ftdi_sio"};
  // udev's links only, no USB facts (a lookup that failed).
  FoundPort linksOnly{"ttyS4", "/dev/ttyS4", "/dev/ttyS4", PortKind::kSystem};
  linksOnly.byPath = {"/dev/serial/by-path/pci-0000:00:16.3"};
  // The one port here whose path differs from its device: the path is the link that opens it, and
  // the device is the pseudo-terminal behind it.
  const FoundPort sim{"ComWuxSim", "/run/user/1000/wux/ComWuxSim", "/dev/pts/7",
                      PortKind::kUserLink};
  const std::vector<FoundPort> ports = {sim, tracker, linksOnly, hostile};

  // Ports keep the order they are given in, and a port without facts is its bare name.
  // Manufacturer and product share one pair of quotes. In the hostile serial number the backslash
  // is doubled and the raw byte escaped, while the quote inside it stays as it is.
  EXPECT_EQ(
      wux::cli::PortListText(ports, false),
      "ComWuxSim\n"
      "ttyACM0\n"
      "    USB 1209:0001 \"Example Maker Wux Tracker\", serial number \"0123456789\", "
      "interface 00, cdc_acm\n"
      "    /dev/serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00\n"
      "    /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0\n"
      "    /dev/serial/by-path/pci-0000:00:14.0-usbv2-0:1:1.0\n"
      "ttyS4\n"
      "    /dev/serial/by-path/pci-0000:00:16.3\n"
      "ttyUSB0\n"
      "    USB 0403:6001 \"UART\\x1B[2J\\u202E\", serial number \"A\"1\\\\\\xE9\", ftdi_sio\n");

  const std::string json = wux::cli::PortListText(ports, true);
  EXPECT_TRUE(PrintableAscii(json)) << json;
  QJsonParseError error;
  const QJsonArray array = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).array();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
  ASSERT_EQ(array.size(), 4);
  const QJsonObject simObject = array[0].toObject();
  // Qt returns the keys of an object sorted, so this checks which fields exist but not the order
  // they were written in.
  EXPECT_EQ(simObject.keys(), (QStringList{"device", "name", "path", "pseudoTerminalLink"}));
  EXPECT_EQ(simObject.value("device").toString(), "/dev/pts/7");
  const QJsonObject t = array[1].toObject();
  const std::pair<const char*, QString> fields[] = {
      {"name", "ttyACM0"},
      {"path", "/dev/ttyACM0"},
      {"device", "/dev/ttyACM0"},
      {"usbId", "1209:0001"},
      {"usbManufacturer", "Example Maker"},
      {"usbProduct", "Wux Tracker"},
      {"usbSerialNumber", "0123456789"},
      {"usbInterface", "00"},
      {"driver", "cdc_acm"},
  };
  for (const auto& [key, value] : fields) EXPECT_EQ(t.value(key).toString(), value) << key;
  EXPECT_FALSE(t.value("pseudoTerminalLink").toBool());
  EXPECT_EQ(t.value("byId").toArray(),
            QJsonArray{"/dev/serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00"});
  EXPECT_EQ(t.value("byPath").toArray(),
            (QJsonArray{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0",
                        "/dev/serial/by-path/pci-0000:00:14.0-usbv2-0:1:1.0"}));
  // The fields there were keep their place before the new ones.
  const std::string first = json.substr(json.find("\"ttyACM0\""));
  // The order of fields is lost once Qt has parsed the object, so it is checked in the raw text,
  // starting from this port's name so that the simulator's entry before it does not count.
  EXPECT_LT(first.find("\"pseudoTerminalLink\""), first.find("\"device\""));
  EXPECT_LT(first.find("\"device\""), first.find("\"usbId\""));
  EXPECT_LT(first.find("\"usbId\""), first.find("\"byId\""));
  EXPECT_FALSE(array[2].toObject().contains("usbId"));
  EXPECT_EQ(array[2].toObject().value("byPath").toArray(),
            QJsonArray{"/dev/serial/by-path/pci-0000:00:16.3"});
  const QJsonObject h = array[3].toObject();
  EXPECT_EQ(h.value("usbSerialNumber").toString(), QString::fromUtf8("A\"1\\\u00e9"));
  EXPECT_EQ(h.value("usbProduct").toString(), QString::fromUtf8("UART\x1b[2J\u202e"));
  EXPECT_FALSE(h.contains("usbManufacturer"));
  EXPECT_FALSE(h.contains("usbInterface"));
  EXPECT_FALSE(h.contains("byId"));

  // No ports give an empty text, but still a valid, empty array in JSON, so a script can parse the
  // output without a special case.
  EXPECT_EQ(wux::cli::PortListText({}, false), "");
  EXPECT_EQ(wux::cli::PortListText({}, true), "[]\n");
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
  // Held open for the whole loop, so that the last case meets a busy port. The other cases use
  // other paths and do not depend on it.
  wux::serial::SerialPort holder;  // another program holds the simulator's port
  holder.setPortName(sim.port());
  ASSERT_TRUE(holder.open()) << holder.errorString().toStdString();

  // A file that is no device is refused before anything is opened, saying what it is.
  const auto notAPort = [](const QString& port, const std::string& kind) {
    return "wuxctl: --port names " + port.toStdString() + ", which is not a serial port: it is " +
           kind + ". Nothing was opened";
  };
  // Each case is a port, the start of the message and the advice at its end. The missing path and
  // the busy port fail on opening and give the system's reason in between; the file and the folder
  // are turned away for what they are.
  const std::vector<std::tuple<QString, std::string, std::string>> cases = {
      {dir.filePath("missing"),
       "wuxctl: cannot open the port " + dir.filePath("missing").toStdString() + ": ",
       "wuxctl ports"},
      {file, notAPort(file, "a regular file"), "give a port that 'wuxctl ports' lists"},
      {dir.path(), notAPort(dir.path(), "a folder"), "give a port that 'wuxctl ports' lists"},
      {sim.port(), "wuxctl: cannot open the port " + sim.port().toStdString() + ": ",
       "holds it open"},
  };
  for (const auto& [port, head, hint] : cases) {
    SCOPED_TRACE(port.toStdString());
    const CtlResult r = RunCtl({"--port", port, "read"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, head)) << r.err;
    EXPECT_TRUE(Contains(r.err, hint)) << r.err;
    // The name of a system call would mean nothing to the user, so the reason has to come without
    // it, and the next check keeps the whole message to one line.
    EXPECT_FALSE(Contains(r.err, "ioctl")) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
}

// --- usage -------------------------------------------------------------------------------------

struct UsageCase {
  std::vector<std::string> args;
  std::string error;
};

// Every wrong command line, run in-process through the same entry point as the program: the
// parser's message on standard error with the hint, nothing on standard output, exit status 2,
// and never a secret repeated.
TEST(Usage, WrongArgumentsSayWhatIsWrongAndExit2) {
  // Used wherever a case puts a value in a password's place, so that one search of the output
  // after each case is enough to find a leak. It is 14 bytes long, so 50 more make the 64 that are
  // one over the limit.
  const std::string secret = "hunter2-secret";
  // A stray argument after write is named by its position, because it may be a password: in --port
  // x write --pass1 S S the second S is argument 6. After verify the stray word is quoted. Hex
  // lengths count bytes, so 64 digits are 32 bytes, one too many for an SSID, and in 410042 the
  // zero is byte 2.
  const std::vector<UsageCase> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "x", "write", "--ssid1=a", "--pass1"}, "--pass1 needs a value"},
      {{"--port", "", "read"}, "--port needs a port name"},
      {{"--port", "x", "read", "--bogus"}, "unknown option --bogus"},
      {{"--port", "x", "read", "--json", "--json"}, "--json is given twice"},
      {{"--port", "x", "read", "--ssid1", "a"}, "--ssidN and --passN belong to write"},
      {{"--port", "x", "write", "--json"}, "--show-passwords and --json belong to read"},
      {{"--port", "x", "flash", "--ssid1", "a"}, "flash takes no options"},
      {{"--port", "x", "ports"}, "ports takes no options"},
      {{"--port", "x", "write", "--ssid1", std::string(32, 'a')}, "--ssid1 is 32 bytes long"},
      {{"--port", "x", "write", "--pass2", secret + std::string(50, 'p')},
       "--pass2 is 64 bytes long"},
      {{"--port", "x", "write", "--pass1", secret, secret}, "unexpected argument 6"},
      {{"--port", "x", "write", "--pass1=" + secret, "--pass1", "y"}, "--pass1 is given twice"},
      {{"--port", "x", "write", "--ssid1-hex", "4G"}, "--ssid1-hex takes the bytes as hexadecimal"},
      {{"--port", "x", "write", "--ssid1-hex", "414"},
       "--ssid1-hex takes the bytes as hexadecimal"},
      {{"--port", "x", "write", "--pass1-hex", secret},
       "--pass1-hex takes the bytes as hexadecimal"},
      {{"--port", "x", "write", "--ssid2-hex", "410042"}, "--ssid2-hex holds a zero byte (byte 2)"},
      {{"--port", "x", "write", "--pass3-hex", "7000"}, "--pass3-hex holds a zero byte"},
      {{"--port", "x", "write", "--ssid3-hex", std::string(64, 'a')},
       "--ssid3-hex is 32 bytes long"},
      {{"--port", "x", "write", "--pass2-hex", std::string(128, 'F')},
       "--pass2-hex is 64 bytes long"},
      {{"--port", "x", "write", "--ssid1", "a", "--ssid1-hex", "41"},
       "--ssid1 and --ssid1-hex both give the same field"},
      {{"--port", "x", "write", "--pass2-hex=41", "--pass2", secret},
       "--pass2 and --pass2-hex both give the same field"},
      {{"--port", "x", "read", "--ssid1-hex", "41"}, "--ssidN and --passN belong to write"},
      {{"--port", "x", "read", "--no-verify"}, "--networks-only and --no-verify do not belong"},
      {{"--port", "x", "write", "--networks-only"}, "--networks-only belongs to restore"},
      {{"--port", "x", "flash", "--no-verify"}, "flash takes no options"},
      {{"backup"}, "backup needs a FILE: wuxctl [--port PORT] backup FILE"},
      {{"restore", "--networks-only"}, "restore needs a FILE"},
      {{"verify", "a.json", "b.json"}, "unexpected 'b.json' after the command"},
      {{"verify", "a.json", "--no-verify"}, "verify takes no options but --port"},
      {{"backup", "a.json", "--ssid1", "x"}, "backup takes no options but --port"},
      {{"restore", "a.json", "--json"}, "restore takes no options but --port, --networks-only"},
      {{"ports", "--show-passwords"}, "ports takes no options but --json"},
      {{"write", "--pass1-file", "-", "--pass2-file", "-"},
       "only one --passN-file may read standard input (-)"},
      {{"write", "--pass1", secret, "--pass1-file", "f"},
       "--pass1 and --pass1-file both give the same field"},
      {{"write", "--pass3-file", "f", "--pass3-hex", "41"},
       "--pass3-hex and --pass3-file both give the same field"},
      {{"write", "--pass2-file="}, "--pass2-file needs a file name"},
  };
  for (const UsageCase& c : cases) {
    // Brackets around each argument make empty ones and blanks visible in a failure message.
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    Capture out, err;
    // Calls the program's entry point directly with files in place of the two output streams,
    // which lets a long table run without starting a process for each case.
    const int code = wux::cli::Run(c.args, out.file(), err.file());
    EXPECT_EQ(code, wux::cli::kExitUsage);
    EXPECT_EQ(out.text(), "");
    const std::string text = err.text();
    EXPECT_TRUE(Contains(text, "wuxctl: " + c.error)) << text;
    EXPECT_TRUE(Contains(text, "wuxctl --help")) << text;
    // Exactly two lines, the message and the hint, so a refused command line never prints the
    // whole usage text.
    EXPECT_EQ(Lines(text).size(), 2u) << text;
    EXPECT_FALSE(Contains(text, secret)) << text;
  }
}

// The same path through the real program: what it prints, where, and its exit status.
TEST(Usage, TheProgramRefusesAWrongArgumentWithExit2) {
  // Compares the complete standard error of the real process once; the table above covers the
  // variety of messages without starting it.
  const QString secret = "hunter2-secret";
  const CtlResult r = RunCtl({"--port", "x", "write", "--pass1", secret, secret});
  EXPECT_FALSE(r.crashed);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "wuxctl: unexpected argument 6 after the command\nRun 'wuxctl --help' for the "
            "usage.\n");
  EXPECT_FALSE(Contains(r.err, secret.toStdString())) << r.err;
}

TEST(Usage, HelpPrintsTheContract) {
  const CtlResult r = RunCtl({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  // The rows of write are spelled out in its own help.
  EXPECT_TRUE(
      Contains(RunCtl({"help", "write"}).out,
               "  wuxctl [--port PORT] write [--ssid1 S] [--pass1 P] [--ssid2 S] [--pass2 P] "
               "[--ssid3 S] [--pass3 P]\n"));
  // Each usage line is matched with its two leading blanks and its line end, so an option added to
  // a command fails here until the list is brought up to date.
  for (const char* line :
       {"wuxctl ports [--json]", "wuxctl [--port PORT] read [--show-passwords] [--json]",
        "wuxctl [--port PORT] flash", "wuxctl [--port PORT] backup FILE",
        "wuxctl [--port PORT] restore FILE [--networks-only] [--no-verify]",
        "wuxctl [--port PORT] verify FILE",
        "wuxctl [--port PORT] write [row options] [--no-verify]", "wuxctl --version"}) {
    EXPECT_TRUE(Contains(r.out, std::string("  ") + line + "\n")) << line;
  }
  // The details are in the commands' own help.
  std::string all = r.out;
  // The texts of the commands' own help are added to the general help, because the terms below may
  // stand in either place.
  for (const char* command : {"ports", "read", "write", "flash", "backup", "restore", "verify"}) {
    const CtlResult help = RunCtl({"help", command});
    EXPECT_EQ(help.exitCode, 0) << command;
    all += help.out;
  }
  for (const char* option :
       {"--ssidN-hex HEX", "--passN-hex HEX", "--passN-file FILE", "WUX_PORT", "process list",
        "Verified: the device holds the settings sent", "mode 0600", "130"}) {
    EXPECT_TRUE(Contains(all, option)) << option;
  }
}

// The parsed rows count from 0, so --ssid3 lands in ssid[2]. Both digit cases and both ways of
// giving a value are used. An option given as empty must stay distinct from one not given, since
// the first clears a field and the second keeps it.
TEST(Usage, HexOptionsFillTheRowsTheyName) {
  const wux::cli::ParseResult parsed =
      wux::cli::ParseArguments({"--port", "x", "write", "--ssid1-hex", "436166e9",
                                "--pass1-hex=", "--ssid3", "Plain", "--pass3-hex", "FF7F01"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const wux::cli::Options& o = parsed.options;
  EXPECT_EQ(o.ssid[0], std::optional<std::string>("Caf\xE9"));
  EXPECT_EQ(o.password[0], std::optional<std::string>(""));  // given empty: cleared
  EXPECT_EQ(o.ssid[1], std::nullopt);                        // not given: kept
  EXPECT_EQ(o.password[1], std::nullopt);
  EXPECT_EQ(o.ssid[2], std::optional<std::string>("Plain"));
  EXPECT_EQ(o.password[2], std::optional<std::string>("\xFF\x7F\x01"));
}

// --- text --------------------------------------------------------------------------------------

TEST(Text, JsonTextIsPrintableAsciiAndDecodesToTheCodePoints) {
  struct Case {
    std::string bytes;
    std::u16string text;  // what a JSON reader gets
  };
  // A byte that is not part of valid UTF-8 becomes the code point of the same value, so the
  // surrogate ED A0 80 gives three characters and not one. As 85 and C2 85 both give U+0085, the
  // text cannot always be turned back into its bytes. Strings holding a zero need an explicit
  // length or would end at it.
  const std::vector<Case> cases = {
      {"plain", u"plain"},
      {"\"quoted\" \\", u"\"quoted\" \\"},
      {"Caf\xC3\xA9", u"Caf\u00e9"},                      // UTF-8 as it is
      {"Caf\xE9", u"Caf\u00e9"},                          // a byte outside UTF-8: its own value
      {"\xC3", u"\u00c3"},                                // a sequence cut short
      {"\xE0\x80\xAF", u"\u00e0\u0080\u00af"},            // an overlong form
      {"\xED\xA0\x80", u"\u00ed\u00a0\u0080"},            // a surrogate encoded as UTF-8
      {"\x01\x1B\x7F", u"\x01\x1b\x7f"},                  // controls
      {"\xE2\x80\xAE\xE2\x81\xA6", u"\u202e\u2066"},      // bidi controls
      {"\xF0\x9F\x98\x80", u"\U0001F600"},                // beyond the BMP: a surrogate pair
      {"\xF4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // beyond U+10FFFF
      {"\xC0\xAF", u"\u00c0\u00af"},                      // an overlong '/'
      {"\xC0\x80", u"\u00c0\u0080"},                      // an overlong NUL
      {"\xF0\x80\x80\xAF", u"\u00f0\u0080\u0080\u00af"},  // a four-byte overlong form
      {"\x85\xC2\x85", u"\u0085\u0085"},                  // C1 raw and encoded
      {std::string("a\0\x1F", 3), std::u16string(u"a\0\x1f", 3)},  // NUL and C0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexText(Bytes(c.bytes.begin(), c.bytes.end())));
    const std::string json = wux::JsonText(c.bytes);
    EXPECT_TRUE(PrintableAscii(json)) << json;
    QJsonParseError error;
    // The value is wrapped in an array because a bare string at the top level is not taken by this
    // parser as a document; element 0 is then the decoded text.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromStdString("[" + json + "]"), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    EXPECT_EQ(doc.array()[0].toString(), QString::fromStdU16String(c.text)) << json;
  }
}

TEST(Text, TerminalLinesEscapeControlsButNeverDoubleABackslash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zelvan v5.2.0.17 (A\\x1B - B)", "Zelvan v5.2.0.17 (A\\x1B - B)"},  // already escaped
      {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},            // printable UTF-8
      {"a\x1B[2Jb\r\n", "a\\x1B[2Jb\\x0D\\x0A"},
      {"\x7F\xC2\x9B\xE9", "\\x7F\\u009B\\xE9"},
      {"\xE2\x80\xAEx\xE2\x80\xA8", "\\u202Ex\\u2028"},
      // C0 controls, DEL and NUL, each as its byte
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x08\x09\x1F", "\\x01\\x08\\x09\\x1F"},
      // C1 controls: a raw byte is not UTF-8, an encoded one is a code point
      {"\x85\x9B", "\\x85\\x9B"},
      {"\xC2\x80\xC2\x85\xC2\x9F", "\\u0080\\u0085\\u009F"},
      {"\xC2\xA0", "\xC2\xA0"},  // U+00A0 is printable: it stays
      // overlong forms are not UTF-8: every byte escaped, nothing decoded to '/' or NUL
      {"\xC0\xAF", "\\xC0\\xAF"},
      {"\xC0\x80", "\\xC0\\x80"},
      {"\xC1\x9B", "\\xC1\\x9B"},
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"\xE0\x82\x9B", "\\xE0\\x82\\x9B"},
      {"\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},
      {"\xF0\x82\x80\xAE", "\\xF0\\x82\\x80\\xAE"},
      // surrogates, beyond U+10FFFF, sequences cut short, bytes that never start one
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xE2\x82x", "\\xE2\\x82x"},
      {"\xF0\x9F\x98", "\\xF0\\x9F\\x98"},
      {"\xF5\xFE\xFF", "\\xF5\\xFE\\xFF"},
      // the shortest forms at each length boundary are text
      {"\xDF\xBF\xE0\xA0\x80\xF0\x90\x80\x80", "\xDF\xBF\xE0\xA0\x80\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // the other controls that reorder or hide text
      {"\xE2\x80\xA9\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\u2029\\u2066\\u2069\\u200E\\u200F\\u061C"},
  };
  for (const auto& [line, shown] : cases) {
    // On failure the input is shown as hex, since printing these bytes raw would act on the
    // terminal of whoever runs the test.
    EXPECT_EQ(wux::TerminalLine(line), shown) << HexText(Bytes(line.begin(), line.end()));
  }
}

// --- backup, restore, verify -------------------------------------------------------------------

CtlResult RunCtlWith(const QStringList& args, const QProcessEnvironment& env,
                     const QByteArray& input = {}, int timeoutMs = 100000) {
  // The variant of RunCtl for tests that set the environment or feed standard input. RunCtl leaves
  // both as they are inherited or as Qt sets them up.
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(WUXCTL_EXECUTABLE, args);
  EXPECT_TRUE(p.waitForStarted());
  if (!input.isEmpty()) p.write(input);
  // Closed even when there is no input, so a program that reads standard input meets its end
  // instead of waiting until the time runs out.
  p.closeWriteChannel();
  return Collect(p, timeoutMs);
}

// The environment of a run that must not see the host's ports or a WUX_PORT of its own: no
// per-user link folder either (a simulator the user runs meanwhile would be a candidate).
QProcessEnvironment CleanEnvironment() {
  // Starts from the real environment, so that paths and library settings still work, and takes
  // away only what affects the choice of a port. Tests add their own values to the copy; the test
  // process is not changed.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("WUX_PORT");
  env.remove("WUX_PORT_SCAN_DIR");
  env.insert("XDG_RUNTIME_DIR", "/nonexistent/wux-test-runtime");
  return env;
}

// True only if the whole text was accepted. An existing file is cut to nothing first, so no old
// tail can remain behind a shorter text.
bool WriteText(const QString& path, const QByteArray& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// A missing file gives a marker and not an empty text, so that a comparison failing on it can be
// told from one with an empty file.
std::string ReadText(const QString& path) {
  const auto b = ReadFile(path);
  return b ? std::string(b->begin(), b->end()) : std::string("<missing>");
}

using wux::test::FilesIn;

// Waits until standard output shows `line`; returns what came so far.
std::string WaitForLine(QProcess& p, const std::string& line) {
  // Gives up after about 30 s and returns what there is, so the caller has to check for the line
  // itself. The output returned here is consumed, and Collect will not deliver it a second time.
  std::string out;
  for (int i = 0; i < 300 && !Contains(out, line + "\n"); ++i) {
    p.waitForReadyRead(100);
    out += Text(p.readAllStandardOutput());
  }
  return out;
}

// The whole round: a backup, a change that verify notices by field, a restore that puts every
// byte back (checked on the simulator's side), and verify content again.
TEST(Backup, BackupChangeVerifyRestoreVerify) {
  QTemporaryDir dir;
  const QString file = dir.filePath("shop.json");
  Sim sim;
  CtlResult r = RunCtl({"--port", sim.port(), "backup", file});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out << sim.log();
  // The line about the written file stands behind the closing of the port: the file is reported
  // only after the device has been let go.
  std::vector<std::string> expected = kOpening;
  expected.push_back("COM Port closed");
  expected.push_back("Backup written to " + file.toStdString() +
                     " (it holds the device's passwords: keep it where only you can read it)");
  ExpectInOrder(r.out, expected);
  ExpectNoPasswords(r, DefaultRows());
  struct stat st {};
  ASSERT_EQ(::stat(file.toStdString().c_str(), &st), 0);
  // The file holds passwords in the clear, so the mode must be exactly read and write for the
  // owner, with nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const wux::service::BackupParse backup = wux::service::ReadBackupFile(file.toStdString());
  ASSERT_TRUE(backup.ok) << backup.error;
  EXPECT_EQ(Bytes(backup.backup.sector.begin(), backup.backup.sector.end()),
            ToBytes(wuxsim::DefaultSector()));
  const wux::service::BackupDevice& device = backup.backup.device;
  // The same order as in the JSON of read, the reverse of the Id line in the log.
  EXPECT_EQ(device.identityWords, (std::array<std::uint32_t, 3>{0x00010005, 0x4B3A2918, 0x7E8}));
  EXPECT_EQ(device.label, "WUX - TRK-5");
  EXPECT_EQ(device.version, (std::array<std::uint8_t, 4>{5, 2, 0, 17}));
  EXPECT_EQ(device.imei, 356938035643809);
  EXPECT_EQ(device.settingsBase, 0x81000u);
  EXPECT_EQ(backup.backup.toolName, "wuxctl");
  EXPECT_EQ(backup.backup.toolVersion, std::string(wux::Version()));

  // Network 2 changes, its password from a file.
  const QString passFile = dir.filePath("pass2.txt");
  // Only the first line is the password, and its carriage return must go with the line end;
  // otherwise the device would get a password ending in an invisible byte. The second line must be
  // ignored.
  ASSERT_TRUE(WriteText(passFile, "new-secret-2\r\nsecond line\n"));
  r = RunCtl({"--port", sim.port(), "write", "--ssid2", "Changed", "--pass2-file", passFile});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out << sim.log();
  EXPECT_TRUE(Contains(r.out, "Verified: the device holds the settings sent\n")) << r.out;
  Rows changed = DefaultRows();
  changed[1] = {"Changed", "new-secret-2"};
  EXPECT_EQ(sim.sector(), Expected(wuxsim::DefaultSector(), changed));

  r = RunCtl({"--port", sim.port(), "verify", file});
  EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
  EXPECT_TRUE(Contains(r.err, "wuxctl: the device's settings differ from " + file.toStdString()))
      << r.err;
  // The differences are named by field and never by content. Both fields of network 2 were
  // changed, so each must be listed, while the unchanged network 1 must not appear.
  EXPECT_TRUE(Contains(r.err, ": network 2 SSID\n")) << r.err;
  EXPECT_TRUE(Contains(r.err, ": network 2 password\n")) << r.err;
  EXPECT_FALSE(Contains(r.err, "network 1 ")) << "network 1 is unchanged:\n" << r.err;
  ExpectNoPasswords(r, DefaultRows());
  ExpectNoPasswords(r, changed);

  r = RunCtl({"--port", sim.port(), "restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out << sim.log();
  ExpectInOrder(r.out, {"Starting update...", "Update completed successfully!",
                        "Checking current settings...", "Current settings available",
                        "Verified: the device holds the settings sent", "COM Port closed"});
  // Compared with the factory sector as a whole and not through Expected(), because a full restore
  // puts back the bytes outside the rows as well.
  EXPECT_EQ(sim.sector(), ToBytes(wuxsim::DefaultSector())) << "every byte of the backup is back";
  ExpectNoPasswords(r, DefaultRows());

  r = RunCtl({"--port", sim.port(), "verify", file});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out << sim.log();
  EXPECT_TRUE(Contains(r.out, "Verified: the device holds the settings of " + file.toStdString()))
      << r.out;
  EXPECT_EQ(r.err, "");

  // A folder for FILE: the backup is named after the device and the time.
  const QString folder = dir.filePath("backups");
  ASSERT_TRUE(QDir().mkpath(folder));
  r = RunCtl({"--port", sim.port(), "backup", folder});
  ASSERT_EQ(r.exitCode, 0) << r.err << sim.log();
  const std::vector<std::string> made = FilesIn(folder);
  ASSERT_EQ(made.size(), 1u);
  // With a folder as the target the name is the IMEI, then date and time as digits with T between
  // them and Z behind, so backups of one device sort by time.
  EXPECT_TRUE(QString::fromStdString(made[0]).contains(
      QRegularExpression("^356938035643809-\\d{8}T\\d{6}Z\\.json$")))
      << made[0];
  EXPECT_TRUE(wux::service::ReadBackupFile((folder + "/").toStdString() + made[0]).ok);
}

TEST(Backup, RestoreToAnotherDeviceIsRefusedUnlessOnlyTheNetworksAreAsked) {
  QTemporaryDir dir;
  const QString file = dir.filePath("from-a.json");
  {
    // The first device lives only in this block; its backup file outlasts it and is then offered
    // to the second one.
    Sim a;
    const CtlResult r = RunCtl({"--port", a.port(), "backup", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Device B: another IMEI, its own header byte and its own first network.
  wuxsim::Sector own = wuxsim::DefaultSector();
  // Flipping all bits of a byte outside the networks makes it certain to differ from the backup's.
  // It later shows whether a restore of the networks alone left the rest of this device untouched.
  own[10] ^= 0xFF;
  wuxsim::WriteNetwork(own, 0, 1, "B-Net", "b-password");
  const QString ownPath = dir.filePath("b.bin");
  ASSERT_TRUE(WriteText(ownPath, QByteArray(reinterpret_cast<const char*>(own.data()),
                                            static_cast<qsizetype>(own.size()))));
  // The identity words are the same as on the first device and only the IMEI differs, so a
  // comparison of the words alone would accept the wrong backup.
  Sim b({"--imei", "490154203237518", "--sector-in", ownPath.toStdString()});

  CtlResult r = RunCtl({"--port", b.port(), "restore", file});
  EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
  EXPECT_TRUE(Contains(r.err,
                       "came from another device (identity 000007E8 4B3A2918 00010005, "
                       "IMEI 356938035643809); the attached one has identity 000007E8 "
                       "4B3A2918 00010005, IMEI 490154203237518"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "--networks-only")) << r.err;
  EXPECT_FALSE(Contains(r.out, "Starting update...")) << r.out;
  EXPECT_FALSE(b.sector().has_value()) << "nothing was written";

  r = RunCtl({"--port", b.port(), "restore", file, "--networks-only"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_TRUE(Contains(r.out, "Verified: the device holds the settings sent\n")) << r.out;
  // The backup's three networks, written as write writes rows; B keeps the rest of its own.
  EXPECT_EQ(b.sector(), Expected(own, DefaultRows()));
  ExpectNoPasswords(r, DefaultRows());
}

// A damaged or foreign file is refused before the port is opened: exit 2, what is wrong, and
// not one byte to the device.
TEST(Backup, ABadBackupFileIsRefusedWithNothingSent) {
  QTemporaryDir dir;
  Sim sim;
  const QString good = dir.filePath("good.json");
  CtlResult r = RunCtl({"--port", sim.port(), "backup", good});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunCtl({"--port", sim.port(), "read", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The output of read is valid JSON about the same device, which makes it a good foreign file: it
  // gets past the parser and has to be refused for what it is.
  const QByteArray readJson = QByteArray::fromStdString(r.out);
  QByteArray text = QByteArray::fromStdString(ReadText(good));
  // Skips the key with its opening quote, 11 characters, and goes 3000 characters into the value.
  // Changing one digit there leaves the JSON well formed, so only the checksum can notice it.
  const qsizetype sectorAt = text.indexOf("\"sector\": \"") + 11 + 3000;
  QByteArray corrupted = text;
  corrupted[sectorAt] = corrupted[sectorAt] == '0' ? '1' : '0';

  struct Case {
    std::string name;
    QByteArray content;  // empty: the file does not exist
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"corrupted", corrupted, "its sector does not match its sha256"},
      {"truncated", text.left(text.size() / 2), "it is not JSON"},
      {"foreign", readJson, "it is not a settings backup"},
      {"missing", {}, "cannot open it: No such file or directory"},
  };
  for (const Case& c : cases) {
    const QString path = dir.filePath(QString::fromStdString(c.name) + ".json");
    // The case without content writes no file, which makes its path a missing one.
    if (!c.content.isEmpty()) {
      ASSERT_TRUE(WriteText(path, c.content));
    }
    for (const char* command : {"restore", "verify"}) {
      SCOPED_TRACE(c.name + " " + command);
      r = RunCtl({"--port", sim.port(), command, path});
      EXPECT_EQ(r.exitCode, 2);
      // Opening the port writes the first log line, so an empty standard output shows that the
      // file was judged before the port was touched.
      EXPECT_EQ(r.out, "") << "the port was opened";
      EXPECT_TRUE(Contains(r.err, "wuxctl: " + path.toStdString() +
                                      " cannot be used as a settings backup: " + c.reason))
          << r.err;
      EXPECT_TRUE(Contains(r.err, "Nothing was sent to the device")) << r.err;
    }
  }
  // Backup and read do not write to the device, so after all the refused restores there must still
  // be no saved sector.
  EXPECT_FALSE(sim.sector().has_value());
}

// A device that acknowledges the upload but keeps another byte: write notices it by reading
// back, names the field, and never shows the bytes.
TEST(Backup, ADeviceThatKeepsOtherBytesMakesWriteFail) {
  // The simulator acknowledges everything but changes one byte when it commits, so the upload
  // itself looks perfect. Only the read-back can find the difference, which is why the success
  // line of the update is still expected before the failure of the verification.
  Sim sim({"--commit-flip", "1200"});  // inside network 2's password
  const Rows rows = {{{"Depot", "0123456789"}, {"Yard", "yard-secret-pw"}, {}}};
  CtlResult r = RunCtl({"--port", sim.port(), "write", "--ssid1", "Depot", "--pass1", "0123456789",
                        "--ssid2", "Yard", "--pass2", "yard-secret-pw"});
  EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
  ExpectInOrder(r.out, {"Update completed successfully!", "Checking current settings...",
                        "Current settings available",
                        "Verification failed: the device holds other settings than were sent",
                        "COM Port closed"});
  EXPECT_FALSE(Contains(r.out, "Verified:"));
  EXPECT_TRUE(Contains(r.err, "wuxctl: the settings read back differ from those sent in 1 place"))
      << r.err;
  // Names the offset in both notations, 1200 being 0x4B0, together with the field it falls in. The
  // byte's value is left out, since it is part of a password.
  EXPECT_TRUE(Contains(r.err, "\n  byte 1200 (0x4B0): network 2 password\n")) << r.err;
  ExpectNoPasswords(r, rows);

  // Without the read-back the same write passes: the device acknowledged every block.
  r = RunCtl({"--port", sim.port(), "write", "--ssid1", "Depot", "--no-verify"});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  // The shortened word covers both "Verified" and "Verification failed", so neither outcome may be
  // reported when nothing was read back.
  EXPECT_FALSE(Contains(r.out, "Verif")) << r.out;
  EXPECT_FALSE(Contains(r.out,
                        "Checking current settings...\nCurrent settings available\n"
                        "COM Port closed"));
}

TEST(Interrupt, AnInterruptedBackupLeavesTheOldFileWhole) {
  QTemporaryDir dir;
  const QString file = dir.filePath("backup.json");
  ASSERT_TRUE(WriteText(file, "old backup"));
  // Nine answers at 400 ms take at least 3.6 s, enough to send the signal while the read is still
  // running and before any backup could be written.
  Sim sim({"--latency", "400"});  // nine read answers take several seconds
  QProcess p;
  p.start(WUXCTL_EXECUTABLE, {"--port", sim.port(), "backup", file});
  ASSERT_TRUE(p.waitForStarted());
  const std::string out = WaitForLine(p, "Checking current settings...");
  ASSERT_TRUE(Contains(out, "Checking current settings...")) << out;
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  const CtlResult r = Collect(p, 20000);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_FALSE(r.crashed);
  EXPECT_EQ(LastLogLine(r.out), "COM Port closed") << r.out;
  EXPECT_FALSE(Contains(out + r.out, "Backup written"));
  // The old file must keep its content although it was named as the target, and the folder check
  // after it shows that no temporary file was left beside it.
  EXPECT_EQ(ReadText(file), "old backup");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"backup.json"}) << "no partial file";
}

TEST(Interrupt, AnInterruptedSettingsUploadSaysTheDeviceKeepsItsSettings) {
  // A settings upload takes effect on the device only at its end, so an interrupted one leaves the
  // old settings in force. That is why the message differs from the one for firmware, and why the
  // simulator must have saved nothing.
  Sim sim({"--latency", "2"});
  QProcess p;
  p.start(WUXCTL_EXECUTABLE, {"--port", sim.port(), "write", "--ssid1", "Depot"});
  ASSERT_TRUE(p.waitForStarted());
  const std::string out = WaitForLine(p, "Updating settings...");
  ASSERT_TRUE(Contains(out, "Updating settings...")) << out;
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  const CtlResult r = Collect(p, 20000);
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_FALSE(r.crashed);
  EXPECT_TRUE(Contains(r.err,
                       "wuxctl: the settings upload was interrupted: the device keeps its "
                       "previous settings\n"))
      << r.err;
  EXPECT_EQ(LastLogLine(out + r.out), "COM Port closed");
  EXPECT_FALSE(sim.sector().has_value());
}

// --- the port without --port -------------------------------------------------------------------

TEST(PortChoice, CandidatesAreUsbPortsAndLinksToLivePseudoTerminalsInBothFolders) {
  QTemporaryDir dir;
  Sim sim, other;
  namespace fs = std::filesystem;
  // Three folders play the parts: one for /dev, one for the user's private link folder, and one
  // that others may write to, whose links must not be trusted.
  const fs::path d = dir.filePath("dev").toStdString();
  const fs::path mine = dir.filePath("rt/wux").toStdString();
  const fs::path open = dir.filePath("open").toStdString();
  ASSERT_TRUE(wux::test::MakeFolder(QString::fromStdString(d.string())));
  ASSERT_TRUE(wux::test::MakeFolder(QString::fromStdString(mine.string())));
  ASSERT_TRUE(
      wux::test::MakeFolder(QString::fromStdString(open.string()),
                            wux::test::kPrivateFolder | QFile::WriteOther | QFile::ExeOther));
  // The links stand in for real ports: both targets are character devices, and the name alone
  // makes them look like USB ports. The regular file ttyACM9 has the right name but is no device
  // and must be left out.
  fs::create_symlink("/dev/null", d / "ttyUSB0");  // character devices by a USB port's name
  fs::create_symlink("/dev/zero", d / "ttyACM3");
  fs::create_symlink("/dev/null", d / "ttyS0");  // not a USB port's name
  ASSERT_TRUE(WriteText(QString::fromStdString((d / "ttyACM9").string()), "x"));  // no device
  fs::create_symlink(sim.port().toStdString(), d / "wux0");
  fs::create_symlink("/dev/pts/999999", d / "gone");        // a simulator that has ended
  fs::create_symlink((d / "ttyS0").string(), d / "plain");  // a link, but not to a terminal
  fs::create_symlink(other.port().toStdString(), mine / "ComWuxSim");
  fs::create_symlink(other.port().toStdString(), open / "ComWuxOpen");  // anyone's: not read
  // The expected order is by name, ttyACM3, ttyUSB0, wux0, with the user's folder behind the
  // device folder.
  const std::vector<std::string> inDev = {(d / "ttyACM3").string(), (d / "ttyUSB0").string(),
                                          (d / "wux0").string()};
  std::vector<std::string> withMine = inDev;
  withMine.push_back((mine / "ComWuxSim").string());
  // A user folder that is missing or open to others simply adds nothing. A missing device folder
  // is an error instead, as the check after the loop shows.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {mine.string(), withMine},
      {open.string(), inDev},
      {(d / "missing").string(), inDev},
  };
  for (const auto& [userDir, expected] : cases) {
    EXPECT_EQ(wux::service::PortCandidates({d.string(), userDir}), expected) << userDir;
  }
  EXPECT_THROW(wux::service::PortCandidates({(d / "missing").string(), mine.string()}),
               std::runtime_error);
}

TEST(PortChoice, WuxPortFirstThenTheOnlyCandidate) {
  struct Case {
    std::string env;
    std::vector<std::string> candidates;
    std::string port;  // empty: no choice
    std::string said;  // the note, or a part of the error
  };
  // A port from the environment wins over any number of candidates and brings no note. Without it
  // exactly one candidate is taken, with a note saying so; none or several are refused, and the
  // error lists what was found.
  const std::vector<Case> cases = {
      {"/dev/ttyUSB7", {"/dev/ttyUSB0", "/dev/ttyUSB1"}, "/dev/ttyUSB7", ""},
      {"/dev/ttyUSB7", {}, "/dev/ttyUSB7", ""},
      {"",
       {"/dev/ttyACM0"},
       "/dev/ttyACM0",
       "Using the port /dev/ttyACM0, the only one found (--port or WUX_PORT chooses another)"},
      {"", {}, "", "which port? None was found"},
      {"",
       {"/dev/ttyACM0", "/dev/wux0"},
       "",
       "which port? 2 were found: /dev/ttyACM0, /dev/wux0. Give one with --port PORT or WUX_PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " / " + std::to_string(c.candidates.size()));
    const wux::service::PortChoice choice = wux::service::ChoosePort(c.env, c.candidates);
    // An empty port in the table means that no choice may be made, so the same field gives both
    // the expected port and the expected outcome.
    EXPECT_EQ(choice.ok, !c.port.empty());
    EXPECT_EQ(choice.port, c.port);
    if (choice.ok) {
      EXPECT_EQ(choice.note, c.said);
    } else {
      EXPECT_TRUE(Contains(choice.error, c.said)) << choice.error;
    }
  }
}

TEST(PortChoice, TheProgramTakesWuxPortOrTheOnlyPort) {
  QTemporaryDir dir;
  Sim sim;
  QProcessEnvironment env = CleanEnvironment();
  const QString empty = dir.filePath("empty");
  const QString one = dir.filePath("one");
  // This folder gets links to two different simulators. It is used twice: first to show that
  // WUX_PORT spares the choice, and later, without the variable, to show that the program refuses
  // to guess.
  const QString two = dir.filePath("two");
  for (const QString& d : {empty, one, two}) ASSERT_TRUE(QDir().mkpath(d));
  std::filesystem::create_symlink(sim.port().toStdString(), (one + "/wux0").toStdString());
  Sim other;
  std::filesystem::create_symlink(sim.port().toStdString(), (two + "/wux0").toStdString());
  std::filesystem::create_symlink(other.port().toStdString(), (two + "/wux1").toStdString());

  // WUX_PORT wins over the scan.
  env.insert("WUX_PORT", sim.port());
  env.insert("WUX_PORT_SCAN_DIR", two);
  CtlResult r = RunCtlWith({"read"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With a port from the environment the log starts straight with the opening; the note about the
  // only port found must not appear.
  EXPECT_EQ(Lines(r.out).front(), "COM Port opened");
  ExpectNetworks(r, DefaultRows(), false);

  env.remove("WUX_PORT");
  env.insert("WUX_PORT_SCAN_DIR", one);
  r = RunCtlWith({"read"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_GE(Lines(r.out).size(), 2u);
  // The tool's own choice is announced before the port is opened, so the user can see which device
  // is about to be used.
  EXPECT_EQ(Lines(r.out)[0], "Using the port " + one.toStdString() +
                                 "/wux0, the only one found (--port or WUX_PORT chooses another)");
  EXPECT_EQ(Lines(r.out)[1], "COM Port opened");

  env.insert("WUX_PORT_SCAN_DIR", empty);
  r = RunCtlWith({"read"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(r.err, "wuxctl: which port? None was found")) << r.err;

  env.insert("WUX_PORT_SCAN_DIR", two);
  r = RunCtlWith({"backup", dir.filePath("b.json")}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(r.err, "which port? 2 were found: " + two.toStdString() + "/wux0, " +
                                  two.toStdString() + "/wux1"))
      << r.err;
  // The choice fails before the job starts, so the target file must not have been created.
  EXPECT_FALSE(QFile::exists(dir.filePath("b.json")));
}

// A simulator started without root (wuxsim --link NAME: a bare name goes to the per-user
// folder) is found by every list: the window's list by its name, `ports --json` with the path
// that opens it, the port wuxctl takes when none is given, and the station's default set.
TEST(PortChoice, TheSimulatorsLinkInTheUserFolderIsFoundByEveryListWithThePathThatOpensIt) {
  // The second folder stays empty and later serves as the device folder, so that real ports on the
  // machine cannot add candidates and the link is the only one.
  QTemporaryDir runtime, noDevices;
  ASSERT_TRUE(runtime.isValid());
  ASSERT_TRUE(noDevices.isValid());
  const wux::test::RuntimeDir runtimeDir(runtime.path());
  const std::string name = "ComWuxScan" + std::to_string(::getpid());
  const std::string link = runtime.filePath(QString::fromStdString("wux/" + name)).toStdString();
  Sim sim({"--link", name});
  ASSERT_EQ(QFile::symLinkTarget(QString::fromStdString(link)), sim.port());

  // The window's list.
  EXPECT_EQ(wux::serial::ListPorts().count(QString::fromStdString(name)), 1);

  // wuxctl ports --json: the path is the link's own, and it opens.
  CtlResult r = RunCtl({"ports", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonArray ports = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
  // The machine's own ports may be in the list as well, so the entry is looked up by its unique
  // name and not by position.
  const auto entry = std::find_if(ports.begin(), ports.end(), [&name](const QJsonValue& v) {
    return v.toObject().value("name").toString().toStdString() == name;
  });
  ASSERT_NE(entry, ports.end()) << r.out;
  EXPECT_EQ(entry->toObject().value("path").toString().toStdString(), link) << r.out;
  EXPECT_TRUE(entry->toObject().value("pseudoTerminalLink").toBool()) << r.out;
  r = RunCtl({"--port", QString::fromStdString(link), "read"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectNetworks(r, DefaultRows(), false);

  // Without --port: the only candidate, by the path that opens it.
  QProcessEnvironment env = CleanEnvironment();
  // CleanEnvironment points this variable at a folder that does not exist; here the link folder is
  // what is being tested, so the real one is put back.
  env.insert("XDG_RUNTIME_DIR", runtime.path());
  env.insert("WUX_PORT_SCAN_DIR", noDevices.path());
  r = RunCtlWith({"read"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_GE(Lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(Lines(r.out)[0],
            "Using the port " + link + ", the only one found (--port or WUX_PORT chooses another)");
  EXPECT_EQ(Lines(r.out)[1], "COM Port opened");
  ExpectNetworks(r, DefaultRows(), false);

  // The station's default set, and the globs it shows.
  const std::vector<wux::serial::WatchedPort> watched = wux::serial::ListWatchedPorts({});
  // The entry pairs the link's path with the pseudo-terminal behind it, and both must match. The
  // count is exact, as a port listed twice would be watched twice.
  EXPECT_EQ(std::count(watched.begin(), watched.end(),
                       wux::serial::WatchedPort{link, sim.port().toStdString()}),
            1);
  const std::vector<std::string> globs = wux::serial::DefaultPortGlobs();
  EXPECT_EQ(std::count(globs.begin(), globs.end(), runtime.filePath("wux/*").toStdString()), 1);
}

// --- passwords from files ----------------------------------------------------------------------

TEST(PasswordFiles, FromAFileAndFromStandardInput) {
  QTemporaryDir dir;
  Sim sim;
  const QString file = dir.filePath("pw");
  ASSERT_TRUE(WriteText(file, "file-secret\n"));
  // One password comes from standard input and the other from a file, since only one option may
  // read standard input. The input holds a second line, which must not become part of the
  // password.
  const CtlResult r = RunCtlWith({"--port", sim.port(), "write", "--ssid1", "Depot", "--pass1-file",
                                  "-", "--ssid2", "Yard", "--pass2-file", file},
                                 CleanEnvironment(), "stdin-secret\nignored\n");
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  const Rows rows = {{{"Depot", "stdin-secret"}, {"Yard", "file-secret"}, {}}};
  EXPECT_EQ(sim.sector(), Expected(wuxsim::DefaultSector(), rows));
  ExpectNoPasswords(r, rows);
}

TEST(PasswordFiles, ABadFileIsAUsageErrorThatNeverShowsItsContent) {
  QTemporaryDir dir;
  const std::string secret = "hunter2-secret";
  const QString tooLong = dir.filePath("long");
  // 14 bytes of the secret and 60 more make a first line of 74 bytes, over the limit of 63. The
  // known secret at its start lets the check below find any quoting of the line.
  ASSERT_TRUE(WriteText(tooLong, QByteArray::fromStdString(secret + std::string(60, 'x') + "\n")));
  const QString withZero = dir.filePath("zero");
  // The zero follows the 14 bytes of the secret, so it is byte 15, counted from 1 as in the
  // message.
  ASSERT_TRUE(WriteText(withZero, QByteArray::fromStdString(secret) + QByteArray(1, '\0') + "\n"));
  const QString exact = dir.filePath("exact");
  ASSERT_TRUE(WriteText(exact, QByteArray(63, 'p')));  // 63 bytes, no line end: allowed
  struct Case {
    QString file;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {tooLong,
       "--pass1-file: the first line of " + tooLong.toStdString() + " is longer than 63 bytes"},
      {withZero, "holds a zero byte (byte 15)"},
      {dir.filePath("missing"), "--pass1-file: cannot open " +
                                    dir.filePath("missing").toStdString() +
                                    ": No such file or directory"},
      {dir.path(), "--pass1-file: cannot read " + dir.path().toStdString() + ": Is a directory"},
      {exact, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    wux::cli::ParseResult parsed =
        wux::cli::ParseArguments({"write", "--pass1-file", c.file.toStdString()});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // None of these cases names standard input, so no descriptor for it is given. The passwords
    // read are put into the parsed options, which is why these are not const.
    const std::string error = wux::cli::ReadPasswordFiles(parsed.options, -1, stderr).error;
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(parsed.options.password[0], std::string(63, 'p'));
      continue;
    }
    EXPECT_TRUE(Contains(error, c.error)) << error;
    EXPECT_FALSE(Contains(error, secret)) << error;
  }
}

// Standard input that stays open without a line ends the wait with a clear error rather than
// hanging; a line that comes in pieces is read whole, and nothing after it is taken.
TEST(PasswordFiles, StandardInputIsWaitedForWithABound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  wux::cli::ParseResult parsed = wux::cli::ParseArguments({"write", "--pass2-file", "-"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // The writing end stays open, so there is neither data nor an end of file and only the bound of
  // 50 ms can end the wait. The message rounds it up to a whole second.
  wux::cli::PasswordFilesResult r = wux::cli::ReadPasswordFiles(parsed.options, fds[0], stderr, 50);
  EXPECT_EQ(r.error, "--pass2-file: no line came from standard input within 1 s");
  EXPECT_FALSE(r.interrupted);
  EXPECT_FALSE(parsed.options.password[1].has_value());

  // The line arrives in two writes and is complete only with the second one. The same options are
  // used again, which works because the failed attempt left the password unset.
  ASSERT_EQ(::write(fds[1], "sec", 3), 3);
  ASSERT_EQ(::write(fds[1], "ret\r\nrest", 9), 9);
  r = wux::cli::ReadPasswordFiles(parsed.options, fds[0], stderr, 5000);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(parsed.options.password[1], "secret");
  // Four bytes must still be in the pipe, so the reader stopped right behind the line end and did
  // not take a whole buffer. The array is larger than that and filled with zeros, which ends the
  // string for the comparison.
  char rest[8] = {};
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 4);
  EXPECT_EQ(std::string(rest), "rest");
  ::close(fds[0]);
  ::close(fds[1]);
}

// --- version and ports --json ------------------------------------------------------------------

TEST(Usage, VersionPrintsTheProjectsVersion) {
  const CtlResult r = RunCtl({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "wuxctl " + std::string(wux::Version()) + "\n");
  const QString version = QString::fromStdString(std::string(wux::Version()));
  // There is no anchor at the end, so three numbers are required but a suffix behind them is
  // allowed.
  EXPECT_TRUE(version.contains(QRegularExpression("^\\d+\\.\\d+\\.\\d+"))) << version.toStdString();
}

TEST(Ports, JsonDescribesEveryPortAndMarksPseudoTerminalLinks) {
  const std::string name = "ttyWUXJSON" + std::to_string(::getpid());
  const bool canLink = ::access("/dev", W_OK) == 0;
  // The simulator is started only where a link in /dev can be made. Elsewhere the test still runs
  // and checks the form of whatever ports the machine has, without asking for the link.
  std::unique_ptr<Sim> sim;
  if (canLink) sim = std::make_unique<Sim>(std::vector<std::string>{"--link", "/dev/" + name});
  const CtlResult r = RunCtl({"ports", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out;
  ASSERT_TRUE(doc.isArray()) << r.out;
  EXPECT_TRUE(PrintableAscii(r.out));
  bool found = false;
  for (const QJsonValue& v : doc.array()) {
    const QJsonObject o = v.toObject();
    ASSERT_TRUE(o.value("name").isString()) << r.out;
    ASSERT_TRUE(o.value("path").isString()) << r.out;
    ASSERT_TRUE(o.value("pseudoTerminalLink").isBool()) << r.out;
    for (const char* id : {"vendorId", "productId"}) {
      // These fields are checked only where they are present, as a port need not have them; if
      // given, they must be four upper-case hex digits.
      if (o.contains(id)) {
        EXPECT_TRUE(o.value(id).toString().contains(QRegularExpression("^[0-9A-F]{4}$")));
      }
    }
    if (o.value("name").toString().toStdString() == name) {
      found = true;
      EXPECT_EQ(o.value("path").toString().toStdString(), "/dev/" + name);
      EXPECT_TRUE(o.value("pseudoTerminalLink").toBool());
    }
  }
  if (canLink) {
    EXPECT_TRUE(found) << r.out;
  }
}

}  // namespace
