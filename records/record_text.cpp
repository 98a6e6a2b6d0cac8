// A record's fields as a person reads them.
#include "records/record_text.hpp"

#include "devicedata/device_text.hpp"
#include "records/records_time.hpp"

namespace wux::service {

std::string RecordWhenText(const Record& r) {
  return LocalTimeText(r.startMs);
}

std::string RecordVersionText(const Record& r) {
  if (r.versionAfter.empty() || r.versionAfter == r.versionBefore) {
    return EscapeDeviceText(r.versionBefore);
  }
  return EscapeDeviceText(r.versionBefore + " → " + r.versionAfter);
}

std::string RecordReasonText(const Record& r) {
  std::string reason = r.reason;
  if (!r.deviceMayHold.empty() && r.deviceMayHold != r.reason) {
    reason += (reason.empty() ? "" : "; ") + r.deviceMayHold;
  }
  return EscapeDeviceText(reason);
}

std::string RecordHeldBeforeText(const Record& r) {
  std::string text =
      "version " + (r.versionBefore.empty() ? "-" : EscapeDeviceText(r.versionBefore));
  if (r.networksBefore) {
    std::string nets;
    for (const RecordNetwork& n : *r.networksBefore) {
      if (!n.inUse) continue;
      nets += (nets.empty() ? "" : ", ") + std::string("\"") + EscapeDeviceText(n.ssid) + "\"";
    }
    text += "; networks: " + (nets.empty() ? std::string("none") : nets);
  }
  return text;
}

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

}  // namespace wux::service
