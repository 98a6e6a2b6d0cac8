#include "service/job_record.hpp"

#include <QCoreApplication>
#include <QFile>
#include <chrono>

#include "devicedata/device_text.hpp"
#include "service/backup.hpp"

namespace wux::service {

namespace {

std::int64_t Ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string ApplicationName() {
  const QString name =
      QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
  return name.isEmpty() ? std::string("wux") : name.toStdString();
}

// The SHA-256 of a file's bytes as they are now; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  QFile file(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                             static_cast<std::size_t>(bytes.size())));
}

}  // namespace

Record NewRecord(const RecordContext& context) {
  Record record = NewRecord(context.program.empty() ? ApplicationName() : context.program);
  if (!context.station.empty()) record.station = context.station;
  if (!context.operatorName.empty()) record.operatorName = context.operatorName;
  return record;
}

bool LeavesRecord(const Job& job) {
  if (!job.finished() || !job.identified()) return false;
  switch (job.end()) {
    case JobEnd::Ok:
    case JobEnd::Failed:
    case JobEnd::Refused:
    case JobEnd::Interrupted:
      return true;
    default:
      return false;
  }
}

RecordImage ImageRecordOf(const FirmwareImage& image) {
  RecordImage r;
  r.major = image.major;
  r.size = image.size;
  r.sha256 = Sha256Hex(std::span(image.data, image.size));
  return r;
}

std::string AskedText(const Plan& plan) {
  if (plan.kind != "station") return plan.kind;
  std::string text;
  for (Step step : plan.steps) {
    // Identify and Read come first; the read after a firmware upload is part of finding the
    // device again.
    if (step == Step::Identify || step == Step::Read || step == Step::FindAgain) continue;
    text += (text.empty() ? ": " : ", ") + std::string(StepName(step));
  }
  return "station" + (text.empty() ? std::string(": read") : text);
}

Record RecordOf(const Job& job, const RecordContext& context) {
  Record r = NewRecord(context);
  r.startMs = Ms(job.startTime());
  r.endMs = Ms(job.endTime());
  r.port = job.startPort();
  r.portAfter = job.portAfter();
  if (job.identified()) {
    SetDevice(r, job.deviceBefore());
    if (job.versionAfter()) r.versionAfter = VersionText(*job.versionAfter());
  }
  r.asked = AskedText(job.plan());
  for (Step step : job.stepsDone()) r.steps.push_back(StepName(step));
  if (job.runningStep()) r.stepAtEnd = StepName(*job.runningStep());
  switch (job.end()) {
    case JobEnd::Ok:
      r.outcome = RecordOutcome::Ok;
      break;
    case JobEnd::Refused:
      r.outcome = RecordOutcome::Refused;
      break;
    case JobEnd::Interrupted:
      r.outcome = RecordOutcome::Interrupted;
      break;
    default:
      r.outcome = RecordOutcome::Failed;
      break;
  }
  if (r.outcome != RecordOutcome::Ok) r.reason = job.FullReason();
  r.deviceMayHold = job.deviceHolds();
  if (job.firmwareImage() != nullptr) r.image = ImageRecordOf(*job.firmwareImage());
  if (job.sectorBefore()) {
    SetSectors(r, *job.sectorBefore(), job.sectorSent() ? &*job.sectorSent() : nullptr);
  }
  if (!job.backupFile().empty()) {
    r.backupPath = job.backupFile();
    r.backupSha256 = FileSha256(job.backupFile());
  }
  return r;
}

JobRecorder::JobRecorder(RecordKeeper& keeper, RecordContext context)
    : keeper_(keeper), context_(std::move(context)) {}

void JobRecorder::JobEnded(const Job& job) {
  if (keeper_.off() || !LeavesRecord(job)) return;
  const Record record = RecordOf(job, context_);
  const StoreResult result = keeper_.Store(record);
  if (onStored) onStored(job, record, result);
}

}  // namespace wux::service
