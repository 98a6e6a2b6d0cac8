// An order's progress: for every device of a values list or a plain IMEI list, whether the
// service records show it done, failed (with the last reason) or not seen yet.
//
// A device's state is that of its latest record that counts for the order: for a values list,
// the latest record of a job whose run had this same list (its SHA-256); for a plain list, the
// device's latest record of any job. Ok is done; any other outcome is failed, its reason the
// record's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "records/records.hpp"
#include "service/values_list.hpp"

namespace wux::service {

enum class OrderState { Done, Failed, NotSeen };

// "done", "failed", "not seen yet".
const char* OrderStateText(OrderState state);

struct OrderDevice {
  ValuesEntry device;  // imei, line and label
  OrderState state = OrderState::NotSeen;
  std::optional<Record> last;  // the record that decided, when there is one
};

struct OrderProgress {
  std::vector<OrderDevice> devices;  // in the list's order
  int done = 0;
  int failed = 0;
  int notSeen = 0;
  bool Complete() const { return failed == 0 && notSeen == 0; }
};

// Asks `store` about every device of `order`. False, with why, when the store cannot be asked.
bool AskOrderProgress(RecordStore& store, const OrderList& order, OrderProgress* progress,
                      std::string* error);

}  // namespace wux::service
