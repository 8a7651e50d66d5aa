#pragma once
// Reading one JSON argument of a typed command out of the invocation's body, before the command's body runs. The
// first refusal ends the command and is its error reply: "invalid args `<key>` for command `<command>`: " and the
// failure text (the reader's message, or the lookup's own).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/host/invoke_context.hpp"

namespace nomvel::ipc {

// "invalid args `<key>` for command `<command>`: <failure>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view failure);

// The JSON text of the member `key` of the body; none when the key is missing or the body is well-formed JSON but
// not an object. The whole body is checked first: any syntax failure in it, or text after it, fails with the
// invalid-argument text carrying the reader's message, as does a body of raw bytes with its own.
std::expected<std::optional<std::string_view>, std::string> find_command_argument(
    std::string_view command, std::string_view key, const platform::host::InvokeBody& body);

// The error reply of a required argument that is missing (or of a body that is not a JSON object).
std::string missing_argument_text(std::string_view command, std::string_view key);
// The error reply of a required argument whose key is empty, whatever the body holds: a command names each of its
// arguments, so a nameless one is a fault of the command's binding, never of the call.
std::string nameless_argument_text(std::string_view command);

namespace detail {
// One argument's value under the front-end's reading rules: the type's own argument reader, a declared record's
// reader, or a plain text or flag. The
// failure is the reader's message, which carries no position.
template <class T>
std::expected<T, std::string> read_argument_value(std::string_view text) {
  if constexpr (requires { T::read_argument(text); }) {
    // A type with a reader of its own (secrets, kept in wiping memory).
    return T::read_argument(text);
  } else if constexpr (requires { read_argument_text(json::Tag<T>{}, text); }) {
    // The same for a type that cannot hold the reader (a sum of a secret's calls), found beside the type.
    return read_argument_text(json::Tag<T>{}, text);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    json::Reader reader(text, json::front_end);
    T out{};
    bool ok = false;
    if constexpr (std::is_same_v<T, std::string>) {
      ok = reader.read_string(out);
    } else {
      ok = reader.read_bool(out);
    }
    if (!ok || !reader.finish()) return std::unexpected(reader.error().message);
    return out;
  } else {
    auto read = json::read<T>(text, json::front_end);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
  }
}
}  // namespace detail

// A required argument, read with its type's reader under the front-end's reading rules.
template <class T>
std::expected<T, std::string> read_command_argument(std::string_view command, std::string_view key,
                                                    const platform::host::InvokeBody& body) {
  if (key.empty()) return std::unexpected(nameless_argument_text(command));
  auto found = find_command_argument(command, key, body);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(missing_argument_text(command, key));
  auto value = detail::read_argument_value<T>(**found);
  if (!value) return std::unexpected(invalid_args_text(command, key, value.error()));
  return std::move(*value);
}

// An optional argument: read only when its key is present and not null; missing, null, or in a well-formed body
// that is not a JSON object, it reads as none. A malformed body is refused as for a required argument.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_command_argument(std::string_view command,
                                                                            std::string_view key,
                                                                            const platform::host::InvokeBody& body) {
  auto found = find_command_argument(command, key, body);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || **found == "null") return std::optional<T>();
  auto value = detail::read_argument_value<T>(**found);
  if (!value) return std::unexpected(invalid_args_text(command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace nomvel::ipc
