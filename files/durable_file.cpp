// Files written whole or not at all, and small regular files read back.
#include "files/durable_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wux::files {

namespace {

std::string ErrnoText() {
  return std::strerror(errno);
}

// A folder to create files in. O_DIRECTORY refuses anything else at once, a named pipe too.
int OpenFolder(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

// 0 when all of `content` went to `fd`, otherwise errno.
int WriteAllTo(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// ".<stem>.<six letters and digits>": a hidden name for a file on its way to its own name. The
// stem is cut so that the name stays within the 255 bytes a name may have.
std::string HiddenName(const std::string& stem) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string name = "." + stem.substr(0, 200) + ".";
  for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
  return name;
}

constexpr int kHiddenNameTries = 100;

}  // namespace

std::string FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

Folder::Folder(std::string path) : path_(std::move(path)) {
  fd_ = OpenFolder(path_);
  if (fd_ < 0) openErrno_ = errno;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Folder::error() const {
  return "cannot create a file in " + path_ + ": " + std::strerror(openErrno_);
}

std::string Folder::Sync(const std::string& written) const {
  if (::fsync(fd_) != 0) {
    return written +
           " was written, but its folder could not be flushed to the disk: " + ErrnoText();
  }
  return {};
}

StagedFile::StagedFile(const Folder& folder, std::string stem)
    : dirFd_(folder.fd()), folder_(folder.path()), stem_(std::move(stem)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlinkat(dirFd_, temp_.c_str(), 0);
}

std::string StagedFile::Write(std::string_view content) {
  fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel that does not know them.
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    for (int i = 0; i < kHiddenNameTries; ++i) {
      temp_ = HiddenName(stem_);
      fd_ = ::openat(dirFd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     0600);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) temp_.clear();
  }
  if (fd_ < 0) return "cannot create a file in " + folder_ + ": " + ErrnoText();
  // The umask may have taken bits from 0600; the passwords need exactly these, whatever it is.
  if (::fchmod(fd_, 0600) != 0) return "cannot create a file in " + folder_ + ": " + ErrnoText();
  if (const int err = WriteAllTo(fd_, content); err != 0) {
    return "cannot write a file in " + folder_ + ": " + std::strerror(err);
  }
  if (::fsync(fd_) != 0) {
    return "cannot write a file in " + folder_ + " to the disk: " + ErrnoText();
  }
  return {};
}

int StagedFile::LinkAs(const std::string& name) {
  if (!temp_.empty()) {
    return ::linkat(dirFd_, temp_.c_str(), dirFd_, name.c_str(), 0) == 0 ? 0 : errno;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    // No /proc: the descriptor itself, which only a process allowed to search everywhere
    // (CAP_DAC_READ_SEARCH) may link.
    if (::linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    err = errno;
  }
  return err;
}

int StagedFile::ReplaceAs(const std::string& name) {
  if (!temp_.empty()) {
    if (::renameat(dirFd_, temp_.c_str(), dirFd_, name.c_str()) != 0) return errno;
    temp_.clear();
    return 0;
  }
  // A file with no name cannot be renamed over another, and a link never replaces one: it
  // takes a hidden name of its own, complete and synced, and is renamed over `name` at the
  // next call. A process killed between these two system calls leaves that hidden copy
  // behind (mode 0600); killed at any other moment it leaves nothing.
  std::string hidden;
  int err = EEXIST;
  for (int i = 0; i < kHiddenNameTries && err == EEXIST; ++i) {
    hidden = HiddenName(stem_);
    err = LinkAs(hidden);
  }
  if (err != 0) return err;
  if (::renameat(dirFd_, hidden.c_str(), dirFd_, name.c_str()) != 0) {
    err = errno;
    ::unlinkat(dirFd_, hidden.c_str(), 0);
    return err;
  }
  return 0;
}

std::string WriteFileAtomically(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string folder =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return path + " names a folder, not a file";
  const Folder dir(folder);
  if (!dir.ok()) return dir.error();
  // Only a regular file is replaced: a named pipe or a device node (/dev/null, for root) is no
  // earlier backup, and must keep its place.
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
    return path + " is not a regular file (it is " + FileKind(st.st_mode) + ")";
  }
  StagedFile staged(dir, name);
  if (std::string error = staged.Write(content); !error.empty()) return error;
  if (const int err = staged.ReplaceAs(name); err != 0) {
    return "cannot put the new file in place of " + path + ": " + std::strerror(err);
  }
  // The new name reaches the disk with its folder.
  return dir.Sync(path);
}

FolderState CheckFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return FolderState::Missing;
  if (!S_ISDIR(st.st_mode)) return FolderState::NotAFolder;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return FolderState::NotWritable;
  return FolderState::Usable;
}

SmallFile ReadSmallRegularFile(const std::string& path, std::size_t maxBytes) {
  SmallFile r;
  const auto fail = [&r](SmallFile::Failure failure, std::string why) {
    r.failure = failure;
    r.why = std::move(why);
    r.text.clear();
    return r;
  };
  // O_NONBLOCK: a named pipe would otherwise hold the open until someone writes into it, deaf
  // to everything but a signal that ends the process. Whatever it is, it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(SmallFile::Failure::Open, ErrnoText());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(SmallFile::Failure::Read, ErrnoText());
  if (!S_ISREG(st.st_mode)) return fail(SmallFile::Failure::NotRegular, FileKind(st.st_mode));
  r.size = static_cast<std::int64_t>(st.st_size);
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return fail(SmallFile::Failure::TooLarge, std::to_string(st.st_size) + " bytes");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(SmallFile::Failure::Read, ErrnoText());
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SmallFile::Failure::Read, ErrnoText());
    if (n == 0) break;
    r.text.append(buffer, static_cast<std::size_t>(n));
    if (r.text.size() > maxBytes) {
      r.size = static_cast<std::int64_t>(r.text.size());
      return fail(SmallFile::Failure::Grew, {});
    }
  }
  return r;
}

}  // namespace wux::files
