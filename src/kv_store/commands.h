#pragma once
// The store's four synchronous commands and their rows in the command table:
// each body reads the store state and the texts under its keys in order
// (the keys of its run's type, which are its row's), runs the store
// operation on them and answers at once. Main thread.

#include "command/command_row.h"
#include "command/command_task.h"
#include "kv_store/kv_store.h"

namespace kv_store {

// Answers the value as a string, or null.
command::CommandFuture store_get_body(const command::ArgRun<"ns", "key">& run);
// Answers null.
command::CommandFuture store_set_body(const command::ArgRun<"ns", "key", "value">& run);
// Answers the pairs of the namespace in key order.
command::CommandFuture store_list_body(const command::ArgRun<"ns">& run);
// Answers null.
command::CommandFuture store_delete_body(const command::ArgRun<"ns", "key">& run);

// Rows 1-4 of the command table. A body that fails abnormally answers
// "store_failed".
inline constexpr command::CommandRow kCommandRows[] = {
    {"store_get", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, command::arg_body<&store_get_body>},
    {"store_set", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, command::arg_body<&store_set_body>},
    {"store_list", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, command::arg_body<&store_list_body>},
    {"store_delete", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, command::arg_body<&store_delete_body>},
};

}  // namespace kv_store
