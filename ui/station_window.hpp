// wuxstation's window: the station of the service layer, planned, started, watched and stopped
// from one window, with the service records' history beside it.
//
// The window is made of four panels: the plan (ui/plan_panel.*) above the jobs (ui/jobs_panel.*)
// on the Station tab, the history (ui/history_panel.*) on the History tab, and an order's
// progress (ui/order_panel.*) on the Order tab. It runs the
// service layer's StationRun and tells the panels what it tells; it decides nothing of what a
// job does.
#pragma once

#include <QSize>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "records/records_keeper.hpp"
#include "records/records_thread.hpp"
#include "service/job_record.hpp"
#include "service/station.hpp"
#include "service/station_profile.hpp"
#include "service/station_run.hpp"
#include "ui/history_panel.hpp"
#include "ui/jobs_panel.hpp"
#include "ui/order_panel.hpp"
#include "ui/plan_panel.hpp"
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
  // A values list for the run (empty: none), its passwords file, and the end of the run once
  // every device of it is done.
  std::string valuesPath;
  std::string valuesPasswordsPath;
  bool untilDone = false;
};

class StationWindow : public QWidget {
  Q_OBJECT
 public:
  explicit StationWindow(StationSetup setup, QWidget* parent = nullptr);
  ~StationWindow() override;

  // The size the window opens at when no size was kept: on a 1280x800 screen, with its frame
  // and a desktop's panel, every column of the jobs table shows.
  static QSize DefaultSize();

  // --- the panels, for tests and assistive technology ---
  QTabWidget* tabs() const { return tabs_; }
  PlanPanel& plan() const { return *plan_; }
  JobsPanel& jobs() const { return *jobs_; }
  HistoryPanel& history() const { return *history_; }
  OrderPanel& order() const { return *order_; }
  // The jobs table's rows (the program's loop-lateness measure looks at them).
  StationModel* model() const { return jobs_->model(); }

  // --- the plan ---
  // The plan as the panel shows it, and what keeps it from running (empty: nothing).
  service::StationProfile Profile() const { return plan_->Profile(); }
  std::string PlanError() const;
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
  void SetUpKeys();
  void ShowMessage(const std::string& text);
  void ApplyLock();
  void Ended();
  void ShowProfilePath(const std::string& path);

  StationSetup setup_;
  bool locked_ = false;
  std::unique_ptr<service::RecordKeeper> keeper_;
  std::unique_ptr<service::StationRun> run_;
  service::Station* station_ = nullptr;  // run_'s
  std::function<void()> afterStop_;

  QTabWidget* tabs_ = nullptr;
  PlanPanel* plan_ = nullptr;
  JobsPanel* jobs_ = nullptr;
  HistoryPanel* history_ = nullptr;
  OrderPanel* order_ = nullptr;
};

}  // namespace wux::ui
