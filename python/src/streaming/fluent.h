#pragma once

// The fluent `Contract`, `Subscription` and `SecType` classes as the streaming clients use them:
// Python objects turned back into core subscriptions, and core subscriptions made into objects.

#include <Python.h>

#include <optional>
#include <vector>

#include "strevo/io_loop/shared.h"
#include "strevo/protocol/subscription.h"

namespace quotarch::python::fluent {

// A copy of the core subscription of a `Subscription` object; nullopt with TypeError "expected a
// Subscription value (...)" for anything else.
std::optional<strevo::protocol::Subscription> coerce_subscription(PyObject* obj);
// Every item of an iterable, coerced in order; nullopt with the first failure set.
std::optional<std::vector<strevo::protocol::Subscription>> coerce_subscription_list(PyObject* obj);

// A new `Subscription` object, or nullptr with the exception set.
PyObject* new_subscription(strevo::protocol::Subscription sub);

// New lists of `Subscription` objects for a client's per-contract and full-stream lists, in
// order; a full-stream entry of kind Quote (which the wire cannot carry) is left out.
PyObject* contract_subscription_list(const std::vector<strevo::io_loop::ContractEntry>& entries);
PyObject* full_subscription_list(const std::vector<strevo::io_loop::FullEntry>& entries);

}  // namespace quotarch::python::fluent
