// The tool's one window: the log, the port list and connect toggle, the Wi-Fi editor, the logo
// button and the two keyboard-only service buttons.
//
// The controls come from the design data (Unit1.ui); the window holds the generated form and
// hands out each control under its design name. The handlers carry the design names too; where the
// engine holds the logic they hand over to it. The window supplies the engine with its window parts
// (log, progress bar, message boxes, editor, toggle) through a QtPlatform of its own, and raises
// its boxes through the message-box interface it is given.
#pragma once

#include <QKeySequence>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "serial/port_scan.hpp"
#include "ui/controls.hpp"
#include "ui/message_boxes.hpp"

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace Ui {
class TForm1;
}

namespace wux::service {
class RecordKeeper;
struct RecordContext;
}  // namespace wux::service

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // A window that raises its boxes on the screen.
  explicit TForm1(QWidget* parent = nullptr);
  // A window that raises its boxes through `boxes`, which must outlive it.
  explicit TForm1(wux::ui::MessageBoxes& boxes, QWidget* parent = nullptr);
  ~TForm1() override;

  wux::Engine& engine();

  // Keeps a service record of each piece of the window's work (the read-back after connecting,
  // each settings upload, each firmware upload, each read-again) in `keeper`'s store; nullptr
  // keeps none. A record that does not reach its store is said in the log, one line. An empty
  // program in the context is "wuxtool".
  void KeepRecords(std::unique_ptr<wux::service::RecordKeeper> keeper,
                   const wux::service::RecordContext& context);

  // Fills the port list with `ports` (what a drop-down of the list shows): their names, each
  // entry's tool tip with what identifies the port.
  void ShowPorts(const std::vector<wux::serial::FoundPort>& ports);

  // --- the controls, under their design names ---
  QPlainTextEdit* Log() const;
  wux::ui::PortComboBox* ComboBox1() const;
  wux::ui::ToggleButton* ButtonVCP() const;
  QProgressBar* ProgressBar1() const;
  QGroupBox* GB_WiFi() const;
  QLabel* L_SSID() const;
  QLabel* L_PASS() const;
  QLabel* L_Net_1() const;
  QLabel* L_Net_2() const;
  QLabel* L_Net_3() const;
  wux::ui::ByteEdit* Ed_SSID_1() const;
  wux::ui::ByteEdit* Ed_SSID_2() const;
  wux::ui::ByteEdit* Ed_SSID_3() const;
  wux::ui::ByteEdit* Ed_PASS_1() const;
  wux::ui::ByteEdit* Ed_PASS_2() const;
  wux::ui::ByteEdit* Ed_PASS_3() const;
  QLabel* L_SSID_1() const;
  QLabel* L_SSID_2() const;
  QLabel* L_SSID_3() const;
  QLabel* L_PASS_1() const;
  QLabel* L_PASS_2() const;
  QLabel* L_PASS_3() const;
  QPushButton* B_SetConfig() const;
  QToolButton* SpeedButton1() const;
  QPushButton* B_FwTx() const;
  QPushButton* B_GetConfig() const;
  QGroupBox* GroupBox1() const;
  QLabel* L_Status() const;
  QLabel* L_Msg() const;
  wux::ui::LinkLabel* L_Site() const;

  // --- the window ---
  void FormCreate();
  void FormMouseMove(Qt::KeyboardModifiers shift, int x, int y);

  // --- port list, connect toggle, deferred disconnect ---
  void ComboBox1DropDown();
  void ButtonVCPClick();
  void ButtonVCPState(bool on);
  void Timer2Timer();

  // --- the port and the transfer clocks ---
  void VCPRxChar(int count);
  void Timer1Timer();
  void Timer3Timer();

  // --- the Wi-Fi editor ---
  void Ed_SSID_1Change();
  void Ed_SSID_2Change();
  void Ed_SSID_3Change();
  void Ed_PASS_1Change();
  void Ed_PASS_2Change();
  void Ed_PASS_3Change();
  void B_SetConfigClick();

  // --- logo, maker link and service buttons ---
  void SpeedButton1Click();
  void SpeedButton1MouseMove(Qt::KeyboardModifiers shift, int x, int y);
  void L_SiteClick();
  void L_SiteMouseEnter();
  void L_SiteMouseLeave();
  void B_FwTxClick();
  void B_GetConfigClick();
  // "About Wux Tool…" from the logo's context menu: the name, the version and what it is for.
  void ShowAbout();

  // The keys that press the connect toggle and "UPDATE SETTINGS", as a click does: Ctrl+O and
  // Ctrl+S. Neither button takes the keyboard focus, so these are how the keyboard reaches them.
  static QKeySequence ConnectKey();
  static QKeySequence UpdateKey();

  // Runs an event handler the way the window runs its own: an exception that escapes it is shown
  // by the standard exception display, and the program goes on.
  void Dispatch(const std::function<void()>& handler);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Host;
  friend class Host;

  TForm1(std::unique_ptr<wux::ui::ScreenBoxes> own, wux::ui::MessageBoxes* given, QWidget* parent);

  void SetUpLook();
  // Names, descriptions, tool tips and shortcuts: what the keyboard and assistive technology
  // need of each control.
  void SetUpAccess();
  // The toggle's name, tool tip and description follow its state: "Connect" while up,
  // "Disconnect" while down.
  void DescribeToggle();
  // The port list's tool tip holds the whole name of the selected port, which the narrow box
  // cuts short, and what identifies the port physically (its USB device, its /dev/serial
  // names) where the system knows it; each entry of the dropped-down list has the same.
  void DescribePort();
  // A counter's accessible name says what it counts and how many: "SSID 1: 5 bytes".
  void DescribeCounter(QLabel* counter, const QString& what, int bytes);
  void Connect();
  bool ListPorts();
  void OpenMakerSite();
  void ClearEditor();
  void LoadEditor(const wux::NetworkRows& rows);
  wux::NetworkRows ReadEditor() const;
  // The buttons that start transfers follow the transfer that runs: while one runs, the buttons
  // that would start a transfer of another kind are disabled, so that none is abandoned half
  // way. A button that held the keyboard focus hands it to the log meanwhile and gets it back
  // when it is enabled again, unless the operator has moved it.
  void ShowRunningTransfer();
  void SetStartEnabled(QWidget* button, bool on);
  // "UPDATE SETTINGS" as the engine sets it; held disabled while another kind of transfer runs.
  void SetUpdateEnabled(bool on);

  // Started with the window, taken by the first list.
  std::future<std::vector<wux::serial::FoundPort>> portScan_;
  std::unique_ptr<Ui::TForm1> ui_;
  std::shared_future<void> pictures_;                  // the first frame's pictures, drawn ahead
  std::unique_ptr<wux::ui::ScreenBoxes> screenBoxes_;  // when no boxes were given
  wux::ui::MessageBoxes& boxes_;
  std::unique_ptr<Host> host_;
  bool placed_ = false;
  bool updateHeld_ = false;        // another kind of transfer holds "UPDATE SETTINGS" disabled
  bool updateWanted_ = false;      // its state once the hold ends
  QPointer<QWidget> focusLentBy_;  // the start button that handed the focus to the log
};
