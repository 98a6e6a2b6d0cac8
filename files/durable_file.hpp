// Files that hold settings or a record: written whole or not at all, and read only when they are
// small regular files.
//
// The primitives under every file the tool writes (backups, profiles, exports) and reads back
// (backups, profiles): plain C++ on the system's calls, no Qt. A file is written as a file with
// no name in its destination's folder, synced, and only then given its name, so that a process
// that is killed, or a write that fails, leaves nothing behind and never half a file; a file is
// read only when it is a regular file of a bounded size, opened so that a named pipe cannot hold
// the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace wux::files {

// What a file that is not a regular one is, for messages: "a named pipe", "a folder", "a
// device", "a socket".
std::string FileKind(mode_t mode);

// Writes `content` to `path`, replacing the regular file that may be there at once and whole:
// the content is written to a file of mode 0600 in the same folder that has no name yet, synced,
// and only then put in place of `path`; the folder is synced after. Returns an empty string when
// done, otherwise what failed; `path` is then untouched and nothing is left behind. A `path` that
// is there but is not a regular file (a named pipe, a device) is refused. A process killed on
// the way leaves nothing either, but for the moment between the two system calls that put the
// finished file in place (a hidden copy of mode 0600).
std::string WriteFileAtomically(const std::string& path, std::string_view content);

// A folder held open to create files in (O_DIRECTORY: anything else is refused at once).
class Folder {
 public:
  explicit Folder(std::string path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Why it would not open ("cannot create a file in DIR: ...").
  std::string error() const;
  // Syncs the folder (its new names reach the disk). Empty when done, otherwise what failed.
  std::string Sync(const std::string& written) const;

 private:
  std::string path_;
  int fd_ = -1;
  int openErrno_ = 0;
};

// A complete copy of a file's content, of mode 0600 and synced to the disk, in its folder but
// not yet under the name it is for.
//
// It is written as a file with no name at all (O_TMPFILE): a process that is killed, or a write
// that fails, leaves nothing behind, and the content gets its name only once it is whole. Only
// where the file system has no unnamed files is it written under a hidden name instead, which a
// process killed before the end leaves behind (mode 0600, so still closed to others).
class StagedFile {
 public:
  StagedFile(const Folder& folder, std::string stem);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Writes and syncs `content`. Empty when done, otherwise what failed.
  std::string Write(std::string_view content);
  // Gives the file `name`, never in place of another: 0 when done, EEXIST when the name is
  // taken, otherwise errno.
  int LinkAs(const std::string& name);
  // Puts the file in place of `name`, replacing what is there at once: 0 when done, otherwise
  // errno.
  int ReplaceAs(const std::string& name);

 private:
  int dirFd_;
  std::string folder_;  // for messages
  std::string stem_;    // the hidden name's stem
  int fd_ = -1;
  std::string temp_;  // the hidden name, where the file system has no unnamed files
};

// Whether files can be made in a folder, by one rule for every folder the tool writes into.
enum class FolderState {
  Usable,
  Missing,      // nothing is there
  NotAFolder,   // something else is there
  NotWritable,  // the user may not create files in it
};
FolderState CheckFolder(const std::string& dir);

// A small regular file read whole.
struct SmallFile {
  enum class Failure {
    None,
    Open,        // it would not open (`why` says why: no such file, no permission)
    NotRegular,  // it is a named pipe, a folder, a device (`why` says which)
    TooLarge,    // it holds more than the bound (`size` says how much)
    Grew,        // it grew beyond the bound while it was read
    Read,        // reading it failed
  };
  Failure failure = Failure::None;
  std::string text;
  std::string why;
  std::int64_t size = 0;
  bool ok() const { return failure == Failure::None; }
};

// Reads `path` when it is a regular file of at most `maxBytes`. It is opened without blocking,
// so a named pipe cannot hold the reader, and a file that grows while it is read is cut off at
// the bound (Grew).
SmallFile ReadSmallRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace wux::files
