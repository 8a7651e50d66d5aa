#pragma once
// Reading one wire record from a text, for the tables of cases: the failure's message (without its position), or
// an empty text when the record read.

#include <string>
#include <string_view>

#include "nomvel/json/json.hpp"

namespace nomvel::agentic::wires::testing {

template <class T>
std::string refusal_of(std::string_view text, json::ReadOptions options) {
  auto read = json::read<T>(text, options);
  return read ? std::string() : read.error().message;
}

// The three roads a wire record is read on: stored text, the Work conventions and the member-list road.
inline constexpr json::ReadOptions kEveryRoad[] = {json::persisted, json::work_conventions, json::front_end};

}  // namespace nomvel::agentic::wires::testing
