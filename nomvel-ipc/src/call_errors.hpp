#pragma once
// The one body of the three failures of the question calls (time, zoom and history): each is its own named type of
// the contract, and all three cross as the same three strings in the same order.

#include <string_view>

#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::call_errors {

template <class E>
const json::TypeDecl& declare(std::string_view module, std::string_view name) {
  return json::enumeration<E>(module, name)
      .rename_all(json::Rename::SnakeCase)
      .value(E::Invalid, "Invalid",
             " The call failed its checks, its profile id is not a valid id, or the shell found\n that its window or "
             "profile did not match.")
      .value(E::Unavailable, "Unavailable",
             " The calling window may not make this call, the service is not available for the\n profile, or the "
             "shell did not take the request.")
      .value(E::Capacity, "Capacity", " The fixed number of such calls that may be in flight at once is taken.")
      .build();
}

}  // namespace nomvel::ipc::call_errors
