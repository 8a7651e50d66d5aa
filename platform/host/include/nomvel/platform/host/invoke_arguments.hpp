#pragma once
// The host's reading of a call's arguments by key: the value under the key of the call's JSON object, handed to the
// program's own JSON reader as text, or the host's failure text, which the command answers as its failure:
// "invalid args `{key}` for command `{command}`: {reason}".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/host/invoke_context.hpp"

namespace nomvel::platform::host {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// The JSON text of the required argument `key`. Refused when the key is absent (or the payload is no JSON object):
// "command {command} missing required key {key}"; when the call carried bytes: "command {command} expected a value
// for key {key} but the IPC call used a bytes payload"; both inside the invalid-arguments text.
std::expected<std::string, std::string> invoke_argument(const InvokeBody& body, std::string_view command,
                                                        std::string_view key);

// An optional argument: nothing when the key is absent or null; the bytes payload is refused as above.
std::expected<std::optional<std::string>, std::string> optional_invoke_argument(const InvokeBody& body,
                                                                                std::string_view command,
                                                                                std::string_view key);

}  // namespace nomvel::platform::host
