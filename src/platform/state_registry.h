#pragma once
// The registry of state objects, one per type, keyed by the type.
//
// Thread-safe. A registered object lives until the process ends. Registering
// a second object of a type already present keeps the first and releases the
// second.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace platform {

class StateRegistry {
 public:
  // True when `value` was newly registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> l(mu_);
    return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered object of type T, or nullptr when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace platform
