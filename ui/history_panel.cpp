// The station window's history.
#include "ui/history_panel.hpp"

#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <utility>

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "records/record_text.hpp"
#include "records/records_csv.hpp"
#include "ui/outcome_look.hpp"

namespace wux::ui {

namespace {

using service::Record;
using service::RecordsQuestion;

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
  return text.toUtf8().toStdString();
}

// Each question's words: its button, its name for assistive technology, and what to say when it
// needs the IMEI and none is typed.
struct QuestionWords {
  RecordsQuestion question;
  const char* button;
  const char* name;
  const char* typeImei;
};
constexpr QuestionWords kQuestions[] = {
    {RecordsQuestion::Latest, "&Latest jobs", "The latest jobs, newest first", ""},
    {RecordsQuestion::Device, "Sear&ch", "Search the records of this IMEI",
     "Type the IMEI to look up."},
    {RecordsQuestion::ServicedYesterday, "Serviced &yesterday, with which firmware",
     "Devices serviced yesterday and their firmware", ""},
    {RecordsQuestion::HeldBeforeChange, "What this device held &before a change",
     "What the device of this IMEI held before each change", "Type the IMEI of the device first."},
    {RecordsQuestion::FailuresThisWeek, "Failures this &week", "Failures this week", ""},
};

const QuestionWords& WordsOf(RecordsQuestion question) {
  for (const QuestionWords& words : kQuestions) {
    if (words.question == question) return words;
  }
  return kQuestions[0];
}

EndLook LookOf(service::RecordOutcome outcome) {
  switch (outcome) {
    case service::RecordOutcome::Ok:
      return EndLook::Ok;
    case service::RecordOutcome::Failed:
      return EndLook::Failed;
    case service::RecordOutcome::Interrupted:
      return EndLook::Interrupted;
    case service::RecordOutcome::Refused:
      return EndLook::Refused;
  }
  return EndLook::Failed;
}

// The data of a row's first cell: the record it shows (an index into the records shown), and
// the order the rows sort in by their time.
constexpr int kRecordRole = Qt::UserRole + 1;
constexpr int kSortRole = Qt::UserRole + 2;

// A cell that sorts by its kSortRole where it has one (the time: its text is local time, whose
// offset changes with the season), else by its text.
class Cell : public QTableWidgetItem {
 public:
  using QTableWidgetItem::QTableWidgetItem;
  bool operator<(const QTableWidgetItem& other) const override {
    const QVariant mine = data(kSortRole);
    const QVariant theirs = other.data(kSortRole);
    if (mine.isValid() && theirs.isValid()) return mine.toLongLong() < theirs.toLongLong();
    return QTableWidgetItem::operator<(other);
  }
};

// Qt's own file dialogs: a desktop's native (GTK) ones need GLib's event loop, which the station
// does without (see station_main.cpp).
constexpr QFileDialog::Options kDialogOptions = QFileDialog::DontUseNativeDialog;

}  // namespace

HistoryPanel::HistoryPanel(HistorySetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
  auto* layout = new QVBoxLayout(this);
  const auto button = [this](RecordsQuestion question) {
    const QuestionWords& words = WordsOf(question);
    auto* b = new QPushButton(QString::fromUtf8(words.button), this);
    b->setAccessibleName(QString::fromUtf8(words.name));
    connect(b, &QPushButton::clicked, this, [this, question] { Ask(question); });
    return b;
  };
  auto* search = new QHBoxLayout;
  auto* imeiLabel = new QLabel(QStringLiteral("&IMEI:"), this);
  w_.imei = new QLineEdit(this);
  w_.imei->setAccessibleName(QStringLiteral("IMEI to look up"));
  w_.imei->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,20}")), this));
  imeiLabel->setBuddy(w_.imei);
  w_.search = button(RecordsQuestion::Device);
  connect(w_.imei, &QLineEdit::returnPressed, this, [this] { Ask(RecordsQuestion::Device); });
  search->addWidget(imeiLabel);
  search->addWidget(w_.imei, 1);
  search->addWidget(w_.search);
  layout->addLayout(search);

  auto* questions = new QHBoxLayout;
  w_.latest = button(RecordsQuestion::Latest);
  w_.yesterday = button(RecordsQuestion::ServicedYesterday);
  w_.beforeChange = button(RecordsQuestion::HeldBeforeChange);
  w_.failures = button(RecordsQuestion::FailuresThisWeek);
  w_.exportCsv = new QPushButton(QStringLiteral("E&xport CSV…"), this);
  w_.exportCsv->setAccessibleName(QStringLiteral("Export the records shown as CSV"));
  connect(w_.exportCsv, &QPushButton::clicked, this, [this] { ChooseExport(); });
  for (QPushButton* b : {w_.latest, w_.yesterday, w_.beforeChange, w_.failures}) {
    questions->addWidget(b);
  }
  questions->addStretch();
  questions->addWidget(w_.exportCsv);
  layout->addLayout(questions);

  QTableWidget* table = w_.table = new QTableWidget(0, kColumns, this);
  table->setHorizontalHeaderLabels(
      {QStringLiteral("When"), QStringLiteral("IMEI"), QStringLiteral("Version"),
       QStringLiteral("Firmware sha256"), QStringLiteral("Outcome"), QStringLiteral("Asked"),
       QStringLiteral("Reason"), QStringLiteral("Held before"), QStringLiteral("Station"),
       QStringLiteral("Operator"), QStringLiteral("Record")});
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->verticalHeader()->hide();
  table->setAccessibleName(QStringLiteral("Records found"));
  table->setWordWrap(false);
  table->setSortingEnabled(true);
  table->sortByColumn(kWhen, Qt::DescendingOrder);
  table->setColumnHidden(kHeldBefore, true);
  table->setColumnWidth(kSha256, SumColumnWidth());
  layout->addWidget(table, 1);
  w_.chart = new DeliveryChartView(this);
  layout->addWidget(w_.chart);
  w_.status = new QLabel(this);
  w_.status->setAccessibleName(QStringLiteral("What the records answered"));
  layout->addWidget(w_.status);

  limit_.setSingleShot(true);
  connect(&limit_, &QTimer::timeout, this, [this] { TimedOut(asked_); });
}

HistoryPanel::~HistoryPanel() = default;

int HistoryPanel::SumColumnWidth() const {
  // The first twelve digits are enough to tell two images apart at a glance; the whole sum is
  // the cell's tool tip, and the column can be widened.
  const QFontMetrics metrics(w_.table->font());
  return metrics.horizontalAdvance(QStringLiteral("0123456789ab…")) +
         2 * metrics.averageCharWidth();
}

void HistoryPanel::AskLatestOnce() {
  if (askedAny_) return;
  askedAny_ = true;
  Ask(RecordsQuestion::Latest);
}

void HistoryPanel::Ask(RecordsQuestion question) {
  const QuestionWords& words = WordsOf(question);
  if (service::NeedsImei(question) && w_.imei->text().isEmpty()) {
    w_.status->setText(QString::fromUtf8(words.typeImei));
    return;
  }
  const service::RecordQuery query =
      service::QueryFor(question, S(w_.imei->text()), service::NowMs());
  w_.table->setRowCount(0);
  shown_.clear();
  w_.chart->setDelivery({});
  ++asked_;
  question_ = question;
  open_ = false;
  limit_.stop();
  askedAny_ = true;
  if (setup_.keeper == nullptr || setup_.keeper->off()) {
    w_.status->setText(QStringLiteral("The service records are off."));
    return;
  }
  if (!asker_) {
    asker_ = std::make_unique<service::RecordsThread>(setup_.keeper->location(), setup_.makeStore);
  }
  const int number = asked_;
  const service::ReplyBox::Sender reply = replies_.sender();
  asker_->Post([=, this](service::RecordStore* store) {
    std::vector<Record> found;
    std::string error;
    const bool asked = store != nullptr && (store->isOpen() || store->Open(&error)) &&
                       store->ForEach(
                           query,
                           [&](const Record& r) {
                             if (service::Answers(question, r)) found.push_back(r);
                             return true;
                           },
                           &error);
    if (!asked && store != nullptr) store->Close();  // connected again for the next question
    reply.Send([this, number, asked, found = std::move(found), error]() mutable {
      Answered(number, asked, std::move(found), error);
    });
  });
  open_ = true;
  w_.status->setText(QStringLiteral("Asking the records…"));
  limit_.start(setup_.answerMs);
}

void HistoryPanel::TimedOut(int number) {
  if (number != asked_ || !open_) return;
  open_ = false;
  // The connection is left to its call; the next question is asked on a new one.
  asker_.reset();
  const int ms = setup_.answerMs;
  const std::string limit =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  w_.status->setText(
      Q("The records did not answer within " + limit + ": " +
        service::StoreName(setup_.keeper->location()) +
        " may be stopped, overloaded or out of reach. Check it (and the network), then ask "
        "again."));
}

void HistoryPanel::Answered(int number, bool asked, std::vector<Record> found,
                            const std::string& error) {
  if (number != asked_ || !open_) return;  // an answer to an earlier question
  open_ = false;
  limit_.stop();
  if (!asked) {
    w_.status->setText(Q("The records could not be asked: " + error));
    return;
  }
  shown_ = std::move(found);
  const bool heldBefore = question_ == RecordsQuestion::HeldBeforeChange;
  QTableWidget* table = w_.table;
  table->setSortingEnabled(false);  // the rows go in as they came, then sort once
  table->setRowCount(static_cast<int>(shown_.size()));
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    const Record& r = shown_[i];
    const std::string cells[kColumns] = {
        service::RecordWhenText(r),
        EscapeDeviceText(r.imei),
        service::RecordVersionText(r),
        r.image ? EscapeDeviceText(r.image->sha256) : std::string(),
        service::OutcomeText(r.outcome),
        EscapeDeviceText(r.asked),
        service::RecordReasonText(r),
        heldBefore ? service::RecordHeldBeforeText(r) : std::string(),
        EscapeDeviceText(r.station),
        EscapeDeviceText(r.operatorName),
        r.id};
    const int row = static_cast<int>(i);
    for (int c = 0; c < kColumns; ++c) {
      auto* item = new Cell(Q(cells[c]));
      if (c == kWhen) {
        item->setData(kRecordRole, row);
        item->setData(kSortRole, static_cast<qlonglong>(r.startMs));
      }
      if (c == kSha256 || c == kReason || c == kAsked || c == kHeldBefore) {
        item->setToolTip(item->text());
      }
      if (c == kOutcome) {
        item->setBackground(GroundOf(LookOf(r.outcome)));
        item->setForeground(TextOnGround());
      }
      table->setItem(row, c, item);
    }
  }
  table->setSortingEnabled(true);
  table->setColumnHidden(kHeldBefore, !heldBefore);
  table->resizeColumnsToContents();
  // A long reason does not push the columns after it out of sight: it ends in "…", and its
  // tool tip holds it whole.
  const int widest = QFontMetrics(table->font()).averageCharWidth() * 48;
  for (int c = 0; c < kColumns; ++c) {
    if (table->columnWidth(c) > widest) table->setColumnWidth(c, widest);
  }
  table->setColumnWidth(kSha256, SumColumnWidth());
  w_.chart->setDelivery(report::MakeDelivery(shown_, std::nullopt, "", "", service::NowMs()));
  w_.status->setText(QStringLiteral("%1 records").arg(shown_.size()));
}

std::string HistoryPanel::ExportCsv(const std::string& path) {
  std::string text = service::RecordsCsvHeader() + "\n";
  for (int row = 0; row < w_.table->rowCount(); ++row) {
    const QTableWidgetItem* first = w_.table->item(row, kWhen);
    const int i = first != nullptr ? first->data(kRecordRole).toInt() : -1;
    if (i < 0 || static_cast<std::size_t>(i) >= shown_.size()) continue;
    text += service::RecordCsvLine(shown_[static_cast<std::size_t>(i)]) + "\n";
  }
  return files::WriteFileAtomically(path, text);
}

void HistoryPanel::ChooseExport() {
  const QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("Export the records"), QStringLiteral("records.csv"),
      QStringLiteral("CSV (*.csv);;All files (*)"), nullptr, kDialogOptions);
  if (path.isEmpty()) return;
  const std::string error = ExportCsv(S(path));
  w_.status->setText(error.empty() ? QStringLiteral("%1 records written to %2")
                                         .arg(shown_.size())
                                         .arg(Q(EscapeDeviceText(S(path))))
                                   : Q("The export failed: " + error));
}

}  // namespace wux::ui
