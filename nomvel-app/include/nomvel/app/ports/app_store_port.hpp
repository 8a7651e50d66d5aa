#pragma once
// The application core's way to storage; the store reader runs its read jobs against it.

#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

class AppStorePort : public CompositionPort {
 public:
  // The stored text of an application setting: nothing when there is no value, the key is refused or no answer came
  // within the store's two seconds. A port that does not serve settings answers nothing.
  virtual std::optional<std::string> read_application_setting(std::string_view key) {
    static_cast<void>(key);
    return std::nullopt;
  }
};

}  // namespace nomvel::app
