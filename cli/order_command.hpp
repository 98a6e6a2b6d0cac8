// wuxctl order status: an order's progress from the service records.
#pragma once

#include <cstdio>

#include "cli/records_command.hpp"
#include "records/records.hpp"

namespace wux::cli {

// Checks the order's list (o.file) and tells each device's state from `store`, in o.format.
// Exit 0 when every device is done, 1 when some are not (or the store cannot be asked), 2 when
// the list has problems.
int RunOrderStatus(const RecordsOptions& o, service::RecordStore& store, std::FILE* out,
                   std::FILE* err);

}  // namespace wux::cli
