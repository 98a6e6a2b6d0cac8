// The ports this process holds open, for a program that ends by a signal.
//
// The tool opens a port exclusively (TIOCEXCL). A program that closes it lets go of that; one
// that a signal ends does not, and a pseudo-terminal outlives it: its simulator's port would
// stay "Device or resource busy" for every ordinary user until the simulator restarts. So the
// port layer notes each port it opens here, and ReleasePortsOnFatalSignals() makes every signal
// that would end the program let go of them first.
#pragma once

#include <string>

namespace wux::serial {

// Notes an open port's descriptor and the name it was opened through (/dev/ttyACM0, a link to
// a pseudo-terminal), and forgets it before it is closed. Safe from any thread. The lock file that the open made for this
// process (LCK..ttyACM0 in the system's lock folder) is noted with it.
void NoteOpenPort(int fd, const std::string& device);
void ForgetOpenPort(int fd);

// Async-signal-safe: gives up the exclusive hold on every port noted, and removes its lock
// file, so that no other user is locked out by a lock whose owner has died.
void ReleaseOpenPorts();

// For every signal whose default ends the program (SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPIPE,
// SIGTERM, SIGINT) and that still has it, or a handler installed before (a sanitizer's): the
// ports are released, then the signal takes its course as before. Call once, early in main();
// signals a program handles itself (Ctrl-C) are set up after it, and what is ignored stays so.
void ReleasePortsOnFatalSignals();

// Async-signal-safe, for a program's own handler of `signal` (Ctrl-C ends the jobs first): the
// next such signal releases the ports and then ends the program, as the default would.
void EndOnNextSignal(int signal);

}  // namespace wux::serial
