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

bool LeavesRecord(const JobView& job) {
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
  if (plan.kind != PlanKind::Station) return PlanKindName(plan.kind);
  std::string text;
  for (Step step : plan.steps) {
    // Identify and Read come first; the read after a firmware upload is part of finding the
    // device again.
    if (step == Step::Identify || step == Step::Read || step == Step::FindAgain) continue;
    text += (text.empty() ? ": " : ", ") + std::string(StepName(step));
  }
  return "station" + (text.empty() ? std::string(": read") : text);
}

Record RecordOf(const JobView& job, const RecordContext& context) {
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

std::optional<std::string> WhyRecordDoesNotCount(const Record& r, const DeviceInfo& device,
                                                 const std::string& imageSha256,
                                                 std::int64_t nowMs) {
  if (r.imported) {
    return std::string("it was brought in by records import, not stored by the job that made it");
  }
  if (r.imei != std::to_string(device.Imei)) return std::string("it is of another IMEI");
  if (!r.identified) return std::string("it names no identity words");
  if (r.identityWords !=
      std::array<std::uint32_t, 3>{device.IdWord1, device.IdWord2, device.IdWord3}) {
    return "it is of another device with this IMEI (Id " +
           IdentityWordsText(r.identityWords[0], r.identityWords[1], r.identityWords[2]) +
           ", this one " + IdentityWordsText(device.IdWord1, device.IdWord2, device.IdWord3) + ")";
  }
  if (!r.image) return std::string("it names no image");
  if (r.image->sha256 != imageSha256) {
    return "it names another image (sha256 " + EscapeDeviceText(r.image->sha256.substr(0, 12)) +
           "…)";
  }
  if (r.outcome != RecordOutcome::Ok) return "it ended " + std::string(OutcomeText(r.outcome));
  if (std::find(r.steps.begin(), r.steps.end(), std::string(StepName(Step::Flash))) ==
      r.steps.end()) {
    return std::string("the upload is not among the steps it did");
  }
  const std::string now = VersionText(device.Version);
  if (r.versionAfter.empty()) {
    return std::string("it does not say which version the device came back with");
  }
  if (r.versionAfter != now) {
    return "the device came back reporting " + EscapeDeviceText(r.versionAfter) + " and reports " +
           now + " now";
  }
  if (r.startMs > nowMs || r.endMs > nowMs) {
    return "it is dated in the future (" + LocalTimeText(std::max(r.startMs, r.endMs)) + ")";
  }
  return std::nullopt;
}

ImageRecords ImageAlreadyThere(RecordStore& store, const DeviceInfo& device,
                               const FirmwareImage& image, std::int64_t nowMs) {
  const std::string sha = ImageRecordOf(image).sha256;
  const std::array<std::uint32_t, 3> words{device.IdWord1, device.IdWord2, device.IdWord3};
  RecordQuery query;
  query.imei = std::to_string(device.Imei);
  ImageRecords result;
  result.asked = store.ForEach(
      query,
      [&](const Record& r) {
        if (!r.image) return true;  // no upload was begun
        const std::optional<std::string> why = WhyRecordDoesNotCount(r, device, sha, nowMs);
        if (!why) {
          result.done = r;
          return false;
        }
        // The newest upload this store saw given to this very device decides: after a failed,
        // interrupted or other upload, an older good one says nothing of what it holds now.
        const bool own = !r.imported && r.identified && r.identityWords == words;
        if (own || !result.other) {
          result.other = r;
          result.whyNot = *why;
        }
        return !own;
      },
      &result.error);
  if (!result.asked) {
    result.done.reset();
    result.other.reset();
  }
  return result;
}

FlashIfNeeded::FlashIfNeeded(RecordsLocation location) : location_(std::move(location)) {}

FlashIfNeeded::~FlashIfNeeded() = default;

FlashAdvice FlashIfNeeded::operator()(const JobView& job) {
  const FirmwareImage* image = FindFirmware(job.deviceBefore().Version[0]);
  if (image == nullptr || location_.kind == RecordsLocation::Kind::None) return {};
  const auto cannotAsk = [](const std::string& why) {
    return FlashAdvice{std::nullopt, "cannot ask the records whether the firmware is there: " +
                                         TerminalLine(why) + "; the firmware is uploaded"};
  };
  std::string error;
  if (!store_) store_ = MakeRecordStore(location_);
  if (!store_->isOpen() && !store_->Open(&error)) {
    store_.reset();  // asked again for the next device
    return cannotAsk(error);
  }
  const ImageRecords found = ImageAlreadyThere(*store_, job.deviceBefore(), *image, NowMs());
  if (!found.asked) {
    store_->Close();
    return cannotAsk(found.error);
  }
  if (!found.done) {
    if (!found.other) return {};
    return {std::nullopt, "the firmware is uploaded: the record " + found.other->id + " of " +
                              LocalTimeText(found.other->startMs) +
                              " does not count: " + found.whyNot};
  }
  const Record& done = *found.done;
  return {"the records show that this device received this image (" +
              ImageRecordOf(*image).sha256.substr(0, 12) + "…, " + std::to_string(image->size) +
              " bytes) on " + LocalTimeText(done.endMs) + " and it reports " +
              VersionText(job.deviceBefore().Version) + " since (record " + done.id + ")",
          {}};
}

JobRecorder::JobRecorder(RecordKeeper& keeper, RecordContext context)
    : keeper_(keeper), context_(std::move(context)) {}

void JobRecorder::JobEnded(const JobView& job) {
  if (keeper_.off() || !LeavesRecord(job)) return;
  const Record record = RecordOf(job, context_);
  const StoreResult result = keeper_.Store(record);
  if (onStored) onStored(job, record, result);
}

}  // namespace wux::service
