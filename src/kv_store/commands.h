#pragma once
// The store's four synchronous commands as the command table runs them: each
// reads the store state and its named texts in order, runs the store
// operation and answers the call once. Main thread.

#include "platform/invoke.h"

namespace kv_store {

// Inputs "ns", "key"; answers the value as a string, or null.
void store_get_body(const platform::InvokeRequest& request);
// Inputs "ns", "key", "value"; answers null.
void store_set_body(const platform::InvokeRequest& request);
// Input "ns"; answers the pairs of the namespace in key order.
void store_list_body(const platform::InvokeRequest& request);
// Inputs "ns", "key"; answers null.
void store_delete_body(const platform::InvokeRequest& request);

}  // namespace kv_store
