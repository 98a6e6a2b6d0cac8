// The line rate a port's driver holds, asked of the driver itself.
//
// Setting a rate the driver cannot make is not always refused: some USB-serial drivers take
// the request and quietly keep another rate (ftdi_sio keeps 9600 bit/s for an FT232B or FT232R
// asked for 3686400), others clamp it to their chip's top rate (cp210x, pl2303). So after the
// rate is set, it is read back and compared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace wux::serial {

// The output rate the driver of the open terminal `fd` holds now, in bit/s; nullopt where the
// system cannot tell (no TCGETS2, or a rate of 0).
std::optional<std::int64_t> ReadLineRate(int fd);

// Asks the driver of `fd` for `rate` bit/s (8N1 as set is kept) and reads back what it holds;
// nullopt where the system cannot tell. Used by the machine check, which then puts the
// terminal's earlier settings back with RestoreLine.
std::optional<std::int64_t> SetLineRate(int fd, std::int64_t rate);

// The terminal settings of `fd`, kept to be put back after a probe.
struct SavedLine {
  bool valid = false;
  unsigned char bytes[64] = {};
};
SavedLine SaveLine(int fd);
void RestoreLine(int fd, const SavedLine& saved);

// Whether a rate read back counts as the one asked for: within 1 %, well inside what a UART
// tolerates (a driver may report the rate its divisor really makes, e.g. 3692307 for 3686400).
bool RateKept(std::int64_t asked, std::int64_t held);

// The seam through which SerialPort::open() reads the rate back: given the open terminal and
// its path, the rate the driver holds. ReadLineRate by default; a test puts in a reader that
// plays a driver which kept another rate. Returns the reader it replaces. Set it while no port
// is being opened.
using LineRateReader = std::function<std::optional<std::int64_t>(int fd, const std::string& path)>;
LineRateReader SetLineRateReader(LineRateReader reader);
std::optional<std::int64_t> ReadBackLineRate(int fd, const std::string& path);

// Why a port whose driver kept `held` bit/s cannot serve the device, and what to do, as one
// text: "the driver ftdi_sio of /dev/ttyUSB0 kept 9600 bit/s instead of 3686400 bit/s: ...".
// `driver` may be empty (not known).
std::string RateNotKeptReason(const std::string& port, const std::string& driver,
                              std::int64_t held);

}  // namespace wux::serial
