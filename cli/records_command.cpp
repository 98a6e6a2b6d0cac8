// wuxctl history, records, records import and records sync.
#include "cli/records_command.hpp"

#include "cli/order_command.hpp"

#include <algorithm>
#include <memory>

#include "cli/cli.hpp"
#include "devicedata/device_text.hpp"
#include "records/record_text.hpp"
#include "records/records_csv.hpp"
#include "records/records_import.hpp"
#include "records/records_keeper.hpp"

namespace wux::cli {

namespace {

using wux::service::OrDash;
using wux::service::Record;
using wux::service::RecordKeeper;
using wux::service::RecordNetworkTable;
using wux::service::RecordStore;

// Characters on a terminal of escaped (valid UTF-8) text.
std::size_t Width(const std::string& text) {
  // In UTF-8 every byte of a character after its first has the form 10xxxxxx. Counting the other
  // bytes counts characters: "é" is C3 A9, two bytes, and counts as 1. Column padding by size()
  // would come out too short for such text.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The quotes let an empty SSID, or one with spaces at its ends, be seen in a line of changes.
std::string Quoted(const std::string& bytes) {
  return "\"" + EscapeDeviceText(bytes) + "\"";
}

// One record's fields for the table and the plain lines, escaped.
std::vector<std::string> Row(const Record& r) {
  // The order and number of these cells must match kHeader. Ask() makes one width per header cell
  // and indexes the widths by a row's cells, so a cell more here would reach past their end.
  return {service::RecordWhenText(r),
          OrDash(EscapeDeviceText(r.station)),
          OrDash(EscapeDeviceText(r.operatorName)),
          OrDash(EscapeDeviceText(r.program)),
          OrDash(EscapeDeviceText(r.asked)),
          OrDash(EscapeDeviceText(r.imei)),
          OrDash(service::RecordVersionText(r)),
          service::OutcomeText(r.outcome),
          service::RecordReasonText(r)};
}

// Printed above the aligned table only; the tab-separated lines for a pipe or a file carry no
// header.
const std::vector<std::string> kHeader = {"WHEN", "STATION", "OPERATOR", "PROGRAM", "ASKED",
                                          "IMEI", "VERSION", "OUTCOME",  "REASON"};

std::string Joined(const std::vector<std::string>& items, const char* between) {
  std::string text;
  // The separator depends on whether the text has anything in it yet, not on the item's position,
  // so the first item has to be non-empty for the second to be set apart from it.
  for (const std::string& item : items) text += (text.empty() ? "" : between) + item;
  return text;
}

// What a job changed, one line each: the networks' SSIDs and in-use flags, which passwords
// changed, the version and the image.
std::vector<std::string> Changes(const Record& r) {
  std::vector<std::string> lines;
  // A comparison needs the table from before and from after the job. With either one absent
  // nothing is said about settings, not even that they were unchanged.
  if (r.networksBefore && r.networksAfter) {
    // Both tables are indexed by the size of the first, so they must have the same number of rows.
    for (std::size_t i = 0; i < r.networksBefore->size(); ++i) {
      const auto& b = (*r.networksBefore)[i];
      const auto& a = (*r.networksAfter)[i];
      const std::string network = "network " + std::to_string(i + 1);
      if (b.ssid != a.ssid)
        lines.push_back(network + " SSID " + Quoted(b.ssid) + " → " + Quoted(a.ssid));
      if (b.inUse != a.inUse)
        lines.push_back(network + (a.inUse ? " now in use" : " no longer in use"));
      // Told from the flag in the table after the job, independently of the SSID and in-use
      // checks. One network can therefore give up to three lines, and the password's text is in
      // none of them.
      if (a.passwordChanged) lines.push_back(network + " password changed");
    }
    // The marker is compared as a whole string, so it must stay equal to the text that is put into
    // changedFields.
    const bool outside = std::find(r.changedFields.begin(), r.changedFields.end(),
                                   "outside the network table") != r.changedFields.end();
    if (outside) lines.push_back("bytes outside the network table changed");
    // Reached with no lines only when both tables exist and no difference was found. It stands
    // before the firmware and backup lines, which would otherwise hide that the settings stayed as
    // they were.
    if (lines.empty()) lines.push_back("the settings were written unchanged");
  }
  if (r.image) {
    std::string line = "firmware";
    // One known version is enough for the arrow; OrDash() fills the other side. With neither
    // known, the line goes from "firmware" straight to the image.
    if (!r.versionBefore.empty() || !r.versionAfter.empty()) {
      line += " " + OrDash(EscapeDeviceText(r.versionBefore)) + " → " +
              OrDash(EscapeDeviceText(r.versionAfter));
    }
    line += ", image for version " + std::to_string(r.image->major) + ".x, " +
            std::to_string(r.image->size) + " bytes, sha256 " + EscapeDeviceText(r.image->sha256);
    lines.push_back(line);
  }
  if (!r.backupPath.empty()) {
    lines.push_back("backup " + EscapeDeviceText(r.backupPath) +
                    (r.backupSha256.empty() ? "" : ", sha256 " + EscapeDeviceText(r.backupSha256)));
  }
  return lines;
}

// The first line says when, what was asked and the outcome, followed by the known places in
// brackets. All that belongs to the entry comes below it, indented by four spaces.
void PrintHistoryEntry(std::FILE* out, const Record& r) {
  std::string head = service::RecordWhenText(r) + "  " + OrDash(EscapeDeviceText(r.asked)) + "  " +
                     service::OutcomeText(r.outcome);
  // The known parts are collected first, so that the commas and the brackets come out right
  // whichever of them are empty.
  std::vector<std::string> where;
  if (!r.station.empty()) where.push_back("station " + EscapeDeviceText(r.station));
  if (!r.operatorName.empty()) where.push_back("operator " + EscapeDeviceText(r.operatorName));
  if (!r.program.empty()) {
    where.push_back(EscapeDeviceText(r.program) +
                    (r.programVersion.empty() ? "" : " " + EscapeDeviceText(r.programVersion)));
  }
  if (!r.port.empty()) where.push_back(EscapeDeviceText(r.port));
  if (!where.empty()) head += "  (" + Joined(where, ", ") + ")";
  std::fprintf(out, "%s\n", head.c_str());
  // With an image, Changes() gives the versions in its firmware line, so they are printed here
  // only for a job without one.
  if (!r.versionBefore.empty() && !r.image) {
    std::fprintf(out, "    version %s\n", service::RecordVersionText(r).c_str());
  }
  for (const std::string& line : Changes(r)) std::fprintf(out, "    %s\n", line.c_str());
  // A job that did not end well gets its reason even when none was recorded, so that the gap
  // itself can be seen.
  if (r.outcome != service::RecordOutcome::Ok) {
    std::string because = r.reason.empty() ? "no reason recorded" : EscapeDeviceText(r.reason);
    if (!r.stepAtEnd.empty()) because += " (during " + EscapeDeviceText(r.stepAtEnd) + ")";
    std::fprintf(out, "    %s: %s\n", service::OutcomeText(r.outcome), because.c_str());
    // Left out when it would only repeat the reason just printed.
    if (!r.deviceMayHold.empty() && r.deviceMayHold != r.reason) {
      std::fprintf(out, "    the device may hold: %s\n", EscapeDeviceText(r.deviceMayHold).c_str());
    }
  }
}

// Sends what waits in the spool before a question, so that the answer includes it; says when
// some could not go.
void SyncBeforeAsking(RecordKeeper& keeper, std::FILE* err) {
  // With an empty spool the question goes straight to the store, without a sync and its wait.
  if (keeper.Spooled() == 0) return;
  keeper.setSyncWaitMs(10000);
  const service::SyncResult sync = keeper.Sync();
  // Records that stay behind do not stop the question. The answer is then incomplete, which is
  // said on err so that the output itself stays in its format.
  if (sync.left > 0) {
    std::fprintf(err,
                 "wuxctl: %lld records wait in the spool %s and are not in this answer (%s); "
                 "'wuxctl records sync' sends them.\n",
                 static_cast<long long>(sync.left), EscapeDeviceText(keeper.spoolPath()).c_str(),
                 sync.error.empty() ? "not sent yet" : sync.error.c_str());
  }
}

// Each record is printed as the store hands it over, except for the terminal's table, which is
// held back until the last one. An error from the store is told after whatever was read before it,
// and makes the exit code kExitFailed.
int Ask(const RecordsOptions& o, RecordStore& store, std::FILE* out, std::FILE* err,
        bool terminal) {
  std::string error;
  if (!store.Open(&error)) {
    std::fprintf(err, "wuxctl: %s\n", error.c_str());
    return kExitFailed;
  }
  std::size_t count = 0;
  std::vector<std::vector<std::string>> table;  // on a terminal: aligned once all are read
  // Printed before the store is asked, so an answer without records is still a CSV file with its
  // header.
  if (o.format == RecordsFormat::Csv) {
    std::fprintf(out, "%s\n", service::RecordsCsvHeader().c_str());
  }
  const bool ok = store.ForEach(
      o.query,
      [&](const Record& r) {
        ++count;
        switch (o.format) {
          case RecordsFormat::Json:
            std::fprintf(out, "%s\n", service::RecordJson(r).c_str());
            break;
          case RecordsFormat::Csv: {
            std::fprintf(out, "%s\n", service::RecordCsvLine(r).c_str());
            break;
          }
          case RecordsFormat::Text:
            if (o.action == RecordsAction::History) {
              PrintHistoryEntry(out, r);
            } else if (terminal) {
              // The width of a column is known only once every row has been read, so these rows
              // are kept in memory. The other formats print each record at once and hold none.
              table.push_back(Row(r));
            } else {
              std::fprintf(out, "%s\n", Joined(Row(r), "\t").c_str());
            }
            break;
        }
        return true;
      },
      &error);
  // Also runs when ForEach() failed midway: the rows read until then are shown, and the error
  // follows below.
  if (!table.empty()) {
    std::vector<std::size_t> widths(kHeader.size());
    // The widths start from the header's own cells, which is why the header can be put into the
    // table after the rows have been measured.
    for (std::size_t c = 0; c < kHeader.size(); ++c) widths[c] = Width(kHeader[c]);
    for (const auto& row : table) {
      for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
    }
    table.insert(table.begin(), kHeader);
    for (const auto& row : table) {
      std::string line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        line += row[c];
        // Fills the cell to its column's width and adds two spaces. In a column 7 wide a cell of 4
        // characters gets 5 spaces. No cell is wider than its column, so the subtraction cannot
        // wrap below zero. The last column needs no filling.
        if (c + 1 < row.size()) line += std::string(widths[c] - Width(row[c]) + 2, ' ');
      }
      // An empty last cell would leave the filling of the one before it at the line's end. If the
      // line were all spaces, find_last_not_of() gives npos, npos + 1 is 0, and the whole line is
      // erased.
      line.erase(line.find_last_not_of(' ') + 1);
      std::fprintf(out, "%s\n", line.c_str());
    }
  }
  if (!ok) {
    std::fprintf(err, "wuxctl: %s\n", error.c_str());
    return kExitFailed;
  }
  // Only the text format says that nothing matched; for CSV and JSON the empty output is the
  // answer. Either way the exit code is kExitOk.
  if (count == 0 && o.format == RecordsFormat::Text) {
    if (o.action == RecordsAction::History) {
      std::fprintf(err, "wuxctl: %s holds no record of the IMEI %s\n", store.Name().c_str(),
                   EscapeDeviceText(o.query.imei).c_str());
    } else {
      std::fprintf(err, "wuxctl: %s holds no record that matches\n", store.Name().c_str());
    }
  }
  return kExitOk;
}

// The file as messages name it; "-" is standard input.
std::string Shown(const std::string& file) {
  return file == "-" ? std::string("standard input") : EscapeDeviceText(file);
}

int Import(const RecordsOptions& o, RecordStore& store, std::FILE* out, std::FILE* err,
           int interruptFd) {
  const service::ImportResult result = service::ImportRecordsFile(o.file, store, interruptFd);
  // At most ten skipped lines are named and the rest counted, so a file of the wrong kind does not
  // flood the terminal. With 13 skipped, ten are named and the next message says "and 3 more".
  for (std::size_t i = 0; i < result.skipped.size() && i < 10; ++i) {
    std::fprintf(err, "wuxctl: %s: skipped %s\n", Shown(o.file).c_str(), result.skipped[i].c_str());
  }
  if (result.skipped.size() > 10) {
    std::fprintf(err, "wuxctl: %s: and %zu more lines skipped\n", Shown(o.file).c_str(),
                 result.skipped.size() - 10);
  }
  if (!result.ok) {
    std::fprintf(err, "wuxctl: %s\n", result.error.c_str());
    // Looked at before notAFile, so an interrupted import gives the exit code for an interruption
    // whatever else the result says.
    if (result.interrupted) return kExitInterrupted;
    return result.notAFile ? kExitUsage : kExitFailed;
  }
  std::fprintf(out, "%s: %d records, %d new in %s, %d there already\n", Shown(o.file).c_str(),
               result.records, result.added, store.Name().c_str(), result.alreadyThere);
  // Skipped lines make the command fail although the other records were taken, so that a script
  // notices an incomplete import.
  return result.skipped.empty() ? kExitOk : kExitFailed;
}

int Sync(RecordKeeper& keeper, std::FILE* out, std::FILE* err) {
  const service::SyncResult sync = keeper.Sync();
  const std::string store = service::StoreName(keeper.location());
  const std::string spool = EscapeDeviceText(keeper.spoolPath());
  // Told before the error check: a sync that stops partway may have delivered some records, and
  // these are reported along with the failure.
  if (sync.sent > 0 || sync.alreadyThere > 0) {
    std::fprintf(out, "sent %d records from the spool %s to %s (%d more were there already)\n",
                 sync.sent, spool.c_str(), store.c_str(), sync.alreadyThere);
  }
  if (!sync.ok) {
    std::fprintf(err, "wuxctl: %s; %lld records still wait in the spool %s\n", sync.error.c_str(),
                 static_cast<long long>(sync.left), spool.c_str());
    return kExitFailed;
  }
  // Without an error, and with nothing sent or found there already, there was nothing waiting.
  // Saying so keeps the command from ending silently.
  if (sync.sent == 0 && sync.alreadyThere == 0) {
    std::fprintf(out, "the spool %s is empty: nothing to send to %s\n", spool.c_str(),
                 store.c_str());
  }
  return kExitOk;
}

}  // namespace

std::unique_ptr<RecordKeeper> OpenRecordsToAsk(const std::string& url, std::FILE* err,
                                               const char* nothingTo) {
  std::string error;
  std::unique_ptr<RecordKeeper> keeper =
      RecordKeeper::Create(service::ChooseRecordsUrl(url), &error);
  // Without a keeper, error holds the reason. This is answered as a mistake in the command line,
  // hence the pointer to the help.
  if (!keeper) {
    std::fprintf(err, "wuxctl: %s\nRun 'wuxctl --help' for the usage.\n", error.c_str());
    return nullptr;
  }
  // With records off there is still a keeper, but it has no store to ask. It is turned away here,
  // so a caller that gets a keeper can go on to MakeRecordStore() with its location.
  if (keeper->off()) {
    std::fprintf(err,
                 "wuxctl: records are off (--records none or WUX_RECORDS=none): there is "
                 "nothing to %s; give --records URL\n",
                 nothingTo);
    return nullptr;
  }
  return keeper;
}

int RunRecordsCommand(const RecordsOptions& o, std::FILE* out, std::FILE* err, bool terminal,
                      int interruptFd) {
  std::unique_ptr<RecordKeeper> keeper = OpenRecordsToAsk(o.url, err, "ask or send");
  if (!keeper) return kExitUsage;
  // Sending the spool goes through the keeper alone, so it is done before a store is made.
  if (o.action == RecordsAction::Sync) return Sync(*keeper, out, err);
  std::unique_ptr<RecordStore> store = service::MakeRecordStore(keeper->location());
  if (o.action == RecordsAction::OrderStatus) {
    SyncBeforeAsking(*keeper, err);
    return RunOrderStatus(o, *store, out, err);
  }
  // An import adds to the store instead of asking it, so the spool is not sent first, as it is for
  // the order status and for the questions below.
  if (o.action == RecordsAction::Import) return Import(o, *store, out, err, interruptFd);
  SyncBeforeAsking(*keeper, err);
  return Ask(o, *store, out, err, terminal);
}

}  // namespace wux::cli
