// wuxctl order status: each device of an order done, failed or not seen yet.
#include "cli/order_command.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "devicedata/device_text.hpp"
#include "files/utc_text.hpp"
#include "records/records_csv.hpp"
#include "records/records_time.hpp"
#include "service/order_status.hpp"

namespace wux::cli {

namespace {

using service::OrderDevice;
using service::OrderState;

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string JsonLine(const OrderDevice& d) {
  QJsonObject o;
  o.insert("imei", Q(std::to_string(d.device.imei)));
  o.insert("line", d.device.line);
  o.insert("label", Q(d.device.label));
  o.insert("state", service::OrderStateText(d.state));
  const service::Record* r = d.last ? &*d.last : nullptr;
  o.insert("outcome", r ? QJsonValue(service::OutcomeText(r->outcome)) : QJsonValue());
  o.insert("reason",
           r && !r->reason.empty() ? QJsonValue(Q(EscapeDeviceText(r->reason))) : QJsonValue());
  o.insert("end", r ? QJsonValue(Q(files::UtcText(r->endMs))) : QJsonValue());
  o.insert("station", r ? QJsonValue(Q(EscapeDeviceText(r->station))) : QJsonValue());
  o.insert("recordId", r ? QJsonValue(Q(r->id)) : QJsonValue());
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::vector<std::string> Fields(const OrderDevice& d) {
  const service::Record* r = d.last ? &*d.last : nullptr;
  return {std::to_string(d.device.imei),
          std::to_string(d.device.line),
          EscapeDeviceText(d.device.label),
          service::OrderStateText(d.state),
          r ? service::OutcomeText(r->outcome) : "",
          r ? EscapeDeviceText(r->reason) : "",
          r ? service::LocalTimeText(r->endMs) : "",
          r ? EscapeDeviceText(r->station) : ""};
}

}  // namespace

int RunOrderStatus(const RecordsOptions& o, service::RecordStore& store, std::FILE* out,
                   std::FILE* err) {
  const service::OrderCheck check = service::ReadOrderList(o.file);
  if (!check.order) {
    const std::size_t n = check.problems.size();
    std::fprintf(err, "wuxctl: the order's list %s has %zu problem%s:\n",
                 EscapeDeviceText(o.file).c_str(), n, n == 1 ? "" : "s");
    for (const std::string& p : check.problems) {
      std::fprintf(err, "  %s\n", TerminalLine(p).c_str());
    }
    return kExitUsage;
  }
  service::OrderProgress progress;
  std::string error;
  if (!store.Open(&error) || !service::AskOrderProgress(store, *check.order, &progress, &error)) {
    std::fprintf(err, "wuxctl: %s\n", error.c_str());
    return kExitFailed;
  }
  switch (o.format) {
    case RecordsFormat::Json:
      for (const OrderDevice& d : progress.devices) std::fprintf(out, "%s\n", JsonLine(d).c_str());
      break;
    case RecordsFormat::Csv:
      std::fprintf(out, "imei,line,label,state,outcome,reason,end,station\n");
      for (const OrderDevice& d : progress.devices) {
        std::string line;
        for (std::string& f : Fields(d)) line += (line.empty() ? "" : ",") + service::CsvField(f);
        std::fprintf(out, "%s\n", line.c_str());
      }
      break;
    case RecordsFormat::Text: {
      // IMEI, state, when and where, label, and the reason of a failure, in columns.
      const auto where = [](const std::vector<std::string>& f) {
        return f[6].empty() ? std::string("-") : f[6] + " " + f[7];
      };
      std::size_t whereWidth = 0;
      std::size_t labelWidth = 0;
      for (const OrderDevice& d : progress.devices) {
        const std::vector<std::string> f = Fields(d);
        whereWidth = std::max(whereWidth, where(f).size());
        labelWidth = std::max(labelWidth, f[2].size());
      }
      for (const OrderDevice& d : progress.devices) {
        const std::vector<std::string> f = Fields(d);
        std::string line = f[0] + "  " + f[3] + std::string(14 - f[3].size(), ' ');
        const std::string w = where(f);
        line += w;
        const bool reason = d.state == OrderState::Failed && !f[5].empty();
        if (labelWidth > 0 || reason) line += std::string(whereWidth - w.size() + 2, ' ') + f[2];
        if (reason) line += std::string(labelWidth - f[2].size() + 2, ' ') + f[5];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::fprintf(out, "%s\n", TerminalLine(line).c_str());
      }
      const std::size_t n = progress.devices.size();
      std::fprintf(out, "%zu device%s: %d done, %d failed, %d not seen yet\n", n, n == 1 ? "" : "s",
                   progress.done, progress.failed, progress.notSeen);
      break;
    }
  }
  return progress.Complete() ? kExitOk : kExitFailed;
}

}  // namespace wux::cli
