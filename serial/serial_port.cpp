// The serial port layer on QSerialPort: settings, whole deliveries, the non-nesting receive
// event and the close that waits for a running handler.
#include "serial/serial_port.hpp"

#include "serial/open_ports.hpp"

#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QSerialPort>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "protocol/frame.hpp"
#include "serial/line_rate.hpp"
#include "serial/port_access.hpp"

namespace wux::serial {

namespace {

// The file QSerialPort opens for a name: a path (/…, ./…, ../…) as it is, any other name in /dev.
std::string SystemPath(const std::string& name) {
  if (name.starts_with('/') || name.starts_with("./") || name.starts_with("../")) return name;
  return "/dev/" + name;
}

// Bytes that come back the same from Qt's text for file names. Qt takes a port's name as text:
// other bytes (Latin-1 in a UTF-8 system) would reach the system changed.
bool SurvivesAsText(const std::string& bytes) {
  return QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(bytes))).toStdString() ==
         bytes;
}

}  // namespace

struct SerialPort::Impl {
  explicit Impl(SerialPort* owner) : q(owner) {
    interByte.setSingleShot(true);
    interByte.setTimerType(Qt::PreciseTimer);
    interByte.setInterval(kInterByteTimeoutMs);
    kick.setSingleShot(true);
    kick.setInterval(0);
  }

  void OnReadyRead();
  void OnError(QSerialPort::SerialPortError error);
  void OnInterByteTimeout();
  // Takes what the port holds into `pending`, up to the queue size.
  void Pull();
  // Decides whether the bytes so far make a delivery now, later, or not at all.
  void Evaluate();
  void PostEvaluate();
  // Hands the first `count` bytes held over as one delivery (all of them when `count` is at
  // least their number).
  void Deliver(std::size_t count);
  void DoClose();
  void HandleLoss();
  void AfterHandler();
  // Records a failure as the last error and answers with it.
  PortResult Fail(PortError kind, QString reason, qint64 count = 0);

  SerialPort* q;
  QSerialPort port;
  QTimer interByte;
  QTimer kick;       // looks at the bytes again from the event loop
  std::string path;  // the port's name as given: bytes
  QString error;
  std::vector<std::uint8_t> pending;   // received, not yet handed over
  std::vector<std::uint8_t> delivery;  // the delivery the running handler reads from
  std::size_t readPos = 0;
  bool inHandler = false;
  bool closeAsked = false;   // close() came while a handler ran
  bool waitExpired = false;  // the wait for the rest has run out, and no byte came since
  bool busy = false;         // inside a call on QSerialPort that may report reads synchronously
  bool opening = false;      // errors during open() are reported by open() itself
  bool lossPending = false;
  QString lossReason;
};

void SerialPort::Impl::Pull() {
  const qint64 room = static_cast<qint64>(kQueueSize) - static_cast<qint64>(pending.size());
  const qint64 take = std::min(room, port.bytesAvailable());
  if (take <= 0) return;
  const std::size_t at = pending.size();
  pending.resize(at + static_cast<std::size_t>(take));
  const qint64 got = port.read(reinterpret_cast<char*>(pending.data() + at), take);
  pending.resize(at + static_cast<std::size_t>(std::max<qint64>(got, 0)));
  if (got > 0) {
    // A new byte restarts the wait for the rest of a package.
    waitExpired = false;
    interByte.stop();
  }
}

void SerialPort::Impl::Evaluate() {
  kick.stop();
  if (inHandler || !port.isOpen() || lossPending) return;
  Pull();
  if (pending.empty()) return;
  const FrameScan scan = ScanFrame(pending);
  if (scan.state == FrameState::Whole) {
    // A whole package goes at once, with whatever came after it.
    Deliver(pending.size());
    return;
  }
  if (scan.state == FrameState::Partial && !waitExpired && pending.size() < kQueueSize) {
    if (!interByte.isActive()) interByte.start();
    return;
  }
  // The candidate failed: no start byte, a length beyond the limit, a wrong checksum, or still
  // incomplete after the wait. A stray 0xBC or line noise must not take the package behind it
  // down too, so the bytes before the next start byte go on their own and the rest is looked
  // at again once their handler has returned. Every cut hands over at least one byte.
  Deliver(NextFrameStart(pending));
}

void SerialPort::Impl::PostEvaluate() {
  // A zero timer rather than a posted event: the event loop runs it on its next pass without
  // being woken through a file descriptor, which saves two system calls per package.
  if (!kick.isActive()) kick.start();
}

void SerialPort::Impl::OnReadyRead() {
  // While a handler runs the bytes wait; it looks again when the handler returns. Inside a
  // write the port may report reads synchronously: hand them over from the event loop instead.
  if (inHandler) return;
  if (busy) {
    PostEvaluate();
    return;
  }
  Evaluate();
}

void SerialPort::Impl::OnInterByteTimeout() {
  waitExpired = true;
  Evaluate();
}

void SerialPort::Impl::Deliver(std::size_t count) {
  interByte.stop();
  if (count >= pending.size()) {
    delivery.swap(pending);
    pending.clear();
    waitExpired = false;
  } else {
    // The rest keeps an expired wait until a new byte arrives: bytes already waited on are not
    // waited on again.
    const auto cut = pending.begin() + static_cast<std::ptrdiff_t>(count);
    delivery.assign(pending.begin(), cut);
    pending.erase(pending.begin(), cut);
  }
  readPos = 0;
  inHandler = true;
  const QPointer<SerialPort> alive(q);
  emit q->rxChar(static_cast<int>(delivery.size()));
  if (!alive) return;
  AfterHandler();
}

void SerialPort::Impl::AfterHandler() {
  inHandler = false;
  delivery.clear();
  readPos = 0;
  if (lossPending) {
    HandleLoss();
    return;
  }
  if (closeAsked) {
    DoClose();
    return;
  }
  // Bytes that came while the handler ran get an event of their own, after the events that
  // waited meanwhile.
  if (!pending.empty() || port.bytesAvailable() > 0) PostEvaluate();
}

void SerialPort::Impl::DoClose() {
  closeAsked = false;
  interByte.stop();
  kick.stop();
  waitExpired = false;
  pending.clear();
  if (port.isOpen()) {
    ForgetOpenPort(static_cast<int>(port.handle()));
    busy = true;
    port.close();
    busy = false;
  }
}

void SerialPort::Impl::OnError(QSerialPort::SerialPortError err) {
  if (opening || !port.isOpen() || lossPending) return;
  if (err != QSerialPort::ResourceError && err != QSerialPort::ReadError) return;
  // A pseudo-terminal whose other end has gone reads as end of file, which QSerialPort reports
  // as a read error over and over; a line whose buffers are full (EAGAIN) is reported as a
  // resource error. The line itself says whether it hung up: a hung-up terminal also answers
  // every request for its settings with EIO.
  const int fd = static_cast<int>(port.handle());
  pollfd line{fd, POLLIN, 0};
  termios settings{};
  const bool hungUp =
      (::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL))) ||
      ::tcgetattr(fd, &settings) != 0;
  if (!hungUp) {
    // A look that found the bytes gone (taken meanwhile by a wait in a write: EAGAIN) makes
    // QSerialPort stop looking at the line: it looks again.
    if (err == QSerialPort::ResourceError) port.setReadBufferSize(0);
    return;
  }
  lossPending = true;
  lossReason = hungUp ? QStringLiteral("the line hung up") : port.errorString();
  // Qt reports it from inside its own calls: close from the event loop, and never under a
  // running handler.
  QMetaObject::invokeMethod(
      q,
      [this] {
        if (!inHandler && lossPending) HandleLoss();
      },
      Qt::QueuedConnection);
}

void SerialPort::Impl::HandleLoss() {
  lossPending = false;
  const bool wasOpen = port.isOpen();
  DoClose();
  if (wasOpen) emit q->lost(lossReason);
}

SerialPort::SerialPort(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>(this)) {
  connect(&d_->port, &QSerialPort::readyRead, this, [this] { d_->OnReadyRead(); });
  connect(&d_->port, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError e) { d_->OnError(e); });
  connect(&d_->interByte, &QTimer::timeout, this, [this] { d_->OnInterByteTimeout(); });
  connect(&d_->kick, &QTimer::timeout, this, [this] { d_->Evaluate(); });
}

SerialPort::~SerialPort() {
  d_->inHandler = false;
  d_->DoClose();
}

void SerialPort::setPortName(const QString& name) {
  d_->path = QFile::encodeName(name).toStdString();
}

void SerialPort::setPortPath(const std::string& bytes) {
  d_->path = bytes;
}

QString SerialPort::portName() const {
  return QFile::decodeName(QByteArray::fromStdString(d_->path));
}

std::string SerialPort::portPath() const {
  return d_->path;
}

PortResult SerialPort::Impl::Fail(PortError kind, QString reason, qint64 count) {
  error = reason;
  return {kind, count, std::move(reason)};
}

PortResult SerialPort::open() {
  Impl& d = *d_;
  if (d.port.isOpen()) return d.Fail(PortError::System, QStringLiteral("the port is already open"));
  std::string location = PortDeviceOf(d.path);
  if (!SurvivesAsText(location)) {
    // A name whose bytes do not survive as Qt's text is opened through the file it leads to:
    // for a link to a pseudo-terminal or to a device that is /dev/pts/N or /dev/ttyUSB0, plain
    // ASCII. realpath() takes the name as bytes, exactly.
    char* real = ::realpath(SystemPath(location).c_str(), nullptr);
    if (real == nullptr)
      return d.Fail(PortError::System, QString::fromLocal8Bit(std::strerror(errno)));
    location = real;
    std::free(real);
    if (!SurvivesAsText(location)) {
      return d.Fail(PortError::System,
                    QStringLiteral("the port's name and the device it leads to are not text in "
                                   "this system's encoding"));
    }
  }
  d.port.setPortName(QFile::decodeName(QByteArray::fromStdString(location)));
  d.port.setReadBufferSize(kQueueSize);
  d.opening = true;
  // QSerialPort takes the port exclusively (a lock file and TIOCEXCL) and applies these on open.
  d.port.setBaudRate(kBaudRate);
  d.port.setDataBits(QSerialPort::Data8);
  d.port.setParity(QSerialPort::NoParity);
  d.port.setStopBits(QSerialPort::OneStop);
  d.port.setFlowControl(QSerialPort::NoFlowControl);
  const bool ok = d.port.open(QIODevice::ReadWrite);
  if (!ok) {
    const QString reason = d.port.errorString();
    d.port.clearError();
    d.opening = false;
    return d.Fail(PortError::System, reason);
  }
  // The driver may have taken the rate and kept another one: the device would never be heard.
  // Said before "COM Port opened", and before a byte goes out.
  if (const auto held = ReadBackLineRate(static_cast<int>(d.port.handle()), location);
      held && !RateKept(kBaudRate, *held)) {
    d.port.close();
    d.port.clearError();
    d.opening = false;
    const std::string node = DeviceNodeOf(location);
    const std::string shown = node.empty() ? SystemPath(location) : node;
    PortResult result =
        d.Fail(PortError::RateNotKept,
               QString::fromStdString(RateNotKeptReason(shown, DriverOf(TtyNameOf(node)), *held)));
    result.rate = *held;
    return result;
  }
  // Noted by the name the port was opened through: its lock file is named after it.
  NoteOpenPort(static_cast<int>(d.port.handle()), location);
  // A pseudo-terminal has no modem lines and refuses this; the port serves all the same.
  d.port.setDataTerminalReady(false);
  d.port.setRequestToSend(false);
  d.port.clearError();
  d.opening = false;
  d.error.clear();
  d.pending.clear();
  d.pending.reserve(kQueueSize);
  d.delivery.reserve(kQueueSize);
  d.closeAsked = false;
  d.lossPending = false;
  d.waitExpired = false;
  return {};
}

void SerialPort::close() {
  if (d_->inHandler) {
    d_->closeAsked = true;
    return;
  }
  d_->DoClose();
}

bool SerialPort::isOpen() const {
  return d_->port.isOpen();
}

PortResult SerialPort::purge() {
  Impl& d = *d_;
  d.pending.clear();
  d.interByte.stop();
  d.waitExpired = false;
  if (!d.port.isOpen()) return {};
  d.busy = true;
  const bool ok = d.port.clear(QSerialPort::AllDirections);
  d.busy = false;
  if (!ok) {
    const QString reason = d.port.errorString();
    d.port.clearError();
    return d.Fail(PortError::System, reason);
  }
  return {};
}

PortResult SerialPort::write(std::span<const std::uint8_t> bytes) {
  Impl& d = *d_;
  if (!d.port.isOpen() || d.lossPending) {
    return d.Fail(PortError::NotOpen, QStringLiteral("the port is not open"));
  }
  d.busy = true;
  const qint64 queued =
      d.port.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  if (queued < 0) {
    d.busy = false;
    const QString reason = d.port.errorString();
    d.port.clearError();
    return d.Fail(PortError::System, reason);
  }
  d.port.flush();
  if (d.port.bytesToWrite() > 0) {
    const qint64 limit = 2 * static_cast<qint64>(bytes.size()) + 2;
    QElapsedTimer clock;
    clock.start();
    while (d.port.isOpen() && d.port.bytesToWrite() > 0 && clock.elapsed() < limit) {
      if (!d.port.waitForBytesWritten(static_cast<int>(limit - clock.elapsed()))) break;
    }
  }
  const qint64 left = d.port.isOpen() ? d.port.bytesToWrite() : queued;
  d.busy = false;
  const qint64 written = std::max<qint64>(queued - left, 0);
  if (written == static_cast<qint64>(bytes.size())) return {PortError::None, written, {}};
  if (!d.port.isOpen() || d.lossPending) {
    return d.Fail(PortError::NotOpen, QStringLiteral("the port closed during the write"), written);
  }
  return d.Fail(
      PortError::Timeout,
      QStringLiteral("only %1 of %2 bytes went out in time").arg(written).arg(bytes.size()),
      written);
}

std::size_t SerialPort::read(std::span<std::uint8_t> buffer) {
  Impl& d = *d_;
  if (d.inHandler) {
    const std::size_t n = std::min(buffer.size(), d.delivery.size() - d.readPos);
    std::copy_n(d.delivery.begin() + static_cast<std::ptrdiff_t>(d.readPos), n, buffer.begin());
    d.readPos += n;
    return n;
  }
  // Outside a handler: whatever is waiting, taken from the front.
  if (d.port.isOpen()) d.Pull();
  const std::size_t n = std::min(buffer.size(), d.pending.size());
  std::copy_n(d.pending.begin(), n, buffer.begin());
  d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void SerialPort::deliverWaiting() {
  Impl& d = *d_;
  if (d.inHandler || d.busy || !d.port.isOpen() || d.lossPending) return;
  d.Pull();
  // Whatever stopped QSerialPort from looking at the line, it looks again from here on.
  d.port.setReadBufferSize(0);
  // QSerialPort reads the line when its notifier fires; bytes the kernel holds beyond that are
  // read here (a look of no wait, only when there are any, so that no time-out is recorded).
  int queued = 0;
  if (::ioctl(static_cast<int>(d.port.handle()), FIONREAD, &queued) == 0 && queued > 0) {
    d.busy = true;
    d.port.waitForReadyRead(0);
    d.busy = false;
    if (d.lossPending || !d.port.isOpen()) return;
  }
  d.Evaluate();
}

bool SerialPort::holdsUnreadDelivery() const {
  return d_->inHandler && d_->readPos == 0 && !d_->delivery.empty();
}

QString SerialPort::errorString() const {
  return d_->error;
}

}  // namespace wux::serial
