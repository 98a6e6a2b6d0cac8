// The serial port layer: a port as the tool needs it, on top of QSerialPort.
//
// - open() opens exclusively at 3686400 bit/s, 8 data bits, no parity, one stop bit, no flow
//   control, DTR and RTS inactive (a pseudo-terminal that refuses modem-line control still
//   opens), 4096-byte queues. It then reads the rate back from the driver: a driver that took
//   the rate but kept another one (ftdi_sio with an FT232B keeps 9600 bit/s) fails the open
//   with RateNotKept, before anything is sent.
// - The receive event rxChar(count) is emitted on the thread that owns the port, never nested
//   inside itself: bytes that arrive while a handler runs wait until it has returned.
// - Whole deliveries: when the bytes so far start with 0xBC and are too few to carry the length
//   field, or announce a package (N + 5 <= 1024) that has not fully arrived, the layer waits for
//   the rest, at most 200 ms between two bytes, and hands it over as one delivery. A complete
//   package with the right checksum goes at once, together with any bytes that came after it.
// - Resynchronisation: bytes that fail as a package (no 0xBC at the front, a length beyond the
//   limit, a wrong checksum, still incomplete when the wait runs out) are cut at the next 0xBC
//   they hold: the bytes before it are one delivery of their own, and the layer goes on from
//   that 0xBC. Without a later 0xBC they are one delivery. So a stray 0xBC or line noise does
//   not take the package behind it down too. Every cut hands over at least one byte, and bytes
//   already waited on are not waited on again until a new byte arrives.
// - close() asked for while a receive handler runs is carried out after the handler returns;
//   until then isOpen() stays true.
// - A delivery is the bytes waiting when the event is emitted, at most kQueueSize; bytes the
//   handler does not read are dropped when it returns. Bytes that arrive meanwhile wait for the
//   next event.
// - A hang-up (the device or the simulator goes away) closes the port and emits lost(); if it
//   happens while a receive handler runs, both wait until the handler has returned.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "serial/port_scan.hpp"

namespace wux::serial {

inline constexpr qint32 kBaudRate = 3686400;
inline constexpr int kQueueSize = 4096;
inline constexpr int kInterByteTimeoutMs = 200;

// What a call on the port came to. Every call that can fail answers with one of these; the
// port's errorString() gives the last failure's reason as well.
enum class PortError {
  None,     // done
  NotOpen,  // the port is closed, or went away and is closing
  System,   // the system refused; `reason` says why
  Timeout,  // a write that had not gone out whole when its time was up
  // open: the driver kept another rate than 3686400 bit/s (`rate` holds it); the port is closed
  // again. `reason` names the rate, the driver and the bridges that reach the device's rate.
  RateNotKept,
};

struct PortResult {
  PortError error = PortError::None;
  qint64 count = 0;  // write: the bytes that went out (also on a timeout)
  QString reason;    // empty when done
  qint64 rate = 0;   // open with RateNotKept: the rate the driver kept, in bit/s

  bool ok() const { return error == PortError::None; }
  explicit operator bool() const { return ok(); }
};

class SerialPort : public QObject {
  Q_OBJECT
 public:
  explicit SerialPort(QObject* parent = nullptr);
  ~SerialPort() override;

  // The port to open: a name from ListPorts() (ttyUSB0, a link in the user's folder) or a path,
  // such as a link in /dev/serial/by-id/ (opened as the device it leads to: PortDeviceOf()).
  // setPortName() takes it as text; setPortPath() as the bytes the system names it by, which
  // need not be UTF-8 (a name from the command line: pass argv's bytes as they are).
  void setPortName(const QString& name);
  void setPortPath(const std::string& bytes);
  // The name as text (bytes that are no text shown as U+FFFD) and as the bytes given.
  QString portName() const;
  std::string portPath() const;

  // Opens the named port with the settings above. On failure leaves the port closed: System
  // with the system's reason, or RateNotKept.
  PortResult open();
  // Closes the port; closing a closed port does nothing. Deferred while a receive handler runs.
  void close();
  bool isOpen() const;
  // Discards whatever the driver and this layer hold for input and for output. A closed port
  // has nothing to discard: that is done, too.
  PortResult purge();
  // Writes all bytes; returns when written or when the write timeout (2 ms per byte plus 2 ms)
  // has passed, then with Timeout and the count that went out.
  PortResult write(std::span<const std::uint8_t> bytes);
  // Inside a receive handler: takes up to buffer.size() bytes of the current delivery.
  std::size_t read(std::span<std::uint8_t> buffer);
  // Hands over now, before this call returns, what has reached the port and makes a delivery,
  // without waiting for the event loop to get to it; does nothing inside a receive handler.
  // A clock that is due at the same moment as an answer comes after it: on a loaded machine
  // both are ready when the thread gets to run, and an answer that came first is no timeout.
  void deliverWaiting();
  // A receive handler runs and has not read its delivery yet (it yields first): an answer is
  // in hand, and a clock that is due now comes after it.
  bool holdsUnreadDelivery() const;
  // The reason of the last call that failed.
  QString errorString() const;

 signals:
  // The receive event: `count` bytes (at least 1) are waiting to be read.
  void rxChar(int count);
  // The port went away under us (device unplugged, simulator ended): it is now closed.
  void lost(const QString& reason);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace wux::serial
