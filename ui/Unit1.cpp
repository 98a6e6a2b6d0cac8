#include "ui/Unit1.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <exception>

#include "host/qt_platform.hpp"
#include "serial/serial_port.hpp"
#include "service/port_text.hpp"
#include "service/session_recorder.hpp"
#include "ui/classic_faces.hpp"
#include "ui/svg_icon.hpp"
#include "ui_Unit1.h"
#include "version/version.hpp"

#ifndef WUX_MAKER_URL
#define WUX_MAKER_URL "https://www.example.com/wux"
#endif

// Resources must be registered from outside any namespace.
static void RegisterPictures() {
  Q_INIT_RESOURCE(pictures);
}

using wux::ui::ByteEdit;
using wux::ui::LinkLabel;
using wux::ui::PortComboBox;
using wux::ui::SvgIcon;

namespace {

// The port list's entries hold their detail lines (what identifies the port) here.
constexpr int kPortDetailsRole = Qt::UserRole + 1;

// The engine's texts are UTF-8: its own words, and device text that it has escaped.
QString FromEngine(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The program's name and version, e.g. "Wux Tool 0.1.0+g6cf9f39".
QString NameAndVersion() {
  return QString::fromUtf8(wux::ui::kApplicationTitle) + QLatin1Char(' ') +
         FromEngine(wux::Version());
}

// --- the application-wide cursor: the default shape or the hand ---
bool HandCursorShown() {
  const QCursor* cursor = QApplication::overrideCursor();
  return cursor != nullptr && cursor->shape() == Qt::PointingHandCursor;
}

void ShowHandCursor() {
  if (QApplication::overrideCursor() != nullptr) {
    QApplication::changeOverrideCursor(Qt::PointingHandCursor);
  } else {
    QApplication::setOverrideCursor(Qt::PointingHandCursor);
  }
}

void ShowDefaultCursor() {
  while (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
}

void SetTextColour(QWidget* w, const QColor& colour) {
  QPalette palette = w->palette();
  palette.setColor(QPalette::Active, QPalette::WindowText, colour);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, colour);
  w->setPalette(palette);
}

const QColor kBlack(0, 0, 0);
const QColor kGrey(128, 128, 128);
const QColor kActiveBorder(180, 180, 180);

}  // namespace

// The window's side of the platform: the window parts the engine drives, the choice of port,
// and the exception display around every port and clock event.
class TForm1::Host : public wux::QtPlatform {
 public:
  explicit Host(TForm1& form) : form_(form) {
    frame_.setSingleShot(true);
    frame_.setInterval(kFrameMs);
    QObject::connect(&frame_, &QTimer::timeout, &frame_, [this] {
      // Paints the position it holds now, at once: an update asked for here would wait for a
      // later pass of the event loop, and the next block's position, which turns the updates
      // off again, may well come first, block after block.
      QProgressBar* bar = form_.ui_->ProgressBar1;
      bar->setUpdatesEnabled(true);
      bar->repaint();
    });
    recorder_.onStoreFailed = [this](const std::string& message) {
      // The one line the records add to the log: said as a sentence of its own.
      QString line = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
      if (!line.isEmpty()) line[0] = line[0].toUpper();
      form_.ui_->Log->appendPlainText(line);
    };
  }

  void Run(const std::function<void()>& handler) { RunHandler(handler); }
  wux::service::SessionRecorder& recorder() { return recorder_; }

  bool PortOpen() override {
    if (!QtPlatform::PortOpen()) {
      // A port that will not open leaves the window as it was. One whose driver kept another
      // rate did open, and would look like a device that never answers: the log says why.
      if (openResult().error == wux::serial::PortError::RateNotKept) {
        QString line = openResult().reason;
        if (!line.isEmpty()) line[0] = line[0].toUpper();
        form_.ui_->Log->appendPlainText(line + QStringLiteral(". Run 'wuxctl doctor' to check "
                                                              "this machine's ports."));
      }
      return false;
    }
    recorder_.PortOpened(port().portName().toLocal8Bit().toStdString());
    return true;
  }
  void PortClose() override {
    // Outside the deferred disconnect, only the operator's toggle closes the port.
    recorder_.PortClosing(!deferredDisconnect_);
    QtPlatform::PortClose();
  }

  bool PortSelect() override {
    if (form_.ui_->ComboBox1->currentIndex() < 0) return false;
    port().setPortName(form_.ui_->ComboBox1->currentText());
    return true;
  }

  void Log(std::string_view line) override { form_.ui_->Log->appendPlainText(FromEngine(line)); }
  void ClearLog() override { form_.ui_->Log->clear(); }

  void SetProgressMax(unsigned max) override {
    form_.ui_->ProgressBar1->setMaximum(static_cast<int>(std::min(max, 0x7FFFFFFFu)));
  }
  void SetProgress(unsigned position) override {
    QProgressBar* bar = form_.ui_->ProgressBar1;
    // Like the native control, a position beyond the range shows as the end of the range.
    const unsigned max = static_cast<unsigned>(bar->maximum());
    const int value = static_cast<int>(std::min(position, max));
    if (value == bar->value()) return;
    // QProgressBar::setValue paints inside the call whenever the bar grows by a pixel, which
    // during an upload is a paint every few blocks. The bar takes each position at once but
    // paints at most once a frame: its updates stay off until the frame clock runs out.
    if (!frame_.isActive()) {
      bar->setUpdatesEnabled(false);
      frame_.start();
    }
    bar->setValue(value);
  }

  void ShowMessage(std::string_view caption, std::string_view text, wux::BoxIcon icon) override {
    recorder_.Box(caption, text);
    // A transfer that ends with a box has ended before it: the window stays usable meanwhile.
    form_.ShowRunningTransfer();
    form_.boxes_.Show(FromEngine(caption), FromEngine(text),
                      icon == wux::BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon);
  }
  bool Confirm(std::string_view caption, std::string_view text, std::string_view proceed) override {
    return form_.boxes_.Ask(FromEngine(caption), FromEngine(text), FromEngine(proceed));
  }
  void Report(const wux::Event& event) override {
    recorder_.Report(event);
    form_.ShowRunningTransfer();
  }

  void ClearEditor() override { form_.ClearEditor(); }
  void LoadEditor(const wux::NetworkRows& rows) override { form_.LoadEditor(rows); }
  wux::NetworkRows ReadEditor() override { return form_.ReadEditor(); }
  void SetEditorEnabled(bool on) override { form_.ui_->GB_WiFi->setEnabled(on); }
  void SetUpdateEnabled(bool on) override { form_.SetUpdateEnabled(on); }
  void SetPortListEnabled(bool on) override { form_.ui_->ComboBox1->setEnabled(on); }
  void SetToggleHeld(bool held) override { form_.ui_->ButtonVCP->setHeld(held); }

  void SetTogglePicture(wux::TogglePicture picture) override {
    switch (picture) {
      case wux::TogglePicture::None:
        form_.ui_->ButtonVCP->setIcon(QIcon());
        break;
      case wux::TogglePicture::Open:
        form_.ui_->ButtonVCP->setIcon(SvgIcon(QStringLiteral(":/pictures/plug_open.svg")));
        break;
      case wux::TogglePicture::Closed:
        form_.ui_->ButtonVCP->setIcon(SvgIcon(QStringLiteral(":/pictures/plug_closed.svg")));
        break;
    }
  }

 protected:
  // The port's and the clocks' events reach the window's handlers under their names.
  void OnClockTick(wux::Clock clock) override {
    switch (clock) {
      case wux::Clock::Upload:
        form_.Timer1Timer();
        break;
      case wux::Clock::Deferred: {
        deferredDisconnect_ = true;
        struct Done {
          bool& flag;
          ~Done() { flag = false; }
        } done{deferredDisconnect_};
        form_.Timer2Timer();
        break;
      }
      case wux::Clock::ReadBack:
        form_.Timer3Timer();
        break;
    }
  }
  void OnRxChar(int count) override { form_.VCPRxChar(count); }
  void OnPortLost(const QString& reason) override {
    recorder_.PortLost(reason.toStdString());
    QtPlatform::OnPortLost(reason);
  }

  void RunHandler(const std::function<void()>& handler) override {
    try {
      handler();
    } catch (const std::exception& e) {
      wux::ui::ShowException(form_.boxes_, QString::fromUtf8(e.what()));
    } catch (...) {
      wux::ui::ShowException(form_.boxes_, QString());
    }
  }

 private:
  static constexpr int kFrameMs = 16;

  TForm1& form_;
  QTimer frame_;  // runs while the progress bar holds a position it has not painted yet
  bool deferredDisconnect_ = false;  // the deferred disconnect runs
  wux::service::SessionRecorder recorder_{engine()};
};

TForm1::TForm1(QWidget* parent)
    : TForm1(std::make_unique<wux::ui::ScreenBoxes>(), nullptr, parent) {}

TForm1::TForm1(wux::ui::MessageBoxes& boxes, QWidget* parent) : TForm1(nullptr, &boxes, parent) {}

TForm1::TForm1(std::unique_ptr<wux::ui::ScreenBoxes> own, wux::ui::MessageBoxes* given,
               QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TForm1>()),
      screenBoxes_(std::move(own)),
      boxes_(given != nullptr ? *given : *screenBoxes_) {
  // The port scan needs nothing of the window: it runs beside the window's set-up, and its list
  // is in the port list before the window first shows.
  portScan_ = std::async(std::launch::async, [] { return wux::serial::ListFoundPorts(); });
  RegisterPictures();
  wux::ui::InstallFaceStandIns();
  {
    wux::ui::InstalledFaces faces(this);
    ui_->setupUi(this);
  }
  // The pictures of the first frame are drawn on a worker while the rest is set up.
  const qreal ratio = devicePixelRatioF();
  std::vector<wux::ui::SvgPicture> pictures = {
      {QStringLiteral(":/pictures/logo.svg"), ui_->SpeedButton1->iconSize() * ratio},
      {QStringLiteral(":/pictures/plug_closed.svg"), ui_->ButtonVCP->iconSize() * ratio}};
  // On X11 the window's icon goes to the window manager as the window is shown, drawn at the
  // sizes Qt's X11 platform asks a scalable icon for.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    const qreal appRatio = qApp->devicePixelRatio();
    for (const int side : {16, 32, 64, 128}) {
      pictures.push_back({QStringLiteral(":/pictures/icon.svg"), QSize(side, side) * appRatio});
    }
  }
  pictures_ = wux::ui::PrerenderSvg(pictures);
  setObjectName(QStringLiteral("Form1"));
  host_ = std::make_unique<Host>(*this);
  SetUpLook();
  Connect();
  FormCreate();
}

TForm1::~TForm1() {
  // Closing the window closes an open port on the way out; the work it cuts short is recorded
  // as interrupted.
  if (host_) {
    host_->recorder().Closing();
    host_->port().close();
  }
  // Pictures still being drawn ahead are finished before the application can go.
  if (pictures_.valid()) pictures_.wait();
}

wux::Engine& TForm1::engine() {
  return host_->engine();
}

void TForm1::KeepRecords(std::unique_ptr<wux::service::RecordKeeper> keeper,
                         const wux::service::RecordContext& context) {
  wux::service::RecordContext own = context;
  if (own.program.empty()) own.program = "wuxtool";
  host_->recorder().Keep(std::move(keeper), std::move(own));
}

void TForm1::SetUpLook() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(504, 236);
  setWindowIcon(SvgIcon(QStringLiteral(":/pictures/icon.svg")));

  SetTextColour(this, kBlack);
  for (QWidget* grey : {static_cast<QWidget*>(ui_->GB_WiFi), static_cast<QWidget*>(ui_->L_Site)}) {
    SetTextColour(grey, kGrey);
  }
  for (QWidget* black : {ui_->L_Net_1, ui_->L_Net_2, ui_->L_Net_3}) SetTextColour(black, kBlack);
  for (QWidget* counter :
       {ui_->L_SSID_1, ui_->L_SSID_2, ui_->L_SSID_3, ui_->L_PASS_1, ui_->L_PASS_2, ui_->L_PASS_3}) {
    SetTextColour(counter, kActiveBorder);
  }

  ui_->SpeedButton1->setIcon(SvgIcon(QStringLiteral(":/pictures/logo.svg")));
  // The window menu belongs to the window manager on X11, so the version and the About box are
  // on the logo: its tool tip, and its context menu.
  ui_->SpeedButton1->setToolTip(NameAndVersion());
  auto* about = new QAction(QStringLiteral("About Wux Tool…"), ui_->SpeedButton1);
  connect(about, &QAction::triggered, this, [this] { Dispatch([this] { ShowAbout(); }); });
  ui_->SpeedButton1->addAction(about);
  ui_->SpeedButton1->setContextMenuPolicy(Qt::ActionsContextMenu);
  SetUpAccess();
  ui_->B_SetConfig->setMouseTracking(true);
  ui_->B_SetConfig->installEventFilter(this);
  ui_->SpeedButton1->installEventFilter(this);
  // When the window first becomes active the focus goes to the first service button.
  ui_->B_FwTx->setFocus(Qt::OtherFocusReason);
}

QKeySequence TForm1::ConnectKey() {
  return QKeySequence(Qt::CTRL | Qt::Key_O);
}
QKeySequence TForm1::UpdateKey() {
  return QKeySequence(Qt::CTRL | Qt::Key_S);
}

namespace {
void Describe(QWidget* w, const QString& name, const QString& description) {
  w->setAccessibleName(name);
  w->setAccessibleDescription(description);
}
QString KeyText(const QKeySequence& key) {
  return key.toString(QKeySequence::NativeText);
}
}  // namespace

void TForm1::SetUpAccess() {
  // The shortcuts belong to the buttons themselves (so assistive technology tells them with
  // the button), and click it as the mouse does (see eventFilter). Neither takes the focus.
  ui_->ButtonVCP->setShortcut(ConnectKey());
  ui_->B_SetConfig->setShortcut(UpdateKey());
  ui_->ButtonVCP->installEventFilter(this);
  const QString update = KeyText(UpdateKey());
  ui_->B_SetConfig->setToolTip(
      QStringLiteral("Write the three networks to the device (%1)").arg(update));

  Describe(this, QString::fromUtf8(wux::ui::kApplicationTitle),
           QStringLiteral("Reads and writes the Wi-Fi settings of a tracker on a serial port"));
  Describe(ui_->Log, QStringLiteral("Log"),
           QStringLiteral("What the tool and the device report, one line each, newest last"));
  Describe(ui_->ComboBox1, QStringLiteral("Port"),
           QStringLiteral("The device's serial port; listed afresh each time it drops down"));
  Describe(ui_->ProgressBar1, QStringLiteral("Transfer progress"),
           QStringLiteral("How far the running transfer has come"));
  Describe(ui_->GB_WiFi, QStringLiteral("Wi-Fi settings"),
           QStringLiteral("The device's first three Wi-Fi networks; usable once they are read"));
  Describe(ui_->L_SSID, QStringLiteral("SSID"), QStringLiteral("Column of network names"));
  Describe(ui_->L_PASS, QStringLiteral("Password"), QStringLiteral("Column of passwords"));
  QLabel* rows[] = {ui_->L_Net_1, ui_->L_Net_2, ui_->L_Net_3};
  ByteEdit* ssids[] = {ui_->Ed_SSID_1, ui_->Ed_SSID_2, ui_->Ed_SSID_3};
  ByteEdit* passwords[] = {ui_->Ed_PASS_1, ui_->Ed_PASS_2, ui_->Ed_PASS_3};
  for (int i = 0; i < 3; ++i) {
    const QString n = QString::number(i + 1);
    Describe(rows[i], QStringLiteral("Network ") + n,
             QStringLiteral("Row %1 of the networks").arg(n));
    Describe(ssids[i], QStringLiteral("SSID ") + n,
             QStringLiteral("Name of network %1, at most 31 bytes").arg(n));
    Describe(passwords[i], QStringLiteral("Password ") + n,
             QStringLiteral("Password of network %1, at most 63 bytes, masked").arg(n));
  }
  for (QLabel* counter : {ui_->L_SSID_1, ui_->L_SSID_2, ui_->L_SSID_3}) {
    counter->setAccessibleDescription(QStringLiteral("Bytes in the network name beside it"));
  }
  for (QLabel* counter : {ui_->L_PASS_1, ui_->L_PASS_2, ui_->L_PASS_3}) {
    counter->setAccessibleDescription(QStringLiteral("Bytes in the password beside it"));
  }
  Describe(ui_->B_SetConfig, QStringLiteral("UPDATE SETTINGS"),
           QStringLiteral("Writes the three networks to the device; usable once its settings "
                          "are read. Shortcut %1")
               .arg(update));
  Describe(ui_->SpeedButton1, QStringLiteral("Maker's web site"),
           QStringLiteral("Opens the maker's web page; its context menu holds About Wux Tool"));
  Describe(ui_->B_FwTx, QStringLiteral("FwUpload"),
           QStringLiteral("Service: uploads the firmware for the device's major version, after "
                          "asking"));
  Describe(ui_->B_GetConfig, QStringLiteral("GetConfig"),
           QStringLiteral("Service: reads the device's settings again"));
  Describe(ui_->GroupBox1, QStringLiteral("Status strip"),
           QStringLiteral("Holds the maker's address"));
  Describe(ui_->L_Status, QStringLiteral("Status"), QStringLiteral("Not used"));
  Describe(ui_->L_Msg, QStringLiteral("Message"), QStringLiteral("Not used"));
  Describe(ui_->L_Site, QStringLiteral("Maker's web address"),
           QStringLiteral("Opens the maker's web page"));

  connect(ui_->ButtonVCP, &QAbstractButton::toggled, this, &TForm1::DescribeToggle);
  connect(ui_->ComboBox1, &QComboBox::currentTextChanged, this, &TForm1::DescribePort);
  DescribeToggle();
  DescribePort();
  // Every control that takes the focus shows it, the service buttons outside the window too.
  new wux::ui::FocusMark(this);
}

void TForm1::DescribeToggle() {
  const QString key = KeyText(ConnectKey());
  if (ui_->ButtonVCP->isChecked()) {
    ui_->ButtonVCP->setToolTip(QStringLiteral("Disconnect (%1)").arg(key));
    Describe(ui_->ButtonVCP, QStringLiteral("Disconnect"),
             QStringLiteral("Connected: closes the port. Shortcut %1").arg(key));
  } else {
    ui_->ButtonVCP->setToolTip(QStringLiteral("Connect (%1)").arg(key));
    Describe(ui_->ButtonVCP, QStringLiteral("Connect"),
             QStringLiteral("Not connected: opens the port chosen in the port list. Shortcut %1")
                 .arg(key));
  }
}

void TForm1::DescribePort() {
  const QString name = ui_->ComboBox1->currentText();
  if (name.isEmpty()) {
    ui_->ComboBox1->setToolTip(QStringLiteral("No port"));
    return;
  }
  // A name from the per-user link folder also says where it leads.
  const QString location = wux::serial::PortLocation(name);
  QString tip = location == name ? name : name + QLatin1Char('\n') + location;
  const int index = ui_->ComboBox1->currentIndex();
  if (index >= 0 && ui_->ComboBox1->itemText(index) == name) {
    const QString details = ui_->ComboBox1->itemData(index, kPortDetailsRole).toString();
    if (!details.isEmpty()) tip += QLatin1Char('\n') + details;
  }
  ui_->ComboBox1->setToolTip(tip);
}

void TForm1::DescribeCounter(QLabel* counter, const QString& what, int bytes) {
  counter->setAccessibleName(wux::ui::ByteCountName(what, bytes));
}

void TForm1::Connect() {
  const auto handler = [this](void (TForm1::*method)()) {
    return [this, method] { Dispatch([this, method] { (this->*method)(); }); };
  };
  connect(ui_->ComboBox1, &PortComboBox::dropDown, this, handler(&TForm1::ComboBox1DropDown));
  connect(ui_->ButtonVCP, &QToolButton::clicked, this, handler(&TForm1::ButtonVCPClick));
  connect(ui_->B_SetConfig, &QPushButton::clicked, this, handler(&TForm1::B_SetConfigClick));
  connect(ui_->B_FwTx, &QPushButton::clicked, this, handler(&TForm1::B_FwTxClick));
  connect(ui_->B_GetConfig, &QPushButton::clicked, this, handler(&TForm1::B_GetConfigClick));
  connect(ui_->SpeedButton1, &QToolButton::clicked, this, handler(&TForm1::SpeedButton1Click));
  connect(ui_->L_Site, &LinkLabel::clicked, this, handler(&TForm1::L_SiteClick));
  connect(ui_->L_Site, &LinkLabel::entered, this, handler(&TForm1::L_SiteMouseEnter));
  connect(ui_->L_Site, &LinkLabel::left, this, handler(&TForm1::L_SiteMouseLeave));
  connect(ui_->Ed_SSID_1, &QLineEdit::textChanged, this, &TForm1::Ed_SSID_1Change);
  connect(ui_->Ed_SSID_2, &QLineEdit::textChanged, this, &TForm1::Ed_SSID_2Change);
  connect(ui_->Ed_SSID_3, &QLineEdit::textChanged, this, &TForm1::Ed_SSID_3Change);
  connect(ui_->Ed_PASS_1, &QLineEdit::textChanged, this, &TForm1::Ed_PASS_1Change);
  connect(ui_->Ed_PASS_2, &QLineEdit::textChanged, this, &TForm1::Ed_PASS_2Change);
  connect(ui_->Ed_PASS_3, &QLineEdit::textChanged, this, &TForm1::Ed_PASS_3Change);
}

// --- the controls ---

QPlainTextEdit* TForm1::Log() const {
  return ui_->Log;
}
wux::ui::PortComboBox* TForm1::ComboBox1() const {
  return ui_->ComboBox1;
}
wux::ui::ToggleButton* TForm1::ButtonVCP() const {
  return ui_->ButtonVCP;
}
QProgressBar* TForm1::ProgressBar1() const {
  return ui_->ProgressBar1;
}
QGroupBox* TForm1::GB_WiFi() const {
  return ui_->GB_WiFi;
}
QLabel* TForm1::L_SSID() const {
  return ui_->L_SSID;
}
QLabel* TForm1::L_PASS() const {
  return ui_->L_PASS;
}
QLabel* TForm1::L_Net_1() const {
  return ui_->L_Net_1;
}
QLabel* TForm1::L_Net_2() const {
  return ui_->L_Net_2;
}
QLabel* TForm1::L_Net_3() const {
  return ui_->L_Net_3;
}
wux::ui::ByteEdit* TForm1::Ed_SSID_1() const {
  return ui_->Ed_SSID_1;
}
wux::ui::ByteEdit* TForm1::Ed_SSID_2() const {
  return ui_->Ed_SSID_2;
}
wux::ui::ByteEdit* TForm1::Ed_SSID_3() const {
  return ui_->Ed_SSID_3;
}
wux::ui::ByteEdit* TForm1::Ed_PASS_1() const {
  return ui_->Ed_PASS_1;
}
wux::ui::ByteEdit* TForm1::Ed_PASS_2() const {
  return ui_->Ed_PASS_2;
}
wux::ui::ByteEdit* TForm1::Ed_PASS_3() const {
  return ui_->Ed_PASS_3;
}
QLabel* TForm1::L_SSID_1() const {
  return ui_->L_SSID_1;
}
QLabel* TForm1::L_SSID_2() const {
  return ui_->L_SSID_2;
}
QLabel* TForm1::L_SSID_3() const {
  return ui_->L_SSID_3;
}
QLabel* TForm1::L_PASS_1() const {
  return ui_->L_PASS_1;
}
QLabel* TForm1::L_PASS_2() const {
  return ui_->L_PASS_2;
}
QLabel* TForm1::L_PASS_3() const {
  return ui_->L_PASS_3;
}
QPushButton* TForm1::B_SetConfig() const {
  return ui_->B_SetConfig;
}
QToolButton* TForm1::SpeedButton1() const {
  return ui_->SpeedButton1;
}
QPushButton* TForm1::B_FwTx() const {
  return ui_->B_FwTx;
}
QPushButton* TForm1::B_GetConfig() const {
  return ui_->B_GetConfig;
}
QGroupBox* TForm1::GroupBox1() const {
  return ui_->GroupBox1;
}
QLabel* TForm1::L_Status() const {
  return ui_->L_Status;
}
QLabel* TForm1::L_Msg() const {
  return ui_->L_Msg;
}
wux::ui::LinkLabel* TForm1::L_Site() const {
  return ui_->L_Site;
}

// --- the window ---

void TForm1::FormCreate() {
  host_->SetTogglePicture(wux::TogglePicture::Closed);
  if (ListPorts() && ui_->ComboBox1->count() > 0) ui_->ComboBox1->setCurrentIndex(0);
  // The port's rate (3686400 bit/s) is applied by the serial layer at every open.
  ui_->L_Status->clear();
  ui_->L_Msg->clear();
  ui_->L_Site->setText(QStringLiteral(WUX_MAKER_URL));
  ClearEditor();
}

void TForm1::FormMouseMove(Qt::KeyboardModifiers, int x, int y) {
  if ((x < 315 || y < 185 || x > 499 || y > 231) && QApplication::overrideCursor() != nullptr) {
    ShowDefaultCursor();
  }
}

void TForm1::mouseMoveEvent(QMouseEvent* event) {
  // Moves that a control passed on are not the window's own.
  const QPoint pos = event->position().toPoint();
  if (childAt(pos) == nullptr) FormMouseMove(event->modifiers(), pos.x(), pos.y());
  QWidget::mouseMoveEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // A button's shortcut clicks it at once, as the mouse does (the stock button animates a
  // press and clicks a moment later, by then perhaps disabled); a disabled button ignores it.
  if (event->type() == QEvent::Shortcut &&
      (watched == ui_->ButtonVCP || watched == ui_->B_SetConfig)) {
    static_cast<QAbstractButton*>(watched)->click();
    return true;
  }
  if (event->type() == QEvent::MouseMove) {
    const auto* move = static_cast<QMouseEvent*>(event);
    const QPoint pos = move->position().toPoint();
    if (watched == ui_->SpeedButton1) SpeedButton1MouseMove(move->modifiers(), pos.x(), pos.y());
    // The disabled "UPDATE SETTINGS" button, a windowless button in the design, leaves its
    // pointer moves to the window.
    if (watched == ui_->B_SetConfig && !ui_->B_SetConfig->isEnabled()) {
      const QPoint inWindow = ui_->B_SetConfig->mapToParent(pos);
      FormMouseMove(move->modifiers(), inWindow.x(), inWindow.y());
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_) return;
  placed_ = true;
  if (const QScreen* s = screen()) {
    move(s->availableGeometry().center() -
         QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Closing the window ends the program: boxes still up are closed with it.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
      box->close();
    }
  }
  QWidget::closeEvent(event);
}

// --- port list, connect toggle, deferred disconnect ---

bool TForm1::ListPorts() {
  std::vector<wux::serial::FoundPort> ports;
  try {
    ports = portScan_.valid() ? portScan_.get() : wux::serial::ListFoundPorts();
  } catch (const std::exception&) {
    return false;  // the list stays as it was
  }
  ShowPorts(ports);
  return true;
}

void TForm1::ShowPorts(const std::vector<wux::serial::FoundPort>& ports) {
  ui_->ComboBox1->clear();
  for (const wux::serial::FoundPort& port : ports) ui_->ComboBox1->addItem(port.name);
  // The dropped-down list shows each name whole in its tool tip, with what identifies the port.
  for (int i = 0; i < static_cast<int>(ports.size()); ++i) {
    QStringList details;
    for (const std::string& line : wux::service::PortDetailLines(ports[i]))
      details << FromEngine(line);
    const QString joined = details.join(QLatin1Char('\n'));
    ui_->ComboBox1->setItemData(i, joined, kPortDetailsRole);
    ui_->ComboBox1->setItemData(
        i, joined.isEmpty() ? ports[i].name : ports[i].name + QLatin1Char('\n') + joined,
        Qt::ToolTipRole);
  }
  DescribePort();
}

void TForm1::ComboBox1DropDown() {
  if (ListPorts() && ui_->ComboBox1->count() > 0) ui_->ComboBox1->setCurrentIndex(0);
}

void TForm1::ButtonVCPClick() {
  engine().ButtonVCPClick();
}
void TForm1::ButtonVCPState(bool on) {
  engine().ButtonVCPState(on);
}
void TForm1::Timer2Timer() {
  engine().Timer2Timer();
}

// --- the port and the transfer clocks ---

void TForm1::VCPRxChar(int count) {
  engine().VCPRxChar(count);
}
void TForm1::Timer1Timer() {
  engine().Timer1Timer();
}
void TForm1::Timer3Timer() {
  engine().Timer3Timer();
}

// --- the Wi-Fi editor ---

void TForm1::Ed_SSID_1Change() {
  const int bytes = ui_->Ed_SSID_1->byteCount();
  ui_->L_SSID_1->setText(QString::number(bytes));
  DescribeCounter(ui_->L_SSID_1, QStringLiteral("SSID 1"), bytes);
}
void TForm1::Ed_SSID_2Change() {
  const int bytes = ui_->Ed_SSID_2->byteCount();
  ui_->L_SSID_2->setText(QString::number(bytes));
  DescribeCounter(ui_->L_SSID_2, QStringLiteral("SSID 2"), bytes);
}
void TForm1::Ed_SSID_3Change() {
  const int bytes = ui_->Ed_SSID_3->byteCount();
  ui_->L_SSID_3->setText(QString::number(bytes));
  DescribeCounter(ui_->L_SSID_3, QStringLiteral("SSID 3"), bytes);
}
void TForm1::Ed_PASS_1Change() {
  const int bytes = ui_->Ed_PASS_1->byteCount();
  ui_->L_PASS_1->setText(QString::number(bytes));
  DescribeCounter(ui_->L_PASS_1, QStringLiteral("Password 1"), bytes);
}
void TForm1::Ed_PASS_2Change() {
  const int bytes = ui_->Ed_PASS_2->byteCount();
  ui_->L_PASS_2->setText(QString::number(bytes));
  DescribeCounter(ui_->L_PASS_2, QStringLiteral("Password 2"), bytes);
}
void TForm1::Ed_PASS_3Change() {
  const int bytes = ui_->Ed_PASS_3->byteCount();
  ui_->L_PASS_3->setText(QString::number(bytes));
  DescribeCounter(ui_->L_PASS_3, QStringLiteral("Password 3"), bytes);
}

void TForm1::B_SetConfigClick() {
  engine().B_SetConfigClick();
}

namespace {
// Sets an edit's text and runs its change handler even when the text stays the same: setting
// the text counts as a change, and the counter must follow the bytes shown.
void SetEdit(TForm1& form, ByteEdit* edit, const std::string& bytes, void (TForm1::*change)()) {
  const QString before = edit->text();
  edit->setBytes(bytes);
  if (edit->text() == before) (form.*change)();
}
}  // namespace

void TForm1::ClearEditor() {
  for (QLabel* counter :
       {ui_->L_SSID_1, ui_->L_SSID_2, ui_->L_SSID_3, ui_->L_PASS_1, ui_->L_PASS_2, ui_->L_PASS_3}) {
    counter->clear();
  }
  SetEdit(*this, ui_->Ed_SSID_1, {}, &TForm1::Ed_SSID_1Change);
  SetEdit(*this, ui_->Ed_SSID_2, {}, &TForm1::Ed_SSID_2Change);
  SetEdit(*this, ui_->Ed_SSID_3, {}, &TForm1::Ed_SSID_3Change);
  SetEdit(*this, ui_->Ed_PASS_1, {}, &TForm1::Ed_PASS_1Change);
  SetEdit(*this, ui_->Ed_PASS_2, {}, &TForm1::Ed_PASS_2Change);
  SetEdit(*this, ui_->Ed_PASS_3, {}, &TForm1::Ed_PASS_3Change);
}

void TForm1::LoadEditor(const wux::NetworkRows& rows) {
  SetEdit(*this, ui_->Ed_SSID_1, rows[0].ssid, &TForm1::Ed_SSID_1Change);
  SetEdit(*this, ui_->Ed_PASS_1, rows[0].password, &TForm1::Ed_PASS_1Change);
  SetEdit(*this, ui_->Ed_SSID_2, rows[1].ssid, &TForm1::Ed_SSID_2Change);
  SetEdit(*this, ui_->Ed_PASS_2, rows[1].password, &TForm1::Ed_PASS_2Change);
  SetEdit(*this, ui_->Ed_SSID_3, rows[2].ssid, &TForm1::Ed_SSID_3Change);
  SetEdit(*this, ui_->Ed_PASS_3, rows[2].password, &TForm1::Ed_PASS_3Change);
}

wux::NetworkRows TForm1::ReadEditor() const {
  return {{{ui_->Ed_SSID_1->bytes(), ui_->Ed_PASS_1->bytes()},
           {ui_->Ed_SSID_2->bytes(), ui_->Ed_PASS_2->bytes()},
           {ui_->Ed_SSID_3->bytes(), ui_->Ed_PASS_3->bytes()}}};
}

void TForm1::SetUpdateEnabled(bool on) {
  if (updateHeld_) {
    updateWanted_ = on;
  } else {
    ui_->B_SetConfig->setEnabled(on);
  }
}

// --- transfers ---

void TForm1::ShowRunningTransfer() {
  using wux::TransferKind;
  const TransferKind running = engine().Running();
  SetStartEnabled(ui_->B_GetConfig,
                  running == TransferKind::None || running == TransferKind::ReadBack);
  SetStartEnabled(ui_->B_FwTx, running == TransferKind::None || running == TransferKind::Firmware);
  const bool hold = running == TransferKind::Firmware || running == TransferKind::ReadBack;
  if (hold == updateHeld_) return;
  if (hold) updateWanted_ = ui_->B_SetConfig->isEnabled();
  updateHeld_ = hold;
  ui_->B_SetConfig->setEnabled(updateWanted_ && !hold);
}

void TForm1::SetStartEnabled(QWidget* button, bool on) {
  if (button->isEnabled() == on) return;
  if (!on) {
    // The log takes the focus: a stray Enter or Space there starts nothing.
    if (focusWidget() == button) {
      ui_->Log->setFocus(Qt::OtherFocusReason);
      focusLentBy_ = button;
    }
    button->setEnabled(false);
    return;
  }
  button->setEnabled(true);
  if (focusLentBy_ == button) {
    focusLentBy_ = nullptr;
    if (focusWidget() == ui_->Log) button->setFocus(Qt::OtherFocusReason);
  }
}

// --- logo, maker link and service buttons ---

void TForm1::OpenMakerSite() {
  // The address is read afresh at each click; whether the desktop can open it is not reported.
  QDesktopServices::openUrl(QUrl::fromUserInput(ui_->L_Site->text()));
}

void TForm1::SpeedButton1Click() {
  OpenMakerSite();
}
void TForm1::L_SiteClick() {
  OpenMakerSite();
}

void TForm1::SpeedButton1MouseMove(Qt::KeyboardModifiers, int x, int y) {
  if (x > 0 && y > 0 && !HandCursorShown()) ShowHandCursor();
}

void TForm1::L_SiteMouseEnter() {
  ShowHandCursor();
}
void TForm1::L_SiteMouseLeave() {
  ShowDefaultCursor();
}

void TForm1::ShowAbout() {
  boxes_.Show(QStringLiteral("About ") + QString::fromUtf8(wux::ui::kApplicationTitle),
              NameAndVersion() +
                  QStringLiteral("\nThe service tool for GPS/GSM trackers on a USB serial port: "
                                 "reads and writes their Wi-Fi settings and updates their "
                                 "firmware."),
              QMessageBox::Information);
}

void TForm1::B_FwTxClick() {
  engine().B_FwTxClick();
}
void TForm1::B_GetConfigClick() {
  engine().B_GetConfigClick();
}

// --- handlers and the exception display ---

void TForm1::Dispatch(const std::function<void()>& handler) {
  host_->Run(handler);
}
