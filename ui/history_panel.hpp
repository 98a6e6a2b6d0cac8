// The station window's history: the shop's questions to the service records (the latest jobs, a
// device's history, what was serviced yesterday, what a device held before a change, the
// failures of the week), the records that answer them, and their export as CSV.
//
// Each question is asked on a thread of the records' own, so the window goes on while they
// answer; a question they do not answer within the panel's limit is given up (the panel says so
// and what to try), and the next one is asked on a new connection. The tab opens with the latest
// jobs, newest first.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "records/records_keeper.hpp"
#include "records/records_questions.hpp"
#include "records/records_thread.hpp"
#include "ui/delivery_chart_view.hpp"

namespace wux::ui {

struct HistorySetup {
  const service::RecordKeeper* keeper = nullptr;  // not owned; none: the records cannot be kept
  service::RecordStoreMaker makeStore;            // empty: the location's own store
  int answerMs = 10000;                           // how long a question may take
};

class HistoryPanel : public QWidget {
  Q_OBJECT
 public:
  enum Column {
    kWhen,
    kImei,
    kVersion,
    kSha256,
    kOutcome,
    kAsked,
    kReason,
    kHeldBefore,
    kStation,
    kOperator,
    kRecord,
    kColumns
  };
  // The panel's controls, for tests and assistive technology.
  struct Widgets {
    QLineEdit* imei = nullptr;
    QPushButton* search = nullptr;  // the device's history
    QPushButton* latest = nullptr;
    QPushButton* yesterday = nullptr;
    QPushButton* beforeChange = nullptr;
    QPushButton* failures = nullptr;
    QPushButton* exportCsv = nullptr;
    QTableWidget* table = nullptr;
    // The records shown as the delivery report charts them: the devices done per hour and the
    // results by reason.
    DeliveryChartView* chart = nullptr;
    QLabel* status = nullptr;
  };

  explicit HistoryPanel(HistorySetup setup, QWidget* parent = nullptr);
  ~HistoryPanel() override;
  const Widgets& widgets() const { return w_; }

  // Asks a question (a device's questions take the IMEI typed); the table is filled when the
  // records answer.
  void Ask(service::RecordsQuestion question);
  // The latest jobs, when the tab is first shown and nothing was asked yet.
  void AskLatestOnce();
  // Writes the records the table shows, in its order, to `path` as CSV; empty when done, else
  // why not.
  std::string ExportCsv(const std::string& path);

 private:
  void Answered(int question, bool asked, std::vector<service::Record> found,
                const std::string& error);
  void TimedOut(int question);
  void ChooseExport();
  int SumColumnWidth() const;

  HistorySetup setup_;
  Widgets w_;
  // The connection, its answers, the question asked last and its time limit.
  std::unique_ptr<service::RecordsThread> asker_;
  service::ReplyBox replies_;
  int asked_ = 0;  // the number of the question asked last
  service::RecordsQuestion question_ = service::RecordsQuestion::Latest;
  bool open_ = false;
  bool askedAny_ = false;
  QTimer limit_;
  std::vector<service::Record> shown_;  // the records the table shows, by their row's data
};

}  // namespace wux::ui
