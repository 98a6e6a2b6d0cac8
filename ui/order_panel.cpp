// The station window's order: each device of a list done, failed or not seen yet.
#include "ui/order_panel.hpp"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <utility>

#include "devicedata/device_text.hpp"
#include "records/records_time.hpp"
#include "ui/outcome_look.hpp"

namespace wux::ui {

namespace {

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

OrderPanel::OrderPanel(const service::RecordKeeper* keeper, service::RecordStoreMaker makeStore,
                       int answerMs, QWidget* parent)
    : QWidget(parent), keeper_(keeper), makeStore_(std::move(makeStore)), answerMs_(answerMs) {
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* label = new QLabel(QStringLiteral("Order's &list:"), this);
  w_.file = new QLineEdit(this);
  w_.file->setPlaceholderText(QStringLiteral("a values list, or a list of IMEIs (one a line)"));
  w_.file->setAccessibleName(QStringLiteral("The order's list"));
  label->setBuddy(w_.file);
  w_.choose = new QPushButton(QStringLiteral("Choose…"), this);
  w_.choose->setAccessibleName(QStringLiteral("Choose the order's list"));
  w_.ask = new QPushButton(QStringLiteral("Show &progress"), this);
  w_.ask->setAccessibleName(QStringLiteral("Show the order's progress"));
  top->addWidget(label);
  top->addWidget(w_.file, 1);
  top->addWidget(w_.choose);
  top->addWidget(w_.ask);
  layout->addLayout(top);
  w_.table = new QTableWidget(0, kColumns, this);
  w_.table->setHorizontalHeaderLabels({QStringLiteral("IMEI"), QStringLiteral("State"),
                                       QStringLiteral("Last reason"), QStringLiteral("Label"),
                                       QStringLiteral("When"), QStringLiteral("Station")});
  w_.table->setAccessibleName(QStringLiteral("The order's devices"));
  w_.table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  w_.table->setSelectionBehavior(QAbstractItemView::SelectRows);
  w_.table->horizontalHeader()->setSectionResizeMode(kReason, QHeaderView::Stretch);
  w_.table->verticalHeader()->hide();
  layout->addWidget(w_.table, 1);
  w_.status = new QLabel(this);
  w_.status->setWordWrap(true);
  w_.status->setTextFormat(Qt::PlainText);
  w_.status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  w_.status->setAccessibleName(QStringLiteral("The order's progress"));
  layout->addWidget(w_.status);
  connect(w_.ask, &QPushButton::clicked, this, [this] { Ask(); });
  connect(w_.file, &QLineEdit::returnPressed, this, [this] { Ask(); });
  connect(w_.choose, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Choose the order's list"), w_.file->text(),
        QStringLiteral("Lists (*.csv *.txt);;All files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
    if (!path.isEmpty()) w_.file->setText(path);
  });
  limit_.setSingleShot(true);
  connect(&limit_, &QTimer::timeout, this, [this] {
    if (!open_) return;
    open_ = false;
    asker_.reset();  // the connection is left to its call; the next question gets a new one
    w_.status->setText(Q("The records did not answer within " + std::to_string(answerMs_ / 1000) +
                         " s: " + service::StoreName(keeper_->location()) +
                         " may be stopped, overloaded or out of reach. Check it, then ask "
                         "again."));
  });
}

OrderPanel::~OrderPanel() = default;

void OrderPanel::Suggest(const std::string& path) {
  if (w_.file->text().isEmpty()) w_.file->setText(Q(path));
}

void OrderPanel::Ask() {
  w_.table->setRowCount(0);
  ++asked_;
  open_ = false;
  limit_.stop();
  const std::string path = w_.file->text().trimmed().toStdString();
  if (path.empty()) {
    w_.status->setText(QStringLiteral("Choose the order's list first."));
    return;
  }
  const service::OrderCheck check = service::ReadOrderList(path);
  if (!check.order) {
    QString text = QStringLiteral("The list has problems; nothing was asked:");
    for (const std::string& p : check.problems) text += QLatin1Char('\n') + Q(p);
    w_.status->setText(text);
    return;
  }
  if (keeper_ == nullptr || keeper_->off()) {
    w_.status->setText(QStringLiteral("The service records are off."));
    return;
  }
  if (!asker_) asker_ = std::make_unique<service::RecordsThread>(keeper_->location(), makeStore_);
  const int number = asked_;
  const service::ReplyBox::Sender reply = replies_.sender();
  asker_->Post([=, this, order = *check.order](service::RecordStore* store) {
    service::OrderProgress progress;
    std::string error;
    const bool asked = store != nullptr && (store->isOpen() || store->Open(&error)) &&
                       service::AskOrderProgress(*store, order, &progress, &error);
    if (!asked && store != nullptr) store->Close();
    reply.Send([this, number, asked, progress = std::move(progress), error]() mutable {
      Answered(number, asked, std::move(progress), error);
    });
  });
  open_ = true;
  w_.status->setText(QStringLiteral("Asking the records…"));
  limit_.start(answerMs_);
}

void OrderPanel::Answered(int number, bool asked, service::OrderProgress progress,
                          const std::string& error) {
  if (number != asked_ || !open_) return;
  open_ = false;
  limit_.stop();
  if (!asked) {
    w_.status->setText(Q("The records could not be asked: " + error));
    return;
  }
  w_.table->setRowCount(static_cast<int>(progress.devices.size()));
  for (std::size_t i = 0; i < progress.devices.size(); ++i) {
    const service::OrderDevice& d = progress.devices[i];
    const service::Record* r = d.last ? &*d.last : nullptr;
    const std::string cells[kColumns] = {
        std::to_string(d.device.imei),
        service::OrderStateText(d.state),
        r != nullptr && d.state == service::OrderState::Failed ? EscapeDeviceText(r->reason) : "",
        EscapeDeviceText(d.device.label),
        r != nullptr ? service::LocalTimeText(r->endMs) : "",
        r != nullptr ? EscapeDeviceText(r->station) : ""};
    for (int c = 0; c < kColumns; ++c) {
      auto* item = new QTableWidgetItem(Q(cells[c]));
      if (c == kReason) item->setToolTip(Q(cells[c]));
      w_.table->setItem(static_cast<int>(i), c, item);
    }
    // Done on green, failed on red, as the history shows the outcomes; not seen on the ground.
    if (d.state != service::OrderState::NotSeen) {
      const QColor ground =
          GroundOf(d.state == service::OrderState::Done ? EndLook::Ok : EndLook::Failed);
      for (int c = 0; c < kColumns; ++c) {
        w_.table->item(static_cast<int>(i), c)->setBackground(ground);
        w_.table->item(static_cast<int>(i), c)->setForeground(TextOnGround());
      }
    }
  }
  const std::size_t n = progress.devices.size();
  w_.status->setText(Q(std::to_string(n) + (n == 1 ? " device: " : " devices: ") +
                       std::to_string(progress.done) + " done, " + std::to_string(progress.failed) +
                       " failed, " + std::to_string(progress.notSeen) + " not seen yet"));
}

}  // namespace wux::ui
