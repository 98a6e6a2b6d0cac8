// XDG_RUNTIME_DIR for the time of one test, and the private folders the port scan reads.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace wux::test {

// Sets XDG_RUNTIME_DIR, and puts the old value back at the end.
class RuntimeDir {
 public:
  explicit RuntimeDir(const QString& path)
      : saved_(qgetenv("XDG_RUNTIME_DIR")), wasSet_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", path.toLocal8Bit());
  }
  ~RuntimeDir() {
    if (wasSet_) {
      qputenv("XDG_RUNTIME_DIR", saved_);
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

 private:
  QByteArray saved_;
  bool wasSet_;
};

inline constexpr QFile::Permissions kPrivateFolder =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Makes `path` (and what leads to it) with the given rights; returns whether it worked.
inline bool MakeFolder(const QString& path, QFile::Permissions mode = kPrivateFolder) {
  return QDir().mkpath(path) && QFile::setPermissions(path, mode);
}

}  // namespace wux::test
