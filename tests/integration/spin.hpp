// Running the Qt event loop in a test until something has happened, with a bound.
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace wux::test {

// Runs the event loop until `done` holds or `limitMs` have passed; returns `done()`.
inline bool SpinUntil(const std::function<bool()>& done, int limitMs) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
  poll.start(2);
  if (!done()) loop.exec();
  return done();
}

}  // namespace wux::test
