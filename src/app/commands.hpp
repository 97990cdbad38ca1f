#pragma once
// Every command body the program has, added to one dispatcher.

#include "ipc/dispatcher.hpp"

namespace orvix {

void add_all_commands(ipc::Dispatcher& dispatcher);

}  // namespace orvix
