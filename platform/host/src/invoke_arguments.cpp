#include "nomvel/platform/host/invoke_arguments.hpp"

#include <nlohmann/json.hpp>

namespace nomvel::platform::host {
namespace {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_args_text(key, command,
                           "command " + std::string(command) + " missing required key " + std::string(key));
}

// The value under `key`: absent (nullptr) when the key is missing or the payload is no object.
std::expected<std::optional<nlohmann::json>, std::string> value_of(const InvokeBody& body, std::string_view command,
                                                                   std::string_view key) {
  if (body.is_bytes()) {
    return std::unexpected(invalid_args_text(key, command,
                                             "command " + std::string(command) + " expected a value for key " +
                                                 std::string(key) + " but the IPC call used a bytes payload"));
  }
  const auto payload = nlohmann::json::parse(std::get<std::string>(body.payload), nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  return *found;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<std::string, std::string> invoke_argument(const InvokeBody& body, std::string_view command,
                                                        std::string_view key) {
  auto value = value_of(body, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(missing_key_text(command, key));
  return (*value)->dump();
}

std::expected<std::optional<std::string>, std::string> optional_invoke_argument(const InvokeBody& body,
                                                                                std::string_view command,
                                                                                std::string_view key) {
  auto value = value_of(body, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || (*value)->is_null()) return std::nullopt;
  return (*value)->dump();
}

}  // namespace nomvel::platform::host
