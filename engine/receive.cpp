// The receive event: everything the device sends enters here, one delivery at a time.
#include <vector>

#include "engine/engine.hpp"
#include "protocol/package.hpp"

namespace wux {

void Engine::VCPRxChar(std::int32_t count) {
  p_.Yield();
  std::vector<std::uint8_t> buffer(count > 0 ? static_cast<std::size_t>(count) : 0);
  buffer.resize(p_.PortRead(buffer));

  const CheckedPackage pkg = CheckPackage(buffer);
  switch (pkg.outcome) {
    case CheckOutcome::Short:
      // A fragment during an upload is taken as a sign of life: the upload clock ticks at once.
      if (p_.ClockOn(Clock::Upload)) Timer1Timer();
      return;
    case CheckOutcome::TooLong:
      return;
    case CheckOutcome::WrongSender:
      p_.Log("Invalid operation!");
      return;
    case CheckOutcome::NoStart:
    case CheckOutcome::BadChecksum:
      break;
    case CheckOutcome::Valid:
      switch (pkg.command) {
        case cmd::kAck:
          HandleAck(pkg.bytes);
          break;
        case cmd::kReject:
          HandleReject();
          break;
        case cmd::kIdentification:
          if (!HandleIdentification(pkg.payload)) return;
          break;
        case cmd::kRead:
          if (!HandleReadData(pkg.payload)) return;
          break;
        default:
          break;
      }
      break;
  }
  p_.Yield();
}

}  // namespace wux
