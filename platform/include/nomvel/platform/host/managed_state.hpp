#pragma once
// The application's managed state: one shared value per type, placed by the builder or by set-up and looked up by
// type from anywhere that holds the application (commands, native handlers, other threads).

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace nomvel::platform::host {

class ManagedState {
 public:
  // False, keeping the value held, when a value of this type is managed already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // Null while no value of this type is managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(std::type_index(typeid(T)));
    return found == values_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace nomvel::platform::host
