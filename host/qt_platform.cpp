// The Platform parts every Qt host shares.
#include "host/qt_platform.hpp"

#include <QCoreApplication>
#include <QDate>
#include <QLocale>
#include <QTime>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace wux {

namespace {

// The enumerator's value is used directly as the slot in timers_, so a clock added with a value
// above 2 needs a larger array.
constexpr int Index(Clock clock) {
  return static_cast<int>(clock);
}

}  // namespace

QtPlatform::QtPlatform(QObject* parent) : QObject(parent), engine_(*this) {
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) {
    // Precise: a coarse timer may fire up to 5 % early, and the device's periods are exact (a
    // resend after 1.425 s where 1.5 s are due).
    timers_[Index(clock)].setTimerType(Qt::PreciseTimer);
    timers_[Index(clock)].setInterval(ClockPeriodMs(clock));
  }
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) {
    connect(&timers_[Index(clock)], &QTimer::timeout, this, [this, clock] { Tick(clock); });
  }
  connect(&port_, &serial::SerialPort::rxChar, this, [this](int count) {
    RunHandler([this, count] { OnRxChar(count); });
    // A tick that fell due while the answer was in hand and unread follows it.
    if (heldTicks_ != 0) TickHeldBack();
  });
  connect(&port_, &serial::SerialPort::lost, this,
          [this](const QString& reason) { OnPortLost(reason); });
}

// Members are destroyed in reverse order, engine_ before the timers and the port, so both event
// sources are silenced while the engine still exists.
QtPlatform::~QtPlatform() {
  for (QTimer& timer : timers_) timer.stop();
  port_.close();
}

bool QtPlatform::PortConnected() {
  return port_.isOpen();
}

// The flag is set before OnWriteFailed runs, so a further write made from inside an override
// cannot report a second time.
void QtPlatform::PortWrite(std::span<const std::uint8_t> bytes) {
  const serial::PortResult result = port_.write(bytes);
  if (result.ok() || result.error == serial::PortError::NotOpen || writeFailureSaid_) return;
  writeFailureSaid_ = true;
  OnWriteFailed(result.reason);
}

std::size_t QtPlatform::PortRead(std::span<std::uint8_t> buffer) {
  return port_.read(buffer);
}

void QtPlatform::Tick(Clock clock) {
  const int i = Index(clock);
  if (clock != Clock::Deferred) {
    // The clocks that resend and give up come after an answer that came before them. On a
    // loaded machine the thread runs late, and the answer and the tick are then due together.
    if (port_.holdsUnreadDelivery()) {
      // The answer's handler yields before it reads: the tick waits until it has returned.
      heldTicks_ |= 1u << i;
      heldStops_[i] = stops_[i];
      return;
    }
    // An answer that has reached the port is taken first. It may stop the clock (or start it
    // anew): then this tick is not due any more.
    const std::uint64_t stops = stops_[i];
    port_.deliverWaiting();
    if (stops != stops_[i]) return;
    heldTicks_ &= ~(1u << i);  // this tick stands for any held back
  }
  RunHandler([this, clock] { OnClockTick(clock); });
}

void QtPlatform::TickHeldBack() {
  for (Clock clock : {Clock::Upload, Clock::ReadBack}) {
    const int i = Index(clock);
    if ((heldTicks_ & (1u << i)) == 0) continue;
    heldTicks_ &= ~(1u << i);
    // Switched off (or on anew) meanwhile: the held tick is not due any more.
    if (heldStops_[i] != stops_[i] || !timers_[i].isActive()) continue;
    Tick(clock);
  }
}

bool QtPlatform::PortOpen() {
  openResult_ = port_.open();
  if (!openResult_) return false;
  writeFailureSaid_ = false;
  return true;
}

void QtPlatform::PortClose() {
  port_.close();
}

void QtPlatform::PortPurge() {
  const serial::PortResult result = port_.purge();
  if (!result) {
    throw std::runtime_error("cannot empty the buffers of " + port_.portName().toStdString() +
                             ": " + result.reason.toStdString());
  }
}

void QtPlatform::SetClock(Clock clock, bool on) {
  QTimer& timer = timers_[Index(clock)];
  // Switching on a running clock keeps its period running.
  if (on && !timer.isActive()) timer.start();
  if (!on) {
    timer.stop();
    ++stops_[Index(clock)];
  }
}

bool QtPlatform::ClockOn(Clock clock) {
  return timers_[Index(clock)].isActive();
}

// Clock ticks, received data and operator actions can run nested in here, so a caller must recheck
// shared state afterwards, as HandleAck does with starts_.
void QtPlatform::Yield() {
  QCoreApplication::processEvents();
}

// TransferToken multiplies bytes 0 to 13 of this text. A locale whose text is shorter than 14
// bytes makes the product zero, and the token then comes from Random().
std::string QtPlatform::DateTimeText() {
  const QLocale locale;
  const QString text = locale.toString(QDate::currentDate(), QLocale::ShortFormat) +
                       locale.toString(QTime::currentTime(), QLocale::LongFormat);
  return text.toLocal8Bit().toStdString();
}

std::uint32_t QtPlatform::Random() {
  return static_cast<std::uint32_t>(std::rand());
}

// Qt does not support exceptions leaving a slot through its event loop, so they end here. A
// handler run nested by Yield has its own catch and does not unwind the one that yielded.
void QtPlatform::RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    qWarning("%s", e.what());
  } catch (...) {
    qWarning("unknown failure in an event handler");
  }
}

void QtPlatform::OnClockTick(Clock clock) {
  engine_.ClockTick(clock);
}

void QtPlatform::OnRxChar(int count) {
  engine_.VCPRxChar(count);
}

void QtPlatform::OnWriteFailed(const QString& reason) {
  qWarning("cannot write to the port %s: %s", qUtf8Printable(port_.portName()),
           qUtf8Printable(reason));
}

// The port is not closed here; only the Deferred clock is armed, and a disconnect already pending
// keeps its remaining time.
void QtPlatform::OnPortLost(const QString& /*reason*/) {
  if (!ClockOn(Clock::Deferred)) SetClock(Clock::Deferred, true);
}

}  // namespace wux
