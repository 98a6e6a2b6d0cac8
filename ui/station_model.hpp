// The station's table: one row per job, kept from the station's events.
//
// A row copies what it shows from the job at each event, so that it stays when the station has
// deleted the job. A job that turns out to be no job of its own (its port went to the job that
// waits for the device there, or was only looked at) leaves no row.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/station.hpp"

namespace wux::ui {

// How a row's job stands.
enum class RowResult { Running, Ok, Failed, Interrupted, Skipped, NoDevice };


struct StationRow {
  int jobId = 0;
  std::string port;       // where the job started
  std::string portAfter;  // where the device came back after its firmware; empty: not moved
  bool identified = false;
  std::string imei;
  std::string label;  // device bytes
  std::string versionBefore;
  std::string versionAfter;
  std::string doing;  // what the job does now; empty when it ended
  std::optional<service::Step> stepAtEnd;
  bool uploading = false;  // a firmware or settings upload runs: the progress shows blocks
  unsigned progress = 0;
  unsigned progressMax = 0;
  RowResult result = RowResult::Running;
  std::string reason;  // why it did not end ok, on one line
  std::string deviceHolds;
  std::string backupFile;
  std::string recordId;
  std::string recordNote;  // where the record went when not into the store, and why
  double seconds = 0;      // once ended
  std::chrono::steady_clock::time_point started{};
  std::vector<std::string> log;  // the job's lines: steps, notices, boxes, the engine's log

  // The port where the device is now: where it came back, else where the job started.
  const std::string& PortNow() const { return portAfter.empty() ? port : portAfter; }
};

class StationModel : public QAbstractTableModel, public service::StationObserver {
  Q_OBJECT
 public:
  enum Column { kPort, kImei, kLabel, kVersion, kStep, kProgress, kResult, kTime, kColumns };
  // Roles beyond Qt's own.
  enum Role {
    kResultRole = Qt::UserRole + 1,  // the RowResult, as an int
    kProgressRole,                   // progress in per mille, -1 when none is shown
  };
  // The most log lines a row keeps; older ones give way.
  static constexpr std::size_t kMaxLogLines = 2000;
  // Progress comes once a block of every upload, hundreds of times a second; the table hears of
  // it at most once this often, and paints the bars once for all that came in between.
  static constexpr int kProgressFrameMs = 100;

  explicit StationModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  const StationRow& row(int r) const { return rows_[static_cast<std::size_t>(r)]; }
  // The row of a job, or -1.
  int RowOf(int jobId) const;
  // The text of a cell, as shown.
  QString Cell(int r, int column) const;
  // Forgets every row (a new run starts).
  void Clear();
  // The record that was stored for a job, and what was said about where it went.
  void SetRecord(int jobId, const std::string& recordId, const std::string& note);
  // A line of its own for a job (a record that could not be stored).
  void AddLine(int jobId, const std::string& line);
  // Redraws the running rows' times.
  void Tick();

  // StationObserver.
  void JobStarted(const service::JobView& job) override;
  void StepStarted(const service::JobView& job, service::Step step) override;
  void StepDone(const service::JobView& job, service::Step step, const std::string& line) override;
  void Progress(const service::JobView& job, unsigned position, unsigned max) override;
  void LogLine(const service::JobView& job, std::string_view line) override;
  void Box(const service::JobView& job, std::string_view caption, std::string_view text) override;
  void Notice(const service::JobView& job, const std::string& text) override;
  void JobEnded(const service::JobView& job) override;

 signals:
  // A row's details changed (its log, its record): the details view follows.
  void rowChanged(int row);

 private:
  StationRow* Find(int jobId);
  void Update(const service::JobView& job, StationRow& row);
  void Changed(int r, int first = 0, int last = kColumns - 1);
  void ShowProgress();

  std::vector<StationRow> rows_;
  QTimer progressFrame_;
  std::vector<int> progressPending_;  // jobs whose progress moved since the table last heard
};

// The table with its "failed only" filter: rows whose job failed (refused devices among them).
class StationFilter : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void setFailedOnly(bool on);
  bool failedOnly() const { return failedOnly_; }

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  bool failedOnly_ = false;
};

}  // namespace wux::ui
