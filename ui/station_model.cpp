// The station's table model and its filter.
#include "ui/station_model.hpp"

#include <QBrush>
#include <QColor>
#include <algorithm>
#include <cstdio>

#include "devicedata/device_text.hpp"
#include "ui/outcome_look.hpp"
#include "service/job_end.hpp"
#include "ui/svg_icon.hpp"

namespace wux::ui {

namespace {

using service::JobEnd;
using service::JobView;
using service::Step;

// Keeps a table row for each job and brings it up to date from the job's events. JobStarted adds
// the row, the step and progress events copy the job's state into it through Update, and JobEnded
// settles its result or removes it. Rows are looked up by job id at each event, because a removal
// shifts the row numbers, and an id without a row is ignored. Progress is gathered and shown once
// per timer frame, while Tick renews the running times. Changes to cells go out as dataChanged,
// and log lines and records, which no cell shows, as rowChanged. StationFilter narrows the table
// to the failed jobs.
QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The steps whose progress in blocks is shown. No running step compares unequal to all three and
// gives false.
bool IsUpload(std::optional<Step> step) {
  return step == Step::Flash || step == Step::Write || step == Step::Restore;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// The result icons, drawn from SVG at whatever size and pixel ratio they are shown.
QIcon ResultIcon(RowResult result) {
  switch (result) {
    case RowResult::Running:
      return SvgIcon(QStringLiteral(":/station/running.svg"));
    case RowResult::Ok:
      return SvgIcon(QStringLiteral(":/station/ok.svg"));
    case RowResult::Failed:
      return SvgIcon(QStringLiteral(":/station/failed.svg"));
    case RowResult::Interrupted:
      return SvgIcon(QStringLiteral(":/station/interrupted.svg"));
    case RowResult::Skipped:
      return SvgIcon(QStringLiteral(":/station/skipped.svg"));
    case RowResult::NoDevice:
      return SvgIcon(QStringLiteral(":/station/nodevice.svg"));
  }
  // The switch has no default, so a compiler can warn when a new RowResult is not handled; such a
  // value would get an empty icon.
  return {};
}

// A light ground for the result cell; the word and the icon say the same.
QColor ResultColour(RowResult result) {
  switch (result) {
    case RowResult::Ok:
      return GroundOf(EndLook::Ok);
    case RowResult::Failed:
      return GroundOf(EndLook::Failed);
    case RowResult::Interrupted:
      return GroundOf(EndLook::Interrupted);
    case RowResult::Running:
    case RowResult::Skipped:
    case RowResult::NoDevice:
      break;
  }
  // An invalid colour stands for "no ground of its own"; data tests for it and leaves the cell to
  // the palette.
  return {};
}

}  // namespace

StationModel::StationModel(QObject* parent) : QAbstractTableModel(parent) {
  // Single shot: Progress starts it when something is waiting, and it rests when no upload runs.
  progressFrame_.setSingleShot(true);
  progressFrame_.setInterval(kProgressFrameMs);
  connect(&progressFrame_, &QTimer::timeout, this, [this] { ShowProgress(); });
}

int StationModel::rowCount(const QModelIndex& parent) const {
  // A table has no children, so a valid parent, which is a cell, must give 0; otherwise a view
  // could take each cell for the root of another table.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int StationModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant StationModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Indexed by column number, so the order has to follow the column constants used in Cell.
  static const char* const kNames[kColumns] = {"Port", "IMEI",     "Label",  "Version",
                                               "Step", "Progress", "Result", "Time"};
  return section >= 0 && section < kColumns ? QString::fromLatin1(kNames[section]) : QVariant();
}

// The text of a cell, shared by the display, tooltip and accessible roles so that they cannot
// differ. It does not check the row, so callers must pass one that exists.
QString StationModel::Cell(int r, int column) const {
  const StationRow& row = rows_[static_cast<std::size_t>(r)];
  switch (column) {
    case kPort:
      // A job that began on /dev/ttyUSB0 and came back on /dev/ttyUSB1 shows both with an arrow;
      // one that came back on the same port shows it once.
      return Q(EscapeDeviceText(row.port) + (row.portAfter.empty() || row.portAfter == row.port
                                                 ? std::string()
                                                 : " → " + EscapeDeviceText(row.portAfter)));
    case kImei:
      return Q(row.identified ? row.imei : "-");
    case kLabel:
      return Q(row.identified ? EscapeDeviceText(row.label) : std::string());
    case kVersion:
      if (!row.identified) return QStringLiteral("-");
      return Q(row.versionAfter.empty() ? row.versionBefore
                                        : row.versionBefore + " → " + row.versionAfter);
    case kStep:
      if (row.result == RowResult::Running) return Q(row.doing);
      return row.stepAtEnd ? Q(service::StepName(*row.stepAtEnd)) : QString();
    case kProgress:
      // Without a total there is nothing to measure against, so the cell stays empty.
      if (!row.uploading || row.progressMax == 0) return {};
      return QStringLiteral("%1 / %2 blocks")
          .arg(std::min(row.progress, row.progressMax))
          .arg(row.progressMax);
    case kResult:
      switch (row.result) {
        case RowResult::Running:
          return QStringLiteral("running");
        case RowResult::Ok:
          return QStringLiteral("ok");
        case RowResult::Failed:
          return Q("FAILED: " + row.reason);
        case RowResult::Interrupted:
          return Q("interrupted: " + row.reason);
        case RowResult::Skipped:
          return Q("skipped: " + row.reason);
        case RowResult::NoDevice:
          return Q("no device (" + row.reason + ")");
      }
      return {};
    case kTime: {
      if (row.result == RowResult::NoDevice) return {};
      if (row.result != RowResult::Running) return Q(Seconds(row.seconds));
      // Worked out each time the cell is read, so Tick has only to announce the change. The steady
      // clock does not jump when the system time is set.
      const std::chrono::duration<double> running = std::chrono::steady_clock::now() - row.started;
      return Q(Seconds(running.count()));
    }
    default:
      return {};
  }
}

QVariant StationModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const StationRow& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return Cell(index.row(), index.column());
    case Qt::ToolTipRole:
      return index.column() == kResult || index.column() == kPort
                 ? Cell(index.row(), index.column())
                 : QVariant();
    case Qt::AccessibleTextRole:
      if (index.column() == kProgress && row.uploading && row.progressMax > 0) {
        return Cell(index.row(), kProgress);
      }
      return Cell(index.row(), index.column());
    case Qt::DecorationRole:
      return index.column() == kResult ? QVariant(ResultIcon(row.result)) : QVariant();
    case Qt::BackgroundRole:
      // Ground and text colour depend on the same test, so the dark text is never put on a
      // palette's own dark ground.
      if (index.column() == kResult && ResultColour(row.result).isValid()) {
        return QBrush(ResultColour(row.result));
      }
      return {};
    case Qt::ForegroundRole:
      // Dark text on the light grounds, whatever the palette.
      return index.column() == kResult && ResultColour(row.result).isValid()
                 ? QVariant(QBrush(TextOnGround()))
                 : QVariant();
    case kResultRole:
      return static_cast<int>(row.result);
    case kProgressRole:
      // -1 tells a delegate that there is no progress to draw, as distinct from 0, an upload that
      // has just begun.
      if (!row.uploading || row.progressMax == 0) return -1;
      // In thousandths: 32 of 128 blocks gives 250. The 1000ull widens the product so that a large
      // position does not overflow 32 bits, and the minimum keeps the result at 1000 or less.
      return static_cast<int>(std::min(row.progress, row.progressMax) * 1000ull / row.progressMax);
    default:
      return {};
  }
}

int StationModel::RowOf(int jobId) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].jobId == jobId) return static_cast<int>(i);
  }
  return -1;
}

// The pointer is into rows_, so it must not be kept past a call that adds or removes a row.
StationRow* StationModel::Find(int jobId) {
  const int r = RowOf(jobId);
  return r < 0 ? nullptr : &rows_[static_cast<std::size_t>(r)];
}

void StationModel::Changed(int r, int first, int last) {
  emit dataChanged(index(r, first), index(r, last));
}

void StationModel::ShowProgress() {
  std::vector<int> pending;
  // The list is emptied before any signal goes out, so progress that arrives meanwhile joins the
  // next frame instead of changing the list under the loop.
  pending.swap(progressPending_);
  for (const int jobId : pending) {
    const int r = RowOf(jobId);
    // The list holds ids, not rows: a job may have lost its row, or moved up, since its progress
    // came in.
    if (r >= 0) Changed(r, kProgress, kProgress);
  }
}

void StationModel::Clear() {
  beginResetModel();
  rows_.clear();
  // The waiting progress belongs to the rows just dropped, so it goes with them and the timer has
  // nothing left to show.
  progressPending_.clear();
  progressFrame_.stop();
  endResetModel();
}

// Copies the job's state but emits nothing: the caller announces the change once the row is
// complete. The new version and the backup file are written only when the job has them, so a value
// once known is not blanked by a later call.
void StationModel::Update(const JobView& job, StationRow& row) {
  row.port = job.startPort();
  row.portAfter = job.portAfter();
  row.identified = job.identified();
  if (job.identified()) {
    const DeviceInfo& d = job.deviceBefore();
    row.imei = std::to_string(d.Imei);
    row.label = d.DeviceLabel;
    row.versionBefore = VersionText(d.Version);
  }
  if (job.versionAfter()) row.versionAfter = VersionText(*job.versionAfter());
  // A finished job leaves `doing` as it was; JobEnded clears it.
  if (!job.finished()) {
    row.doing =
        job.identified() || job.runningStep() != Step::Identify ? job.Doing() : "identifying";
  }
  row.uploading = IsUpload(job.runningStep()) && !job.finished();
  row.progress = job.progress();
  row.progressMax = job.progressMax();
  if (!job.backupFile().empty()) row.backupFile = job.backupFile();
}

void StationModel::JobStarted(const JobView& job) {
  const int r = static_cast<int>(rows_.size());
  // Views must hear of the new row before rows_ grows, and endInsertRows may come only once it is
  // there.
  beginInsertRows({}, r, r);
  StationRow row;
  row.jobId = job.id();
  row.started = std::chrono::steady_clock::now();
  Update(job, row);
  rows_.push_back(std::move(row));
  endInsertRows();
}

// The step passed in is not needed, since Update asks the job for the one that is running.
void StationModel::StepStarted(const JobView& job, Step) {
  StationRow* row = Find(job.id());
  if (row == nullptr) return;
  Update(job, *row);
  Changed(RowOf(job.id()));
}

void StationModel::StepDone(const JobView& job, Step, const std::string& line) {
  StationRow* row = Find(job.id());
  if (row == nullptr) return;
  Update(job, *row);
  AddLine(job.id(), line);
  Changed(RowOf(job.id()));
}

// Most calls only move the position, so they put the job on the waiting list and leave the drawing
// to the timer. A call that begins or ends an upload also changes the step's text, so the whole
// row is updated and shown at once.
void StationModel::Progress(const JobView& job, unsigned position, unsigned max) {
  StationRow* row = Find(job.id());
  if (row == nullptr || job.finished()) return;
  // Called once a block: only what the progress shows changes.
  const bool uploading = IsUpload(job.runningStep());
  if (row->uploading == uploading && row->progress == position && row->progressMax == max) return;
  const bool stepChanged = row->uploading != uploading;
  row->uploading = uploading;
  row->progress = position;
  row->progressMax = max;
  const int r = RowOf(job.id());
  if (stepChanged) {
    Update(job, *row);
    Changed(r);
  } else {
    // A job is listed once however many blocks come in during a frame: fifty calls lead to one
    // redraw, which shows the latest position.
    if (std::find(progressPending_.begin(), progressPending_.end(), job.id()) ==
        progressPending_.end()) {
      progressPending_.push_back(job.id());
    }
    // A timer already running is not started again, as that would put off its end; a steady stream
    // of blocks could then keep the progress from showing at all.
    if (!progressFrame_.isActive()) progressFrame_.start();
  }
}

void StationModel::LogLine(const JobView& job, std::string_view line) {
  AddLine(job.id(), std::string(line));
}

void StationModel::Box(const JobView& job, std::string_view caption, std::string_view text) {
  AddLine(job.id(), std::string(caption) + ": " + std::string(text));
}

void StationModel::Notice(const JobView& job, const std::string& text) {
  AddLine(job.id(), text);
}

// The one way into a row's log, so the limit and TerminalLine apply to every line. A full log
// drops its oldest line before taking the new one, so it never exceeds kMaxLogLines.
void StationModel::AddLine(int jobId, const std::string& line) {
  StationRow* row = Find(jobId);
  if (row == nullptr) return;
  if (row->log.size() >= kMaxLogLines) row->log.erase(row->log.begin());
  row->log.push_back(TerminalLine(line));
  emit rowChanged(RowOf(jobId));
}

void StationModel::SetRecord(int jobId, const std::string& recordId, const std::string& note) {
  StationRow* row = Find(jobId);
  if (row == nullptr) return;
  // Set before AddLine, whose rowChanged may already make a listener read them.
  row->recordId = recordId;
  row->recordNote = note;
  if (!note.empty()) AddLine(jobId, note);
  emit rowChanged(RowOf(jobId));
}

void StationModel::JobEnded(const JobView& job) {
  const int r = RowOf(job.id());
  if (r < 0) return;
  StationRow& row = rows_[static_cast<std::size_t>(r)];
  switch (service::StationEndOf(job.end())) {
    case service::RoutedEnd::HandedOver:
    case service::RoutedEnd::Released:
      // Not a job: the port went to the job that waits for its device, or waits itself.
      beginRemoveRows({}, r, r);
      // Stands between the begin and end calls, as Qt requires. Progress of this job may still be
      // waiting; ShowProgress finds no row for it and passes on.
      rows_.erase(rows_.begin() + r);
      endRemoveRows();
      return;
    case service::RoutedEnd::Ok:
      row.result = RowResult::Ok;
      break;
    case service::RoutedEnd::Failed:
      row.result = RowResult::Failed;
      break;
    case service::RoutedEnd::Interrupted:
      row.result = RowResult::Interrupted;
      break;
    case service::RoutedEnd::Skipped:
      row.result = RowResult::Skipped;
      break;
    case service::RoutedEnd::NoDevice:
      row.result = RowResult::NoDevice;
      break;
  }
  Update(job, row);
  row.doing.clear();
  row.uploading = false;
  // The step is kept only for a job that did not end well, to show where it stopped; an Ok row has
  // an empty step cell.
  row.stepAtEnd = job.end() == JobEnd::Ok ? std::nullopt : job.runningStep();
  row.reason = row.result == RowResult::Failed ? job.FullReason() : job.reason();
  row.reason = TerminalLine(row.reason);
  row.deviceHolds = job.deviceHolds();
  // From here on the time cell shows this fixed figure and Tick passes the row by.
  row.seconds = job.seconds();
  // Both signals are needed: this one redraws the cells, the next tells listeners to read the
  // details that no cell shows, such as what the device holds.
  Changed(r);
  emit rowChanged(r);
}

// Only the time cell of running rows is announced, so a long table of finished jobs costs no
// redraw.
void StationModel::Tick() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].result == RowResult::Running) Changed(static_cast<int>(i), kTime, kTime);
  }
}

void StationFilter::setFailedOnly(bool on) {
  // Filtering again goes through every row, so a call that changes nothing stops here.
  if (on == failedOnly_) return;
  failedOnly_ = on;
  invalidateFilter();
}

bool StationFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (!failedOnly_) return true;
  const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
  // Reads the result's number, not the shown text, so the wording can change freely. Column 0 will
  // do, since data gives this role for any column. Interrupted and skipped rows are hidden too.
  return index.data(StationModel::kResultRole).toInt() == static_cast<int>(RowResult::Failed);
}

}  // namespace wux::ui
