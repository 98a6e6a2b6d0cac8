#include "service/job_record.hpp"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "devicedata/device_text.hpp"
#include "records/records_time.hpp"
#include "service/backup.hpp"
#include "service/job_end.hpp"

namespace wux::service {

namespace {

std::int64_t Ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string ApplicationName() {
  // Without an application object the name stays empty, and the fixed name below is used.
  const QString name =
      QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
  return name.isEmpty() ? std::string("wux") : name.toStdString();
}

// The SHA-256 of a file's bytes as they are now; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  QFile file(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())));
  // An empty file that opens still yields the hash of zero bytes, so it differs from one that
  // cannot be opened.
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                             static_cast<std::size_t>(bytes.size())));
}

}  // namespace

Record NewRecord(const RecordContext& context) {
  // A string argument selects the other overload, which sets the defaults that the lines below
  // replace.
  Record record = NewRecord(context.program.empty() ? ApplicationName() : context.program);
  if (!context.station.empty()) record.station = context.station;
  if (!context.operatorName.empty()) record.operatorName = context.operatorName;
  return record;
}

bool LeavesRecord(const JobView& job) {
  return job.finished() && job.identified() && RecordOutcomeOf(job.end()).has_value();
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
    if (const auto after = VersionAfterJob(job)) r.versionAfter = VersionText(*after);
  }
  r.asked = AskedText(job.plan());
  for (Step step : job.stepsDone()) r.steps.push_back(StepName(step));
  if (job.runningStep()) r.stepAtEnd = StepName(*job.runningStep());
  r.outcome = RecordOutcomeOf(job.end()).value_or(RecordOutcome::Failed);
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
  // A job of a run with a values list names the list, and the line when the device was on it.
  if (job.plan().values) {
    r.valuesSha256 = job.plan().values->sha256;
    r.valuesLine = job.valuesLine();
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

struct FlashIfNeeded::Shared {
  std::mutex mutex;
  std::condition_variable answered;
  std::atomic<bool> cancelled{false};
  // A question has gone unanswered past the limit and its call has not returned yet.
  bool stalled = false;
};

namespace {

// One caller's question, shared with the call on the store's thread.
struct Question {
  bool started = false;    // the store's thread has begun it
  bool abandoned = false;  // the caller has stopped waiting
  bool done = false;
  ImageRecords found;
};

std::string SecondsText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

FlashIfNeeded::FlashIfNeeded(RecordsLocation location, int answerMs, RecordStoreMaker make)
    : location_(std::move(location)), answerMs_(answerMs), shared_(std::make_shared<Shared>()) {
  if (location_.kind != RecordsLocation::Kind::None) {
    thread_ = std::make_unique<RecordsThread>(location_, std::move(make));
  }
}

FlashIfNeeded::~FlashIfNeeded() {
  if (!thread_) return;
  std::lock_guard lock(shared_->mutex);
  // A stalled call is not waited for: the program ends without it.
  thread_->setExitWait(shared_->stalled ? 0 : 250);
}

void FlashIfNeeded::Cancel() {
  shared_->cancelled = true;
  shared_->answered.notify_all();
}

FlashAdvice FlashIfNeeded::operator()(const JobView& job) {
  const FirmwareImage* image = FindFirmware(job.deviceBefore().Version[0]);
  if (image == nullptr || !thread_) return {};
  const auto cannotAsk = [](const std::string& why) {
    return FlashAdvice{std::nullopt, "cannot ask the records whether the firmware is there: " +
                                         TerminalLine(why) + "; the firmware is uploaded"};
  };
  const auto stopping = [] {
    return FlashAdvice{std::nullopt,
                       "the records were not asked whether the firmware is there: the jobs are "
                       "being stopped; the firmware is uploaded"};
  };
  if (shared_->cancelled) return stopping();
  auto question = std::make_shared<Question>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stalled) {
      return {std::nullopt, "the records have not answered an earlier question yet (none within " +
                                SecondsText(answerMs_) + "); the firmware is uploaded"};
    }
  }
  const DeviceInfo device = job.deviceBefore();
  const std::shared_ptr<Shared> shared = shared_;
  thread_->Post([shared, question, device, image](RecordStore* store) {
    {
      std::lock_guard lock(shared->mutex);
      if (question->abandoned) return;  // its caller has given up: not asked after all
      question->started = true;
    }
    ImageRecords found;
    std::string error;
    if (!store->isOpen() && !store->Open(&error)) {
      found.error = error;
    } else {
      found = ImageAlreadyThere(*store, device, *image, NowMs());
      if (!found.asked) store->Close();  // connected again for the next device
    }
    std::lock_guard lock(shared->mutex);
    question->found = std::move(found);
    question->done = true;
    // The call that stalled has returned: the next caller asks again.
    if (question->abandoned) shared->stalled = false;
    shared->answered.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerMs_);
  ImageRecords found;
  {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
      // In short slices, so that stopAsked is heard.
      const auto until =
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      shared_->answered.wait_until(lock, until,
                                   [&] { return question->done || shared_->cancelled; });
      if (question->done) break;
      const bool stop = shared_->cancelled || (stopAsked && stopAsked());
      if (stop || std::chrono::steady_clock::now() >= deadline) {
        question->abandoned = true;
        if (question->started) shared_->stalled = true;
        if (stop) return stopping();
        return {std::nullopt, "the records did not answer within " + SecondsText(answerMs_) +
                                  "; the firmware is uploaded"};
      }
    }
    found = std::move(question->found);
  }
  if (!found.asked) return cannotAsk(found.error);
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
    : keeper_(keeper), context_(std::move(context)), self_(std::make_shared<JobRecorder*>(this)) {}

JobRecorder::~JobRecorder() {
  *self_ = nullptr;
}

void JobRecorder::JobEnded(const JobView& job) {
  if (keeper_.off() || !LeavesRecord(job)) return;
  const Record record = RecordOf(job, context_);
  // The job as it ended, for the answer that comes later.
  keeper_.StoreLater(record,
                     [self = self_, view = JobView(job), record](const StoreResult& result) {
                       JobRecorder* recorder = *self;
                       if (recorder != nullptr && recorder->onStored)
                         recorder->onStored(view, record, result);
                     });
}

void JobRecorder::StationEnded(const StationCounts&, bool) {
  Finish();
}

void JobRecorder::Finish() {
  keeper_.Finish();
}

}  // namespace wux::service
