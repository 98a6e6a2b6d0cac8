// The station window's jobs.
#include "ui/jobs_panel.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSplitter>
#include <QVBoxLayout>
#include <utility>

#include "devicedata/device_text.hpp"

namespace wux::ui {

namespace {

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
  return text.toUtf8().toStdString();
}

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

QColor Mix(const QColor& ground, const QColor& tint, double share) {
  const auto channel = [share](int g, int t) {
    return static_cast<int>(g * (1 - share) + t * share + 0.5);
  };
  return QColor(channel(ground.red(), tint.red()), channel(ground.green(), tint.green()),
                channel(ground.blue(), tint.blue()));
}

// What each column usually holds, in the table's font: a whole IMEI, a port of a USB adapter, a
// version change, the step of an upload, a whole block count.
const char* WidestText(int column) {
  switch (column) {
    case StationModel::kPort:
      return "/dev/ttyUSB10";
    case StationModel::kImei:
      return "356938035643809";
    case StationModel::kLabel:
      return "WUX - TRK-5LT";
    case StationModel::kVersion:
      return "5.2.0.17 → 5.2.0.17";
    case StationModel::kStep:
      return "uploading the firmware";
    case StationModel::kProgress:
      return "2389 / 2389 blocks";
    case StationModel::kResult:
      return "FAILED: the device stopped answering";
    case StationModel::kTime:
      return "1000.0 s";
  }
  return "";
}

// The width a column starts with; the result column takes what is left.
int ColumnWidth(const QFontMetrics& metrics, int column) {
  return metrics.horizontalAdvance(QString::fromUtf8(WidestText(column))) +
         2 * metrics.averageCharWidth();
}

}  // namespace

ProgressDelegate::Colours ProgressDelegate::ColoursOf(const QPalette& palette) {
  Colours c;
  c.rest = palette.color(QPalette::Active, QPalette::Base);
  c.text = palette.color(QPalette::Active, QPalette::Text);
  c.filled = Mix(c.rest, palette.color(QPalette::Active, QPalette::Highlight), 0.35);
  return c;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const int perMille = index.data(StationModel::kProgressRole).toInt();
  if (perMille < 0) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The cell's own ground (the selection's, when selected), then the bar on it.
  QStyleOptionViewItem cell(option);
  initStyleOption(&cell, index);
  cell.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

  const Colours colours = ColoursOf(option.palette);
  const QRect bar = option.rect.adjusted(2, 2, -2, -2);
  QRect filled = bar;
  filled.setWidth(static_cast<int>(static_cast<long long>(bar.width()) * perMille / 1000));
  painter->save();
  painter->fillRect(bar, colours.rest);
  painter->fillRect(filled, colours.filled);
  painter->setPen(option.palette.color(QPalette::Active, QPalette::Mid));
  painter->drawRect(bar.adjusted(0, 0, -1, -1));
  painter->setPen(colours.text);
  painter->setFont(option.font);
  painter->drawText(bar, Qt::AlignCenter, index.data(Qt::DisplayRole).toString());
  painter->restore();
}

JobsPanel::JobsPanel(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  // --- start, stop and what is wrong ---
  auto* controls = new QHBoxLayout;
  w_.start = new QPushButton(QStringLiteral("Start"), this);
  w_.start->setAccessibleName(QStringLiteral("Start the station"));
  w_.stop = new QPushButton(QStringLiteral("Stop"), this);
  w_.stop->setAccessibleName(QStringLiteral("Stop the station"));
  w_.stop->setEnabled(false);
  connect(w_.start, &QPushButton::clicked, this, &JobsPanel::startClicked);
  connect(w_.stop, &QPushButton::clicked, this, &JobsPanel::stopClicked);
  w_.message = new QLabel(this);
  w_.message->setWordWrap(true);
  w_.message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  w_.message->setAccessibleName(QStringLiteral("Message"));
  controls->addWidget(w_.start);
  controls->addWidget(w_.stop);
  controls->addWidget(w_.message, 1);
  outer->addLayout(controls);

  // --- the table, its counts and the details ---
  auto* split = new QSplitter(Qt::Vertical, this);
  auto* tableBox = new QWidget(split);
  auto* tableLayout = new QVBoxLayout(tableBox);
  tableLayout->setContentsMargins(0, 0, 0, 0);
  model_ = new StationModel(this);
  filter_ = new StationFilter(this);
  filter_->setSourceModel(model_);
  QTableView* table = w_.table = new QTableView(tableBox);
  table->setModel(filter_);
  table->setAccessibleName(QStringLiteral("Jobs"));
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setItemDelegateForColumn(StationModel::kProgress, new ProgressDelegate(table));
  table->setItemDelegateForColumn(StationModel::kPort, new PortDelegate(table));
  table->verticalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(false);
  table->horizontalHeader()->setSectionResizeMode(StationModel::kResult, QHeaderView::Stretch);
  const QFontMetrics metrics(table->font());
  for (int column = 0; column < StationModel::kColumns; ++column) {
    if (column != StationModel::kResult)
      table->setColumnWidth(column, ColumnWidth(metrics, column));
  }
  table->setWordWrap(false);
  tableLayout->addWidget(table);
  auto* below = new QHBoxLayout;
  w_.failedOnly = new QCheckBox(QStringLiteral("Fai&led only"), tableBox);
  w_.failedOnly->setAccessibleName(QStringLiteral("Show only the failed jobs"));
  connect(w_.failedOnly, &QCheckBox::toggled, filter_, &StationFilter::setFailedOnly);
  w_.counts = new QLabel(tableBox);
  w_.counts->setAccessibleName(QStringLiteral("Counts"));
  below->addWidget(w_.failedOnly);
  below->addStretch();
  below->addWidget(w_.counts);
  tableLayout->addLayout(below);

  auto* detailsBox = new QWidget(split);
  auto* detailsLayout = new QVBoxLayout(detailsBox);
  detailsLayout->setContentsMargins(0, 0, 0, 0);
  w_.details = new QPlainTextEdit(detailsBox);
  w_.details->setReadOnly(true);
  w_.details->setAccessibleName(QStringLiteral("Details of the selected job"));
  w_.tryAgain = new QPushButton(QStringLiteral("&Try again"), detailsBox);
  w_.tryAgain->setAccessibleName(QStringLiteral("Try the failed job again"));
  w_.tryAgain->setToolTip(QStringLiteral("Start the job again on the port its device is on"));
  w_.tryAgain->setEnabled(false);
  connect(w_.tryAgain, &QPushButton::clicked, this, &JobsPanel::tryAgainClicked);
  detailsLayout->addWidget(w_.details);
  auto* detailsButtons = new QHBoxLayout;
  detailsButtons->addStretch();
  detailsButtons->addWidget(w_.tryAgain);
  detailsLayout->addLayout(detailsButtons);
  split->addWidget(tableBox);
  split->addWidget(detailsBox);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  outer->addWidget(split, 1);

  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { ShowDetails(); });
  connect(model_, &StationModel::rowChanged, this, [this](int r) {
    if (r == SelectedRow()) ShowDetails();
  });
  connect(model_, &QAbstractItemModel::dataChanged, this, [this] { ShowCounts(); });
  connect(&tick_, &QTimer::timeout, this, [this] {
    model_->Tick();
    ShowCounts();
  });
  ShowCounts();
}

void JobsPanel::ShowMessage(const std::string& text) {
  w_.message->setText(Q(text));
}

void JobsPanel::RunStarted(const service::Station* station) {
  station_ = station;
  model_->Clear();
  w_.details->clear();
  since_.start();
  tick_.start(500);
  ShowCounts();
}

void JobsPanel::RunEnded() {
  tick_.stop();
  model_->Tick();
  ShowCounts();
  ShowDetails();
}

void JobsPanel::SetRunning(bool running, bool stopping) {
  w_.start->setEnabled(!running);
  w_.stop->setEnabled(running && !stopping);
}

int JobsPanel::SelectedRow() const {
  const QModelIndexList rows = w_.table->selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  return filter_->mapToSource(rows.first()).row();
}

void JobsPanel::SelectRow(int r) {
  w_.table->selectRow(filter_->mapFromSource(model_->index(r, 0)).row());
}

void JobsPanel::ShowCounts() {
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
  w_.counts->setText(text);
  w_.counts->setAccessibleName(QStringLiteral("Counts: ") + text);
  const int selected = SelectedRow();
  w_.tryAgain->setEnabled(selected >= 0 && station_ != nullptr &&
                          model_->row(selected).result == RowResult::Failed &&
                          station_->MayTryAgain(model_->row(selected).PortNow()));
}

void JobsPanel::ShowDetails() {
  const int r = SelectedRow();
  if (r < 0) {
    w_.details->clear();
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
  w_.details->setPlainText(Q(text));
  ShowCounts();
}

}  // namespace wux::ui
