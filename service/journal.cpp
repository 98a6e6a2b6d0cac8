// The station's journal.
#include "service/journal.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "service/job.hpp"
#include "service/job_record.hpp"

namespace wux::service {

std::string JournalLine(const JournalEntry& e) {
  std::string json = "{";
  const char* separator = "";
  for (const auto& [name, fact] : {std::pair{"start", Fact::Start},
                                   {"end", Fact::End},
                                   {"port", Fact::Port},
                                   {"portAfter", Fact::PortAfter},
                                   {"identityWords", Fact::IdentityWords},
                                   {"label", Fact::Label},
                                   {"labelHex", Fact::LabelHex},
                                   {"imei", Fact::Imei},
                                   {"versionBefore", Fact::VersionBefore},
                                   {"versionAfter", Fact::VersionAfter},
                                   {"steps", Fact::Steps},
                                   {"stepRunning", Fact::StepRunning},
                                   {"outcome", Fact::Outcome},
                                   {"reason", Fact::Reason},
                                   {"backupFile", Fact::BackupFile},
                                   {"valuesSha256", Fact::ValuesSha256},
                                   {"valuesLine", Fact::ValuesLine}}) {
    json += separator + std::string("\"") + name + "\": " + FactJson(e, fact);
    separator = ", ";
  }
  return json + "}";
}

JournalEntry EntryFor(const JobView& job) {
  // The record's facts, so that the journal and the records say the same of the job.
  return FactsOf(RecordOf(job, RecordContext{}));
}

Journal::~Journal() {
  // Copying is deleted, so this object is the descriptor's only owner and closes it once.
  if (fd_ >= 0) ::close(fd_);
}

bool Journal::Open(const std::string& path, std::string* error) {
  auto refuse = [&](const std::string& why) {
    *error = "cannot open the journal " + EscapeDeviceText(path) + ": " + why +
             ". Check that its folder exists and that you may write there.";
    return false;
  };
  // O_NONBLOCK: a named pipe would otherwise hold the open until someone reads from it. O_RDWR
  // opens one at once, and reads the last byte of a journal that is a file. A new journal is the
  // user's alone (it names the shop's devices, ports and backup files); an existing one keeps the
  // mode it was given.
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return refuse(std::strerror(errno));
  if (!existed) {
    // A new journal's name reaches the disk with its folder, as its lines do with each fsync:
    // a power cut after the first entry must not leave the file without a name.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const files::Folder dir(folder.empty() ? std::string(".") : folder.string());
    if (dir.ok() && ::fsync(dir.fd()) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return refuse(std::string("its folder could not be flushed to the disk: ") +
                    std::strerror(err));
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return refuse(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("it is not a regular file; give the path of a file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return refuse(std::strerror(err));
  }
  // A line cut short earlier (the power went while it was written) keeps its own line: the next
  // entry starts on a new one.
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    lineOpen_ = true;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

// Needs a journal that Open has accepted. The entry counts as written only after fsync succeeds;
// every earlier failure returns false with the error set.
bool Journal::Append(const JournalEntry& entry, std::string* error) {
  const std::string line = (lineOpen_ ? "\n" : "") + JournalLine(entry) + "\n";
  // A failed append leaves the file as it was: a fragment of this line would run into the next
  // entry and hide it.
  struct stat st {};
  // The size taken here is the point undo cuts back to, so nothing else may append to the file
  // until this call returns.
  if (::fstat(fd_, &st) != 0) {
    *error = "cannot write to the journal " + EscapeDeviceText(path_) + ": " + std::strerror(errno);
    return false;
  }
  const std::string journal = "the journal " + EscapeDeviceText(path_);
  // Takes the error number as an argument, because ftruncate may overwrite errno.
  auto undo = [&](const std::string& what, int err) {
    *error = what + ": " + std::strerror(err);
    if (::ftruncate(fd_, st.st_size) != 0) {
      *error += "; the entry's part that was written could not be taken out again (" +
                std::string(std::strerror(errno)) + ")";
    }
    return false;
  };
  std::size_t done = 0;
  // write() may accept only part of the line: after 60 of 100 bytes, the next round sends the
  // remaining 40 from offset 60.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo("cannot write to " + journal, errno);
    // A write of zero bytes sets no errno and would keep this loop going, so it is reported as an
    // I/O error.
    if (n == 0) return undo("cannot write to " + journal, EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) return undo("cannot flush " + journal + " to disk", errno);
  // Cleared only on success: after a failed append the file ends in the same cut line, and the
  // next try still needs its leading line end.
  lineOpen_ = false;
  return true;
}

}  // namespace wux::service
