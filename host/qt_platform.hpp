// The parts of the platform that every Qt host shares: the serial port, the three clocks as
// QTimers, Yield as processEvents(), the date and time text and the random generator.
// A host (the window, wuxctl) derives from it and supplies the window parts and port choice.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "serial/serial_port.hpp"

namespace wux {

class QtPlatform : public QObject, public Platform {
  Q_OBJECT
 public:
  explicit QtPlatform(QObject* parent = nullptr);
  ~QtPlatform() override;

  Engine& engine() { return engine_; }
  const Engine& engine() const { return engine_; }
  serial::SerialPort& port() { return port_; }
  // What the last PortOpen() came to: a host decides by its kind (a driver that kept another
  // rate is not a port that is missing or busy).
  const serial::PortResult& openResult() const { return openResult_; }

  // Platform: port, clocks, event loop, environment.
  bool PortConnected() override;
  void PortWrite(std::span<const std::uint8_t> bytes) override;
  std::size_t PortRead(std::span<std::uint8_t> buffer) override;
  bool PortOpen() override;
  void PortClose() override;
  void PortPurge() override;
  void SetClock(Clock clock, bool on) override;
  bool ClockOn(Clock clock) override;
  void Yield() override;
  std::string DateTimeText() override;
  std::uint32_t Random() override;

 protected:
  // Every event handler (receive event, clock tick, operator action) runs through this, so a
  // host can show an exception that escapes it (the window's exception display) and go on.
  virtual void RunHandler(const std::function<void()>& handler);
  // A write to the open port failed (the system refused it, or it timed out): said once a
  // connection, since the transfer that wrote goes on and gives up by its own clock. The
  // default puts it in the program's warnings. A port that is closed or going away is not
  // a write failure: its loss is reported by OnPortLost.
  virtual void OnWriteFailed(const QString& reason);
  // The port went away under the tool; the default asks for the deferred disconnect.
  virtual void OnPortLost(const QString& reason);
  // A clock ticked / the port's receive event. The defaults run the engine's handler; the window
  // routes them through its own named handlers.
  virtual void OnClockTick(Clock clock);
  virtual void OnRxChar(int count);

 private:
  serial::SerialPort port_;
  QTimer timers_[3];
  std::uint64_t stops_[3] = {};  // how often each clock was switched off
  // Ticks held back behind an answer in hand (a bit a clock), and the clocks' stops then.
  unsigned heldTicks_ = 0;
  std::uint64_t heldStops_[3] = {};
  void Tick(Clock clock);
  void TickHeldBack();
  bool writeFailureSaid_ = false;  // this connection's write failure has been said
  serial::PortResult openResult_;
  Engine engine_;
};

}  // namespace wux
