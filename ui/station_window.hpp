// wuxstation's window: the station of the service layer, planned, started, watched and stopped
// from one window, with the service records' history beside it.
//
// The Station tab holds the plan (ports, backup, firmware, the three networks, jobs at once and
// the count), Start and Stop, the table of jobs with its "failed only" filter, the counts below
// it, and the details of the selected job. The History tab asks the service records. The window
// runs the service layer's Station and JobRecorder and shows what they tell; it decides nothing
// of what a job does.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/records_keeper.hpp"
#include "records/records_thread.hpp"
#include "service/job_record.hpp"
#include "service/station.hpp"
#include "service/station_profile.hpp"
#include "service/station_run.hpp"
#include "ui/controls.hpp"
#include "ui/station_model.hpp"

namespace wux::ui {

// What the window starts with.
struct StationSetup {
  service::StationProfile profile;
  std::string profilePath;  // the profile it came from, if any
  bool locked = false;      // the plan is shown but cannot be changed
  std::string recordsUrl;   // as ChooseRecordsUrl() gives it
  service::RecordContext context;
  // For tests: the jobs' timing and how often the port list is looked at.
  service::JobTiming timing;
  int pollMs = 250;
  // How long "only if needed" waits for the records' answer about a device, and the History
  // tab for the answer to its question.
  int flashAnswerMs = service::FlashIfNeeded::kDefaultAnswerMs;
  int historyAnswerMs = 10000;
  // For tests: the store the History tab and "only if needed" ask (MakeRecordStore()).
  service::RecordStoreMaker makeStore;
  // A pipe that a signal writes a byte to (SIGTERM, SIGINT, SIGHUP): a wait for the records'
  // answer about a device ends when it can be read. -1: none.
  int interruptFd = -1;
};

class StationWindow : public QWidget {
  Q_OBJECT
 public:
  explicit StationWindow(StationSetup setup, QWidget* parent = nullptr);
  ~StationWindow() override;

  // --- the plan ---
  // The plan as the panel shows it; what is wrong with it, when it cannot run, in `error`.
  service::StationProfile Profile() const;
  std::string PlanError() const;
  void LoadProfile(const service::StationProfile& profile);
  bool locked() const { return locked_; }
  // Opens and saves profiles; false and the reason shown when it did not work.
  bool OpenProfile(const std::string& path);
  bool SaveProfile(const std::string& path);

  // --- the run ---
  // Starts the station with the plan shown; false (and the reason shown) when the plan cannot run.
  bool Start();
  // Ends the running jobs (port closed, what each device may hold recorded).
  void Stop();
  bool running() const { return station_ != nullptr && !station_->ended(); }
  // Stops what runs and calls `done` once every job has ended and been recorded (at once when
  // nothing runs): SIGTERM and SIGINT.
  void StopThen(std::function<void()> done);
  // Tries the selected failed job's device again on its port.
  void TryAgain();
  const service::Station* station() const { return station_; }

  // Asked before the window closes while jobs run; true closes (the jobs stop first). By default
  // a question box.
  std::function<bool()> confirmClose;

  // --- the parts, for tests and assistive technology ---
  QTabWidget* tabs() const { return tabs_; }
  QLineEdit* portsEdit() const { return ports_; }
  QCheckBox* backupCheck() const { return backup_; }
  QLineEdit* backupEdit() const { return backupDir_; }
  QPushButton* backupChoose() const { return backupChoose_; }
  QComboBox* firmwareBox() const { return firmware_; }
  QCheckBox* keepCheck(int row) const { return rows_[row].keep; }
  ByteEdit* ssidEdit(int row) const { return rows_[row].ssid; }
  ByteEdit* passwordEdit(int row) const { return rows_[row].password; }
  QLabel* ssidCounter(int row) const { return rows_[row].ssidCount; }
  QLabel* passwordCounter(int row) const { return rows_[row].passwordCount; }
  QCheckBox* verifyCheck() const { return verify_; }
  QSpinBox* jobsSpin() const { return jobs_; }
  QSpinBox* countSpin() const { return count_; }
  QCheckBox* savePasswordsCheck() const { return savePasswords_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* stopButton() const { return stop_; }
  QLabel* messageLabel() const { return message_; }
  QTableView* table() const { return table_; }
  StationModel* model() const { return model_; }
  StationFilter* filter() const { return filter_; }
  QCheckBox* failedOnlyCheck() const { return failedOnly_; }
  QLabel* countsLabel() const { return counts_; }
  QPlainTextEdit* detailsView() const { return details_; }
  QPushButton* tryAgainButton() const { return tryAgain_; }
  QLineEdit* historyImei() const { return historyImei_; }
  QPushButton* historySearch() const { return historySearch_; }
  QPushButton* yesterdayButton() const { return yesterday_; }
  QPushButton* beforeChangeButton() const { return beforeChange_; }
  QPushButton* failuresButton() const { return failures_; }
  QPushButton* exportButton() const { return export_; }
  QTableWidget* historyTable() const { return history_; }
  QLabel* historyStatus() const { return historyStatus_; }

  // The History tab's questions; each asks the records on a thread of their own and fills the
  // history table when they answer. A question they do not answer within historyAnswerMs is
  // given up (the tab says so and what to try), and the next one is asked on a new connection.
  void SearchHistory();
  void ServicedYesterday();
  void HeldBeforeChange();
  void FailuresThisWeek();
  // Writes the records the history table shows to `path` as CSV; empty when done, else why not.
  std::string ExportCsv(const std::string& path);
  // The keys of Start and Stop.
  static QKeySequence StartKey();
  static QKeySequence StopKey();

 signals:
  // A profile was opened or saved through the window's buttons.
  void profileChanged(const QString& path);
  // The station has ended (its count reached, or stopped) and every job has been recorded.
  void ended();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct RowEdits {
    QCheckBox* keep = nullptr;
    ByteEdit* ssid = nullptr;
    ByteEdit* password = nullptr;
    QLabel* ssidCount = nullptr;
    QLabel* passwordCount = nullptr;
    bool passwordKept = false;     // the plan keeps the device's password though the row is given
    bool passwordMissing = false;  // a password the profile did not keep: to be typed again
  };

  QWidget* BuildStationTab();
  QWidget* BuildHistoryTab();
  void SetUpKeys();
  void ShowMessage(const std::string& text);
  void ApplyLock();
  void RowChanged(int row);
  void ShowCounts();
  void ShowDetails();
  int SelectedRow() const;
  void Ended();
  void AskRecords(const service::RecordQuery& query, const QString& what, bool heldBefore);
  void ShowRecords(int question, bool asked, std::vector<service::Record> found,
                   const std::string& error, bool heldBefore);
  void HistoryTimedOut(int question);
  void ChooseBackupFolder();
  void ChooseOpenProfile();
  void ChooseSaveProfile();
  void ChooseExport();

  StationSetup setup_;
  bool locked_ = false;
  std::unique_ptr<service::RecordKeeper> keeper_;
  // The History tab's connection, its answers, the question asked last and its time limit.
  std::unique_ptr<service::RecordsThread> historyAsker_;
  service::ReplyBox replies_;
  int question_ = 0;
  bool questionOpen_ = false;
  QTimer historyLimit_;
  std::unique_ptr<service::StationRun> run_;
  service::Station* station_ = nullptr;  // run_'s
  std::function<void()> afterStop_;
  QElapsedTimer since_;
  QTimer tick_;

  QTabWidget* tabs_ = nullptr;
  QLineEdit* ports_ = nullptr;
  QCheckBox* backup_ = nullptr;
  QLineEdit* backupDir_ = nullptr;
  QPushButton* backupChoose_ = nullptr;
  QComboBox* firmware_ = nullptr;
  std::array<RowEdits, 3> rows_{};
  QCheckBox* showPasswords_ = nullptr;
  QCheckBox* verify_ = nullptr;
  QSpinBox* jobs_ = nullptr;
  QSpinBox* count_ = nullptr;
  QCheckBox* savePasswords_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QLabel* message_ = nullptr;
  StationModel* model_ = nullptr;
  StationFilter* filter_ = nullptr;
  QTableView* table_ = nullptr;
  QCheckBox* failedOnly_ = nullptr;
  QLabel* counts_ = nullptr;
  QPlainTextEdit* details_ = nullptr;
  QPushButton* tryAgain_ = nullptr;
  QLineEdit* historyImei_ = nullptr;
  QPushButton* historySearch_ = nullptr;
  QPushButton* yesterday_ = nullptr;
  QPushButton* beforeChange_ = nullptr;
  QPushButton* failures_ = nullptr;
  QPushButton* export_ = nullptr;
  QTableWidget* history_ = nullptr;
  QLabel* historyStatus_ = nullptr;
  std::vector<service::Record> shown_;  // the records the history table shows
};

}  // namespace wux::ui
