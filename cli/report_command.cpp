// wuxctl report.
#include "cli/report_command.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "cli/cli.hpp"
#include "cli/records_command.hpp"
#include "cmdline/option_table.hpp"
#include "cmdline/option_value.hpp"
#include "devicedata/device_text.hpp"
#include "records/records_keeper.hpp"
#include "records/records_time.hpp"
#include "report/delivery.hpp"
#include "report/delivery_pdf.hpp"

namespace wux::cli {

namespace {

using cmdline::Bit;
using cmdline::FindOption;
using cmdline::Taker;

// The mask that makes FindOption() find just the options that report takes; the lookups with all
// bits set find those of the other commands too.
constexpr cmdline::Takers kReportTakers = Bit(Taker::Report);

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr() cuts at the end of a shorter text, so "-" against "--" compares as unequal instead of
  // reading past the end.
  return s.substr(0, prefix.size()) == prefix;
}

// Where the command word stands: the first word that is not an option or an option's value.
std::size_t CommandAt(const std::vector<std::string>& args) {
  // Options of every command are looked up here, because the command is not known yet and their
  // values must be stepped over all the same.
  const cmdline::Takers any = ~cmdline::Takers{0};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!StartsWith(arg, "-")) return i;
    const std::string name = arg.substr(0, arg.find('='));
    const cmdline::Option* option = FindOption(name, any);
    // Only a value in an argument of its own has to be skipped. "--shop Main report" steps over
    // Main and finds the command at index 2; "--shop=Main report" carries its value along and
    // finds it at index 1.
    if (option && option->value != cmdline::ValueKind::None && arg.find('=') == std::string::npos) {
      ++i;
    }
  }
  // The size of the list stands for no command word, so callers must compare before they index.
  return args.size();
}

}  // namespace

bool IsReportCommand(const std::vector<std::string>& args) {
  const std::size_t at = CommandAt(args);
  return at < args.size() && args[at] == "report";
}

ReportParse ParseReportArguments(const std::vector<std::string>& args, std::int64_t nowMs) {
  ReportParse result;
  // Help on it is given with the other commands' help, and --version before anything else.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) {
        // Looked for among all arguments, wherever they stand. isReport is still false here, which
        // leaves such a command line to ParseArguments().
        return a == "-h" || a == "--help" || a == "--version";
      })) {
    return result;
  }
  const std::size_t commandAt = CommandAt(args);
  if (commandAt == args.size() || args[commandAt] != "report") return result;
  // Set before anything can fail, so that a wrong option is reported as an error of report and not
  // handed on to the other parser.
  result.isReport = true;
  ReportOptions& o = result.options;
  // Works on result itself and returns a copy of it, so every refusal is a single return statement
  // that keeps isReport set.
  auto fail = [&result](std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return result;
  };
  std::vector<std::string> given;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The command word is neither an option nor the PDF's name. Options may stand before it as
    // well as after it.
    if (i == commandAt) continue;
    if (!StartsWith(arg, "--")) {
      words.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const cmdline::Option* option = FindOption(name, kReportTakers);
    if (!option) {
      // The second lookup, over all commands, only picks the message: an option that another
      // command takes is told as not belonging here. One that has an alias is told as unknown,
      // like a name found nowhere. The argument's number counts from 1.
      const cmdline::Option* other = FindOption(name, ~cmdline::Takers{0});
      return fail((other && other->alias.empty() ? name + " does not belong to report"
                                                 : "unknown option " + EscapeDeviceText(name)) +
                  " (argument " + std::to_string(i + 1) + ")");
    }
    // Names are compared without their value, so "--shop=A --shop B" is caught too. Otherwise the
    // later one would silently win.
    if (std::find(given.begin(), given.end(), name) != given.end()) {
      return fail(name + " is given twice");
    }
    given.push_back(name);
    std::string value;
    if (std::string error = cmdline::TakeOptionValue(args, i, value); !error.empty()) {
      return fail(error);
    }
    // "--shop=" would store an empty text, and in ReportOptions an empty text means that the
    // option was not given.
    if (value.empty()) return fail(name + " needs a value");
    if (name == "--records") {
      o.url = value;
    } else if (name == "--order") {
      o.order = value;
    } else if (name == "--shop") {
      o.shop = value;
    } else if (name == "--station") {
      o.query.station = value;
    } else if (name == "--since" || name == "--until") {
      std::string error;
      const std::optional<std::int64_t> ms =
          service::ParseWhen(value, name == "--until", nowMs, &error);
      if (!ms) return fail(name + ": " + error);
      (name == "--since" ? o.query.sinceMs : o.query.untilMs) = *ms;
      (name == "--since" ? o.sinceText : o.untilText) = EscapeDeviceText(value);
    }
  }
  if (words.empty()) return fail("report needs the PDF to write: wuxctl report delivery.pdf");
  if (words.size() > 1) {
    return fail("report writes one PDF; unexpected '" + EscapeDeviceText(words[1]) + "' after " +
                EscapeDeviceText(words[0]));
  }
  o.file = words[0];
  // Equal times are refused as well. The check waits until the loop is over, since the two options
  // may come in either order.
  if (o.query.sinceMs && o.query.untilMs && *o.query.untilMs <= *o.query.sinceMs) {
    return fail("--until is not after --since: nothing could match");
  }
  // The one place that sets ok; every path that leaves earlier returns it false.
  result.ok = true;
  return result;
}

int RunReportCommand(const ReportOptions& o, std::FILE* out, std::FILE* err, std::int64_t nowMs) {
  // No value means a report on every job the query matches. A value limits it to the listed
  // devices, and is kept apart from an empty list all the way to MakeDelivery().
  std::optional<std::vector<std::string>> order;
  // The order's file is read before the records are opened, so a mistake in it is told without
  // contacting the store.
  if (!o.order.empty()) {
    report::OrderParse parsed = report::ReadOrderFile(o.order);
    if (!parsed.ok) {
      std::fprintf(err, "wuxctl: --order: %s\n", parsed.error.c_str());
      return kExitUsage;
    }
    order = std::move(parsed.imeis);
  }
  std::unique_ptr<service::RecordKeeper> keeper = OpenRecordsToAsk(o.url, err, "report");
  if (!keeper) return kExitUsage;
  std::string error;
  std::unique_ptr<service::RecordStore> store = service::MakeRecordStore(keeper->location());
  if (!store->Open(&error)) {
    std::fprintf(err, "wuxctl: %s\n", error.c_str());
    return kExitFailed;
  }
  // A set, because every record read is looked up in it. It stays empty without an order, and the
  // filter below then does not consult it.
  const std::set<std::string> inOrder =
      order ? std::set<std::string>(order->begin(), order->end()) : std::set<std::string>();
  std::vector<service::Record> records;
  service::RecordQuery query = o.query;
  query.oldestFirst = true;
  // A single IMEI can be part of the query, so the store need not hand over other devices'
  // records. A longer order cannot be put that way and is filtered as the records arrive.
  if (order && order->size() == 1) query.imei = order->front();
  if (!store->ForEach(
          query,
          [&](const service::Record& r) {
            if (!order || inOrder.count(r.imei) != 0) {
              records.push_back(r);
            }
            return true;
          },
          &error)) {
    std::fprintf(err, "wuxctl: %s\n", error.c_str());
    return kExitFailed;
  }
  // Only without an order is an empty result a failure. With one, the report still has something
  // to say, namely which of its devices were not serviced.
  if (records.empty() && !order) {
    std::fprintf(err, "wuxctl: %s holds no record that matches: no report written\n",
                 store->Name().c_str());
    return kExitFailed;
  }

  // Built from the parts that were given, with ", " before a part only when something precedes it.
  // An order of 12 devices and a station give "order list.txt (12 devices), station A". With no
  // limit at all the text names the whole store.
  std::string scope;
  if (order)
    scope =
        "order " + EscapeDeviceText(o.order) + " (" + std::to_string(order->size()) + " devices)";
  if (o.query.sinceMs || o.query.untilMs) {
    std::string span = "jobs started";
    if (o.query.sinceMs) span += " from " + service::LocalTimeText(*o.query.sinceMs);
    if (o.query.untilMs) span += " until " + service::LocalTimeText(*o.query.untilMs);
    scope += (scope.empty() ? "" : ", ") + span;
  }
  if (!o.query.station.empty()) {
    scope +=
        (scope.empty() ? "" : ", ") + std::string("station ") + EscapeDeviceText(o.query.station);
  }
  if (scope.empty()) scope = "every job in " + store->Name();

  const report::Delivery delivery =
      report::MakeDelivery(records, order, o.shop, std::move(scope), nowMs);
  // The writer returns its error as text, and an empty text means that the PDF was written. The
  // summary on out therefore appears only after success.
  if (const std::string why = report::WriteDeliveryPdf(delivery, o.file); !why.empty()) {
    std::fprintf(err, "wuxctl: cannot write the report %s: %s\n", EscapeDeviceText(o.file).c_str(),
                 why.c_str());
    return kExitFailed;
  }
  // Puts the number before the word that fits it: 1 gives "1 device", 0 and 2 give "0 devices" and
  // "2 devices".
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string said = EscapeDeviceText(o.file) + ": " +
                     count(delivery.devices.size(), "device", "devices") + " (" +
                     std::to_string(delivery.devicesOk) + " ok), " +
                     count(delivery.failures.size(), "failed job", "failed jobs");
  if (!delivery.notServiced.empty()) {
    said += ", " + std::to_string(delivery.notServiced.size()) + " of the order not serviced";
  }
  std::fprintf(out, "%s\n", said.c_str());
  return kExitOk;
}

}  // namespace wux::cli
