#include "service/job_record.hpp"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <chrono>

#include "devicedata/device_text.hpp"
#include "service/backup.hpp"
#include "service/records_time.hpp"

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
    // The engine marks its device identified only after it has reported the identification, so
    // the copy a job keeps may not say so: the job's own word decides.
    r.identified = true;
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

std::optional<Record> ImageAlreadyThere(RecordStore& store, const DeviceInfo& device,
                                        const FirmwareImage& image, std::string* error) {
  const std::string sha = ImageRecordOf(image).sha256;
  const std::string version = VersionText(device.Version);
  RecordQuery query;
  query.imei = std::to_string(device.Imei);
  std::optional<Record> found;
  const bool asked = store.ForEach(
      query,
      [&](const Record& r) {
        const bool flashed = std::find(r.steps.begin(), r.steps.end(),
                                       std::string(StepName(Step::Flash))) != r.steps.end();
        if (flashed && r.image && r.image->sha256 == sha && r.versionAfter == version) {
          found = r;
          return false;
        }
        return true;
      },
      error);
  if (!asked) return std::nullopt;
  return found;
}

FlashIfNeeded::FlashIfNeeded(RecordsLocation location) : location_(std::move(location)) {}

FlashIfNeeded::~FlashIfNeeded() = default;

std::optional<std::string> FlashIfNeeded::operator()(const Job& job) {
  const FirmwareImage* image = FindFirmware(job.deviceBefore().Version[0]);
  if (image == nullptr || location_.kind == RecordsLocation::Kind::None) return std::nullopt;
  std::string error;
  if (!store_) store_ = MakeRecordStore(location_);
  if (!store_->isOpen() && !store_->Open(&error)) {
    store_.reset();  // asked again for the next device
    if (onError) onError(job, error + "; the firmware is uploaded");
    return std::nullopt;
  }
  const std::optional<Record> done = ImageAlreadyThere(*store_, job.deviceBefore(), *image, &error);
  if (!error.empty()) {
    store_->Close();
    if (onError) onError(job, error + "; the firmware is uploaded");
    return std::nullopt;
  }
  if (!done) return std::nullopt;
  return "the records show that this device received this image (" +
         ImageRecordOf(*image).sha256.substr(0, 12) + "…, " + std::to_string(image->size) +
         " bytes) on " + LocalTimeText(done->endMs) + " and it reports " +
         VersionText(job.deviceBefore().Version) + " since (record " + done->id + ")";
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
