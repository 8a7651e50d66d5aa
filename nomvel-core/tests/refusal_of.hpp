#pragma once
// The reader's message for a refused text, or "(read)" when the text was accepted: refusal rows assert the
// message, not just that something was refused.

#include <expected>
#include <string>

#include "nomvel/json/error.hpp"

namespace nomvel::core::json_refusals {

template <class T>
std::string refusal_of(const std::expected<T, json::ReadError>& result) {
  return result ? std::string("(read)") : result.error().message;
}

}  // namespace nomvel::core::json_refusals
