#pragma once
// A typed event of the front-end contract: its name, bound to the one record it carries. The payload crosses as that
// record itself, never wrapped in another object, so the name and the type cannot be paired wrongly at a send site.

#include <string>
#include <string_view>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

template <class Payload>
struct TypedEvent {
  std::string_view name;
  // The JSON text the event carries.
  std::string payload(const Payload& record) const { return json::write(record); }
};

}  // namespace nomvel::ipc
