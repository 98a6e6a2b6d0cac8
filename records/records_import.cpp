// Journal and record lines into the store.
#include "records/records_import.hpp"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"
#include "records/records_time.hpp"

namespace wux::service {

namespace {

// The namespace of the ids given to journal lines.
const QUuid kJournalNamespace(QStringLiteral("{6f1c3b0e-54a2-4d8e-9d3a-0c7e2b9f1a64}"));

std::string Str(const QJsonObject& o, const char* name) {
  const QJsonValue v = o.value(QLatin1String(name));
  return v.isString() ? v.toString().toStdString() : std::string();
}

// Records stored in one transaction.
constexpr std::size_t kImportBatch = 500;

}  // namespace

std::optional<Record> RecordFromJournalLine(std::string_view line, std::string* error) {
  const QByteArray bytes(line.data(), static_cast<qsizetype>(line.size()));
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
  if (!doc.isObject()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  const QJsonObject o = doc.object();
  Record r;
  r.id = QUuid::createUuidV5(kJournalNamespace, bytes).toString(QUuid::WithoutBraces).toStdString();
  const std::optional<std::int64_t> start = MsFromIso(Str(o, "start"));
  const std::optional<std::int64_t> end = MsFromIso(Str(o, "end"));
  if (!start || !end) {
    *error = "no start or end time";
    return std::nullopt;
  }
  r.startMs = *start;
  r.endMs = *end;
  const std::optional<RecordOutcome> outcome = OutcomeFromText(Str(o, "outcome"));
  if (!outcome) {
    *error = "no known outcome";
    return std::nullopt;
  }
  r.outcome = *outcome;
  r.program = "wuxctl";
  r.asked = "station";
  r.port = Str(o, "port");
  r.portAfter = Str(o, "portAfter");
  const QJsonValue words = o.value(QLatin1String("identityWords"));
  if (words.isArray() && words.toArray().size() == 3) {
    r.identified = true;
    for (int i = 0; i < 3; ++i) {
      bool ok = false;
      r.identityWords[static_cast<std::size_t>(i)] = words.toArray()[i].toString().toUInt(&ok, 16);
      if (!ok) {
        *error = "an identity word is not hexadecimal";
        return std::nullopt;
      }
    }
  }
  const std::optional<std::string> label = BytesFromHex(Str(o, "labelHex"));
  if (!label) {
    *error = "labelHex is not hexadecimal";
    return std::nullopt;
  }
  r.label = *label;
  r.imei = Str(o, "imei");
  r.versionBefore = Str(o, "versionBefore");
  r.versionAfter = Str(o, "versionAfter");
  for (const QJsonValue& step : o.value(QLatin1String("steps")).toArray()) {
    r.steps.push_back(step.toString().toStdString());
  }
  r.stepAtEnd = Str(o, "stepRunning");
  r.reason = Str(o, "reason");
  r.backupPath = Str(o, "backupFile");
  // Absent in the lines of older stations.
  r.valuesSha256 = Str(o, "valuesSha256");
  r.valuesLine = std::max(0, o.value(QLatin1String("valuesLine")).toInt());
  return r;
}

std::string ImpossibleRecordValue(const Record& r) {
  auto outside = [](std::int64_t ms) { return ms < kEarliestRecordMs || ms >= kLatestRecordMs; };
  if (outside(r.startMs)) {
    return "its start (" + std::to_string(r.startMs) +
           " ms since 1970) is not a time between 2000 and 2100";
  }
  if (outside(r.endMs)) {
    return "its end (" + std::to_string(r.endMs) +
           " ms since 1970) is not a time between 2000 and 2100";
  }
  if (r.endMs < r.startMs) {
    return "it ends (" + LocalTimeText(r.endMs) + ") before it starts (" +
           LocalTimeText(r.startMs) + ")";
  }
  return {};
}

namespace {

// What kind of file a mode names, for a refusal.
std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Lines of a file descriptor, read in pieces, never holding more than kMaxImportLine bytes of
// one; a wait for bytes ends when the interrupt descriptor becomes readable.
class LineReader {
 public:
  LineReader(int fd, int interruptFd) : fd_(fd), interruptFd_(interruptFd) {}

  enum class Got { Line, TooLong, End, Interrupted, Failed };

  // The next line, without its line end. TooLong: the line ran over the limit; what it held was
  // dropped and the reader is past it.
  Got Next(std::string* line) {
    line->clear();
    bool tooLong = false;
    while (true) {
      if (at_ == size_) {
        const Got filled = Fill();
        if (filled == Got::End) {
          if (line->empty() && !tooLong && !partial_) return Got::End;
          partial_ = false;
          return tooLong ? Got::TooLong : Got::Line;
        }
        if (filled != Got::Line) return filled;
      }
      partial_ = true;
      const char* begin = buffer_ + at_;
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', size_ - at_));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - begin) : size_ - at_;
      if (!tooLong && line->size() + take > kMaxImportLine) {
        tooLong = true;
        line->clear();
        line->shrink_to_fit();
      }
      if (!tooLong) line->append(begin, take);
      at_ += take;
      if (newline) {
        ++at_;
        partial_ = false;
        return tooLong ? Got::TooLong : Got::Line;
      }
    }
  }

  int error() const { return error_; }

 private:
  Got Fill() {
    at_ = size_ = 0;
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {interruptFd_, POLLIN, 0}};
      const int n = ::poll(fds, interruptFd_ >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        return Got::Failed;
      }
      if (interruptFd_ >= 0 && (fds[1].revents & POLLIN)) return Got::Interrupted;
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        error_ = errno;
        return Got::Failed;
      }
      if (got == 0) return Got::End;
      size_ = static_cast<std::size_t>(got);
      return Got::Line;
    }
  }

  int fd_;
  int interruptFd_;
  char buffer_[65536];
  std::size_t at_ = 0;
  std::size_t size_ = 0;
  bool partial_ = false;  // bytes of a line without its line end were taken
  int error_ = 0;
};

bool Interrupted(int interruptFd) {
  if (interruptFd < 0) return false;
  pollfd fd{interruptFd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

}  // namespace

ImportResult ImportRecordsFile(const std::string& path, RecordStore& store, int interruptFd) {
  ImportResult result;
  const bool standardInput = path == "-";
  const std::string shown = standardInput ? "standard input" : EscapeDeviceText(path);
  int fd = STDIN_FILENO;
  if (!standardInput) {
    // O_NONBLOCK: a named pipe would hold the open until a writer came; it is refused below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      result.error = "cannot read " + shown + ": " + std::strerror(errno);
      return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      result.error = "cannot read " + shown + ": " + std::strerror(errno);
      ::close(fd);
      return result;
    }
    if (!S_ISREG(st.st_mode)) {
      result.error = "cannot import " + shown + ": it is " + KindOf(st.st_mode) +
                     ", not a regular file; give a journal or a file of record lines, or - "
                     "for standard input";
      result.notAFile = true;
      ::close(fd);
      return result;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, !standardInput};

  std::vector<Record> batch;
  int firstInBatch = 1;  // the line number the batch began at
  auto flush = [&]() {
    int added = 0;
    if (!store.Insert(batch, &added, &result.error)) return false;
    result.added += added;
    result.alreadyThere += static_cast<int>(batch.size()) - added;
    batch.clear();
    return true;
  };
  auto interrupted = [&](int number) {
    result.interrupted = true;
    result.error =
        "interrupted at line " + std::to_string(number) + " of " + shown + ": " +
        (firstInBatch > 1 ? "the records of lines 1 to " + std::to_string(firstInBatch - 1) +
                                " are stored, the rest not; importing the file again "
                                "adds only the rest"
                          : "nothing was stored");
    return result;
  };
  LineReader reader(fd, interruptFd);
  std::string line;
  int number = 0;
  while (true) {
    const LineReader::Got got = reader.Next(&line);
    if (got == LineReader::Got::End) break;
    if (got == LineReader::Got::Interrupted) return interrupted(number + 1);
    if (got == LineReader::Got::Failed) {
      result.error = "cannot read " + shown + " after line " + std::to_string(number) + ": " +
                     std::strerror(reader.error());
      return result;
    }
    ++number;
    if (got == LineReader::Got::TooLong) {
      result.skipped.push_back("line " + std::to_string(number) + ": longer than 1 MiB (" +
                               std::to_string(kMaxImportLine) +
                               " bytes), which no record is; it was not read");
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string why;
    // A record line carries its id; a journal line does not.
    std::optional<Record> record = line.find("\"id\":") != std::string::npos
                                       ? RecordFromJson(line, &why)
                                       : RecordFromJournalLine(line, &why);
    if (record) why = ImpossibleRecordValue(*record);
    if (!record || !why.empty()) {
      result.skipped.push_back("line " + std::to_string(number) + ": " + why);
      continue;
    }
    ++result.records;
    record->imported = true;
    batch.push_back(std::move(*record));
    if (batch.size() >= kImportBatch) {
      if (Interrupted(interruptFd)) return interrupted(number + 1);
      if (!flush()) return result;
      firstInBatch = number + 1;
    }
  }
  if (Interrupted(interruptFd)) return interrupted(number);
  if (!batch.empty() && !flush()) return result;
  result.ok = true;
  return result;
}

}  // namespace wux::service
