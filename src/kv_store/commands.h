#pragma once
// The store's four synchronous commands and their rows in the command table:
// each body reads the store state and the texts under its row's keys in
// order, runs the store operation on them by name and answers at once. Main
// thread.

#include <span>
#include <string_view>

#include "command/command_row.h"
#include "command/command_task.h"
#include "kv_store/kv_store.h"

namespace kv_store {

// Answers the value as a string, or null.
command::CommandFuture store_get_body(const command::CommandRun& run);
// Answers null.
command::CommandFuture store_set_body(const command::CommandRun& run);
// Answers the pairs of the namespace in key order.
command::CommandFuture store_list_body(const command::CommandRun& run);
// Answers null.
command::CommandFuture store_delete_body(const command::CommandRun& run);

// The store's arguments in reading order. Each row names a first part of
// them: store_list ns, store_get and store_delete ns and key, store_set all
// three.
enum class StoreArg { kNs, kKey, kValue };
inline constexpr auto kStoreArgs = command::arg_keys<StoreArg>({
    {StoreArg::kNs, "ns"},
    {StoreArg::kKey, "key"},
    {StoreArg::kValue, "value"},
});
inline constexpr std::span<const std::string_view> kListArgs = std::span(kStoreArgs).first<1>();
inline constexpr std::span<const std::string_view> kKeyArgs = std::span(kStoreArgs).first<2>();
inline constexpr std::span<const std::string_view> kSetArgs = kStoreArgs;

// Rows 1-4 of the command table. A body that fails abnormally answers
// "store_failed".
inline constexpr command::CommandRow kCommandRows[] = {
    {"store_get", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, &store_get_body, kKeyArgs},
    {"store_set", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, &store_set_body, kSetArgs},
    {"store_list", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, &store_list_body, kListArgs},
    {"store_delete", command::Mode::kSync, kStoreFailed, /*reads_inputs=*/true, &store_delete_body, kKeyArgs},
};

}  // namespace kv_store
