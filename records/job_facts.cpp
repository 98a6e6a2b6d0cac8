// The facts a journal line and a record share.
#include "records/job_facts.hpp"

#include "devicedata/device_text.hpp"
#include "files/utc_text.hpp"

namespace wux::service {

std::string FactJson(const JobFacts& f, Fact fact) {
  switch (fact) {
    case Fact::Start:
      return JsonText(f.start);
    case Fact::End:
      return JsonText(f.end);
    case Fact::Port:
      return JsonTextOrNull(f.port);
    case Fact::PortAfter:
      return JsonTextOrNull(f.portAfter);
    case Fact::IdentityWords:
      return f.identified
                 ? IdentityWordsJson(f.identityWords[0], f.identityWords[1], f.identityWords[2])
                 : "null";
    case Fact::Label:
      return f.identified ? JsonText(f.label) : JsonTextOrNull(f.label);
    case Fact::LabelHex:
      return f.identified || !f.label.empty() ? "\"" + HexBytes(f.label) + "\"" : "null";
    case Fact::Imei:
      return f.identified ? JsonText(f.imei) : JsonTextOrNull(f.imei);
    case Fact::VersionBefore:
      return JsonTextOrNull(f.versionBefore);
    case Fact::VersionAfter:
      return JsonTextOrNull(f.versionAfter);
    case Fact::Steps: {
      std::string json = "[";
      for (std::size_t i = 0; i < f.steps.size(); ++i) {
        json += (i ? ", " : "") + JsonText(f.steps[i]);
      }
      return json + "]";
    }
    case Fact::StepRunning:
      return JsonTextOrNull(f.stepRunning);
    case Fact::Outcome:
      return JsonText(f.outcome);
    case Fact::Reason:
      return JsonTextOrNull(f.reason);
    case Fact::BackupFile:
      return JsonTextOrNull(f.backupFile);
    case Fact::ValuesSha256:
      return JsonTextOrNull(f.valuesSha256);
    case Fact::ValuesLine:
      return f.valuesLine > 0 ? std::to_string(f.valuesLine) : "null";
  }
  return "null";
}

JobFacts FactsOf(const Record& r) {
  JobFacts f;
  f.start = files::UtcText(r.startMs);
  f.end = files::UtcText(r.endMs);
  f.port = r.port;
  f.portAfter = r.portAfter;
  f.identified = r.identified;
  f.identityWords = r.identityWords;
  f.label = r.label;
  f.imei = r.imei;
  f.versionBefore = r.versionBefore;
  f.versionAfter = r.versionAfter;
  f.steps = r.steps;
  f.stepRunning = r.stepAtEnd;
  f.outcome = OutcomeText(r.outcome);
  f.reason = r.reason;
  f.backupFile = r.backupPath;
  f.valuesSha256 = r.valuesSha256;
  f.valuesLine = r.valuesLine;
  return f;
}

}  // namespace wux::service
