#include "serial/open_ports.hpp"

#include "serial/port_access.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__unix__)
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace wux::serial {

namespace {

// A station holds a port a device; far fewer than this at once.
constexpr int kSlots = 512;
// Each slot holds a descriptor plus one; 0 is free (what static storage starts with). Its lock
// file's path is written before the descriptor is published, and read after.
std::array<std::atomic<int>, kSlots> slots;
constexpr std::size_t kPathSize = 192;
char lockPaths[kSlots][kPathSize];

// The lock file the open made for this process: LCK..NAME (NAME the port's name below /dev,
// '/' as '_') in the first lock folder that holds one naming this process.
std::string OwnLockFile(const std::string& device) {
  const std::string name = LockName(device);
  for (const char* folder : {"/run/lock", "/var/lock", "/tmp", "/var/tmp"}) {
    const std::string path = std::string(folder) + "/LCK.." + name;
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid == static_cast<long>(::getpid())) return path;
  }
  return {};
}

#if defined(__unix__)
constexpr int kSignals[] = {SIGHUP,    SIGQUIT, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,
                            SIGILL,    SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                            SIGVTALRM, SIGPROF, SIGPIPE, SIGTERM, SIGINT};
struct sigaction previous[NSIG];

bool Fault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
}

extern "C" void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  ReleaseOpenPorts();
  // Then as before: the handler that was there (a sanitizer's report), or the default.
  sigaction(signal, &previous[signal], nullptr);
  const struct sigaction& was = previous[signal];
  if ((was.sa_flags & SA_SIGINFO) && was.sa_sigaction != nullptr) {
    was.sa_sigaction(signal, info, context);
    return;
  }
  if (!(was.sa_flags & SA_SIGINFO) && was.sa_handler != SIG_DFL && was.sa_handler != SIG_IGN) {
    was.sa_handler(signal);
    return;
  }
  // A fault the processor raised comes again when the handler returns, now to the default;
  // anything else is raised anew.
  if (Fault(signal) && info != nullptr && info->si_code > 0) return;
  raise(signal);
}
#endif

}  // namespace

void EndOnNextSignal(int signal) {
#if defined(__unix__)
  if (signal <= 0 || signal >= NSIG) return;
  struct sigaction mine {};
  mine.sa_sigaction = OnFatalSignal;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  previous[signal] = {};
  previous[signal].sa_handler = SIG_DFL;
  sigaction(signal, &mine, nullptr);
#else
  std::signal(signal, SIG_DFL);
#endif
}

void NoteOpenPort(int fd, const std::string& device) {
  if (fd < 0) return;
  const std::string lock = OwnLockFile(device);
  for (int i = 0; i < kSlots; ++i) {
    int empty = 0;
    // Taken with a mark first, so that a handler never reads a path half written.
    if (!slots[i].compare_exchange_strong(empty, -1)) continue;
    const std::size_t n = lock.size() < kPathSize ? lock.size() : 0;
    std::memcpy(lockPaths[i], lock.data(), n);
    lockPaths[i][n] = '\0';
    slots[i].store(fd + 1, std::memory_order_release);
    return;
  }
}

void ForgetOpenPort(int fd) {
  if (fd < 0) return;
  for (auto& slot : slots) {
    int held = fd + 1;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

void ReleaseOpenPorts() {
#if defined(__unix__) && defined(TIOCNXCL)
  for (int i = 0; i < kSlots; ++i) {
    const int held = slots[i].load(std::memory_order_acquire);
    if (held <= 0) continue;
    ::ioctl(held - 1, TIOCNXCL);
    if (lockPaths[i][0] != '\0') ::unlink(lockPaths[i]);
  }
#endif
}

void ReleasePortsOnFatalSignals() {
#if defined(__unix__)
  for (int signal : kSignals) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) != 0) continue;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    struct sigaction mine {};
    mine.sa_sigaction = OnFatalSignal;
    mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&mine.sa_mask);
    if (sigaction(signal, &mine, &previous[signal]) != 0) continue;
  }
#endif
}

}  // namespace wux::serial
