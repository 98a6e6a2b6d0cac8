// An order's progress, from the service records.
#include "service/order_status.hpp"

namespace wux::service {

const char* OrderStateText(OrderState state) {
  switch (state) {
    case OrderState::Done:
      return "done";
    case OrderState::Failed:
      return "failed";
    case OrderState::NotSeen:
      return "not seen yet";
  }
  return "not seen yet";
}

bool AskOrderProgress(RecordStore& store, const OrderList& order, OrderProgress* progress,
                      std::string* error) {
  *progress = {};
  const bool byList = order.values != nullptr;
  for (const ValuesEntry& device : order.devices) {
    OrderDevice d;
    d.device = device;
    RecordQuery query;
    query.imei = std::to_string(device.imei);  // newest first
    const bool asked = store.ForEach(
        query,
        [&](const Record& r) {
          if (byList && r.valuesSha256 != order.sha256) return true;
          d.last = r;
          return false;
        },
        error);
    if (!asked) return false;
    if (d.last)
      d.state = d.last->outcome == RecordOutcome::Ok ? OrderState::Done : OrderState::Failed;
    switch (d.state) {
      case OrderState::Done:
        ++progress->done;
        break;
      case OrderState::Failed:
        ++progress->failed;
        break;
      case OrderState::NotSeen:
        ++progress->notSeen;
        break;
    }
    progress->devices.push_back(std::move(d));
  }
  return true;
}

}  // namespace wux::service
