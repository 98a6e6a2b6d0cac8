// wuxstation's window.
#include "ui/station_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "records/records.hpp"
#include "records/records_csv.hpp"
#include "records/records_time.hpp"
#include "serial/port_watch.hpp"
#include "service/backup.hpp"
#include "service/plan_values.hpp"
#include "ui/svg_icon.hpp"

// Resources must be registered from outside any namespace.
static void RegisterStationPictures() {
  Q_INIT_RESOURCE(station);
}

namespace wux::ui {

namespace {

using service::FirmwareChoice;

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
  return text.toUtf8().toStdString();
}

// The progress column: a bar with the block count on it while an upload runs.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const int perMille = index.data(StationModel::kProgressRole).toInt();
    if (perMille < 0) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 1000;
    bar.progress = perMille;
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    bar.state = option.state | QStyle::State_Horizontal;
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  }
};

// QTabWidget lays its pages out again and repaints itself whole at every layout request that
// comes up from them, and the counts under the table change their text (so their size) every
// second and at every job's start and end. A request that leaves the pages' size hints as they
// were changes nothing the tab widget lays out, and stops here.
class StationTabs : public QTabWidget {
 public:
  using QTabWidget::QTabWidget;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) {
      const QSize hint = sizeHint();
      const QSize minimum = minimumSizeHint();
      if (hint == hint_ && minimum == minimum_) return true;
      hint_ = hint;
      minimum_ = minimum;
    }
    return QTabWidget::event(e);
  }

 private:
  QSize hint_;
  QSize minimum_;
};

// Ports differ at their end (ttyUSB0, ttyUSB1): one too long for its column loses its middle.
class PortDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideMiddle;
  }
};

std::vector<std::string> SplitGlobs(const QString& text) {
  std::vector<std::string> globs;
  for (const QString& part :
       text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    globs.push_back(S(part));
  }
  return globs;
}

std::string HeldBefore(const service::Record& r) {
  std::string text = "version " + (r.versionBefore.empty() ? "-" : r.versionBefore);
  if (r.networksBefore) {
    std::string nets;
    for (const service::RecordNetwork& n : *r.networksBefore) {
      if (!n.inUse) continue;
      nets += (nets.empty() ? "" : ", ") + std::string("\"") + EscapeDeviceText(n.ssid) + "\"";
    }
    text += "; networks: " + (nets.empty() ? std::string("none") : nets);
  }
  return text;
}

}  // namespace

QKeySequence StationWindow::StartKey() {
  return QKeySequence(Qt::Key_F5);
}

QKeySequence StationWindow::StopKey() {
  return QKeySequence(Qt::SHIFT | Qt::Key_F5);
}

StationWindow::StationWindow(StationSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), locked_(setup_.locked) {
  RegisterStationPictures();
  setWindowTitle(QStringLiteral("Wux Station"));
  setWindowIcon(SvgIcon(QStringLiteral(":/station/wuxstation.svg")));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new StationTabs(this);
  tabs_->setAccessibleName(QStringLiteral("Station and history"));
  tabs_->addTab(BuildStationTab(), QStringLiteral("&Station"));
  tabs_->addTab(BuildHistoryTab(), QStringLiteral("&History"));
  layout->addWidget(tabs_);
  SetUpKeys();

  std::string error;
  keeper_ = service::RecordKeeper::Create(setup_.recordsUrl, &error);
  if (!keeper_) ShowMessage("The service records cannot be kept: " + error);
  if (setup_.context.program.empty()) setup_.context.program = "wuxstation";

  LoadProfile(setup_.profile);
  if (!setup_.profilePath.empty()) {
    setWindowTitle(QStringLiteral("Wux Station — ") + Q(EscapeDeviceText(setup_.profilePath)));
  }
  ApplyLock();
  confirmClose = [this] {
    return QMessageBox::question(this, QStringLiteral("Wux Station"),
                                 QStringLiteral("Jobs are running. Stop them and close?\n"
                                                "Each device's port is closed and what it may "
                                                "hold is recorded.")) == QMessageBox::Yes;
  };
  historyLimit_.setSingleShot(true);
  connect(&historyLimit_, &QTimer::timeout, this, [this] { HistoryTimedOut(question_); });
  connect(&tick_, &QTimer::timeout, this, [this] {
    model_->Tick();
    ShowCounts();
  });
  ShowCounts();
}

StationWindow::~StationWindow() {
  tick_.stop();
  station_ = nullptr;
  run_.reset();
}

QWidget* StationWindow::BuildStationTab() {
  auto* tab = new QWidget;
  auto* outer = new QVBoxLayout(tab);

  // --- the plan ---
  auto* plan = new QGroupBox(QStringLiteral("Plan"), tab);
  auto* form = new QGridLayout(plan);
  int line = 0;
  auto* portsLabel = new QLabel(QStringLiteral("&Ports watched:"), plan);
  ports_ = new QLineEdit(plan);
  ports_->setPlaceholderText(Q(serial::WatchedPortsText({})));
  ports_->setToolTip(
      QStringLiteral("Globs separated by spaces, such as /dev/ttyUSB*. Empty: the default set."));
  ports_->setAccessibleName(QStringLiteral("Ports watched"));
  portsLabel->setBuddy(ports_);
  form->addWidget(portsLabel, line, 0);
  form->addWidget(ports_, line, 1, 1, 5);
  ++line;

  backup_ = new QCheckBox(QStringLiteral("&Back up into:"), plan);
  backup_->setAccessibleName(QStringLiteral("Back up the settings"));
  backupDir_ = new QLineEdit(plan);
  backupDir_->setAccessibleName(QStringLiteral("Backup folder"));
  backupChoose_ = new QPushButton(QStringLiteral("C&hoose…"), plan);
  backupChoose_->setAccessibleName(QStringLiteral("Choose the backup folder"));
  connect(backupChoose_, &QPushButton::clicked, this, [this] { ChooseBackupFolder(); });
  connect(backup_, &QCheckBox::toggled, this, [this](bool on) {
    backupDir_->setEnabled(on);
    backupChoose_->setEnabled(on && !locked_);
  });
  form->addWidget(backup_, line, 0);
  form->addWidget(backupDir_, line, 1, 1, 4);
  form->addWidget(backupChoose_, line, 5);
  ++line;

  auto* firmwareLabel = new QLabel(QStringLiteral("&Firmware:"), plan);
  firmware_ = new QComboBox(plan);
  firmware_->addItems({QStringLiteral("Never"), QStringLiteral("Always"),
                       QStringLiteral("Only if needed (the records do not show it)")});
  firmware_->setAccessibleName(QStringLiteral("Firmware upload"));
  firmwareLabel->setBuddy(firmware_);
  form->addWidget(firmwareLabel, line, 0);
  form->addWidget(firmware_, line, 1, 1, 5);
  ++line;

  form->addWidget(new QLabel(QStringLiteral("SSID"), plan), line, 2);
  form->addWidget(new QLabel(QStringLiteral("Password"), plan), line, 4);
  ++line;
  for (int n = 0; n < 3; ++n) {
    RowEdits& r = rows_[static_cast<std::size_t>(n)];
    const QString number = QString::number(n + 1);
    r.keep = new QCheckBox(QStringLiteral("Network &%1: keep").arg(number), plan);
    r.keep->setToolTip(QStringLiteral("Keep what the device holds in network %1").arg(number));
    r.keep->setAccessibleName(QStringLiteral("Keep network %1 as the device holds it").arg(number));
    r.ssid = new ByteEdit(plan);
    r.ssid->setByteLimit(static_cast<int>(service::kMaxSsidBytes));
    r.ssid->setAccessibleName(QStringLiteral("SSID %1").arg(number));
    r.ssidCount = new QLabel(QStringLiteral("0"), plan);
    r.password = new ByteEdit(plan);
    r.password->setByteLimit(static_cast<int>(service::kMaxPasswordBytes));
    r.password->setByteMask(true);
    r.password->setAccessibleName(QStringLiteral("Password %1").arg(number));
    r.passwordCount = new QLabel(QStringLiteral("0"), plan);
    for (QLabel* counter : {r.ssidCount, r.passwordCount}) {
      counter->setMinimumWidth(counter->fontMetrics().horizontalAdvance(QStringLiteral("000")));
      counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    connect(r.ssid, &QLineEdit::textChanged, this, [this, n] { RowChanged(n); });
    connect(r.password, &QLineEdit::textChanged, this, [this, n] { RowChanged(n); });
    connect(r.password, &QLineEdit::textEdited, this, [this, n] {
      RowEdits& row = rows_[static_cast<std::size_t>(n)];
      row.passwordKept = false;
      row.passwordMissing = false;
      row.password->setPlaceholderText({});
    });
    connect(r.keep, &QCheckBox::toggled, this, [this, n] { RowChanged(n); });
    form->addWidget(r.keep, line, 0, 1, 2);
    form->addWidget(r.ssid, line, 2);
    form->addWidget(r.ssidCount, line, 3);
    form->addWidget(r.password, line, 4);
    form->addWidget(r.passwordCount, line, 5);
    ++line;
    RowChanged(n);
  }
  showPasswords_ = new QCheckBox(QStringLiteral("Sho&w passwords"), plan);
  showPasswords_->setAccessibleName(QStringLiteral("Show the passwords"));
  connect(showPasswords_, &QCheckBox::toggled, this, [this](bool on) {
    for (RowEdits& r : rows_) r.password->setByteMask(!on);
  });
  verify_ = new QCheckBox(QStringLiteral("&Verify after writing"), plan);
  verify_->setChecked(true);
  verify_->setEnabled(false);
  verify_->setToolTip(QStringLiteral("The station always reads the settings back and compares"));
  verify_->setAccessibleName(QStringLiteral("Verify after writing (always on)"));
  form->addWidget(showPasswords_, line, 2);
  form->addWidget(verify_, line, 4);
  ++line;

  auto* jobsLabel = new QLabel(QStringLiteral("&Jobs at once:"), plan);
  jobs_ = new QSpinBox(plan);
  jobs_->setRange(0, 999);
  jobs_->setSpecialValueText(QStringLiteral("no limit"));
  jobs_->setAccessibleName(QStringLiteral("Jobs at once"));
  jobsLabel->setBuddy(jobs_);
  auto* countLabel = new QLabel(QStringLiteral("Stop a&fter devices:"), plan);
  count_ = new QSpinBox(plan);
  count_->setRange(0, 999999);
  count_->setSpecialValueText(QStringLiteral("never"));
  count_->setAccessibleName(QStringLiteral("Stop after this many devices"));
  countLabel->setBuddy(count_);
  form->addWidget(jobsLabel, line, 0);
  form->addWidget(jobs_, line, 1);
  form->addWidget(countLabel, line, 2);
  form->addWidget(count_, line, 3, 1, 3);
  ++line;

  auto* files = new QHBoxLayout;
  savePasswords_ = new QCheckBox(QStringLiteral("Save pass&words in the profile"), plan);
  savePasswords_->setAccessibleName(QStringLiteral("Save the passwords in the profile"));
  open_ = new QPushButton(QStringLiteral("&Open profile…"), plan);
  open_->setAccessibleName(QStringLiteral("Open a profile"));
  save_ = new QPushButton(QStringLiteral("Save p&rofile…"), plan);
  save_->setAccessibleName(QStringLiteral("Save the plan as a profile"));
  connect(open_, &QPushButton::clicked, this, [this] { ChooseOpenProfile(); });
  connect(save_, &QPushButton::clicked, this, [this] { ChooseSaveProfile(); });
  files->addWidget(savePasswords_);
  files->addStretch();
  files->addWidget(open_);
  files->addWidget(save_);
  form->addLayout(files, line, 0, 1, 6);
  form->setColumnStretch(2, 1);
  form->setColumnStretch(4, 1);
  outer->addWidget(plan);

  // --- start, stop and what is wrong ---
  auto* controls = new QHBoxLayout;
  start_ = new QPushButton(QStringLiteral("Start"), tab);
  start_->setAccessibleName(QStringLiteral("Start the station"));
  start_->setToolTip(QStringLiteral("Start watching the ports (%1)")
                         .arg(StartKey().toString(QKeySequence::NativeText)));
  stop_ = new QPushButton(QStringLiteral("Stop"), tab);
  stop_->setAccessibleName(QStringLiteral("Stop the station"));
  stop_->setToolTip(QStringLiteral("End the running jobs, ports closed, and record them (%1)")
                        .arg(StopKey().toString(QKeySequence::NativeText)));
  stop_->setEnabled(false);
  connect(start_, &QPushButton::clicked, this, [this] { Start(); });
  connect(stop_, &QPushButton::clicked, this, [this] { Stop(); });
  message_ = new QLabel(tab);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message_->setAccessibleName(QStringLiteral("Message"));
  controls->addWidget(start_);
  controls->addWidget(stop_);
  controls->addWidget(message_, 1);
  outer->addLayout(controls);

  // --- the table, its counts and the details ---
  auto* split = new QSplitter(Qt::Vertical, tab);
  auto* tableBox = new QWidget(split);
  auto* tableLayout = new QVBoxLayout(tableBox);
  tableLayout->setContentsMargins(0, 0, 0, 0);
  model_ = new StationModel(this);
  filter_ = new StationFilter(this);
  filter_->setSourceModel(model_);
  table_ = new QTableView(tableBox);
  table_->setModel(filter_);
  table_->setAccessibleName(QStringLiteral("Jobs"));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setItemDelegateForColumn(StationModel::kProgress, new ProgressDelegate(table_));
  table_->setItemDelegateForColumn(StationModel::kPort, new PortDelegate(table_));
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(false);
  table_->horizontalHeader()->setSectionResizeMode(StationModel::kResult, QHeaderView::Stretch);
  table_->setColumnWidth(StationModel::kProgress, 160);
  // Wide enough, in the table's font, for what the columns usually hold: a whole IMEI, a port
  // of a USB adapter, a version change, the step of an upload.
  const QFontMetrics metrics(table_->font());
  const std::pair<int, const char*> widths[] = {
      {StationModel::kPort, "/dev/ttyUSB10"},
      {StationModel::kImei, "356938035643809"},
      {StationModel::kLabel, "WUX - TRK-5LT"},
      {StationModel::kVersion, "5.2.0.17 → 5.2.0.17"},
      {StationModel::kStep, "uploading the firmware"},
      {StationModel::kTime, "1000.0 s"},
  };
  for (const auto& [column, text] : widths) {
    table_->setColumnWidth(column, metrics.horizontalAdvance(QString::fromUtf8(text)) +
                                       2 * metrics.averageCharWidth());
  }
  table_->setWordWrap(false);
  tableLayout->addWidget(table_);
  auto* below = new QHBoxLayout;
  failedOnly_ = new QCheckBox(QStringLiteral("Fai&led only"), tableBox);
  failedOnly_->setAccessibleName(QStringLiteral("Show only the failed jobs"));
  connect(failedOnly_, &QCheckBox::toggled, filter_, &StationFilter::setFailedOnly);
  counts_ = new QLabel(tableBox);
  counts_->setAccessibleName(QStringLiteral("Counts"));
  below->addWidget(failedOnly_);
  below->addStretch();
  below->addWidget(counts_);
  tableLayout->addLayout(below);

  auto* detailsBox = new QWidget(split);
  auto* detailsLayout = new QVBoxLayout(detailsBox);
  detailsLayout->setContentsMargins(0, 0, 0, 0);
  details_ = new QPlainTextEdit(detailsBox);
  details_->setReadOnly(true);
  details_->setAccessibleName(QStringLiteral("Details of the selected job"));
  tryAgain_ = new QPushButton(QStringLiteral("&Try again"), detailsBox);
  tryAgain_->setAccessibleName(QStringLiteral("Try the failed job again"));
  tryAgain_->setToolTip(QStringLiteral("Start the job again on the port its device is on"));
  tryAgain_->setEnabled(false);
  connect(tryAgain_, &QPushButton::clicked, this, [this] { TryAgain(); });
  detailsLayout->addWidget(details_);
  auto* detailsButtons = new QHBoxLayout;
  detailsButtons->addStretch();
  detailsButtons->addWidget(tryAgain_);
  detailsLayout->addLayout(detailsButtons);
  split->addWidget(tableBox);
  split->addWidget(detailsBox);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  outer->addWidget(split, 1);

  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { ShowDetails(); });
  connect(model_, &StationModel::rowChanged, this, [this](int r) {
    if (r == SelectedRow()) ShowDetails();
  });
  connect(model_, &QAbstractItemModel::dataChanged, this, [this] { ShowCounts(); });
  return tab;
}

QWidget* StationWindow::BuildHistoryTab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  auto* search = new QHBoxLayout;
  auto* imeiLabel = new QLabel(QStringLiteral("&IMEI:"), tab);
  historyImei_ = new QLineEdit(tab);
  historyImei_->setAccessibleName(QStringLiteral("IMEI to look up"));
  historyImei_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,20}")), tab));
  imeiLabel->setBuddy(historyImei_);
  historySearch_ = new QPushButton(QStringLiteral("Sear&ch"), tab);
  historySearch_->setAccessibleName(QStringLiteral("Search the records of this IMEI"));
  connect(historySearch_, &QPushButton::clicked, this, [this] { SearchHistory(); });
  connect(historyImei_, &QLineEdit::returnPressed, this, [this] { SearchHistory(); });
  search->addWidget(imeiLabel);
  search->addWidget(historyImei_, 1);
  search->addWidget(historySearch_);
  layout->addLayout(search);

  auto* questions = new QHBoxLayout;
  yesterday_ = new QPushButton(QStringLiteral("Serviced &yesterday, with which firmware"), tab);
  yesterday_->setAccessibleName(QStringLiteral("Devices serviced yesterday and their firmware"));
  beforeChange_ = new QPushButton(QStringLiteral("What this device held &before a change"), tab);
  beforeChange_->setAccessibleName(
      QStringLiteral("What the device of this IMEI held before each change"));
  failures_ = new QPushButton(QStringLiteral("Failures this &week"), tab);
  failures_->setAccessibleName(QStringLiteral("Failures this week"));
  export_ = new QPushButton(QStringLiteral("E&xport CSV…"), tab);
  export_->setAccessibleName(QStringLiteral("Export the records shown as CSV"));
  connect(yesterday_, &QPushButton::clicked, this, [this] { ServicedYesterday(); });
  connect(beforeChange_, &QPushButton::clicked, this, [this] { HeldBeforeChange(); });
  connect(failures_, &QPushButton::clicked, this, [this] { FailuresThisWeek(); });
  connect(export_, &QPushButton::clicked, this, [this] { ChooseExport(); });
  questions->addWidget(yesterday_);
  questions->addWidget(beforeChange_);
  questions->addWidget(failures_);
  questions->addStretch();
  questions->addWidget(export_);
  layout->addLayout(questions);

  history_ = new QTableWidget(0, 11, tab);
  history_->setHorizontalHeaderLabels(
      {QStringLiteral("When"), QStringLiteral("IMEI"), QStringLiteral("Version"),
       QStringLiteral("Firmware sha256"), QStringLiteral("Outcome"), QStringLiteral("Asked"),
       QStringLiteral("Reason"), QStringLiteral("Held before"), QStringLiteral("Station"),
       QStringLiteral("Operator"), QStringLiteral("Record")});
  history_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  history_->setSelectionBehavior(QAbstractItemView::SelectRows);
  history_->verticalHeader()->hide();
  history_->setAccessibleName(QStringLiteral("Records found"));
  layout->addWidget(history_, 1);
  historyStatus_ = new QLabel(tab);
  historyStatus_->setAccessibleName(QStringLiteral("What the records answered"));
  layout->addWidget(historyStatus_);
  return tab;
}

void StationWindow::SetUpKeys() {
  auto* start = new QShortcut(StartKey(), this);
  connect(start, &QShortcut::activated, this, [this] {
    if (start_->isEnabled()) Start();
  });
  auto* stop = new QShortcut(StopKey(), this);
  connect(stop, &QShortcut::activated, this, [this] {
    if (stop_->isEnabled()) Stop();
  });
}

void StationWindow::ShowMessage(const std::string& text) {
  message_->setText(Q(text));
}

void StationWindow::RowChanged(int n) {
  RowEdits& r = rows_[static_cast<std::size_t>(n)];
  const bool kept = r.keep->isChecked();
  r.ssid->setEnabled(!kept);
  r.password->setEnabled(!kept);
  const QString number = QString::number(n + 1);
  r.ssidCount->setText(QString::number(r.ssid->byteCount()));
  r.ssidCount->setAccessibleName(
      ByteCountName(QStringLiteral("SSID ") + number, r.ssid->byteCount()));
  r.passwordCount->setText(QString::number(r.password->byteCount()));
  r.passwordCount->setAccessibleName(
      ByteCountName(QStringLiteral("Password ") + number, r.password->byteCount()));
}

void StationWindow::ApplyLock() {
  const bool lock = locked_ || running();
  ports_->setReadOnly(lock);
  backupDir_->setReadOnly(lock);
  backup_->setEnabled(!lock);
  backupChoose_->setEnabled(!lock && backup_->isChecked());
  firmware_->setEnabled(!lock);
  for (RowEdits& r : rows_) {
    r.keep->setEnabled(!lock);
    r.ssid->setReadOnly(lock);
    // A password the profile did not keep is typed in even on a locked plan.
    r.password->setReadOnly(lock && !(locked_ && !running() && r.passwordMissing));
  }
  jobs_->setReadOnly(lock);
  count_->setReadOnly(lock);
  savePasswords_->setEnabled(!lock);
  open_->setEnabled(!lock);
  save_->setEnabled(!lock);
  start_->setEnabled(!running());
  stop_->setEnabled(running() && !station_->stopped());
}

service::StationProfile StationWindow::Profile() const {
  service::StationProfile p;
  p.portGlobs = SplitGlobs(ports_->text());
  if (backup_->isChecked()) p.backupDir = S(backupDir_->text());
  p.firmware = static_cast<FirmwareChoice>(firmware_->currentIndex());
  for (std::size_t n = 0; n < 3; ++n) {
    const RowEdits& r = rows_[n];
    if (r.keep->isChecked()) continue;
    p.ssid[n] = r.ssid->bytes();
    if (r.passwordMissing && r.password->bytes().empty()) {
      p.passwordMissing[n] = true;
    } else if (!r.passwordKept) {
      p.password[n] = r.password->bytes();
    }
  }
  p.jobs = jobs_->value();
  p.count = count_->value();
  p.savePasswords = savePasswords_->isChecked();
  return p;
}

void StationWindow::LoadProfile(const service::StationProfile& p) {
  std::string globs;
  for (const std::string& g : p.portGlobs) globs += (globs.empty() ? "" : " ") + g;
  ports_->setText(Q(globs));
  backup_->setChecked(!p.backupDir.empty());
  backupDir_->setText(Q(p.backupDir));
  backupDir_->setEnabled(!p.backupDir.empty());
  firmware_->setCurrentIndex(static_cast<int>(p.firmware));
  for (std::size_t n = 0; n < 3; ++n) {
    RowEdits& r = rows_[n];
    const bool given = p.ssid[n] || p.password[n] || p.passwordMissing[n];
    r.keep->setChecked(!given);
    r.ssid->setBytes(p.ssid[n].value_or(std::string()));
    r.password->setBytes(p.password[n].value_or(std::string()));
    r.passwordKept = given && !p.password[n] && !p.passwordMissing[n];
    r.passwordMissing = p.passwordMissing[n];
    r.password->setPlaceholderText(r.passwordMissing ? QStringLiteral("type it: not saved")
                                   : r.passwordKept  ? QStringLiteral("the device's password")
                                                     : QString());
    RowChanged(static_cast<int>(n));
  }
  jobs_->setValue(p.jobs);
  count_->setValue(p.count);
  savePasswords_->setChecked(p.savePasswords);
}

std::string StationWindow::PlanError() const {
  const service::StationProfile p = Profile();
  for (std::size_t n = 0; n < 3; ++n) {
    if (p.passwordMissing[n]) {
      return "Type the password of network " + std::to_string(n + 1) +
             ": the profile does not hold it.";
    }
  }
  if (std::string order = service::RowsOrderError(p.ssid); !order.empty()) return order;
  if (backup_->isChecked() && p.backupDir.empty()) return "Choose the backup folder.";
  if (!p.backupDir.empty()) {
    if (std::string error = service::BackupFolderError(p.backupDir); !error.empty()) {
      return "Cannot back up: " + error + ".";
    }
  }
  service::StationRunSetup run;
  run.keeper = keeper_.get();
  run.flashIfNeeded = p.firmware == FirmwareChoice::IfNeeded;
  switch (service::CheckStationRun(run)) {
    case service::StationRunRefusal::None:
      break;
    case service::StationRunRefusal::NoKeeper:
      return "The service records cannot be kept: see the records setting.";
    case service::StationRunRefusal::RecordsOff:
      return "\"Only if needed\" asks the service records, and this window keeps none (records "
             "off): choose \"Always\", or start wuxstation with the records to ask (--records "
             "URL, or WUX_RECORDS).";
  }
  return {};
}

bool StationWindow::Start() {
  if (running()) return false;
  const std::string error = PlanError();
  if (!error.empty()) {
    ShowMessage(error);
    return false;
  }
  const service::StationProfile p = Profile();
  service::StationRunSetup run;
  run.settings.plan = p.ToPlan();
  run.settings.portGlobs = p.portGlobs;
  run.settings.count = p.count;
  run.settings.jobs = p.jobs;
  run.settings.timing = setup_.timing;
  run.settings.pollMs = setup_.pollMs;
  run.flashIfNeeded = p.firmware == FirmwareChoice::IfNeeded;
  run.keeper = keeper_.get();
  run.context = setup_.context;
  run.flashAnswerMs = setup_.flashAnswerMs;
  run.makeStore = setup_.makeStore;
  run.interruptFd = setup_.interruptFd;
  run_.reset();
  station_ = nullptr;
  model_->Clear();
  details_->clear();
  run_ = std::make_unique<service::StationRun>(std::move(run));
  station_ = &run_->station();
  run_->recorder().onStored = [this](const service::JobView& job, const service::Record& record,
                                     const service::StoreResult& stored) {
    model_->SetRecord(job.id(), record.id, stored.message);
  };
  run_->addObserver(model_);
  station_->onEnded = [this] { QTimer::singleShot(0, this, [this] { Ended(); }); };
  ShowMessage("Watching " + EscapeDeviceText(serial::WatchedPortsText(p.portGlobs)));
  since_.start();
  tick_.start(500);
  run_->Start();
  ApplyLock();
  ShowCounts();
  return true;
}

void StationWindow::Stop() {
  if (!running()) return;
  ShowMessage("Stopping: ending the running jobs");
  run_->Stop();
  ApplyLock();
}

void StationWindow::StopThen(std::function<void()> done) {
  if (!running()) {
    done();
    return;
  }
  afterStop_ = std::move(done);
  Stop();
}

void StationWindow::Ended() {
  tick_.stop();
  model_->Tick();
  if (station_) {
    const service::StationCounts& c = station_->counts();
    ShowMessage(std::string(station_->stopped() ? "Stopped: " : "Done: ") + std::to_string(c.ok) +
                " ok, " + std::to_string(c.failed) + " failed, " + std::to_string(c.interrupted) +
                " interrupted");
  }
  ApplyLock();
  ShowCounts();
  ShowDetails();
  if (afterStop_) {
    auto done = std::move(afterStop_);
    afterStop_ = nullptr;
    done();
  }
  emit ended();
}

void StationWindow::ShowCounts() {
  int ok = 0, failed = 0, interrupted = 0, runningJobs = 0;
  for (int r = 0; r < model_->rowCount(); ++r) {
    switch (model_->row(r).result) {
      case RowResult::Ok:
        ++ok;
        break;
      case RowResult::Failed:
        ++failed;
        break;
      case RowResult::Interrupted:
        ++interrupted;
        break;
      case RowResult::Running:
        ++runningJobs;
        break;
      case RowResult::Skipped:
      case RowResult::NoDevice:
        break;
    }
  }
  QString text =
      QStringLiteral("%1 ok, %2 failed, %3 running").arg(ok).arg(failed).arg(runningJobs);
  if (interrupted > 0) text += QStringLiteral(", %1 interrupted").arg(interrupted);
  if (since_.isValid()) {
    const qint64 s = since_.elapsed() / 1000;
    text += QStringLiteral(" · %1:%2:%3")
                .arg(s / 3600)
                .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                .arg(s % 60, 2, 10, QLatin1Char('0'));
    const double hours = static_cast<double>(since_.elapsed()) / 3'600'000.0;
    const int done = ok + failed + interrupted;
    if (s >= 1 && done > 0) {
      text += QStringLiteral(" · %1 devices/hour").arg(static_cast<int>(done / hours + 0.5));
    }
  }
  counts_->setText(text);
  counts_->setAccessibleName(QStringLiteral("Counts: ") + text);
  const int selected = SelectedRow();
  tryAgain_->setEnabled(selected >= 0 && station_ &&
                        model_->row(selected).result == RowResult::Failed &&
                        station_->MayTryAgain(model_->row(selected).PortNow()));
}

int StationWindow::SelectedRow() const {
  const QModelIndexList rows = table_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  return filter_->mapToSource(rows.first()).row();
}

void StationWindow::ShowDetails() {
  const int r = SelectedRow();
  if (r < 0) {
    details_->clear();
    ShowCounts();
    return;
  }
  const StationRow& row = model_->row(r);
  std::string text = "Port: " + EscapeDeviceText(row.port);
  if (!row.portAfter.empty() && row.portAfter != row.port) {
    text += " → " + EscapeDeviceText(row.portAfter);
  }
  text += "\nIMEI: " + (row.identified ? row.imei : std::string("-"));
  text += "\nResult: " + S(model_->Cell(r, StationModel::kResult));
  if (!row.deviceHolds.empty()) text += "\nThe device may hold: " + TerminalLine(row.deviceHolds);
  if (!row.backupFile.empty()) text += "\nBackup file: " + EscapeDeviceText(row.backupFile);
  if (!row.recordId.empty()) text += "\nRecord: " + row.recordId;
  text += "\n\n";
  for (const std::string& line : row.log) text += line + "\n";
  details_->setPlainText(Q(text));
  ShowCounts();
}

void StationWindow::TryAgain() {
  const int r = SelectedRow();
  if (r < 0 || !station_ || model_->row(r).result != RowResult::Failed) return;
  const std::string port = model_->row(r).PortNow();
  if (station_->TryAgain(port)) {
    ShowMessage("Trying " + EscapeDeviceText(port) + " again");
  } else {
    ShowMessage("The device is no longer on " + EscapeDeviceText(port) +
                ": unplug it and plug it in again");
  }
  ShowCounts();
}

void StationWindow::closeEvent(QCloseEvent* event) {
  if (running()) {
    event->ignore();
    if (afterStop_ || station_->stopped()) return;  // closing already
    if (!confirmClose || !confirmClose()) return;
    StopThen([this] { close(); });
    return;
  }
  event->accept();
}

// --- profiles and folders ---

bool StationWindow::OpenProfile(const std::string& path) {
  if (locked_) return false;
  const service::ProfileParse parse = service::ReadProfileFile(path);
  if (!parse.ok) {
    ShowMessage(parse.error);
    return false;
  }
  LoadProfile(parse.profile);
  setup_.profilePath = path;
  setWindowTitle(QStringLiteral("Wux Station — ") + Q(EscapeDeviceText(path)));
  ShowMessage("Opened " + EscapeDeviceText(path));
  return true;
}

bool StationWindow::SaveProfile(const std::string& path) {
  const std::string error = service::WriteProfileFile(path, Profile());
  if (!error.empty()) {
    ShowMessage("The profile was not saved: " + error);
    return false;
  }
  setup_.profilePath = path;
  setWindowTitle(QStringLiteral("Wux Station — ") + Q(EscapeDeviceText(path)));
  ShowMessage("Saved " + EscapeDeviceText(path));
  return true;
}

// Qt's own file dialogs: a desktop's native (GTK) ones need GLib's event loop, which the station
// does without (see station_main.cpp).
constexpr QFileDialog::Options kDialogOptions = QFileDialog::DontUseNativeDialog;

void StationWindow::ChooseBackupFolder() {
  const QString dir =
      QFileDialog::getExistingDirectory(this, QStringLiteral("Backup folder"), backupDir_->text(),
                                        kDialogOptions | QFileDialog::ShowDirsOnly);
  if (!dir.isEmpty()) backupDir_->setText(dir);
}

void StationWindow::ChooseOpenProfile() {
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Open a station profile"), {},
      QStringLiteral("Station profiles (*.json);;All files (*)"), nullptr, kDialogOptions);
  if (!path.isEmpty() && OpenProfile(S(path))) emit profileChanged(path);
}

void StationWindow::ChooseSaveProfile() {
  const QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("Save the station profile"), {},
      QStringLiteral("Station profiles (*.json);;All files (*)"), nullptr, kDialogOptions);
  if (!path.isEmpty() && SaveProfile(S(path))) emit profileChanged(path);
}

// --- history ---

void StationWindow::AskRecords(const service::RecordQuery& query, const QString& what,
                               bool heldBefore) {
  history_->setRowCount(0);
  shown_.clear();
  ++question_;
  questionOpen_ = false;
  historyLimit_.stop();
  if (!keeper_ || keeper_->off()) {
    historyStatus_->setText(QStringLiteral("The service records are off."));
    return;
  }
  if (!historyAsker_) {
    historyAsker_ = std::make_unique<service::RecordsThread>(keeper_->location(), setup_.makeStore);
  }
  const bool failures = what == QLatin1String("failures");
  const int question = question_;
  const service::ReplyBox::Sender reply = replies_.sender();
  historyAsker_->Post([=, this](service::RecordStore* store) {
    std::vector<service::Record> found;
    std::string error;
    const bool asked = store != nullptr && (store->isOpen() || store->Open(&error)) &&
                       store->ForEach(
                           query,
                           [&](const service::Record& r) {
                             if (heldBefore && r.changedFields.empty() &&
                                 (r.versionAfter.empty() || r.versionAfter == r.versionBefore)) {
                               return true;
                             }
                             if (failures && r.outcome != service::RecordOutcome::Failed &&
                                 r.outcome != service::RecordOutcome::Refused) {
                               return true;
                             }
                             found.push_back(r);
                             return true;
                           },
                           &error);
    if (!asked && store != nullptr) store->Close();  // connected again for the next question
    reply.Send([this, question, asked, found = std::move(found), error, heldBefore]() mutable {
      ShowRecords(question, asked, std::move(found), error, heldBefore);
    });
  });
  questionOpen_ = true;
  historyStatus_->setText(QStringLiteral("Asking the records…"));
  historyLimit_.start(setup_.historyAnswerMs);
}

void StationWindow::HistoryTimedOut(int question) {
  if (question != question_ || !questionOpen_) return;
  questionOpen_ = false;
  // The connection is left to its call; the next question is asked on a new one.
  historyAsker_.reset();
  const int ms = setup_.historyAnswerMs;
  const std::string limit =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  historyStatus_->setText(
      Q("The records did not answer within " + limit + ": " +
        service::StoreName(keeper_->location()) +
        " may be stopped, overloaded or out of reach. Check it (and the network), then ask "
        "again."));
}

void StationWindow::ShowRecords(int question, bool asked, std::vector<service::Record> found,
                                const std::string& error, bool heldBefore) {
  if (question != question_ || !questionOpen_) return;  // an answer to an earlier question
  questionOpen_ = false;
  historyLimit_.stop();
  if (!asked) {
    historyStatus_->setText(Q("The records could not be asked: " + error));
    return;
  }
  shown_ = std::move(found);
  history_->setRowCount(static_cast<int>(shown_.size()));
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    const service::Record& r = shown_[i];
    std::string version = r.versionBefore;
    if (!r.versionAfter.empty() && r.versionAfter != r.versionBefore) {
      version += " → " + r.versionAfter;
    }
    std::string reason = r.reason;
    if (!r.deviceMayHold.empty()) reason += (reason.empty() ? "" : "; ") + r.deviceMayHold;
    const std::string cells[] = {service::LocalTimeText(r.startMs),
                                 EscapeDeviceText(r.imei),
                                 EscapeDeviceText(version),
                                 r.image ? r.image->sha256 : std::string(),
                                 service::OutcomeText(r.outcome),
                                 EscapeDeviceText(r.asked),
                                 EscapeDeviceText(reason),
                                 heldBefore ? HeldBefore(r) : std::string(),
                                 EscapeDeviceText(r.station),
                                 EscapeDeviceText(r.operatorName),
                                 r.id};
    for (int c = 0; c < 11; ++c) {
      history_->setItem(static_cast<int>(i), c, new QTableWidgetItem(Q(cells[c])));
    }
  }
  history_->resizeColumnsToContents();
  historyStatus_->setText(QStringLiteral("%1 records").arg(shown_.size()));
}

void StationWindow::SearchHistory() {
  if (historyImei_->text().isEmpty()) {
    historyStatus_->setText(QStringLiteral("Type the IMEI to look up."));
    return;
  }
  service::RecordQuery q;
  q.imei = S(historyImei_->text());
  AskRecords(q, QStringLiteral("history"), false);
}

void StationWindow::ServicedYesterday() {
  service::RecordQuery q;
  std::string error;
  q.sinceMs = service::ParseWhen("yesterday", false, service::NowMs(), &error);
  q.untilMs = service::ParseWhen("yesterday", true, service::NowMs(), &error);
  q.outcome = service::RecordOutcome::Ok;
  AskRecords(q, QStringLiteral("yesterday"), false);
}

void StationWindow::HeldBeforeChange() {
  if (historyImei_->text().isEmpty()) {
    historyStatus_->setText(QStringLiteral("Type the IMEI of the device first."));
    return;
  }
  service::RecordQuery q;
  q.imei = S(historyImei_->text());
  AskRecords(q, QStringLiteral("before"), true);
}

void StationWindow::FailuresThisWeek() {
  const QDate today = QDate::currentDate();
  const QDate monday = today.addDays(1 - today.dayOfWeek());
  service::RecordQuery q;
  std::string error;
  q.sinceMs = service::ParseWhen(S(monday.toString(Qt::ISODate)), false, service::NowMs(), &error);
  AskRecords(q, QStringLiteral("failures"), false);
}

std::string StationWindow::ExportCsv(const std::string& path) {
  std::string text = service::RecordsCsvHeader() + "\n";
  for (const service::Record& r : shown_) text += service::RecordCsvLine(r) + "\n";
  return files::WriteFileAtomically(path, text);
}

void StationWindow::ChooseExport() {
  const QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("Export the records"), QStringLiteral("records.csv"),
      QStringLiteral("CSV (*.csv);;All files (*)"), nullptr, kDialogOptions);
  if (path.isEmpty()) return;
  const std::string error = ExportCsv(S(path));
  historyStatus_->setText(error.empty() ? QStringLiteral("%1 records written to %2")
                                              .arg(shown_.size())
                                              .arg(Q(EscapeDeviceText(S(path))))
                                        : Q("The export failed: " + error));
}

}  // namespace wux::ui
