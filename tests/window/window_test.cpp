// The window on the offscreen platform: its layout and two states, the editor's byte counting
// and limits, 8-bit text kept byte for byte, the log, the message boxes, the keyboard and
// pointer rules, the start buttons while a transfer runs, the question before a firmware upload
// and the exception display. Connections run over real pseudo-terminals through the real serial
// layer.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHelpEvent>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmapCache>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "serial/line_rate.hpp"
#include "serial/serial_port.hpp"
#include "tests/window/window_support.hpp"
#include "ui/classic_faces.hpp"
#include "ui/controls.hpp"
#include "ui/svg_icon.hpp"
#include "version/version.hpp"

using wux::test::BoxRecorder;
using wux::test::Commands;
using wux::test::Controls;
using wux::test::ControlsOf;
using wux::test::DevicePackage;
using wux::test::Identification;
using wux::test::LogLines;
using wux::test::LogWatch;
using wux::test::Pty;
using wux::test::SelectPort;
using wux::test::Type;
using wux::ui::ByteEdit;

namespace {

// The whole text of the ERROR #0x05 box. sequentialFillRule compares it word for word with what
// the recorder saw, so a change of wording in the window has to be made here too.
const QString kSequentialText = QStringLiteral(
    "The settings must be sequential. When using only 1 or 2 nets, fill the lowest fields first.");

// Looks a control up by object name, so data tables can name controls as strings. The form is
// tested first because findChild searches descendants and would not return the form itself. A name
// that no child has gives null.
QWidget* Control(TForm1& form, const char* name) {
  if (form.objectName() == QLatin1String(name)) return &form;
  return form.findChild<QWidget*>(QLatin1String(name));
}

// Reads the six byte counters row by row, the SSID counter before the password counter. The tests
// compare the list with six times "0" to see in one step that the editor is empty.
QStringList Counters(const TForm1& form) {
  return {form.L_SSID_1()->text(), form.L_PASS_1()->text(), form.L_SSID_2()->text(),
          form.L_PASS_2()->text(), form.L_SSID_3()->text(), form.L_PASS_3()->text()};
}

// Draws the widget into an image. grab() renders the widget itself rather than copying the screen,
// so the result can be compared pixel for pixel with another drawing made in the same run.
QImage Picture(QWidget* w) {
  return w->grab().toImage();
}

}  // namespace

// Qt Test runs the private slots as tests and takes a slot ending in _data as the table for the
// test of the same name. init and cleanup run around each table row as well, so a row starts with
// a new window and an empty box recorder, and no row can lean on what an earlier one did.
class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    boxes_ = std::make_unique<BoxRecorder>();
    // The window is built on a reference to the recorder, which therefore has to exist first.
    // Message boxes then end up in boxes_->boxes, where a test can read them.
    form_ = std::make_unique<TForm1>(*boxes_);
  }
  // Undoes init in reverse order: the window goes before the recorder it refers to. The override
  // cursor belongs to the application and not to the window, so it is popped until none is left. A
  // hand left on the stack would otherwise make the cursor checks of a later test start from the
  // wrong state.
  void cleanup() {
    form_.reset();
    boxes_.reset();
    while (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
  }

  void layout_data();
  void layout();
  void startsClosed();
  void portListRelistsOnDropDown();
  void portListTellsWhatIdentifiesEachPort();
  void openAndCloseByToggle();
  void failedOpenLeavesWindowClosed_data();
  void failedOpenLeavesWindowClosed();
  void openOnADriverThatKeptAnotherRateSpringsBackAndSaysWhy();
  void deferredDisconnect_data();
  void deferredDisconnect();
  void countersCountBytes_data();
  void countersCountBytes();
  void byteLimitsRefuseInput_data();
  void byteLimitsRefuseInput();
  void deviceTextShownWholeCanOnlyShrink();
  void passwordsMaskOneCharacterPerByte();
  void sequentialFillRule_data();
  void sequentialFillRule();
  void windowStaysUsableWhileBoxIsUp();
  void focusOrder();
  void serviceButtonsByKeyboard_data();
  void serviceButtonsByKeyboard();
  void cursorRules();
  void makerLinkOpensCaption();
  void exceptionDisplay();
  void textRoundTrip_data();
  void textRoundTrip();
  void markersShowRawBytes_data();
  void markersShowRawBytes();
  void markersCannotBeForged_data();
  void markersCannotBeForged();
  void undoBringsBackBytes();
  void deletionJoinsBytesIntoCharacter();
  void maskedBytesShowOneMaskEach();
  void logShowsDeviceTextEscaped_data();
  void logShowsDeviceTextEscaped();
  void startButtonsWaitForRunningTransfer_data();
  void startButtonsWaitForRunningTransfer();
  void updateButtonKeepsEngineState_data();
  void updateButtonKeepsEngineState();
  void focusWaitsOnLogWhileTransferRuns_data();
  void focusWaitsOnLogWhileTransferRuns();
  void firmwareUploadAsksFirst_data();
  void firmwareUploadAsksFirst();
  void classicFacesDrawTheirStandIns();
  void installedFaceChoice_data();
  void installedFaceChoice();
  void firstFramePicturesDrawnAhead();
  void aboutBoxFromTheLogo();
  void progressBarDrawsAsStock();
  void shortcutsDoWhatAClickDoes_data();
  void shortcutsDoWhatAClickDoes();
  void shortcutsShownInToolTips();
  void accessibleNames_data();
  void accessibleNames();
  void everyControlIsNamed();
  void focusMarkVisible_data();
  void focusMarkVisible();
  void portListToolTipGivesWholeName();

 private:
  // Declared before form_ because members are destroyed in reverse order: if cleanup did not run,
  // the window would still go before the recorder it uses.
  std::unique_ptr<BoxRecorder> boxes_;
  std::unique_ptr<TForm1> form_;
};

// One row per control: object name, place, caption and its own enabled setting. Geometry is
// relative to the parent widget, so the edits and labels of the three network rows count from the
// corner of their group and not from that of the window.
void WindowTest::layout_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("enabled");

  // Builds a row and gives enabled a default of true, so the table spells out just the exceptions,
  // GB_WiFi and B_SetConfig.
  const auto row = [](const char* name, QRect geometry, const char* text, bool enabled = true) {
    QTest::newRow(name) << QString::fromLatin1(name) << geometry << QString::fromUtf8(text)
                        << enabled;
  };
  row("Log", {5, 5, 410, 106}, "");
  row("ComboBox1", {420, 5, 80, 19}, "");
  row("ButtonVCP", {420, 28, 80, 80}, "");
  row("ProgressBar1", {5, 115, 495, 7}, "");
  // The blanks around the title belong to the caption and are compared with it.
  row("GB_WiFi", {5, 122, 303, 111}, " Wi-Fi Settings ", false);
  row("B_SetConfig", {310, 126, 190, 48}, "UPDATE SETTINGS", false);
  row("SpeedButton1", {310, 177, 190, 55}, "");
  // The window is 504 pixels wide, so x = 512 puts both service buttons beyond its right edge.
  // They are reached with Tab, as focusOrder shows.
  row("B_FwTx", {512, 40, 60, 25}, "FwUpload");
  row("B_GetConfig", {512, 72, 60, 25}, "GetConfig");
  // y = 240 lies below the 236 pixels of window height, so this group does not show either.
  row("GroupBox1", {-1, 240, 520, 25}, "");
  row("L_Site", {360, 7, 123, 14}, WUX_MAKER_URL);
  row("L_SSID", {64, 17, 40, 13}, "SSID");
  row("L_PASS", {190, 17, 70, 13}, "PASSWORD");
  row("L_Net_1", {4, 36, 14, 13}, "1-");
  row("L_Net_2", {4, 60, 14, 13}, "2-");
  row("L_Net_3", {4, 84, 14, 13}, "3-");
  row("Ed_SSID_1", {18, 32, 121, 21}, "");
  row("Ed_SSID_2", {18, 56, 121, 21}, "");
  row("Ed_SSID_3", {18, 80, 121, 21}, "");
  row("Ed_PASS_1", {159, 32, 121, 21}, "");
  row("Ed_PASS_2", {159, 56, 121, 21}, "");
  row("Ed_PASS_3", {159, 80, 121, 21}, "");
}

// Compares one control with its table row. The lookup is checked first, since a misspelt or
// renamed control gives a null pointer that the lines below would follow.
void WindowTest::layout() {
  QFETCH(QString, name);
  QFETCH(QRect, geometry);
  QFETCH(QString, text);
  QFETCH(bool, enabled);
  QWidget* w = Control(*form_, name.toLatin1().constData());
  QVERIFY2(w != nullptr, qPrintable(name));
  QCOMPARE(w->geometry(), geometry);
  // WA_ForceDisabled is set when a widget was disabled by itself, not when its parent was.
  // isEnabled() would be false for the edits inside the disabled GB_WiFi as well, while the table
  // lists them as enabled.
  QCOMPARE(!w->testAttribute(Qt::WA_ForceDisabled), enabled);  // its own setting
  // Stays empty for controls that are no group box, button or label. The log, the port list, the
  // edits and the progress bar therefore have "" in the table, whatever they show.
  QString shown;
  if (auto* box = qobject_cast<QGroupBox*>(w)) shown = box->title();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) shown = button->text();
  if (auto* label = qobject_cast<QLabel*>(w)) shown = label->text();
  QCOMPARE(shown, text);
}

// Checks a window nobody has touched: fixed size, closed state, empty editor, fonts, colours and
// focus policy. Other tests build on this state, for example on the disabled Wi-Fi group and the
// unpressed toggle.
void WindowTest::startsClosed() {
  TForm1& f = *form_;
  QCOMPARE(f.windowTitle(), QStringLiteral("ZelvanTool USB - [v3]"));
  QCOMPARE(f.size(), QSize(504, 236));
  // Equal minimum and maximum sizes mean that the window cannot be resized, which the fixed
  // coordinates in layout_data depend on.
  QCOMPARE(f.minimumSize(), f.maximumSize());
  QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(!(f.windowFlags() & Qt::WindowMinimizeButtonHint));

  // Closed state, no log line, all three clocks off, pictures present.
  QVERIFY(LogLines(f).isEmpty());
  QVERIFY(!f.ButtonVCP()->isChecked());
  QVERIFY(!f.ButtonVCP()->icon().isNull());
  QVERIFY(!f.SpeedButton1()->icon().isNull());
  QVERIFY(!f.windowIcon().isNull());
  QVERIFY(f.ComboBox1()->isEnabled());
  // The list is filled from the machine that runs the test, so both outcomes are allowed: the
  // first port is chosen when there is one, and -1 means an empty list.
  QCOMPARE(f.ComboBox1()->currentIndex(), f.ComboBox1()->count() > 0 ? 0 : -1);
  QVERIFY(f.L_Status()->text().isEmpty());
  QVERIFY(f.L_Msg()->text().isEmpty());
  QCOMPARE(Counters(f), QStringList(6, QStringLiteral("0")));
  QCOMPARE(f.ProgressBar1()->value(), 0);
  QCOMPARE(f.ProgressBar1()->maximum(), 100);
  QVERIFY(f.Log()->isReadOnly());
  QCOMPARE(f.Log()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // Passwords are masked by byte and SSIDs are not. The mask count then agrees with the counter
  // beside it, which also counts bytes.
  QVERIFY(f.Ed_PASS_1()->byteMask() && f.Ed_PASS_2()->byteMask() && f.Ed_PASS_3()->byteMask());
  QVERIFY(!f.Ed_SSID_1()->byteMask());

  // Fonts keep the pixel heights of the design: 11 px text, a 12 px bold log, 9 px counters.
  QCOMPARE(f.font().pixelSize(), 11);
  QCOMPARE(f.Ed_SSID_2()->font().pixelSize(), 11);
  QCOMPARE(f.Log()->font().pixelSize(), 12);
  QVERIFY(f.Log()->font().bold());
  QCOMPARE(f.L_PASS_3()->font().pixelSize(), 9);
  QCOMPARE(f.L_PASS_3()->font().styleHint(), QFont::Serif);
  QVERIFY(f.L_Site()->font().underline());
  // The colour is read from the Active group, so the result does not depend on whether the window
  // has the keyboard at this moment.
  QCOMPARE(f.L_Site()->palette().color(QPalette::Active, QPalette::WindowText),
           QColor(128, 128, 128));
  QCOMPARE(f.L_Net_2()->palette().color(QPalette::Active, QPalette::WindowText), QColor(0, 0, 0));
  QCOMPARE(f.L_SSID()->palette().color(QPalette::Active, QPalette::WindowText),
           QColor(128, 128, 128));

  // Nothing that is meant to stay out of the keyboard's way takes focus.
  for (QWidget* w : {static_cast<QWidget*>(f.ButtonVCP()), static_cast<QWidget*>(f.SpeedButton1()),
                     static_cast<QWidget*>(f.B_SetConfig()),
                     static_cast<QWidget*>(f.ProgressBar1()), static_cast<QWidget*>(f.GB_WiFi())}) {
    // Clicking one of these must not pull the focus away from where the operator is typing, and
    // Tab passes over them. shortcutsDoWhatAClickDoes relies on this when it compares the focus
    // after a press.
    QCOMPARE(w->focusPolicy(), Qt::NoFocus);
  }
}

// Plants an entry that no machine has and selects it as the last one. If dropping the list down
// did not build it anew, the entry would remain, and if the selection were kept by position, the
// index would not return to 0.
void WindowTest::portListRelistsOnDropDown() {
  TForm1& f = *form_;
  f.ComboBox1()->addItem(QStringLiteral("zz-stale-entry"));
  f.ComboBox1()->setCurrentIndex(f.ComboBox1()->count() - 1);
  f.ComboBox1()->showPopup();
  f.ComboBox1()->hidePopup();
  QStringList shown;
  for (int i = 0; i < f.ComboBox1()->count(); ++i) shown << f.ComboBox1()->itemText(i);
  // The ports are listed a second time here for the comparison, so the check assumes that no port
  // comes or goes between the two listings.
  QCOMPARE(shown, wux::serial::ListPorts());
  QCOMPARE(f.ComboBox1()->currentIndex(), shown.isEmpty() ? -1 : 0);
}

// Each entry's tool tip, and the list's own for the chosen port, hold what identifies the port
// (its USB device, its /dev/serial names), device text escaped; the names stay as they are, and
// a port without such facts shows its name alone.
void WindowTest::portListTellsWhatIdentifiesEachPort() {
  TForm1& f = *form_;
  using wux::serial::FoundPort;
  using wux::serial::PortKind;
  // A port with everything known about it. The kind, the USB facts and both /dev/serial names are
  // filled in by hand, so the test needs no hardware.
  FoundPort tracker{QStringLiteral("ttyACM0"), "/dev/ttyACM0", "/dev/ttyACM0", PortKind::kUsb};
  // The expected tip shows where the fields go: vendor and product number, serial number, maker,
  // product, interface and driver. The serial number holds a real escape byte, which has to come
  // out as the four characters \x1B and not act on the display.
  tracker.usb = wux::serial::UsbFacts{"1209",        "0001", "01\x1b[2J", "Example Maker",
                                      "Wux Tracker", "00",   "cdc_acm"};
  tracker.byId = {"/dev/serial/by-id/usb-Example_Maker_Wux_Tracker_01-if00"};
  tracker.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"};
  // The opposite case: a link to a pseudo-terminal without USB facts or /dev/serial names, so its
  // entry in the list has nothing to tell beyond the name.
  const FoundPort sim{QStringLiteral("ComWuxSim"), "/tmp/wux-1000/ComWuxSim", "/dev/pts/3",
                      PortKind::kUserLink};
  // The order given is the order shown: sim becomes entry 0 and tracker entry 1. The index checks
  // below depend on it.
  f.ShowPorts({sim, tracker});
  QCOMPARE(f.ComboBox1()->count(), 2);
  QCOMPARE(f.ComboBox1()->itemText(0), QStringLiteral("ComWuxSim"));
  QCOMPARE(f.ComboBox1()->itemText(1), QStringLiteral("ttyACM0"));
  const QString trackerTip = QStringLiteral(
      "ttyACM0\n"
      "USB 1209:0001 \"Example Maker Wux Tracker\", serial number \"01\\x1B[2J\", interface 00, "
      "cdc_acm\n"
      "/dev/serial/by-id/usb-Example_Maker_Wux_Tracker_01-if00\n"
      "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0");
  // Two tips are involved: the one stored with the entry, read through ToolTipRole, and the one of
  // the closed list, which follows the chosen entry. This line checks the stored one, and the
  // closed list comes next.
  QCOMPARE(f.ComboBox1()->itemData(1, Qt::ToolTipRole).toString(), trackerTip);
  QCOMPARE(f.ComboBox1()->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("ComWuxSim"));
  f.ComboBox1()->setCurrentIndex(1);
  QCOMPARE(f.ComboBox1()->toolTip(), trackerTip);
  f.ComboBox1()->setCurrentIndex(0);
  // Going back to the port without USB facts must not leave the tracker's text standing. For a
  // link the closed list may add more than the name, so this checks just the beginning and the
  // absence of USB.
  QVERIFY(!f.ComboBox1()->toolTip().contains(QStringLiteral("USB")));
  QVERIFY(f.ComboBox1()->toolTip().startsWith(QStringLiteral("ComWuxSim")));
  // A list without that port: nothing of it stays.
  f.ShowPorts({sim});
  QCOMPARE(f.ComboBox1()->count(), 1);
  QVERIFY(!f.ComboBox1()->toolTip().contains(QStringLiteral("USB")));
}

// Takes the toggle through open, close and open again on a pseudo-terminal. The clicks do their
// work before mouseClick returns, so the state can be compared straight afterwards without
// waiting.
void WindowTest::openAndCloseByToggle() {
  TForm1& f = *form_;
  Pty pty;
  SelectPort(f, pty.slave());
  // Text placed in the editor before opening. It must be gone afterwards, since settings typed
  // earlier do not belong to the device now being connected.
  f.Ed_SSID_2()->setBytes("left over");
  f.Ed_PASS_3()->setBytes("secret");

  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QCOMPARE(LogLines(f), QStringList{QStringLiteral("COM Port opened")});
  QVERIFY(f.ButtonVCP()->isChecked());
  // With the port open, the list is locked so that the choice cannot change under the connection.
  // The Wi-Fi group and the update button stay off, because no settings have been read yet.
  QVERIFY(!f.ComboBox1()->isEnabled());
  QVERIFY(!f.GB_WiFi()->isEnabled());
  QVERIFY(!f.B_SetConfig()->isEnabled());
  QVERIFY(f.Ed_SSID_2()->text().isEmpty() && f.Ed_PASS_3()->text().isEmpty());
  QCOMPARE(Counters(f), QStringList(6, QStringLiteral("0")));

  // While held down, a press does not raise the toggle by itself: the close does.
  f.GB_WiFi()->setEnabled(true);
  // Opening leaves the group and this button disabled, so they are enabled by hand. Otherwise the
  // check that closing disables them would pass without closing doing anything.
  f.B_SetConfig()->setEnabled(true);
  f.Ed_SSID_1()->setBytes("kept");
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QCOMPARE(LogLines(f),
           (QStringList{QStringLiteral("COM Port opened"), QStringLiteral("COM Port closed")}));
  QVERIFY(!f.ButtonVCP()->isChecked());
  QVERIFY(f.ComboBox1()->isEnabled());
  QVERIFY(!f.GB_WiFi()->isEnabled());
  QVERIFY(!f.B_SetConfig()->isEnabled());
  // Closing disables the editor but leaves its text and counter alone: "kept" is still there and
  // counts 4. Clearing belongs to the next opening, which is checked at the end.
  QCOMPARE(f.Ed_SSID_1()->text(), QStringLiteral("kept"));
  QCOMPARE(f.L_SSID_1()->text(), QStringLiteral("4"));
  QVERIFY(boxes_->boxes.empty());

  // Opening again starts a fresh log and an empty editor.
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QCOMPARE(LogLines(f), QStringList{QStringLiteral("COM Port opened")});
  QVERIFY(f.Ed_SSID_1()->text().isEmpty());
  QCOMPARE(f.L_SSID_1()->text(), QStringLiteral("0"));
}

// Three ways in which no connection can come about: the path does not exist, it exists but is no
// terminal, or the list has no entry. The empty string stands for the last one, and the test then
// adds no port.
void WindowTest::failedOpenLeavesWindowClosed_data() {
  QTest::addColumn<QString>("port");
  QTest::newRow("missing port") << QStringLiteral("/dev/wux-no-such-port");
  QTest::newRow("not a serial port") << QStringLiteral("/dev/null");
  QTest::newRow("nothing selected") << QString();
}

// A failed opening shows in one way, the toggle that comes back up. It writes no log line and
// raises no box, and the port list stays usable so that another port can be tried.
void WindowTest::failedOpenLeavesWindowClosed() {
  QFETCH(QString, port);
  TForm1& f = *form_;
  // Empties the list first. A port of the test machine could be selected already, and the row with
  // nothing selected would then open real hardware.
  f.ComboBox1()->clear();
  if (!port.isEmpty()) SelectPort(f, port);

  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QVERIFY(!f.ButtonVCP()->isChecked());
  QVERIFY(f.ComboBox1()->isEnabled());
  QVERIFY(LogLines(f).isEmpty());
  QVERIFY(boxes_->boxes.empty());
  // The engine's own record is checked too, so the window cannot look closed while the engine
  // believes that it knows a device.
  QVERIFY(!f.engine().Device().Identified);
}

// The driver took the device's rate but kept 9600 bit/s: the toggle springs back as for any
// port that will not open, and the log says why (a device that never answers would say nothing).
void WindowTest::openOnADriverThatKeptAnotherRateSpringsBackAndSaysWhy() {
  TForm1& f = *form_;
  Pty pty;
  SelectPort(f, pty.slave());
  // The reader that asks the driver for the line rate is replaced with one that answers 9600 for
  // any port. The call returns the reader in use before, which is kept to put it back.
  const wux::serial::LineRateReader previous = wux::serial::SetLineRateReader(
      [](int, const std::string&) -> std::optional<std::int64_t> { return 9600; });
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  // Put back before the first check, because a failing QVERIFY or QCOMPARE leaves the function at
  // once. The replaced reader would then stay and every later test that opens a port would meet
  // it.
  wux::serial::SetLineRateReader(previous);
  QVERIFY(!f.ButtonVCP()->isChecked());
  QVERIFY(f.ComboBox1()->isEnabled());
  QVERIFY(boxes_->boxes.empty());
  const QStringList lines = LogLines(f);
  QCOMPARE(lines.size(), 1);
  // The name of the pseudo-terminal differs from run to run, so the line is checked in parts: how
  // it begins, the two rates and the command that helps further.
  QVERIFY2(lines[0].startsWith(QStringLiteral("The driver of ")), qPrintable(lines[0]));
  QVERIFY2(lines[0].contains(QStringLiteral("kept 9600 bit/s when asked for 3686400 bit/s")),
           qPrintable(lines[0]));
  QVERIFY2(lines[0].contains(QStringLiteral("wuxctl doctor")), qPrintable(lines[0]));

  // The same port opens once the driver keeps the rate.
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  // The same list entry is used again without choosing it anew, which shows that the failed
  // attempt left the window ready. The log then holds one line, as opening clears the explanation.
  QVERIFY(f.ButtonVCP()->isChecked());
  QCOMPARE(LogLines(f), QStringList{QStringLiteral("COM Port opened")});
}

// Two answers after which the tool hangs up by itself: an identification of a length it does not
// accept, and a well-formed one with a version it does not support. Both go through the same
// closing path and differ in the reason they log.
void WindowTest::deferredDisconnect_data() {
  QTest::addColumn<std::vector<std::uint8_t>>("payload");
  QTest::addColumn<QString>("reason");
  QTest::newRow("identification of 47 bytes")
      << std::vector<std::uint8_t>(47, 0) << QStringLiteral("Device not supported!");
  QTest::newRow("version 4.1") << Identification(4, 1)
                               << QStringLiteral("The attached ZELVAN version is not supported!");
}

// The device's answer arrives while the event loop runs, so the disconnect cannot be checked right
// after sending. The test waits for the closing line and then looks for the reason among the lines
// before it.
void WindowTest::deferredDisconnect() {
  QFETCH(std::vector<std::uint8_t>, payload);
  QFETCH(QString, reason);
  TForm1& f = *form_;
  Pty pty;
  SelectPort(f, pty.slave());
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QVERIFY(f.ButtonVCP()->isChecked());

  pty.Send(DevicePackage(4, payload));
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(f).endsWith(QStringLiteral("COM Port closed")), 30000);
  const QStringList lines = LogLines(f);
  QVERIFY2(lines.contains(reason), qPrintable(lines.join(QLatin1Char('|'))));
  // The count matters as much as the line itself: one disconnect must not run the closing path
  // twice.
  QCOMPARE(lines.count(QStringLiteral("COM Port closed")), 1);
  // The window is left exactly as a close by the toggle leaves it.
  QVERIFY(!f.ButtonVCP()->isChecked());
  QVERIFY(f.ComboBox1()->isEnabled());
  QVERIFY(!f.GB_WiFi()->isEnabled());
  QVERIFY(!f.B_SetConfig()->isEnabled());
  QVERIFY(boxes_->boxes.empty());
}

// Expected counts are bytes in UTF-8, not characters. "Büro Süd" has 8 characters, two of which
// take 2 bytes, which gives 10. "€x" is 3 + 1 = 4.
void WindowTest::countersCountBytes_data() {
  QTest::addColumn<QString>("edit");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("counter");
  QTest::newRow("ascii ssid") << "Ed_SSID_1"
                              << "Garage"
                              << "6";
  QTest::newRow("two-byte characters") << "Ed_SSID_2" << QString::fromUtf8("Büro Süd") << "10";
  QTest::newRow("blanks count") << "Ed_SSID_3"
                                << "   "
                                << "3";
  QTest::newRow("password") << "Ed_PASS_1"
                            << "hunter22"
                            << "8";
  QTest::newRow("password two-byte") << "Ed_PASS_2" << QString::fromUtf8("ñéü") << "6";
  QTest::newRow("three-byte characters") << "Ed_PASS_3" << QString::fromUtf8("€x") << "4";
}

// Types into one edit and watches the counter beside it. The row's text is converted with the
// system encoding, so the numbers in the table hold where that encoding is UTF-8.
void WindowTest::countersCountBytes() {
  QFETCH(QString, edit);
  QFETCH(QString, typed);
  QFETCH(QString, counter);
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  auto* e = static_cast<ByteEdit*>(Control(f, edit.toLatin1().constData()));
  // The counter's name follows from the edit's: Ed_SSID_2 becomes L_SSID_2. The tables therefore
  // need to name just the edit.
  const QByteArray counterName =
      QString(edit).replace(QStringLiteral("Ed_"), QStringLiteral("L_")).toLatin1();
  auto* label = static_cast<QLabel*>(Control(f, counterName.constData()));
  e->setFocus();
  Type(e, typed);
  QCOMPARE(e->text(), typed);
  QCOMPARE(label->text(), counter);
  QCOMPARE(e->bytes(), typed.toLocal8Bit().toStdString());

  // Backspace removes a whole character, and the counter drops by all its bytes. "ñéü" goes from 6
  // to 4 and "€x" from 4 to 3.
  QTest::keyClick(e, Qt::Key_Backspace);
  QCOMPARE(label->text(), QString::number(typed.chopped(1).toLocal8Bit().size()));
}

// An SSID may be typed up to 31 bytes and a password up to 63. The two-byte rows show that a
// character is refused whole when it does not fit, after which a shorter one may still be
// accepted.
void WindowTest::byteLimitsRefuseInput_data() {
  QTest::addColumn<QString>("edit");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("kept");
  const QString e = QString::fromUtf8("é");
  QTest::newRow("ssid stops at 31 bytes") << "Ed_SSID_1" << QString(40, 'a') << QString(31, 'a');
  // Fifteen times "é" make 30 bytes. The sixteenth would make 32 and is refused, "a" fills byte
  // 31, and "b" finds no room, which leaves fifteen "é" and one "a".
  QTest::newRow("ssid two-byte at 30, one byte fits")
      << "Ed_SSID_2" << e.repeated(16) + "ab" << e.repeated(15) + "a";
  QTest::newRow("password stops at 63 bytes")
      << "Ed_PASS_1" << QString(70, 'p') << QString(63, 'p');
  // The same at the longer limit: 31 times "é" make 62 bytes, the next one would make 64 and is
  // refused, "x" makes 63 and "y" is refused.
  QTest::newRow("password two-byte at 62, one byte fits")
      << "Ed_PASS_3" << e.repeated(32) + "xy" << e.repeated(31) + "x";
}

// The text is typed key by key, so the limit is applied for each character in turn. The edit is
// full when the paste comes, so the two further letters cannot fit.
void WindowTest::byteLimitsRefuseInput() {
  QFETCH(QString, edit);
  QFETCH(QString, typed);
  QFETCH(QString, kept);
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  auto* e = static_cast<ByteEdit*>(Control(f, edit.toLatin1().constData()));
  Type(e, typed);
  QCOMPARE(e->text(), kept);
  // Pasted text is held to the same limit: a paste that would overflow is refused whole.
  e->insert(QStringLiteral("zz"));
  QCOMPARE(e->text(), kept);
}

// The typing limit does not apply to text set by the program. A device may hold 32 bytes of SSID
// and 67 of password, and cutting them here would change the settings when they are written back.
void WindowTest::deviceTextShownWholeCanOnlyShrink() {
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  const std::string ssid(32, 'S');
  const std::string password(67, 'P');
  f.Ed_SSID_1()->setBytes(ssid);
  f.Ed_PASS_1()->setBytes(password);
  QCOMPARE(f.Ed_SSID_1()->bytes(), ssid);
  QCOMPARE(f.L_SSID_1()->text(), QStringLiteral("32"));
  QCOMPARE(f.L_PASS_1()->text(), QStringLiteral("67"));

  // At 32 bytes the field is already over the limit of 31, so the key is refused and nothing is
  // cut off either.
  QTest::keyClick(f.Ed_SSID_1(), Qt::Key_X);
  QCOMPARE(f.Ed_SSID_1()->bytes(), ssid);
  // Backspace brings the length to 31, which is full, so the next x is refused and the counter
  // stays at 31. After one more Backspace there are 30 bytes and x fits, which gives 30 times S
  // and one x.
  QTest::keyClick(f.Ed_SSID_1(), Qt::Key_Backspace);
  QTest::keyClick(f.Ed_SSID_1(), Qt::Key_X);
  QCOMPARE(f.L_SSID_1()->text(), QStringLiteral("31"));
  QTest::keyClick(f.Ed_SSID_1(), Qt::Key_Backspace);
  QTest::keyClick(f.Ed_SSID_1(), Qt::Key_X);
  QCOMPARE(f.Ed_SSID_1()->bytes(), std::string(30, 'S') + "x");

  // Bytes the system encoding cannot show go back unchanged while the edit still shows them.
  const std::string raw{'\xE9', 't', '\xE9'};
  // Three bytes that are not valid UTF-8. The counter shows 3, so the bytes are counted as they
  // are and not after a conversion to replacement characters.
  f.Ed_SSID_2()->setBytes(raw);
  QCOMPARE(f.Ed_SSID_2()->bytes(), raw);
  QCOMPARE(f.L_SSID_2()->text(), QStringLiteral("3"));
}

// Compares pictures instead of text, because what matters is what a bystander can see: one mask
// per byte, and nothing that depends on the letters.
void WindowTest::passwordsMaskOneCharacterPerByte() {
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  const auto shown = [&](const QString& text) {
    f.Ed_PASS_2()->setText(text);
    // The cursor goes to the start for each picture. Its position depends on the number of
    // characters, so "éé" and "abcd" could otherwise differ by the cursor although both show 4
    // masks.
    f.Ed_PASS_2()->setCursorPosition(0);
    return Picture(f.Ed_PASS_2());
  };
  const QImage fourAscii = shown(QStringLiteral("abcd"));
  QCOMPARE(shown(QStringLiteral("wxyz")), fourAscii);   // the text itself never shows
  QCOMPARE(shown(QString::fromUtf8("éé")), fourAscii);  // two 2-byte characters: 4 masks
  QVERIFY(shown(QStringLiteral("ab")) != fourAscii);    // 2 bytes: 2 masks
  // The edit could also mask by character, and both texts would then show a single mask. By bytes
  // it is 2 against 1, so the pictures must differ.
  QVERIFY(shown(QString::fromUtf8("é")) != shown(QStringLiteral("a")));
}

// The rows describe the rule: the first SSID must be filled, and no empty row may come before a
// filled one. Passwords do not take part in it.
void WindowTest::sequentialFillRule_data() {
  QTest::addColumn<QString>("ssid1");
  QTest::addColumn<QString>("ssid2");
  QTest::addColumn<QString>("ssid3");
  QTest::addColumn<QString>("password3");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("all empty") << ""
                             << ""
                             << ""
                             << "" << false;
  QTest::newRow("only the third") << ""
                                  << ""
                                  << "c"
                                  << "" << false;
  QTest::newRow("first and third") << "a"
                                   << ""
                                   << "c"
                                   << "" << false;
  QTest::newRow("first only") << "a"
                              << ""
                              << ""
                              << "" << true;
  // A password in row 3 without an SSID does not make the row count as used, so the settings are
  // accepted.
  QTest::newRow("first only, stray password") << "a"
                                              << ""
                                              << ""
                                              << "pw" << true;
  QTest::newRow("first two") << "a"
                             << "b"
                             << ""
                             << "" << true;
  QTest::newRow("all three") << "a"
                             << "b"
                             << "c"
                             << "" << true;
  // A blank is a character like any other here. The text is not trimmed before the test for empty.
  QTest::newRow("blank counts as set") << " "
                                       << ""
                                       << ""
                                       << "" << true;
}

// Runs without an open port, so both outcomes end in a box at once and can be told apart by its
// number. ERROR #0x05 means the rule refused the settings, ERROR #0x01 that they passed and the
// upload had no connection.
void WindowTest::sequentialFillRule() {
  QFETCH(QString, ssid1);
  QFETCH(QString, ssid2);
  QFETCH(QString, ssid3);
  QFETCH(QString, password3);
  QFETCH(bool, accepted);
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  f.B_SetConfig()->setEnabled(true);
  f.Ed_SSID_1()->setText(ssid1);
  f.Ed_SSID_2()->setText(ssid2);
  f.Ed_SSID_3()->setText(ssid3);
  f.Ed_PASS_3()->setText(password3);

  QTest::mouseClick(f.B_SetConfig(), Qt::LeftButton);
  QCOMPARE(boxes_->boxes.size(), std::size_t{1});
  // The window has shown exactly one box by now, so the first one is the one to judge. The size is
  // checked before, as front() on an empty vector is undefined.
  const wux::test::SeenBox& box = boxes_->boxes.front();
  if (accepted) {
    // Accepted: the upload starts and, with no port open, its first tick says so.
    QCOMPARE(box.caption, QStringLiteral("ERROR #0x01"));
    QCOMPARE(box.text, QStringLiteral("No connection established!"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    // The transfer was prepared before its first tick noticed the closed port, and the mode it had
    // set can still be read. After a refusal the mode is 0.
    QCOMPARE(f.engine().Transfer().Mode, 6);
  } else {
    QCOMPARE(box.caption, QStringLiteral("ERROR #0x05"));
    QCOMPARE(box.text, kSequentialText);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(f.engine().Transfer().Mode, 0);
    // A refusal comes before anything is built: the image for the device still equals a newly made
    // one.
    QCOMPARE(f.engine().OutgoingImage(), wux::SectorImage{});
  }
  // Neither outcome writes to the log, not even the line about a starting update, because that
  // belongs to an upload with a connection. The button stays enabled so that the operator can
  // correct the rows and try again.
  QVERIFY(LogLines(f).isEmpty());
  QVERIFY(f.B_SetConfig()->isEnabled());
  QCOMPARE(f.Ed_SSID_3()->text(), ssid3);
}

// A box must not block the window. The recorder calls whileUp while the box is showing, and the
// test types into an edit from there.
void WindowTest::windowStaysUsableWhileBoxIsUp() {
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  f.GB_WiFi()->setEnabled(true);
  f.B_SetConfig()->setEnabled(true);
  // Filled from within the callback and compared at the end. QVERIFY inside the callback leaves
  // just the callback, and if the callback were not called at all, the empty list would fail the
  // last comparison.
  QStringList seenWhileUp;
  boxes_->whileUp = [&](QMessageBox& box) {
    QVERIFY(box.isVisible());
    QVERIFY(!box.isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // The window takes input while the box is up, and the edit's handler runs.
    Type(f.Ed_SSID_2(), QStringLiteral("net"));
    // The counter is read as well as the text. A "3" shows that the window handled the change
    // while the box was up, not merely that the edit took the keys.
    seenWhileUp << f.Ed_SSID_2()->text() << f.L_SSID_2()->text();
  };
  QTest::mouseClick(f.B_SetConfig(), Qt::LeftButton);  // all SSIDs empty: ERROR #0x05
  QCOMPARE(boxes_->captions(), QStringList{QStringLiteral("ERROR #0x05")});
  QCOMPARE(seenWhileUp, (QStringList{QStringLiteral("net"), QStringLiteral("3")}));
}

// Follows Tab through the window in three states: editor disabled, editor enabled, and port list
// disabled. A full round ends where it began, so the number of steps equals the number of controls
// that take part.
void WindowTest::focusOrder() {
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowActive(&f));
  QCOMPARE(QApplication::focusWidget(), f.B_FwTx());

  // Sends each Tab to the control that has the focus at that moment, since the focus moves with
  // every step, and notes where it went.
  const auto walk = [&](int steps) {
    QList<QWidget*> seen;
    for (int i = 0; i < steps; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      seen << QApplication::focusWidget();
    }
    return seen;
  };
  // Starts on B_FwTx and is back there after 4 steps. The six edits are skipped because their
  // group is disabled.
  QCOMPARE(walk(4), (QList<QWidget*>{f.B_GetConfig(), f.ComboBox1(), f.Log(), f.B_FwTx()}));

  f.GB_WiFi()->setEnabled(true);
  // Now the edits join in, row by row with the SSID before its password, and the round takes 10
  // steps.
  QCOMPARE(walk(10), (QList<QWidget*>{f.B_GetConfig(), f.ComboBox1(), f.Log(), f.Ed_SSID_1(),
                                      f.Ed_PASS_1(), f.Ed_SSID_2(), f.Ed_PASS_2(), f.Ed_SSID_3(),
                                      f.Ed_PASS_3(), f.B_FwTx()}));
  // Backwards from the first control leads to the last edit, so the order closes in both
  // directions.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget(), f.Ed_PASS_3());

  // With the port open the disabled port list drops out of the order.
  f.GB_WiFi()->setEnabled(false);
  f.ComboBox1()->setEnabled(false);
  f.B_GetConfig()->setFocus();
  // Starting on B_GetConfig, the next stop would be the port list. It is disabled, so the log
  // follows at once.
  QCOMPARE(walk(2), (QList<QWidget*>{f.Log(), f.B_FwTx()}));
}

// The number of tabs counts from B_FwTx, where the focus is when the window opens: 0 stays there
// and 1 reaches B_GetConfig. Both Enter and Space must press the button.
void WindowTest::serviceButtonsByKeyboard_data() {
  QTest::addColumn<int>("tabs");
  QTest::addColumn<int>("key");
  QTest::addColumn<QString>("logged");
  QTest::addColumn<QStringList>("captions");
  // No device identified yet: the firmware button finds no image for version 0.
  QTest::newRow("Enter on FwUpload")
      << 0 << int(Qt::Key_Return) << "No firmware for this device version!" << QStringList{};
  QTest::newRow("Space on FwUpload")
      << 0 << int(Qt::Key_Space) << "No firmware for this device version!" << QStringList{};
  QTest::newRow("Tab, Enter on GetConfig")
      << 1 << int(Qt::Key_Enter) << "Checking current settings..."
      << QStringList{QStringLiteral("ERROR #0x03")};
  QTest::newRow("Tab, Space on GetConfig")
      << 1 << int(Qt::Key_Space) << "Checking current settings..."
      << QStringList{QStringLiteral("ERROR #0x03")};
}

// No port is open, so GetConfig logs its line and then ends in ERROR #0x03. FwUpload stops
// earlier, with a log line and no box, since there is no firmware to offer.
void WindowTest::serviceButtonsByKeyboard() {
  QFETCH(int, tabs);
  QFETCH(int, key);
  QFETCH(QString, logged);
  QFETCH(QStringList, captions);
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowActive(&f));
  for (int i = 0; i < tabs; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
  QCOMPARE(LogLines(f), QStringList{logged});
  QCOMPARE(boxes_->captions(), captions);
}

// The hand is an override cursor, which applies to the whole application. It appears on the logo
// and the maker link and goes away on the bare window. Some controls between them do nothing to
// it, so the order of the moves is part of the test.
void WindowTest::cursorRules() {
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  const auto hand = [] {
    const QCursor* c = QApplication::overrideCursor();
    return c != nullptr && c->shape() == Qt::PointingHandCursor;
  };
  const auto none = [] { return QApplication::overrideCursor() == nullptr; };

  // Real pointer moves, dispatched by the window system layer.
  QTest::mouseMove(&f, QPoint(417, 60));  // between the log and the port list
  QVERIFY(none());
  // Column 0 of the button does not raise the hand, and neither does row 0, checked next. Further
  // inside, at 20,20, it appears.
  QTest::mouseMove(f.SpeedButton1(), QPoint(0, 20));  // first column of the logo button
  QVERIFY(none());
  QTest::mouseMove(f.SpeedButton1(), QPoint(20, 0));  // first row
  QVERIFY(none());
  QTest::mouseMove(f.SpeedButton1(), QPoint(20, 20));
  QVERIFY(hand());
  QTest::mouseMove(f.Log(), QPoint(30, 30));  // straight onto another control: hand stays
  QVERIFY(hand());
  QTest::mouseMove(&f, QPoint(309, 150));  // bare window between the group and the button
  QVERIFY(none());

  // The window's own rule, at the edges of the rectangle where it leaves the cursor alone.
  struct Move {
    int x, y;
    // Whether the hand is still shown after the window has handled a move to this point.
    bool keepsHand;
  };
  // The points sit on both sides of each edge. From x = 315 to 499 and y = 185 to 231 the window
  // leaves the cursor alone; 314, 184, 500 and 232 are the first values outside and take the hand
  // away.
  for (const Move m :
       {Move{315, 185, true}, Move{499, 231, true}, Move{400, 200, true}, Move{314, 200, false},
        Move{400, 184, false}, Move{500, 200, false}, Move{400, 232, false}}) {
    // Brings the hand back for each point, because the one before may have cleared it. The
    // handlers are called directly here, so the coordinates are exact and no pointer has to move.
    f.SpeedButton1MouseMove({}, 5, 5);
    QVERIFY(hand());
    f.FormMouseMove({}, m.x, m.y);
    QVERIFY2(hand() == m.keepsHand, qPrintable(QStringLiteral("%1,%2").arg(m.x).arg(m.y)));
  }

  // The disabled "UPDATE SETTINGS" button leaves its pointer moves to the window.
  f.SpeedButton1MouseMove({}, 5, 5);
  QTest::mouseMove(f.B_SetConfig(), QPoint(20, 20));
  QVERIFY(none());

  // The maker link: hand on entering, default on leaving.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  // The enter and leave events are made by hand and sent to the label, so the rule is tested
  // without moving the pointer there.
  QApplication::sendEvent(f.L_Site(), &enter);
  QVERIFY(hand());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(f.L_Site(), &leave);
  QVERIFY(none());
}

// Stands in for the web browser. Qt calls the handler's slot by name, so this has to be a QObject
// with open as a declared slot.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

// The logo and the link label both open the address that the label shows at that moment. A handler
// for https catches the address, so no browser starts during the test.
void WindowTest::makerLinkOpensCaption() {
  TForm1& f = *form_;
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));

  QTest::mouseClick(f.SpeedButton1(), Qt::LeftButton);
  QCOMPARE(catcher.opened, QList<QUrl>{QUrl(QStringLiteral(WUX_MAKER_URL))});

  // The address is read from the label at each click.
  f.L_Site()->setText(QStringLiteral("https://example.org/service"));
  // A click made of a press and a release, sent straight to the label. The release names the left
  // button as its cause but has no button held any more, as a real one would.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(f.L_Site(), &press);
  QApplication::sendEvent(f.L_Site(), &release);
  QCOMPARE(catcher.opened.size(), 2);
  QCOMPARE(catcher.opened.last(), QUrl(QStringLiteral("https://example.org/service")));
  // The handler is registered for the whole application and would otherwise go on catching https
  // addresses after this test.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

  // An address nothing can open fails silently.
  f.L_Site()->setText(QStringLiteral("wux-unknown-scheme:nowhere"));
  // Calls the handler directly with a scheme that the catcher was not registered for. The click
  // has to end without a box and without a log line.
  f.SpeedButton1Click();
  QVERIFY(boxes_->boxes.empty());
  QVERIFY(LogLines(f).isEmpty());
}

// Dispatch must let no exception out. One derived from std::exception gives a box with its text,
// anything else a box with an empty text, and work given to Dispatch afterwards still runs.
void WindowTest::exceptionDisplay() {
  TForm1& f = *form_;
  f.Dispatch([] { throw std::runtime_error("cannot close /dev/ttyUSB0: device gone"); });
  // An int has no message to show, so the second box appears with the same caption and no text.
  f.Dispatch([] { throw 42; });
  // Set by a third, harmless call to show that the two failures did not stop Dispatch from
  // working.
  bool ranAfter = false;
  f.Dispatch([&] { ranAfter = true; });
  QVERIFY(ranAfter);
  QCOMPARE(boxes_->boxes.size(), std::size_t{2});
  QCOMPARE(boxes_->boxes[0].caption, QStringLiteral("Wux Tool"));
  QCOMPARE(boxes_->boxes[0].text, QStringLiteral("cannot close /dev/ttyUSB0: device gone"));
  QCOMPARE(boxes_->boxes[0].icon, QMessageBox::Critical);
  QCOMPARE(boxes_->boxes[1].caption, QStringLiteral("Wux Tool"));
  QVERIFY(boxes_->boxes[1].text.isEmpty());

  // The window goes on: the toggle still works after the failures.
  f.ComboBox1()->clear();
  SelectPort(f, QStringLiteral("/dev/wux-no-such-port"));
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QVERIFY(!f.ButtonVCP()->isChecked());
}

// --- 8-bit text, byte for byte ---

namespace {

// What the operator does to a loaded text in textRoundTrip. The table columns hold these values as
// int.
enum Edit { kNoEdit, kAppend, kDeleteLast };

// The field's bytes in an image built with an all-zero settings image: the text, then zeros.
std::string Padded(const std::string& text, std::size_t width) {
  std::string out = text;
  // Fills up with zeros to the full width of the field. A text longer than the width would be cut,
  // so the width has to be that of the field compared.
  out.resize(width, '\0');
  return out;
}

// Copies a field out of the image with its zeros, where a C string would end at the first one. The
// caller has to keep offset plus width inside the image.
std::string Field(const wux::SectorImage& image, std::size_t offset, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(image.data() + offset), width);
}

QString Markers(std::initializer_list<unsigned> bytes) {
  QString out;
  // A marker is the character U+2800 plus the byte, so 0xE9 becomes U+28E9. The 256 characters
  // from U+2800 to U+28FF give each byte value a marker of its own.
  for (unsigned b : bytes) out += QChar(static_cast<char16_t>(0x2800 + b));
  return out;
}

// The tool tips met while the pointer crosses the edit from left to right, each once.
QStringList ToolTipsAcross(const ByteEdit* edit) {
  QStringList tips;
  QString last;
  for (int x = 0; x < edit->width(); ++x) {
    // Asks for the tip at one pixel after another along the middle of the edit, which needs no
    // pointer and no waiting.
    const QString tip = edit->ToolTipAt(QPoint(x, edit->height() / 2));
    if (!tip.isEmpty() && tip != last) tips << tip;
    // An empty tip is remembered too. The same byte on both sides of plain text is therefore
    // listed twice, while equal bytes right beside each other are listed once.
    last = tip;
  }
  return tips;
}

}  // namespace

// Combines every text case with three edits, none, append and delete, and names the row after
// both.
void WindowTest::textRoundTrip_data() {
  QTest::addColumn<int>("index");
  QTest::addColumn<int>("edit");
  const std::vector<wux::test::TextCase> cases = wux::test::TextCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& [edit, name] : {std::pair{kNoEdit, "no edit"}, std::pair{kAppend, "append"},
                                     std::pair{kDeleteLast, "delete last"}}) {
      // The row holds the index of the case and not the case itself, so its type need not be made
      // known to Qt's meta-type system. The test fetches the case from the same list again.
      QTest::addRow("%s, %s", cases[i].name, name) << static_cast<int>(i) << static_cast<int>(edit);
    }
  }
}

// Follows a text from the device through the editor and back into the image for the device. Bytes
// that the operator did not touch have to arrive unchanged, whether or not they are valid text.
void WindowTest::textRoundTrip() {
  QFETCH(int, index);
  QFETCH(int, edit);
  const wux::test::TextCase c = wux::test::TextCases()[static_cast<std::size_t>(index)];
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  f.B_SetConfig()->setEnabled(true);

  // Loaded as the editor loads a network: the text up to the zero byte, counted in bytes.
  f.Ed_SSID_1()->setBytes(c.ssid.field);
  f.Ed_PASS_1()->setBytes(c.password.field);
  QCOMPARE(f.Ed_SSID_1()->bytes(), c.ssid.text());
  QCOMPARE(f.Ed_PASS_1()->bytes(), c.password.text());
  QCOMPARE(f.L_SSID_1()->text(), QString::number(c.ssid.text().size()));
  QCOMPARE(f.L_PASS_1()->text(), QString::number(c.password.text().size()));

  for (ByteEdit* e : {f.Ed_SSID_1(), f.Ed_PASS_1()}) {
    e->setFocus();
    // The cursor goes to the end first, so that x is appended and Backspace takes the last
    // character.
    QTest::keyClick(e, Qt::Key_End);
    if (edit == kAppend) QTest::keyClick(e, Qt::Key_X);
    if (edit == kDeleteLast) QTest::keyClick(e, Qt::Key_Backspace);
  }
  // The expected bytes after each edit are written down in the case rather than worked out here.
  // The test therefore does not repeat the rules that it checks.
  const auto expected = [edit](const wux::test::FieldCase& field) {
    return edit == kAppend ? field.appended : edit == kDeleteLast ? field.deleted : field.text();
  };
  const std::string ssid = expected(c.ssid);
  const std::string password = expected(c.password);
  QCOMPARE(f.Ed_SSID_1()->bytes(), ssid);
  QCOMPARE(f.Ed_PASS_1()->bytes(), password);
  QCOMPARE(f.L_SSID_1()->text(), QString::number(ssid.size()));
  QCOMPARE(f.L_PASS_1()->text(), QString::number(password.size()));

  // The outgoing image carries exactly these bytes (no port: the upload's first tick says so).
  QTest::mouseClick(f.B_SetConfig(), Qt::LeftButton);
  QCOMPARE(boxes_->captions(), QStringList{QStringLiteral("ERROR #0x01")});
  const wux::SectorImage& image = f.engine().OutgoingImage();
  // The SSID begins right after this byte and is 32 bytes wide, so the password starts at 1028 +
  // 32 = 1060. It is 67 bytes wide, and both are compared including the zeros behind the text.
  QCOMPARE(image[1027], std::uint8_t{1});
  QCOMPARE(Field(image, 1028, 32), Padded(ssid, 32));
  QCOMPARE(Field(image, 1060, 67), Padded(password, 67));
}

// Bytes that cannot be shown as plain text get one marker each. That covers invalid UTF-8, control
// characters, characters that turn the reading direction, and the marker characters themselves.
// The tips then name the bytes from left to right.
void WindowTest::markersShowRawBytes_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QStringList>("tips");
  QTest::newRow("latin-1 byte") << QByteArray("Caf\xE9") << QStringLiteral("Caf") + Markers({0xE9})
                                << QStringList{QStringLiteral("byte 0xE9")};
  QTest::newRow("two raw bytes") << QByteArray("\xC4x\xFF")
                                 << Markers({0xC4}) + QStringLiteral("x") + Markers({0xFF})
                                 << QStringList{QStringLiteral("byte 0xC4"),
                                                QStringLiteral("byte 0xFF")};
  QTest::newRow("line break") << QByteArray("a\r\nb")
                              << QStringLiteral("a") + Markers({0x0D, 0x0A}) + QStringLiteral("b")
                              << QStringList{QStringLiteral("byte 0x0D"),
                                             QStringLiteral("byte 0x0A")};
  // The three bytes are valid UTF-8 for U+202E, which reverses the direction of the text after it.
  // Shown as markers it cannot make a name look like another one.
  QTest::newRow("bidi override") << QByteArray("\xE2\x80\xAEok")
                                 << Markers({0xE2, 0x80, 0xAE}) + QStringLiteral("ok")
                                 << QStringList{QStringLiteral("byte 0xE2"),
                                                QStringLiteral("byte 0x80"),
                                                QStringLiteral("byte 0xAE")};
  QTest::newRow("C1 control as utf-8")
      << QByteArray("\xC2\x85") << Markers({0xC2, 0x85})
      << QStringList{QStringLiteral("byte 0xC2"), QStringLiteral("byte 0x85")};
  // The bytes are valid UTF-8 for U+28E9, the marker for 0xE9. Shown as that character it would
  // look like a single raw byte, so it comes out as three markers.
  QTest::newRow("a marker from the device is its bytes")
      << QByteArray("\xE2\xA3\xA9") << Markers({0xE2, 0xA3, 0xA9})
      << QStringList{QStringLiteral("byte 0xE2"), QStringLiteral("byte 0xA3"),
                     QStringLiteral("byte 0xA9")};
  QTest::newRow("well-formed utf-8 has none")
      << QByteArray("Caf\xC3\xA9") << QString::fromUtf8("Café") << QStringList{};
}

// Checks four views of the same bytes: the text shown, the bytes given back, the counter and the
// tips. The tips are then asked for a second time through a real tool tip event.
void WindowTest::markersShowRawBytes() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, shown);
  QFETCH(QStringList, tips);
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  const std::string raw = bytes.toStdString();
  f.Ed_SSID_1()->setBytes(raw);
  QCOMPARE(f.Ed_SSID_1()->text(), shown);
  QCOMPARE(f.Ed_SSID_1()->bytes(), raw);
  QCOMPARE(f.L_SSID_1()->text(), QString::number(raw.size()));
  QCOMPARE(ToolTipsAcross(f.Ed_SSID_1()), tips);

  // The window system's tool tip event shows the same text.
  if (!tips.isEmpty()) {
    // Searches for the first pixel that has the first tip. The search ends because ToolTipsAcross
    // found that tip just before, at the same height: the edit is 21 pixels high, and half of that
    // is 10.
    int x = 0;
    while (f.Ed_SSID_1()->ToolTipAt(QPoint(x, 10)) != tips.first()) ++x;
    const QPoint at(x, 10);
    QHelpEvent help(QEvent::ToolTip, at, f.Ed_SSID_1()->mapToGlobal(at));
    QApplication::sendEvent(f.Ed_SSID_1(), &help);
    // The tip may take a moment to appear, so the test waits for its text. It is hidden afterwards
    // to keep it from being taken for the tip of a later check.
    QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), tips.first(), 30000);
    QToolTip::hideText();
  }

  // A password's bytes stay hidden: one mask each, and no tool tip tells them.
  f.Ed_PASS_1()->setBytes(raw);
  QCOMPARE(f.Ed_PASS_1()->bytes(), raw);
  QCOMPARE(f.L_PASS_1()->text(), QString::number(raw.size()));
  // A tip over a masked password would give away its bytes, so none may be found at any pixel.
  QCOMPARE(ToolTipsAcross(f.Ed_PASS_1()), QStringList{});
}

// A marker may come from the display but not from the operator. Typed or pasted, it counts as the
// character it is and is stored in UTF-8, so nobody can enter a raw byte by copying its marker.
void WindowTest::markersCannotBeForged_data() {
  QTest::addColumn<QByteArray>("loaded");
  QTest::addColumn<QString>("input");
  QTest::addColumn<bool>("paste");
  QTest::addColumn<QByteArray>("stored");
  const QString marker = Markers({0xE9});
  QTest::newRow("typed marker") << QByteArray() << marker << false << QByteArray("\xE2\xA3\xA9");
  // The field then holds both: the raw byte 0xE9 from the device and the three bytes E2 A3 A9 of
  // the typed character. On the screen these are four markers, and the two origins stay apart.
  QTest::newRow("typed marker beside a raw byte")
      << QByteArray("\xE9") << marker << false << QByteArray("\xE9\xE2\xA3\xA9");
  QTest::newRow("pasted markers") << QByteArray("Caf") << Markers({0xE9, 0xC4}) << true
                                  << QByteArray("Caf\xE2\xA3\xA9\xE2\xA3\x84");
  // A tab is accepted as a byte of the text and is not turned into a blank.
  QTest::newRow("pasted tab") << QByteArray("x") << QStringLiteral("a\tb") << true
                              << QByteArray("xa\tb");
  // A zero byte would end the text in the device's field. The whole paste is refused, not just the
  // zero, so x and y do not appear either.
  QTest::newRow("pasted zero byte is refused")
      << QByteArray("ab") << QStringLiteral("x") + QChar(0) + QStringLiteral("y") << true
      << QByteArray("ab");
}

// The cursor is set to the end before the input, so the new bytes follow the loaded ones in the
// order that the table gives.
void WindowTest::markersCannotBeForged() {
  QFETCH(QByteArray, loaded);
  QFETCH(QString, input);
  QFETCH(bool, paste);
  QFETCH(QByteArray, stored);
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  ByteEdit* e = f.Ed_SSID_2();
  e->setBytes(loaded.toStdString());
  e->setFocus();
  QTest::keyClick(e, Qt::Key_End);
  if (paste) {
    // Goes through the clipboard and the paste keys, so the text takes the same way as a paste by
    // the operator.
    QGuiApplication::clipboard()->setText(input);
    QTest::keySequence(e, QKeySequence::Paste);
  } else {
    Type(e, input);
  }
  // What the operator brought in is UTF-8, and is shown as exactly those bytes.
  QCOMPARE(e->bytes(), stored.toStdString());
  // The stored bytes are turned into display text by the edit's own function. What was typed must
  // look just as it would if the device had sent it.
  QCOMPARE(e->text(), ByteEdit::Shown(stored.toStdString()));
  QCOMPARE(f.L_SSID_2()->text(), QString::number(stored.size()));
}

// Undo has to bring back the raw byte and not the UTF-8 form of its marker. Shortcut and context
// menu are both tried.
void WindowTest::undoBringsBackBytes() {
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  ByteEdit* e = f.Ed_SSID_1();
  const std::string loaded = "Caf\xE9";
  e->setBytes(loaded);
  e->setFocus();
  QTest::keyClick(e, Qt::Key_End);
  QTest::keyClick(e, Qt::Key_Backspace);
  QCOMPARE(e->bytes(), std::string("Caf"));

  QTest::keySequence(e, QKeySequence::Undo);
  QCOMPARE(e->bytes(), loaded);
  QCOMPARE(f.L_SSID_1()->text(), QStringLiteral("4"));
  QTest::keySequence(e, QKeySequence::Redo);
  QCOMPARE(e->bytes(), std::string("Caf"));

  // The context menu's Undo does the same.
  const QPoint at(5, 5);
  // The event opens the menu as a popup without waiting for a choice, so the test can pick the
  // action itself.
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, e->mapToGlobal(at));
  QApplication::sendEvent(e, &menuEvent);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  QVERIFY(menu != nullptr);
  QAction* undo = nullptr;
  for (QAction* action : menu->actions()) {
    // The menu text may carry the shortcut after the name, so just the beginning is compared.
    if (action->text().startsWith(QStringLiteral("&Undo"))) undo = action;
  }
  QVERIFY(undo != nullptr);
  // The Redo before has taken the byte away again, which is why there is something to undo here.
  undo->trigger();
  menu->close();
  QCOMPARE(e->bytes(), loaded);
}

// How a byte is shown depends on its neighbours, so it has to be worked out anew after each edit.
// Here two raw bytes become neighbours and form a character.
void WindowTest::deletionJoinsBytesIntoCharacter() {
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  ByteEdit* e = f.Ed_SSID_1();
  e->setBytes("\xC3x\xA9");
  QCOMPARE(e->text(), Markers({0xC3}) + QStringLiteral("x") + Markers({0xA9}));
  e->setFocus();
  // Between x and the last marker, so Backspace removes x and leaves C3 A9, the UTF-8 form of "é".
  e->setCursorPosition(2);
  QTest::keyClick(e, Qt::Key_Backspace);
  // The two bytes left are one well-formed character now, and are shown as it.
  QCOMPARE(e->bytes(), std::string("\xC3\xA9"));
  QCOMPARE(e->text(), QString::fromUtf8("é"));
  // The cursor stood between the two bytes, a place that no longer exists within one character. It
  // ends up behind the character.
  QCOMPARE(e->cursorPosition(), 1);
  QCOMPARE(f.L_SSID_1()->text(), QStringLiteral("2"));
}

// The counterpart of passwordsMaskOneCharacterPerByte for bytes from the device: raw bytes and
// invisible characters also get one mask each, so the picture does not tell what they are.
void WindowTest::maskedBytesShowOneMaskEach() {
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  const auto shown = [&](const std::string& bytes) {
    f.Ed_PASS_2()->setBytes(bytes);
    f.Ed_PASS_2()->setCursorPosition(0);
    return Picture(f.Ed_PASS_2());
  };
  const QImage two = shown("ab");
  QCOMPARE(shown("\xE9\xC4"), two);
  // One character of three bytes looks like three letters. Although U+202E has no picture of its
  // own, it takes its three masks.
  QCOMPARE(shown("\xE2\x80\xAE"), shown("abc"));
  QVERIFY(shown("\xE9") != two);
}

// --- the log ---

void WindowTest::logShowsDeviceTextEscaped_data() {
  QTest::addColumn<QByteArray>("nameA");
  QTest::addColumn<QByteArray>("nameB");
  QTest::addColumn<QString>("line");
  // Both bytes of the line break appear as \x0D and \x0A. Written as they are, they would split
  // the label and make the rest look like a log line of the tool.
  QTest::newRow("line break") << QByteArray("A\r\nUpdate co") << QByteArray("B")
                              << QStringLiteral("Zelvan v4.1.0.0 (A\\x0D\\x0AUpdate co - B)");
  QTest::newRow("8-bit byte and bidi override")
      << QByteArray("M\xE9ller") << QByteArray("\xE2\x80\xAEKRT")
      << QStringLiteral("Zelvan v4.1.0.0 (M\\xE9ller - \\u202EKRT)");
}

// Version 4.1 is not supported, so the tool logs the label and closes the port by itself. The
// closing line is a clear end to wait for.
void WindowTest::logShowsDeviceTextEscaped() {
  QFETCH(QByteArray, nameA);
  QFETCH(QByteArray, nameB);
  QFETCH(QString, line);
  TForm1& f = *form_;
  Pty pty;
  SelectPort(f, pty.slave());
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  pty.Send(DevicePackage(4, Identification(4, 1, nameA.toStdString(), nameB.toStdString())));
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(f).endsWith(QStringLiteral("COM Port closed")), 30000);

  // One line for the label, with every byte in it, and nothing the log would act on.
  const QStringList lines = LogLines(f);
  // The number of lines is fixed as well: a line break that got through would raise it above 6
  // even if the label still looked right.
  QCOMPARE(lines.size(), 6);
  QCOMPARE(lines[1], line);
  QVERIFY(!f.Log()->toPlainText().contains(QChar::ReplacementCharacter));
}

// --- transfers ---

namespace {

// Which transfer the test starts, and below how it comes to its end. The table columns hold both
// as int.
enum Start { kReadBack, kSettingsUpload, kFirmwareUpload };
enum End { kGivesUp, kPortClosed };

// Opens the port with the mouse and lets the device identify itself as 5.2; the read-back that
// follows gets no answer and gives up.
void OpenAndIdentify(TForm1& f, const Pty& pty) {
  SelectPort(f, pty.slave());
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  // Sent at once, without waiting. The window reads the package when the event loop next runs, so
  // callers wait for a log line or a box after this.
  pty.Send(DevicePackage(4, Identification(5, 2)));
}

bool Shown(const BoxRecorder& boxes, const char* caption) {
  return boxes.captions().contains(QLatin1String(caption));
}

// Used as the callback for boxes that are up. It answers the question before a firmware upload and
// leaves others alone, so a test may install it for all its boxes.
void ChooseUpload(QMessageBox& box) {
  if (box.windowTitle() != QLatin1String("Firmware upload")) return;
  for (QAbstractButton* b : box.buttons()) {
    if (b->text() == QLatin1String("Upload")) QTest::mouseClick(b, Qt::LeftButton);
  }
}

}  // namespace

// While a transfer runs, the button of its own kind stays enabled and the other two are disabled.
// The firmware row, for example, has false, true, false. The last column tells whether "UPDATE
// SETTINGS" is enabled at the end.
void WindowTest::startButtonsWaitForRunningTransfer_data() {
  QTest::addColumn<int>("start");
  QTest::addColumn<int>("end");
  QTest::addColumn<QString>("startLine");
  QTest::addColumn<bool>("update");
  QTest::addColumn<bool>("firmware");
  QTest::addColumn<bool>("getConfig");
  QTest::addColumn<QString>("endBox");
  QTest::addColumn<bool>("updateAfter");
  const QString reading = QStringLiteral("Checking current settings...");
  const QString uploading = QStringLiteral("Starting update...");
  // Here the update button was disabled before the transfer, as opening the port leaves it, so it
  // is disabled afterwards as well.
  QTest::newRow("read-back gives up") << int(kReadBack) << int(kGivesUp) << reading << false
                                      << false << true << "ERROR #0x04" << false;
  QTest::newRow("read-back finds the port closed")
      << int(kReadBack) << int(kPortClosed) << reading << false << false << true << "ERROR #0x03"
      << false;
  // The one row that ends with the update button enabled: it was enabled before, and the port is
  // still open, so the operator can try again.
  QTest::newRow("settings upload gives up") << int(kSettingsUpload) << int(kGivesUp) << uploading
                                            << true << false << false << "ERROR #0x02" << true;
  QTest::newRow("settings upload finds the port closed")
      << int(kSettingsUpload) << int(kPortClosed) << uploading << true << false << false
      << "ERROR #0x01" << false;
  QTest::newRow("firmware upload finds the port closed")
      << int(kFirmwareUpload) << int(kPortClosed) << uploading << false << true << false
      << "ERROR #0x01" << false;
}

// Looks at the buttons at three moments: when the start line is logged, while the closing box is
// up, and after it.
void WindowTest::startButtonsWaitForRunningTransfer() {
  QFETCH(int, start);
  QFETCH(int, end);
  QFETCH(QString, startLine);
  QFETCH(bool, update);
  QFETCH(bool, firmware);
  QFETCH(bool, getConfig);
  QFETCH(QString, endBox);
  QFETCH(bool, updateAfter);
  TForm1& f = *form_;
  Pty pty;
  // Keeps the state of the controls for each log line. It has to be in place before the transfer
  // starts, because by the time the test can look, the buttons may have changed again.
  LogWatch watch(f);
  // The box that tells the end leaves the window usable: the buttons are back while it is up.
  std::optional<Controls> whileBoxUp;
  boxes_->whileUp = [&](QMessageBox& box) {
    // The state is taken for the box of this row alone. The firmware row meets the box of the
    // earlier read-back and the question first, and neither is the end it waits for.
    if (box.windowTitle() == endBox) whileBoxUp = ControlsOf(f);
    ChooseUpload(box);
  };
  switch (start) {
    case kReadBack:
      OpenAndIdentify(f, pty);
      break;
    case kSettingsUpload:
      SelectPort(f, pty.slave());
      QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
      // Enabled by hand because no read-back has filled the editor, and the first SSID is set
      // below so that the fill rule lets the upload start.
      f.GB_WiFi()->setEnabled(true);
      f.B_SetConfig()->setEnabled(true);
      f.Ed_SSID_1()->setBytes("net");
      QTest::mouseClick(f.B_SetConfig(), Qt::LeftButton);
      break;
    case kFirmwareUpload:
      OpenAndIdentify(f, pty);
      // The read-back that follows the identification has to end first, since FwUpload is disabled
      // while it runs. Its last sign is this box.
      QTRY_VERIFY_WITH_TIMEOUT(Shown(*boxes_, "ERROR #0x04"), 30000);
      QTest::keyClick(f.B_FwTx(), Qt::Key_Space);
      break;
  }
  QTRY_VERIFY_WITH_TIMEOUT(watch.At(startLine).has_value(), 30000);
  const Controls during = *watch.At(startLine);
  QCOMPARE(during.update, update);
  QCOMPARE(during.firmware, firmware);
  QCOMPARE(during.getConfig, getConfig);

  // Closing the port in mid-transfer. The rows that give up leave it open and let the silent
  // device run into the limit instead.
  if (end == kPortClosed) QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(Shown(*boxes_, endBox.toLatin1().constData()), 45000);
  QCOMPARE(f.engine().Running(), wux::TransferKind::None);
  // If the callback had not met the closing box, there would be no state to compare, and the next
  // line would read an empty optional.
  QVERIFY(whileBoxUp.has_value());
  QVERIFY(whileBoxUp->firmware && whileBoxUp->getConfig);
  QVERIFY(f.B_FwTx()->isEnabled());
  QVERIFY(f.B_GetConfig()->isEnabled());
  QCOMPARE(f.B_SetConfig()->isEnabled(), updateAfter);
}

// "after" is true when the button was enabled before the transfer and the port is still open.
void WindowTest::updateButtonKeepsEngineState_data() {
  QTest::addColumn<bool>("before");
  QTest::addColumn<bool>("closePort");
  QTest::addColumn<bool>("after");
  QTest::newRow("enabled, back after the read-back") << true << false << true;
  QTest::newRow("disabled, stays disabled") << false << false << false;
  QTest::newRow("port closed meanwhile") << true << true << false;
}

// The button is turned off for the length of a read-back, whatever its state was. Afterwards it
// returns to the state wanted for it, and not simply to enabled.
void WindowTest::updateButtonKeepsEngineState() {
  QFETCH(bool, before);
  QFETCH(bool, closePort);
  QFETCH(bool, after);
  TForm1& f = *form_;
  Pty pty;
  LogWatch watch(f);
  SelectPort(f, pty.slave());
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  // Sets the state before the read-back, in place of what an earlier transfer would have left.
  f.B_SetConfig()->setEnabled(before);

  // "GetConfig" by keyboard: a read-back, which the silent device lets give up.
  QTest::keyClick(f.B_GetConfig(), Qt::Key_Space);
  const std::optional<Controls> during = watch.At(QStringLiteral("Checking current settings..."));
  QVERIFY(during.has_value());
  QVERIFY(!during->update);
  if (closePort) QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(Shown(*boxes_, closePort ? "ERROR #0x03" : "ERROR #0x04"), 30000);
  QCOMPARE(f.B_SetConfig()->isEnabled(), after);
}

void WindowTest::focusWaitsOnLogWhileTransferRuns_data() {
  QTest::addColumn<bool>("tab");
  QTest::newRow("focus left alone comes back") << false;
  QTest::newRow("focus moved by the operator stays") << true;
}

// FwUpload has the focus when the read-back disables it, and a disabled control cannot keep the
// focus. The log holds it until the end, and then it goes back unless the operator has moved it.
void WindowTest::focusWaitsOnLogWhileTransferRuns() {
  QFETCH(bool, tab);
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowActive(&f));
  // The window's own focus control is asked for, not the application's. It remains known while a
  // message box is the active window.
  QCOMPARE(f.focusWidget(), f.B_FwTx());
  Pty pty;
  LogWatch watch(f);
  const QString started = QStringLiteral("Checking current settings...");
  // The operator presses Tab while the read-back runs: from the log past the disabled FwUpload.
  watch.onLine = [&](const QString& line) {
    if (tab && line == started) QTest::keyClick(f.focusWidget(), Qt::Key_Tab);
  };
  OpenAndIdentify(f, pty);
  QTRY_VERIFY_WITH_TIMEOUT(Shown(*boxes_, "ERROR #0x04"), 30000);
  // Read at the moment of the log line. After the end the focus is back, so it would be too late
  // to ask the window.
  QCOMPARE(watch.At(started)->focus, f.Log());
  // With Tab, the next enabled control after the log is B_GetConfig, and the focus stays there.
  // Without it, FwUpload gets the focus back.
  QCOMPARE(f.focusWidget(), tab ? static_cast<QWidget*>(f.B_GetConfig()) : f.B_FwTx());
}

void WindowTest::firmwareUploadAsksFirst_data() {
  QTest::addColumn<int>("key");  // pressed in the box; 0: the Upload button is clicked
  QTest::addColumn<bool>("uploads");
  // The four keys must all end without an upload. Enter and Space press the button with the focus,
  // which is Cancel, and Escape leaves through the escape button, which is Cancel too.
  QTest::newRow("Enter") << int(Qt::Key_Return) << false;
  QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << false;
  QTest::newRow("Space") << int(Qt::Key_Space) << false;
  QTest::newRow("Escape") << int(Qt::Key_Escape) << false;
  QTest::newRow("Upload chosen") << 0 << true;
}

// Enter is pressed on FwUpload, which has the focus after the port was opened with the mouse. A
// second Enter from habit then meets the question and must not start the upload.
void WindowTest::firmwareUploadAsksFirst() {
  QFETCH(int, key);
  QFETCH(bool, uploads);
  TForm1& f = *form_;
  f.show();
  QVERIFY(QTest::qWaitForWindowActive(&f));
  Pty pty;
  OpenAndIdentify(f, pty);
  QTRY_VERIFY_WITH_TIMEOUT(Shown(*boxes_, "ERROR #0x04"), 30000);
  QCOMPARE(f.focusWidget(), f.B_FwTx());
  pty.Take();  // the read requests
  // The box of the read-back is dropped, so that the first box found below is the question.
  boxes_->boxes.clear();

  QString focusedInBox;
  boxes_->whileUp = [&](QMessageBox& box) {
    if (box.windowTitle() != QLatin1String("Firmware upload")) return;
    auto* focused = qobject_cast<QAbstractButton*>(box.focusWidget());
    if (focused != nullptr) focusedInBox = focused->text();
    if (key == 0) {
      ChooseUpload(box);
    } else {
      // The key goes to the control with the focus, as it would from a keyboard, or to the box
      // itself if no control has it.
      QTest::keyClick(box.focusWidget() != nullptr ? box.focusWidget() : &box,
                      static_cast<Qt::Key>(key));
    }
  };
  // Enter on the focused FwUpload, as after opening the port with the mouse.
  QTest::keyClick(f.focusWidget(), Qt::Key_Return);

  QVERIFY(!boxes_->boxes.empty());
  const wux::test::SeenBox box = boxes_->boxes.front();
  QCOMPARE(box.caption, QStringLiteral("Firmware upload"));
  QVERIFY(!box.text.isEmpty());
  QCOMPARE(box.icon, QMessageBox::Warning);
  // Sorted, so the comparison does not depend on the order in which the buttons are listed.
  QStringList buttons = box.buttons;
  buttons.sort();
  QCOMPARE(buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Upload")}));
  QCOMPARE(box.defaultButton, QStringLiteral("Cancel"));
  QCOMPARE(box.escapeButton, QStringLiteral("Cancel"));
  // The default button is one thing, and the button that really has the focus another. Space acts
  // on the latter, so both are checked.
  QCOMPARE(focusedInBox, QStringLiteral("Cancel"));

  // What the tool has sent since the port was emptied before the question. After a refusal there
  // must be no command in it.
  const std::vector<std::uint8_t> sent = Commands(pty.Take());
  if (uploads) {
    QVERIFY(LogLines(f).contains(QStringLiteral("Starting update...")));
    QCOMPARE(f.engine().Running(), wux::TransferKind::Firmware);
    QVERIFY(!sent.empty());
    QVERIFY(std::all_of(sent.begin(), sent.end(), [](std::uint8_t c) { return c == 1; }));
    // Ends the upload by closing the port and waits for its box, so that no transfer is still
    // running when the window is destroyed.
    QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Shown(*boxes_, "ERROR #0x01"), 30000);
  } else {
    QVERIFY(!LogLines(f).contains(QStringLiteral("Starting update...")));
    QCOMPARE(f.engine().Running(), wux::TransferKind::None);
    QCOMPARE(sent, std::vector<std::uint8_t>{});
    QCOMPARE(boxes_->boxes.size(), std::size_t{1});
  }
}

// The design's fonts name classic faces; the controls are given the installed families instead.
// Each control draws the face that Qt itself picks for the design font, with the stand-in table.
void WindowTest::classicFacesDrawTheirStandIns() {
  TForm1& f = *form_;
  wux::ui::InstallFaceStandIns();
  struct Design {
    QWidget* control;
    const char* face;
    int pixels;
    bool bold;
  };
  const Design designs[] = {
      {&f, "MS Sans Serif", 11, false},
      {f.Log(), "MS Sans Serif", 12, true},
      {f.Ed_SSID_2(), "MS Sans Serif", 11, false},
      {f.L_PASS_3(), "MS Serif", 9, false},
      {f.L_Site(), "Arial", 11, false},
  };
  for (const Design& d : designs) {
    QFont classic(QString::fromLatin1(d.face));
    classic.setPixelSize(d.pixels);
    classic.setBold(d.bold);
    classic.setStyleHint(
        QString::fromLatin1(d.face) == QLatin1String("MS Serif") ? QFont::Serif : QFont::SansSerif);
    // QFontInfo tells what is really used, while QFont tells what was asked for. The two fonts
    // name different families here, so the comparison has to be made on what they resolve to.
    const QFontInfo drawn(d.control->font());
    const QFontInfo picked(classic);
    const QString what = d.control->objectName() + QLatin1Char(' ') + QLatin1String(d.face);
    QVERIFY2(drawn.family() == picked.family(),
             qPrintable(what + QStringLiteral(": ") + drawn.family() + QStringLiteral(" / ") +
                        picked.family()));
    QCOMPARE(drawn.pixelSize(), picked.pixelSize());
    QCOMPARE(drawn.bold(), picked.bold());
    QCOMPARE(drawn.styleName(), picked.styleName());
    // No font of the window names a face the system lacks.
    QVERIFY2(QFontDatabase::families().contains(d.control->font().family(), Qt::CaseInsensitive),
             qPrintable(what));
  }
}

// The installed faces are passed in, so the choice can be tested without regard to the fonts of
// the machine.
void WindowTest::installedFaceChoice_data() {
  QTest::addColumn<QString>("face");
  QTest::addColumn<QStringList>("installed");
  QTest::addColumn<QString>("chosen");
  const QStringList all = {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                           QStringLiteral("Arimo"), QStringLiteral("Liberation Serif"),
                           QStringLiteral("DejaVu Serif")};
  QTest::newRow("first stand-in wins")
      << QStringLiteral("MS Sans Serif") << all << QStringLiteral("Liberation Sans");
  QTest::newRow("later stand-in") << QStringLiteral("MS Sans Serif")
                                  << QStringList{QStringLiteral("DejaVu Sans"),
                                                 QStringLiteral("Arimo")}
                                  << QStringLiteral("Arimo");
  // Names are compared without regard to case, and the answer has the spelling of the table and
  // not that of the installed list.
  QTest::newRow("case of the name")
      << QStringLiteral("ms serif") << QStringList{QStringLiteral("dejavu serif")}
      << QStringLiteral("DejaVu Serif");
  QTest::newRow("serif keeps to serif")
      << QStringLiteral("MS Serif") << all << QStringLiteral("Liberation Serif");
  QTest::newRow("installed face itself")
      << QStringLiteral("Arial")
      << QStringList{QStringLiteral("Arial"), QStringLiteral("Liberation Sans")}
      << QStringLiteral("Arial");
  QTest::newRow("no stand-in installed")
      << QStringLiteral("MS Serif") << QStringList{QStringLiteral("DejaVu Sans")}
      << QStringLiteral("MS Serif");
  QTest::newRow("not a classic face")
      << QStringLiteral("Garamond") << all << QStringLiteral("Garamond");
}

void WindowTest::installedFaceChoice() {
  QFETCH(QString, face);
  QFETCH(QStringList, installed);
  QFETCH(QString, chosen);
  QCOMPARE(wux::ui::InstalledFace(face, installed), chosen);
}

// The pictures of the first frame are drawn ahead on a worker; what the window shows is the same
// picture, pixel for pixel, as the SVG drawn when it is needed.
void WindowTest::firstFramePicturesDrawnAhead() {
  form_.reset();
  // The window made by init may have left pictures in the cache. It is taken down and the cache
  // emptied, so that the window made next has to get its pictures anew.
  QPixmapCache::clear();
  form_ = std::make_unique<TForm1>(*boxes_);
  TForm1& f = *form_;
  // The reference picture, drawn on the spot with the same proportions and smoothing. It starts
  // transparent, since a new QImage has undefined contents.
  const auto direct = [](const QString& file, QSize size) {
    QSvgRenderer renderer(file);
    const QSize drawn = renderer.defaultSize().scaled(size, Qt::KeepAspectRatio);
    QImage image(drawn, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(drawn)));
    return image;
  };
  const struct {
    QToolButton* button;
    const char* file;
  } shown[] = {{f.SpeedButton1(), ":/pictures/logo.svg"},
               {f.ButtonVCP(), ":/pictures/plug_closed.svg"}};
  for (const auto& s : shown) {
    // Taken through the icon as the button does it, at the size of the button's icon. A picture
    // drawn ahead for that size is used here if it is there.
    const QImage taken = s.button->icon().pixmap(s.button->iconSize()).toImage();
    const QImage expected = direct(QString::fromLatin1(s.file), s.button->iconSize());
    QVERIFY2(!expected.isNull(), s.file);
    QCOMPARE(taken.size(), expected.size());
    // Images of different pixel formats do not compare as equal, so the picture is brought into
    // the format of the reference first.
    QVERIFY2(taken.convertToFormat(expected.format()) == expected, s.file);
  }
  // A picture drawn ahead for another size is not shown in its place.
  wux::ui::PrerenderSvg({{QStringLiteral(":/pictures/plug_open.svg"), QSize(20, 20)}}).wait();
  const QIcon open = wux::ui::SvgIcon(QStringLiteral(":/pictures/plug_open.svg"));
  // A picture of 20 by 20 was drawn ahead and waited for, but 51 by 51 is asked for. The smaller
  // one must not be stretched, so the result is compared with a fresh drawing.
  const QImage big = open.pixmap(QSize(51, 51)).toImage();
  QCOMPARE(big.size(), QSize(51, 51));
  QVERIFY(big.convertToFormat(QImage::Format_ARGB32_Premultiplied) ==
          direct(QStringLiteral(":/pictures/plug_open.svg"), QSize(51, 51)));
}

// The version is on the logo: its tool tip, and "About Wux Tool…" in its context menu.
void WindowTest::aboutBoxFromTheLogo() {
  TForm1& f = *form_;
  // The version comes as data and size, and the length is passed on so that no closing zero byte
  // is needed.
  const QString version =
      QString::fromUtf8(wux::Version().data(), static_cast<qsizetype>(wux::Version().size()));
  QVERIFY(!version.isEmpty());
  QCOMPARE(f.SpeedButton1()->toolTip(), QStringLiteral("Wux Tool ") + version);
  // With this policy Qt builds the context menu from the widget's actions. The action can
  // therefore be found in the list and triggered without opening the menu.
  QCOMPARE(f.SpeedButton1()->contextMenuPolicy(), Qt::ActionsContextMenu);
  QAction* about = nullptr;
  for (QAction* a : f.SpeedButton1()->actions()) {
    if (a->text() == QStringLiteral("About Wux Tool…")) about = a;
  }
  QVERIFY(about != nullptr);
  QVERIFY(about->isEnabled());

  about->trigger();
  QCOMPARE(boxes_->boxes.size(), std::size_t{1});
  const wux::test::SeenBox& box = boxes_->boxes[0];
  QCOMPARE(box.caption, QStringLiteral("About Wux Tool"));
  // Two lines: the name with the version, the same as in the tool tip, and a sentence about what
  // the tool is for.
  const QStringList lines = box.text.split(QLatin1Char('\n'));
  QCOMPARE(lines.size(), 2);
  QCOMPARE(lines[0], QStringLiteral("Wux Tool ") + version);
  QVERIFY(lines[1].contains(QStringLiteral("GPS/GSM trackers")));
  QCOMPARE(box.icon, QMessageBox::Information);
  QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
  // The box changes nothing in the window.
  QVERIFY(LogLines(f).isEmpty());
  QVERIFY(!f.ButtonVCP()->isChecked());
}

// The window's bar skips formatting the text its design hides; it draws exactly what a stock
// QProgressBar draws, and a shown text is the stock one.
void WindowTest::progressBarDrawsAsStock() {
  TForm1& f = *form_;
  QProgressBar* bar = f.ProgressBar1();
  // Made before the window is shown, so that it appears together with it. It has the same parent,
  // size and font as the real bar, and just the class differs.
  QProgressBar stock(&f);
  stock.setGeometry(bar->geometry());
  stock.setFont(bar->font());
  stock.setTextVisible(false);
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  // An empty bar, a part, a large maximum about half done, and a full one. For each, the pictures
  // are compared with the text hidden and again with it shown.
  for (const auto& [max, value] : {std::pair{100, 0}, {100, 37}, {2389, 1200}, {2389, 2389}}) {
    for (QProgressBar* b : {bar, &stock}) {
      b->setMaximum(max);
      b->setValue(value);
    }
    const QString what = QStringLiteral("%1 of %2").arg(value).arg(max);
    QVERIFY2(bar->grab().toImage() == stock.grab().toImage(), qPrintable(what));
    bar->setTextVisible(true);
    stock.setTextVisible(true);
    // The skipped formatting must not be noticed once the text is wanted: with the text visible,
    // the bar has to give the same string as the stock one.
    QCOMPARE(bar->text(), stock.text());
    QVERIFY2(bar->grab().toImage() == stock.grab().toImage(), qPrintable(what));
    bar->setTextVisible(false);
    stock.setTextVisible(false);
  }
}

// --- keyboard and assistive technology ---

namespace {

// What a press of the connect toggle or "UPDATE SETTINGS" left behind.
struct Outcome {
  QStringList log;
  bool toggleDown;
  // Whether the port list is enabled, which it is while no port is open.
  bool portList;
  QStringList boxes;
  std::vector<std::uint8_t> commands;  // the commands the tool sent
  QString focus;                       // the control that holds the focus
};

// The order matters, because the test compares with < and >. Scenes up to kDisconnect press the
// toggle, those from kDisconnect on begin with an open port, and those from kUpdateGap on have the
// focus in the first SSID.
enum Scene { kConnectNothingSelected, kConnect, kDisconnect, kUpdateDisabled, kUpdateGap, kUpdate };

}  // namespace

// Each row gives the log, the boxes and the commands sent after a single press. The disabled
// button must do nothing, by key as well as by mouse.
void WindowTest::shortcutsDoWhatAClickDoes_data() {
  QTest::addColumn<int>("scene");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QStringList>("boxes");
  QTest::addColumn<QByteArray>("commands");
  const QString opened = QStringLiteral("COM Port opened");
  QTest::newRow("connect, no port chosen")
      << int(kConnectNothingSelected) << QStringList{} << QStringList{} << QByteArray();
  QTest::newRow("connect") << int(kConnect) << QStringList{opened} << QStringList{} << QByteArray();
  QTest::newRow("disconnect") << int(kDisconnect)
                              << QStringList{opened, QStringLiteral("COM Port closed")}
                              << QStringList{} << QByteArray();
  QTest::newRow("update while disabled")
      << int(kUpdateDisabled) << QStringList{opened} << QStringList{} << QByteArray();
  QTest::newRow("update with a gap in the rows")
      << int(kUpdateGap) << QStringList{opened} << QStringList{QStringLiteral("ERROR #0x05")}
      << QByteArray();
  QTest::newRow("update") << int(kUpdate)
                          << QStringList{opened, QStringLiteral("Starting update...")}
                          << QStringList{} << QByteArray(1, char(6));
}

// A shortcut must have the same effect as a click. Each scene is played twice, and the results are
// compared with the table and then with each other.
void WindowTest::shortcutsDoWhatAClickDoes() {
  QFETCH(int, scene);
  QFETCH(QStringList, log);
  QFETCH(QStringList, boxes);
  QFETCH(QByteArray, commands);
  const bool toggle = scene <= kDisconnect;

  // The same scene on a fresh window, pressed once with the mouse and once with the key.
  const auto run = [&](bool byKey) -> std::optional<Outcome> {
    BoxRecorder seen;
    TForm1 f(seen);
    f.show();
    // The QVERIFY macros return without a value and cannot be used in this lambda. An empty
    // optional reports the failure to the caller, which checks it.
    if (!QTest::qWaitForWindowActive(&f)) return std::nullopt;
    Pty pty;
    if (scene == kConnectNothingSelected) {
      f.ComboBox1()->clear();
    } else {
      SelectPort(f, pty.slave());
    }
    // These scenes need an open port first. For kDisconnect this is the opening that the press
    // under test then undoes.
    if (scene >= kDisconnect) QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
    if (scene == kUpdateGap || scene == kUpdate) {
      // As after a read-back; the operator is typing in the first row.
      f.GB_WiFi()->setEnabled(true);
      f.B_SetConfig()->setEnabled(true);
      f.Ed_SSID_1()->setFocus();
      if (scene == kUpdateGap) {
        // Row 3 is filled while row 1 stays empty, which breaks the fill rule and leads to ERROR
        // #0x05.
        f.Ed_SSID_3()->setBytes("Lager");
      } else {
        Type(f.Ed_SSID_1(), QStringLiteral("Shop"));
      }
    }
    // Throws away what was sent while the scene was set up, so that the commands counted below
    // come from the press alone.
    pty.Take();
    QWidget* focus = QApplication::focusWidget();
    QAbstractButton* button =
        toggle ? static_cast<QAbstractButton*>(f.ButtonVCP()) : f.B_SetConfig();
    if (byKey) {
      const QKeyCombination key = (toggle ? TForm1::ConnectKey() : TForm1::UpdateKey())[0];
      // The key goes to the control with the focus and not to the button. It has to find its way
      // through the window's shortcuts, as it would when the operator is typing.
      QTest::keyClick(focus, key.key(), key.keyboardModifiers());
    } else {
      QTest::mouseClick(button, Qt::LeftButton);
    }
    // No control may have the focus afterwards, and this is then written as "none", so the
    // comparison fails with a readable value.
    QWidget* after = QApplication::focusWidget();
    return Outcome{LogLines(f),
                   f.ButtonVCP()->isChecked(),
                   f.ComboBox1()->isEnabled(),
                   seen.captions(),
                   Commands(pty.Take()),
                   after != nullptr ? after->objectName() : QStringLiteral("none")};
  };

  const std::optional<Outcome> mouse = run(false);
  QVERIFY(mouse.has_value());
  const std::optional<Outcome> key = run(true);
  QVERIFY(key.has_value());
  QCOMPARE(key->log, log);
  QCOMPARE(key->boxes, boxes);
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(key->commands.data()),
                      static_cast<qsizetype>(key->commands.size())),
           commands);
  // The toggle is down after connecting and in the update scenes, where the port stays open. It is
  // up after disconnecting and when no port was chosen.
  QCOMPARE(key->toggleDown, scene == kConnect || scene >= kUpdateDisabled);
  QCOMPARE(key->log, mouse->log);
  QCOMPARE(key->boxes, mouse->boxes);
  QCOMPARE(key->commands, mouse->commands);
  QCOMPARE(key->toggleDown, mouse->toggleDown);
  QCOMPARE(key->portList, mouse->portList);
  // Neither button takes the focus, by key or by mouse: it stays where the operator left it.
  QCOMPARE(key->focus,
           scene >= kUpdateGap ? QStringLiteral("Ed_SSID_1") : QStringLiteral("B_FwTx"));
  QCOMPARE(key->focus, mouse->focus);
}

// The keys are fixed here as Ctrl+O and Ctrl+S, and the tips have to name them. The tip of the
// toggle also follows its state, from Connect to Disconnect.
void WindowTest::shortcutsShownInToolTips() {
  TForm1& f = *form_;
  QCOMPARE(TForm1::ConnectKey(), QKeySequence(QStringLiteral("Ctrl+O")));
  QCOMPARE(TForm1::UpdateKey(), QKeySequence(QStringLiteral("Ctrl+S")));
  QCOMPARE(f.ButtonVCP()->shortcut(), TForm1::ConnectKey());
  QCOMPARE(f.B_SetConfig()->shortcut(), TForm1::UpdateKey());
  QCOMPARE(f.ButtonVCP()->toolTip(), QStringLiteral("Connect (Ctrl+O)"));
  QCOMPARE(f.B_SetConfig()->toolTip(),
           QStringLiteral("Write the three networks to the device (Ctrl+S)"));
  Pty pty;
  SelectPort(f, pty.slave());
  QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
  QCOMPARE(f.ButtonVCP()->toolTip(), QStringLiteral("Disconnect (Ctrl+O)"));

  // The window system's tool tip event shows it, also on the disabled "UPDATE SETTINGS".
  QVERIFY(!f.B_SetConfig()->isEnabled());
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  for (QWidget* w :
       {static_cast<QWidget*>(f.ButtonVCP()), static_cast<QWidget*>(f.B_SetConfig())}) {
    const QPoint at(10, 10);
    QHelpEvent help(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &help);
    // Compared with the tip that the control holds now, and waited for because it may appear with
    // a delay. B_SetConfig is disabled and must still explain itself.
    QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), w->toolTip(), 30000);
    QToolTip::hideText();
  }
}

namespace {

// Returns what a screen reader would be told. A control without an accessible interface gives a
// text that matches no expected name, so the comparison shows the cause.
QString Accessible(QWidget* w, QAccessible::Text text) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a != nullptr ? a->text(text) : QStringLiteral("(no interface)");
}

// The state in which the names are read: untouched, with a port open, or with text in the editor.
enum Moment { kAtStart, kOpen, kTyped };

}  // namespace

// The name must match as a whole, while the description needs to contain the given part. Names
// that follow the state appear in more than one row.
void WindowTest::accessibleNames_data() {
  QTest::addColumn<int>("moment");
  QTest::addColumn<QString>("control");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("description");  // a part of it
  const auto row = [](const char* tag, Moment moment, const char* control, const char* name,
                      const char* description) {
    QTest::newRow(tag) << int(moment) << QString::fromLatin1(control) << QString::fromUtf8(name)
                       << QString::fromUtf8(description);
  };
  row("toggle, closed", kAtStart, "ButtonVCP", "Connect", "Not connected: opens the port");
  row("toggle, open", kOpen, "ButtonVCP", "Disconnect", "Connected: closes the port");
  row("toggle's key", kAtStart, "ButtonVCP", "Connect", "Ctrl+O");
  row("update", kAtStart, "B_SetConfig", "UPDATE SETTINGS", "Ctrl+S");
  // On Linux Qt names a drop-down list by its current entry (the selected port), "Port" elsewhere.
  row("port list", kOpen, "ComboBox1", "Port", "serial port");
  row("log", kAtStart, "Log", "Log", "newest last");
  row("progress", kAtStart, "ProgressBar1", "Transfer progress", "running transfer");
  row("editor", kAtStart, "GB_WiFi", "Wi-Fi settings", "first three");
  row("SSID 2", kAtStart, "Ed_SSID_2", "SSID 2", "Name of network 2, at most 31 bytes");
  row("password 3", kAtStart, "Ed_PASS_3", "Password 3", "at most 63 bytes");
  row("row label", kAtStart, "L_Net_1", "Network 1", "Row 1");
  row("SSID counter", kAtStart, "L_SSID_1", "SSID 1: 0 bytes", "Bytes in the network name");
  row("password counter", kAtStart, "L_PASS_2", "Password 2: 0 bytes", "Bytes in the password");
  row("SSID counter, typed", kTyped, "L_SSID_1", "SSID 1: 6 bytes", "network name");
  // With one byte the word is in the singular.
  row("password counter, one byte", kTyped, "L_PASS_2", "Password 2: 1 byte", "password");
  row("FwUpload", kAtStart, "B_FwTx", "FwUpload", "firmware");
  row("GetConfig", kAtStart, "B_GetConfig", "GetConfig", "reads the device's settings");
  row("logo", kAtStart, "SpeedButton1", "Maker's web site", "About Wux Tool");
}

void WindowTest::accessibleNames() {
  QFETCH(int, moment);
  QFETCH(QString, control);
  QFETCH(QString, name);
  QFETCH(QString, description);
  TForm1& f = *form_;
  Pty pty;
  if (moment == kOpen) {
    SelectPort(f, pty.slave());
    QTest::mouseClick(f.ButtonVCP(), Qt::LeftButton);
    QVERIFY(f.ButtonVCP()->isChecked());
  }
  if (moment == kTyped) {
    // Five characters but 6 bytes, as "é" takes two. The password gets a single raw byte, which is
    // not valid UTF-8 and still counts as 1.
    f.Ed_SSID_1()->setBytes("Caf\xC3\xA9!");
    f.Ed_PASS_2()->setBytes("\xE9");
  }
  QWidget* w = Control(f, control.toLatin1().constData());
  QVERIFY(w != nullptr);
#ifdef Q_OS_UNIX
  // Here the expected name is that of the chosen port, which is known just at run time, so it
  // replaces the one from the table.
  if (w == f.ComboBox1()) name = pty.slave();
#endif
  QCOMPARE(Accessible(w, QAccessible::Name), name);
  const QString told = Accessible(w, QAccessible::Description);
  QVERIFY2(told.contains(description), qPrintable(told));
  if (control == QLatin1String("ButtonVCP")) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    // A screen reader learns from this state whether the toggle is pressed, and it must agree with
    // the name read above.
    QCOMPARE(bool(a->state().checked), moment == kOpen);
  }
}

// Goes through all named widgets of the window, so a control added later without a name or
// description fails here even if no table mentions it.
void WindowTest::everyControlIsNamed() {
  TForm1& f = *form_;
  QCOMPARE(Accessible(&f, QAccessible::Name), QStringLiteral("Wux Tool"));
  int named = 0;
  for (QWidget* w : f.findChildren<QWidget*>()) {
    const QString id = w->objectName();
    if (id.isEmpty() || id.startsWith(QLatin1String("qt_"))) continue;  // parts of a control
    QVERIFY2(!Accessible(w, QAccessible::Name).isEmpty(), qPrintable(id));
    QVERIFY2(!Accessible(w, QAccessible::Description).isEmpty(), qPrintable(id));
    ++named;
  }
  // Guards the loop itself: if the object names were lost, nothing would be visited and the test
  // would pass without checking anything.
  QVERIFY(named >= 30);
}

void WindowTest::focusMarkVisible_data() {
  QTest::addColumn<QString>("control");
  // The service buttons lie outside the window: their mark is a bar on its right edge.
  for (const char* name : {"B_FwTx", "B_GetConfig", "ComboBox1", "Log", "Ed_SSID_1", "Ed_PASS_1",
                           "Ed_SSID_2", "Ed_PASS_2", "Ed_SSID_3", "Ed_PASS_3"}) {
    // The ten controls are those of the full Tab round in focusOrder, so wherever the keyboard
    // leads, the mark is checked.
    QTest::newRow(name) << QString::fromLatin1(name);
  }
}

// Takes a picture of the window without and one with the focus on the control, and compares the
// area that changed with the area where the mark belongs.
void WindowTest::focusMarkVisible() {
  QFETCH(QString, control);
  TForm1& f = *form_;
  f.GB_WiFi()->setEnabled(true);
  f.show();
  QVERIFY(QTest::qWaitForWindowActive(&f));
  QWidget* w = Control(f, control.toLatin1().constData());
  QVERIFY(w != nullptr);
  // Where the control shows in the window, or the strip on the edge beside it.
  const QRect at(w->mapTo(&f, QPoint(0, 0)), w->size());
  // A control inside the window is marked along its visible part. One outside, such as B_FwTx at x
  // = 512, is marked by a strip of kWidth pixels on the right edge, at the height of the control.
  const QRect area = f.rect().intersects(at)
                         ? at & f.rect()
                         : QRect(f.width() - wux::ui::FocusMark::kWidth, at.top(),
                                 wux::ui::FocusMark::kWidth, at.height());

  // The reference picture needs a window in which no control has the focus. Otherwise the mark of
  // the former control would count as a change too.
  QApplication::focusWidget()->clearFocus();
  QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() == nullptr, 30000);
  const QImage without = Picture(&f);
  w->setFocus(Qt::TabFocusReason);
  QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), w, 30000);
  const QImage with = Picture(&f);
  QCOMPARE(with.size(), without.size());

  // Grows to the smallest rectangle around all changed pixels. It starts empty, and uniting an
  // empty rectangle with a pixel gives that pixel.
  QRect changed;
  for (int y = 0; y < with.height(); ++y) {
    for (int x = 0; x < with.width(); ++x) {
      if (with.pixel(x, y) != without.pixel(x, y)) changed |= QRect(x, y, 1, 1);
    }
  }
  QVERIFY2(!changed.isEmpty(), "the focus does not show");
  // Checked before the exact comparison because it says more when it fails: where the change lies
  // and how large it is.
  QVERIFY2(area.contains(changed),
           qPrintable(QStringLiteral("changed %1,%2 %3x%4 outside the control")
                          .arg(changed.x())
                          .arg(changed.y())
                          .arg(changed.width())
                          .arg(changed.height())));
  // The whole edge of the control is marked, not just a caret or a corner.
  QCOMPARE(changed, area);
}

// The list is 80 pixels wide and cannot show a long name in full. The tip has to give it, on the
// closed list and on each entry.
void WindowTest::portListToolTipGivesWholeName() {
  TForm1& f = *form_;
  const QString longName = QStringLiteral("ComNewExtraLongSerialPortName0");
  SelectPort(f, longName);
  QCOMPARE(f.ComboBox1()->toolTip(), longName);
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  const QPoint at(5, 5);
  QHelpEvent help(QEvent::ToolTip, at, f.ComboBox1()->mapToGlobal(at));
  QApplication::sendEvent(f.ComboBox1(), &help);
  QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), longName, 30000);
  QToolTip::hideText();

  // Each entry of the dropped-down list carries its whole name too.
  f.ComboBox1()->showPopup();
  f.ComboBox1()->hidePopup();
  // The popup has listed the ports anew, so this checks the tips of the ports that the machine
  // really has.
  for (int i = 0; i < f.ComboBox1()->count(); ++i) {
    QCOMPARE(f.ComboBox1()->itemData(i, Qt::ToolTipRole).toString(), f.ComboBox1()->itemText(i));
  }

  // A simulator's link in the per-user folder also says where it leads.
  QTemporaryDir runtime;
  QVERIFY(runtime.isValid());
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  // Kept apart from the value, because a variable that is set but empty also reads as empty. At
  // the end it is then either set again or removed.
  const bool wasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  // Points the per-user folder at a temporary directory, so the test neither finds nor leaves
  // links in the folder of the person running it.
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  const QString folder = runtime.filePath(QStringLiteral("wux"));
  Pty pty;
  std::error_code error;
  std::filesystem::create_directory(folder.toStdString(), error);
  std::filesystem::permissions(folder.toStdString(), std::filesystem::perms::owner_all, error);
  // The link leads to a real pseudo-terminal, as a simulator's would. If the folder had not been
  // made, this would fail as well and be reported below.
  std::filesystem::create_symlink(pty.slave().toStdString(),
                                  (folder + QStringLiteral("/ComWuxLink")).toStdString(), error);
  SelectPort(f, QStringLiteral("ComWuxLink"));
  const QString tip = f.ComboBox1()->toolTip();
  // The environment is restored before the results are checked. A failing check leaves the
  // function at once, and later tests would then look into a directory that no longer exists.
  if (wasSet) {
    qputenv("XDG_RUNTIME_DIR", saved);
  } else {
    qunsetenv("XDG_RUNTIME_DIR");
  }
  QVERIFY2(!error, error.message().c_str());
  // The second line is the path of the link in the per-user folder, which tells it apart from a
  // port of the same name elsewhere.
  QCOMPARE(tip, QStringLiteral("ComWuxLink\n") + folder + QStringLiteral("/ComWuxLink"));
}

// Creates the application and runs the tests of the class. The include below brings in the code
// that moc makes for the Q_OBJECT classes of this source file, which is needed because they are
// not declared in a header.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
