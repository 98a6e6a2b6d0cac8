// The tool's one window: the log, the port list and connect toggle, the Wi-Fi editor, the logo
// button and the two keyboard-only service buttons.
//
// The controls come from the design data (Unit1.ui) and are members of the form under their
// design names. The handlers carry the design names too; where the engine holds the logic they
// hand over to it. The window supplies the engine with its window parts (log, progress bar,
// message boxes, editor, toggle) through a QtPlatform of its own.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "engine/engine.hpp"
#include "ui_Unit1.h"

inline constexpr char kApplicationTitle[] = "Wux Tool";

class TForm1 : public QWidget, public Ui::TForm1 {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  wux::Engine& engine();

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

  // Runs an event handler the way the window runs its own: an exception that escapes it is shown
  // by the standard exception display, and the program goes on.
  void Dispatch(const std::function<void()>& handler);

  // Shows a box with an OK button and no owner window. Returns when the operator has closed it;
  // events go on being dispatched meanwhile and the window stays usable.
  static void MessageBox(const QString& caption, const QString& text, QMessageBox::Icon icon);
  // Asks before something that cannot be taken back: a box with no owner window, like
  // MessageBox, with the buttons `proceed` and "Cancel"; Cancel is the default and the Escape
  // button. True only when the operator chose `proceed`.
  static bool Ask(const QString& caption, const QString& text, const QString& proceed);
  // Called with every box right after it is shown; the box may be closed from the hook or later.
  static void SetMessageBoxHook(std::function<void(QMessageBox&)> hook);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Host;
  friend class Host;

  void SetUpLook();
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

  std::unique_ptr<Host> host_;
  bool placed_ = false;
  bool updateHeld_ = false;        // another kind of transfer holds "UPDATE SETTINGS" disabled
  bool updateWanted_ = false;      // its state once the hold ends
  QPointer<QWidget> focusLentBy_;  // the start button that handed the focus to the log
};

// The standard exception display: an error box captioned with the application title.
void ShowException(const QString& message);
