/*
 * Answers yes-or-no questions about lists of records and offered entries, and holds a small waker
 * that runs a stored callback. The list checks are plain searches that change nothing and give
 * false for an empty list. Matching an offered entry relies on the JSON comparison here, which
 * recurses through arrays and objects and has its own rule for numbers.
 */
#include "nomvel/app/bridge/list_checks.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::app::bridge {

// The record must match request.a and be in state 1 or 2. Within it, an entry must carry flag 0,
// with request.c compared to first and request.b to second, so the two are easy to swap by
// mistake.
bool any_active_record_holds_entry(std::span<const ExtensionRecord> records, const ExtensionEntryRequest& request) {
  return std::ranges::any_of(records, [&](const ExtensionRecord& record) {
    if (record.id != request.a || (record.state != 1 && record.state != 2)) return false;
    return std::ranges::any_of(record.entries, [&](const ExtensionRecordEntry& entry) {
      return entry.first == request.c && entry.second == request.b && entry.flag == 0;
    });
  });
}

namespace {

bool is_integer(const nlohmann::json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned == b_unsigned)
    return a_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                      : a.get<std::int64_t>() == b.get<std::int64_t>();
  // One side unsigned: equal only when the signed side is not negative and the values agree.
  const auto& s = a_unsigned ? b : a;
  const auto& u = a_unsigned ? a : b;
  // The sign is checked before the cast, which would otherwise turn -1 into 18446744073709551615
  // and match that unsigned value. A signed 5 and an unsigned 5 are equal.
  const auto signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // Integers are settled before the type check, because signed and unsigned integers have
  // different types in the library. An integer does not equal a float here: 1 and 1.0 differ.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return true;
    case nlohmann::json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case nlohmann::json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case nlohmann::json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case nlohmann::json::value_t::array:
      // Elements are compared pairwise in order, and arrays of different length are unequal.
      return std::ranges::equal(a, b, json_values_equal);
    case nlohmann::json::value_t::object: {
      // Keys are unique, so with equal sizes it is enough to find each key of a in b. The order of
      // keys plays no part.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return false;
  }
}

bool any_entry_equals(std::span<const OfferedEntry> offered, const OfferedEntry& chosen) {
  return std::ranges::any_of(offered, [&](const OfferedEntry& entry) {
    return entry.first == chosen.first && entry.second == chosen.second && json_values_equal(entry.value, chosen.value);
  });
}

bool any_enabled_entry_named(std::span<const StoredStyleRecord> records, std::string_view name) {
  return std::ranges::any_of(
      records, [&](const StoredStyleRecord& record) { return record.enabled == 1 && record.name == name; });
}

DesktopTaskWaker::DesktopTaskWaker(Id128 value, std::string text, Callback callback)
    : shared_(std::make_shared<const Shared>(Shared{value, std::move(text), std::move(callback)})) {}

// Does nothing when the waker was already consumed or was given an empty callback.
void DesktopTaskWaker::wake_by_ref() const {
  if (shared_ && shared_->callback) shared_->callback(shared_->value, shared_->text);
}

// Drops this waker's share after the call, so a later wake on the same object has no effect.
void DesktopTaskWaker::wake() && {
  wake_by_ref();
  shared_.reset();
}

}  // namespace nomvel::app::bridge
