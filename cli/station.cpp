// wuxctl station: the printer of the station's events and the run of the command.
#include "cli/station.hpp"

#include <QEventLoop>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"
#include "serial/port_watch.hpp"
#include "service/plan_values.hpp"
#include "service/station_profile.hpp"
#include "service/station_run.hpp"
#include "service/values_list.hpp"

namespace wux::cli {

using SJob = service::JobView;
using service::JobEnd;

// deviceBefore() is read only once the job has identified its device. Until then a dash keeps the
// place, so that lines have the same words in the same order.
std::string ImeiText(const SJob& job) {
  return job.identified() ? std::to_string(job.deviceBefore().Imei) : "-";
}

// The version after the job wins over the one found at its start, so a line printed after a flash
// shows what the device runs now.
std::string VersionText(const SJob& job) {
  if (job.versionAfter()) return wux::VersionText(*job.versionAfter());
  if (job.identified()) return wux::VersionText(job.deviceBefore().Version);
  return "-";
}

StationPrinter::StationPrinter(std::FILE* out, bool live, int width) : lines_(out, live, width) {}

void StationPrinter::Watching(const std::vector<std::string>& globs) {
  lines_.Print("Watching " + EscapeDeviceText(serial::WatchedPortsText(globs)) + " (Ctrl-C ends)");
}

void StationPrinter::Stopping() {
  lines_.Print("wuxctl: interrupted; ending the running jobs");
}

void StationPrinter::StationEnded(const service::StationCounts& counts, bool) {
  lines_.Print(std::to_string(counts.ok) + " ok, " + std::to_string(counts.failed) + " failed, " +
               std::to_string(counts.interrupted) + " interrupted");
}

// The line for a running job while the display is live. It is made anew from the job's state at
// every event, so nothing has to be kept here between two events.
std::string StationPrinter::LiveText(const SJob& job) const {
  std::string text = EscapeDeviceText(job.portName()) + " " + ImeiText(job) + " ";
  // Before the device is known, and while the Identify step runs, the plain word stands in for
  // Doing(). In any other state the job's own description is used.
  text += job.identified() || job.runningStep() != service::Step::Identify ? job.Doing()
                                                                           : "identifying";
  const auto step = job.runningStep();
  // The bar belongs to the three steps listed here. A maximum above 0 is needed for the division,
  // and a progress above 0 keeps an empty bar from showing before the first bytes.
  if ((step == service::Step::Flash || step == service::Step::Write ||
       step == service::Step::Restore) &&
      job.progressMax() > 0 && job.progress() > 0) {
    constexpr unsigned kWidth = 10;
    // Progress beyond the maximum is held at 100 %, since a larger share would make kWidth -
    // filled wrap around. The product is formed in unsigned long long so that large byte counts do
    // not overflow. 150 of 400 gives 37 %, and 37 * 10 / 100 fills 3 of the 10 places:
    // [###-------] 37%.
    const unsigned pos = std::min(job.progress(), job.progressMax());
    const unsigned percent = static_cast<unsigned>(pos * 100ull / job.progressMax());
    const unsigned filled = percent * kWidth / 100;
    text += " [" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
            std::to_string(percent) + "%";
  }
  return text;
}

void StationPrinter::JobStarted(const SJob& job) {
  // The job's id is the key of its line: later events replace the text under it, and JobEnded()
  // takes it away.
  lines_.Set(job.id(), LiveText(job));
}

void StationPrinter::StepDone(const SJob& job, service::Step, const std::string& line) {
  // A live display shows the step by redrawing the job's line. Otherwise each finished step is a
  // line of its own, which quiet_ suppresses.
  if (lines_.live()) {
    lines_.Set(job.id(), LiveText(job));
    return;
  }
  if (!quiet_) lines_.Print(EscapeDeviceText(job.startPort()) + " " + ImeiText(job) + " " + line);
}

// Unlike the step lines, this one does not ask quiet_.
void StationPrinter::Notice(const SJob& job, const std::string& text) {
  // A note stays on the screen, live or not: what a write frees must be seen before it is done.
  lines_.Print(EscapeDeviceText(job.startPort()) + " " + ImeiText(job) + " " + TerminalLine(text));
}

void StationPrinter::Progress(const SJob& job, unsigned, unsigned) {
  // A finished job is passed over, because setting its line again could bring back one that
  // JobEnded() has removed.
  if (!job.finished()) lines_.Set(job.id(), LiveText(job));
}

void StationPrinter::JobEnded(const SJob& job) {
  // Done first and for every kind of end, including those that print nothing, so that no line of a
  // finished job stays behind.
  lines_.Remove(job.id());
  const std::string port = EscapeDeviceText(job.startPort());
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", job.seconds());
  const std::string head = port + " " + ImeiText(job) + " " + VersionText(job);
  // The cases that return are ends that get no journal entry; those that break go on to the
  // journal below. A new case has to choose between the two.
  switch (service::StationEndOf(job.end())) {
    case service::RoutedEnd::HandedOver:
    case service::RoutedEnd::Released:
      return;  // not a job: the port went to the job waiting for its device, or waits
    case service::RoutedEnd::NoDevice:
      // Uses the port alone instead of head, as there is no device whose IMEI or version could be
      // shown.
      lines_.Print(port + " no device (" + job.reason() +
                   "); left alone until it is plugged in again");
      return;
    case service::RoutedEnd::Skipped:
      lines_.Print(head + " skipped: " + job.reason());
      return;
    case service::RoutedEnd::Ok:
      lines_.Print(head + " ok (" + seconds + ")");
      break;
    case service::RoutedEnd::Interrupted:
      lines_.Print(head + " interrupted: " + job.reason() + " (" + seconds + ")");
      break;
    case service::RoutedEnd::Failed:
      lines_.Print(head + " FAILED: " + job.FullReason() + " (" + seconds + ")");
      break;
  }
  // The journal keeps a line of every job that came to an outcome for its device.
  if (!service::RecordOutcomeOf(job.end())) return;
  // RunStation() hands over a journal in any case, but it is open only when a file was named for
  // it. Without one, nothing is appended.
  if (journal_ != nullptr && journal_->isOpen()) {
    std::string error;
    if (!journal_->Append(service::EntryFor(job), &error)) {
      lines_.Print("wuxctl: " + error);
      // A failed append does not stop the station. It is remembered, and RunStation() turns it
      // into kExitFailed at the end even when every job went well.
      journalFailed_ = true;
    }
  }
}

namespace {

// What can be checked before the station starts: the journal opens, the backup folder is one.
std::string SetupError(const Options& options, service::Journal& journal) {
  std::string error;
  // An open that succeeds is more than a check: the journal stays open in the caller's object, and
  // the printer appends to that same object later. An empty text as the result means that the
  // station may start.
  if (!options.journal.empty() && !journal.Open(options.journal, &error)) return error;
  if (options.backupDir.empty()) return {};
  return service::BackupFolderError(options.backupDir);
}

// How often the station looks at the port list: 250 ms, or WUX_STATION_POLL_MS (for tests: a
// long look proves that udev's events alone find the ports). 0 and an error text when the
// variable is no whole number of milliseconds from 10 to 86400000.
int PollMs(std::string* error) {
  const char* value = std::getenv("WUX_STATION_POLL_MS");
  if (value == nullptr || *value == '\0') return 250;
  const std::string text = value;
  // The highest value allowed has 8 digits, so the length limit refuses no valid number and keeps
  // strtol() from overflowing. Signs, spaces and units are refused too: "+50" and "50ms" both
  // become 0 here and fail the range check.
  const bool digits = text.size() <= 8 && std::all_of(text.begin(), text.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  const long ms = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
  if (ms < 10 || ms > 86400000) {
    *error = "WUX_STATION_POLL_MS is '" + EscapeDeviceText(text) +
             "': give a whole number of milliseconds from 10 to 86400000, or unset it";
    return 0;
  }
  return static_cast<int>(ms);
}

// A station profile's plan with the options given beside it over it, into `o` as the run takes
// it; what is wrong, when it cannot be run (the file, a password it did not keep and nobody gave,
// networks that leave a gap).
std::string TakeProfile(Options& o) {
  const service::ProfileParse parse = service::ReadProfileFile(o.profile);
  if (!parse.ok) return parse.error;
  service::StationProfile profile = parse.profile;
  // Holds only what was given beside the profile. Empty texts and counts of 0 mean not given and
  // are not copied, so the profile's own values stay.
  service::ProfileOverrides given;
  given.portGlobs = o.portGlobs;
  // The narrower choice is asked first: with both flags set, the firmware is written only if
  // needed.
  if (o.flashIfNeeded) {
    given.firmware = service::FirmwareChoice::IfNeeded;
  } else if (o.flash) {
    given.firmware = service::FirmwareChoice::Always;
  }
  if (!o.backupDir.empty()) given.backupDir = o.backupDir;
  if (o.count > 0) given.count = o.count;
  if (o.jobs > 0) given.jobs = o.jobs;
  given.ssid = o.ssid;
  given.password = o.password;
  if (o.locked && given.PlanGiven()) {
    return "--locked keeps the profile's plan as it is: give no plan options with it";
  }
  // Returns a reason when the options cannot be laid over this profile, and an empty text when
  // they were. From here on, profile holds the merged plan.
  if (std::string refusal = service::ApplyOverrides(profile, given, o.locked); !refusal.empty()) {
    return refusal;
  }
  // Looked at after the overrides, which include the passwords given on the command line. Rows are
  // counted from 0 and options from 1, so row 1 asks for --pass2-file.
  for (std::size_t n = 0; n < 3; ++n) {
    if (profile.passwordMissing[n]) {
      const std::string option = "--pass" + std::to_string(n + 1) + "-file";
      return EscapeDeviceText(o.profile) + " does not keep network " + std::to_string(n + 1) +
             "'s password: give it with " + option + " FILE (" + option + " - to type it)";
    }
  }
  // The options are overwritten from here on, after the refusals above. The row check below can
  // still fail with them changed; RunStation() then ends without using them.
  o.portGlobs = profile.portGlobs;
  // Both flags are set for IfNeeded: flash says that the plan has a firmware step, and
  // flashIfNeeded that it depends on the device.
  o.flash = profile.firmware != service::FirmwareChoice::Never;
  o.flashIfNeeded = profile.firmware == service::FirmwareChoice::IfNeeded;
  o.backupDir = profile.backupDir;
  o.count = profile.count;
  o.jobs = profile.jobs;
  o.ssid = profile.ssid;
  o.password = profile.password;
  // Checked on the merged rows, since an option may close a gap that the profile has, or open one.
  if (const std::string order = service::RowsOrderError(o.ssid); !order.empty()) {
    return "the networks of " + EscapeDeviceText(o.profile) +
           " (with the options beside it) are not filled from the first row down: " + order;
  }
  return {};
}

}  // namespace

int RunStation(const Options& given, std::FILE* out, std::FILE* err, int interruptFd) {
  // A copy, because TakeProfile() writes the merged plan into it. Everything below must read
  // options and not given, or the profile would be ignored.
  Options options = given;
  if (options.locked && options.profile.empty()) {
    std::fprintf(err, "wuxctl: --locked needs --profile FILE\n");
    return kExitUsage;
  }
  if (!options.profile.empty()) {
    if (const std::string error = TakeProfile(options); !error.empty()) {
      std::fprintf(err, "wuxctl: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  std::shared_ptr<const service::ValuesList> values;
  if (!options.values.empty()) {
    // The whole list is checked before anything starts, and every problem told.
    service::ValuesCheck check = service::ReadValuesList(options.values, options.valuesPasswords);
    // No list means that at least one entry is wrong. All problems are printed, so that the list
    // can be corrected in one go.
    if (!check.list) {
      const std::size_t n = check.problems.size();
      std::fprintf(err, "wuxctl: the values list %s has %zu problem%s; nothing was started:\n",
                   EscapeDeviceText(options.values).c_str(), n, n == 1 ? "" : "s");
      for (const std::string& problem : check.problems) {
        std::fprintf(err, "  %s\n", TerminalLine(problem).c_str());
      }
      return kExitUsage;
    }
    values = std::move(check.list);
  }
  service::Journal journal;
  // Done before the records are opened and before any port is touched, so a wrong journal path or
  // backup folder costs no device anything.
  const std::string setupError = SetupError(options, journal);
  if (!setupError.empty()) {
    std::fprintf(err, "wuxctl: %s\n", setupError.c_str());
    return kExitUsage;
  }
  // The run gets a plain pointer to the keeper. The keeper is declared before the run and is
  // therefore destroyed after it; the same order protects the journal and the printer.
  const std::unique_ptr<service::RecordKeeper> keeper = OpenRecordKeeper(options, err);
  if (!keeper) return kExitUsage;
  service::StationRunSetup setup;
  setup.settings.plan =
      service::StationPlan(options.backupDir, options.flash, options.ssid, options.password);
  // The plan must be complete before the list is laid into it. With untilDone, the IMEIs of all
  // entries also become the station's order.
  if (values) {
    service::UseValuesList(setup.settings.plan, values, options.unlistedGetsPlanRows);
    if (options.untilDone) {
      for (const service::ValuesEntry& e : values->entries) setup.settings.order.insert(e.imei);
    }
  }
  setup.settings.portGlobs = options.portGlobs;
  setup.settings.count = options.count;
  setup.settings.jobs = options.jobs;
  setup.flashIfNeeded = options.flashIfNeeded;
  setup.keeper = keeper.get();
  setup.context = RecordContextFor(options);
  setup.interruptFd = interruptFd;
  // Whether a device needs the firmware is decided from the service records, so this choice cannot
  // work with the records off. It is refused before the station is built.
  if (service::CheckStationRun(setup) == service::StationRunRefusal::RecordsOff) {
    std::fprintf(err,
                 "wuxctl: --flash-if-needed asks the service records, and they are off (none). "
                 "Give --records URL, or use --flash.\n");
    return kExitUsage;
  }
  std::string pollError;
  setup.settings.pollMs = PollMs(&pollError);
  // 0 can stand for an error because the shortest valid interval is 10.
  if (setup.settings.pollMs == 0) {
    std::fprintf(err, "wuxctl: %s\n", pollError.c_str());
    return kExitUsage;
  }

  // Job lines are redrawn only on a terminal. In a file or a pipe each event becomes a plain line,
  // and the width of 80 is then a mere filler.
  const bool live = ::isatty(::fileno(out)) == 1;
  if (values) {
    const std::size_t n = values->entries.size();
    std::fprintf(out, "Values for %zu device%s from %s (sha256 %s)\n", n, n == 1 ? "" : "s",
                 EscapeDeviceText(values->path).c_str(), values->sha256.c_str());
  }
  StationPrinter printer(out, live, live ? TerminalWidth(out) : 80);
  printer.setJournal(&journal);
  printer.setQuiet(options.verbosity == Verbosity::Quiet);
  service::StationRun run(std::move(setup));
  service::Station& station = run.station();
  // The observer and the callbacks below are set before Start(), so that events which come during
  // the start are not lost.
  run.addObserver(&printer);
  // Runs after a job's record was stored or an attempt made; an empty message means there is
  // nothing to tell and prints no line.
  run.recorder().onStored = [&printer](const service::JobView& job, const service::Record&,
                                       const service::StoreResult& stored) {
    if (!stored.message.empty()) {
      printer.Say(EscapeDeviceText(job.startPort()) + " " + ImeiText(job) + " " +
                  TerminalLine(stored.message));
    }
  };
  QEventLoop loop;
  // The station's end is what ends the loop. An interrupt does not leave the loop itself but goes
  // through Stop(), so running jobs come to their end first.
  station.onEnded = [&loop] { loop.exit(0); };
  std::unique_ptr<QSocketNotifier> interrupt;
  if (interruptFd >= 0) {
    interrupt = std::make_unique<QSocketNotifier>(interruptFd, QSocketNotifier::Read);
    // The station is the context object, so the connection goes away with it and the handler
    // cannot run on a destroyed run.
    QObject::connect(interrupt.get(), &QSocketNotifier::activated, &station, [&run, interruptFd] {
      // The pipe has to be emptied, because the notifier fires again for as long as it is
      // readable. What the bytes say does not matter.
      char drain[16];
      [[maybe_unused]] const auto n = ::read(interruptFd, drain, sizeof drain);
      run.Stop();
    });
  }
  run.Start();
  // The station may already have ended inside Start(). The exit() of its callback then came before
  // exec() and had no effect, so entering the loop now would wait for an end that has passed.
  if (!station.ended()) loop.exec();
  // An interruption takes precedence over failed jobs in the exit code. Otherwise one failed job
  // or one failed journal entry is enough for kExitFailed.
  if (station.stopped()) return kExitInterrupted;
  return station.counts().failed > 0 || printer.journalFailed() ? kExitFailed : kExitOk;
}

}  // namespace wux::cli
