/*
 * Writes parsed JSON values through the project's writer and counts "anyOf" members in them. Both
 * walks keep their pending work in a vector, so nesting depth costs heap memory instead of call
 * stack.
 */
#include "nomvel/agentic/agent_protocol/json_values.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "nomvel/json/writer.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// Unsigned and signed integers take separate paths, so values above the signed 64-bit range keep
// their magnitude. Binary and discarded values have no JSON form and are written as null.
void write_scalar(json::Writer& writer, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      writer.string(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      writer.boolean(value.get<bool>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      writer.unsigned_integer(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      writer.signed_integer(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writer.real(value.get<double>());
      return;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      writer.null();
      return;
  }
}

// One open object or array and how far its members have been written.
struct OpenContainer {
  const nlohmann::json* container;
  nlohmann::json::const_iterator next;
};

}  // namespace

// Values embedded in a body come from outside (a model's arguments and content parts) and may nest as deep as
// their reader allowed, so the walk keeps its own stack instead of the thread's.
void write_json_value(json::Writer& writer, const nlohmann::json& value) {
  std::vector<OpenContainer> open;
  const nlohmann::json* current = &value;
  while (true) {
    // A set pointer is a value still to be written; null means carry on with the innermost open
    // container. For {"a":[1]} the order is open object, key a, open array, 1, close array, close
    // object.
    if (current != nullptr) {
      if (current->is_object()) {
        writer.begin_object();
        open.push_back({current, current->cbegin()});
      } else if (current->is_array()) {
        writer.begin_array();
        open.push_back({current, current->cbegin()});
      } else {
        write_scalar(writer, *current);
      }
      current = nullptr;
    }
    if (open.empty()) return;
    OpenContainer& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        writer.end_object();
      } else {
        writer.end_array();
      }
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) writer.key(top.next.key());
    current = &*top.next;
    // The iterator must advance before the next round, where a push may reallocate the vector and
    // leave top dangling. The current pointer refers to the JSON value itself and stays valid.
    ++top.next;
  }
}

std::string compact_json(const nlohmann::json& value) {
  std::string out;
  json::Writer writer(out);
  write_json_value(writer, value);
  return out;
}

// Counts by member name at any depth, whatever the member holds, so {"anyOf":[{"anyOf":[]},{}]}
// gives 2. An overflowing count gives nullopt.
std::optional<std::uint64_t> count_any_of(const nlohmann::json& value) {
  std::uint64_t count = 0;
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (const auto& [name, member] : current->items()) {
        if (name == "anyOf" && __builtin_add_overflow(count, 1, &count)) return std::nullopt;
        pending.push_back(&member);
      }
    } else if (current->is_array()) {
      for (const nlohmann::json& element : *current) pending.push_back(&element);
    }
  }
  return count;
}

}  // namespace nomvel::agentic::agent_protocol
