// The shop's questions to the service records.
#include "records/records_questions.hpp"

#include <QDate>
#include <QDateTime>

#include "records/records_time.hpp"

namespace wux::service {

bool NeedsImei(RecordsQuestion question) {
  return question == RecordsQuestion::Device || question == RecordsQuestion::HeldBeforeChange;
}

RecordQuery QueryFor(RecordsQuestion question, const std::string& imei, std::int64_t nowMs) {
  RecordQuery q;
  std::string error;
  switch (question) {
    case RecordsQuestion::Latest:
      q.limit = kLatestRecords;
      break;
    case RecordsQuestion::Device:
    case RecordsQuestion::HeldBeforeChange:
      q.imei = imei;
      break;
    case RecordsQuestion::ServicedYesterday:
      q.sinceMs = ParseWhen("yesterday", false, nowMs, &error);
      q.untilMs = ParseWhen("yesterday", true, nowMs, &error);
      q.outcome = RecordOutcome::Ok;
      break;
    case RecordsQuestion::FailuresThisWeek: {
      const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::LocalTime).date();
      const QDate monday = today.addDays(1 - today.dayOfWeek());
      q.sinceMs = monday.startOfDay(Qt::LocalTime).toMSecsSinceEpoch();
      break;
    }
  }
  return q;
}

bool Answers(RecordsQuestion question, const Record& r) {
  switch (question) {
    case RecordsQuestion::HeldBeforeChange:
      // A job that wrote settings which differ, or whose firmware brought another version.
      return !r.changedFields.empty() ||
             (!r.versionAfter.empty() && r.versionAfter != r.versionBefore);
    case RecordsQuestion::FailuresThisWeek:
      return r.outcome == RecordOutcome::Failed || r.outcome == RecordOutcome::Refused;
    case RecordsQuestion::Latest:
    case RecordsQuestion::Device:
    case RecordsQuestion::ServicedYesterday:
      break;
  }
  return true;
}

}  // namespace wux::service
