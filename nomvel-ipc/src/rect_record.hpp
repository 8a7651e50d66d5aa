#pragma once
// The one reader body of the front-end's rectangles (the launcher's shapes, the Work pane, the swipe region): the
// same four keys, numbers and kinds, and members they do not name are passed over; only the record's name differs.

#include <string_view>

#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::detail {

template <class T>
const json::TypeDecl& rect_record(std::string_view module, std::string_view name) {
  return json::record<T>(module, name)
      .field("x", &T::x, json::required)
      .field("y", &T::y, json::required)
      .field("width", &T::width, json::required)
      .field("height", &T::height, json::required)
      .ignore_unknown_keys()
      .build();
}

}  // namespace nomvel::ipc::detail
