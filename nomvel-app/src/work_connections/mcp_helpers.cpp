/*
 * Turns a saved MCP connection into what is needed to use it: launch data for its server, tool
 * names and descriptions for the model, and texts for the person. Tool names work in one direction
 * only, so a requested name is resolved by building the name of each known tool and comparing. The
 * two launch builders share one routine and differ just in where secrets come from. The connection
 * check joins these steps: it builds the launch on the blocking executor, connects, and saves the
 * tools it found.
 */
#include "nomvel/app/work_connections/mcp_helpers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_connections {

namespace conn = ipc::work::connections;
using json = nlohmann::json;

namespace {

// Appends the name with each character outside ASCII letters, digits and "-" made one "_" (a multi-byte character
// counts once: its continuation bytes are dropped).
void helpers_append_call_part(std::string& out, std::string_view part) {
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    // The lead byte of a multi-byte character has already become "_", so "é" (C3 A9) gives one "_"
    // and not two.
    if ((byte & 0xC0u) == 0x80u) continue;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += kept ? c : '_';
  }
}

std::string helpers_cut_chars(std::string_view text, std::size_t chars) {
  return std::string(core::utf8::first_chars(text, chars));
}

bool helpers_contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Where a secret of a launch comes from: the value, or none when it is missing or could not be read.
using HelpersSecretSource = std::function<std::optional<std::string>(std::string_view account)>;

// Builds the launch without starting anything. A secret is asked for only where the connection
// uses one, and the first missing secret or an unknown program ends the work with an error.
std::expected<McpLaunch, McpLaunchError> helpers_build_launch(const WorkServerV1& server,
                                                              const OAuthCredentialHandle& oauth,
                                                              const HelpersSecretSource& secret) {
  if (const auto* http = std::get_if<conn::transport::Http>(&server.transport)) {
    // The monostate stands for no authorization and stays in place for `None`.
    McpHttpLaunch launch{http->url, std::monostate{}};
    switch (http->auth) {
      case conn::WorkServerAuthV1::None:
        break;
      case conn::WorkServerAuthV1::Bearer: {
        auto token = secret(conn::kBearerSecretName);
        if (!token) return std::unexpected(McpLaunchError::SecretMissing);
        launch.auth = McpBearerToken{std::move(*token)};
        break;
      }
      case conn::WorkServerAuthV1::OAuth:
        // Only the handle is passed on; no secret is read here for OAuth.
        launch.auth = oauth;
        break;
    }
    return launch;
  }
  const auto& stdio = std::get<conn::transport::Stdio>(server.transport);
  // One search path serves both to find the program and as its PATH, so the server looks for its
  // own helpers in the same places.
  const std::string search_path = cli_search_path_text();
  auto program = resolve_command_path(stdio.command, search_path);
  if (!program) return std::unexpected(McpLaunchError::ProgramNotFound);
  McpStdioLaunch launch{std::move(*program), stdio.args, {}, std::nullopt};
  // Just the listed variables are copied, and one that is unset is left out instead of being
  // passed as empty.
  for (const auto name : kInheritedEnvironment) {
    if (const char* value = std::getenv(std::string(name).c_str())) launch.env.emplace_back(name, value);
  }
  // Added before the saved entries, so that a PATH saved with the connection can replace it.
  launch.env.emplace_back("PATH", search_path);
  for (const auto& entry : stdio.env) {
    std::string value;
    if (entry.secret) {
      auto stored = secret(conn::env_secret_name(entry.name));
      if (!stored) return std::unexpected(McpLaunchError::SecretMissing);
      value = std::move(*stored);
    } else {
      // A plain entry without a value is still set, to empty text.
      value = entry.value.value_or("");
    }
    // Removing the old pair first leaves one value per saved name. A saved PATH takes the place of
    // the search path above, and if a name is saved twice the later entry wins.
    std::erase_if(launch.env, [&](const auto& pair) { return pair.first == entry.name; });
    launch.env.emplace_back(entry.name, std::move(value));
  }
  // Without HOME the working folder stays unset.
  if (const char* home = std::getenv("HOME")) launch.working_folder = home;
  return launch;
}

}  // namespace

// Joins both cleaned parts: "my.notes" and "get item" give "my_notes__get_item". Cutting by bytes
// is fine because the result is plain ASCII. Different tools can end up with the same name, as
// "a.b" and "a_b" do, or two that differ only past the cut.
std::string mcp_tool_call_name(std::string_view server_id, std::string_view tool_name) {
  std::string out;
  helpers_append_call_part(out, server_id);
  out += "__";
  helpers_append_call_part(out, tool_name);
  if (out.size() > kMaxToolCallNameChars) out.resize(kMaxToolCallNameChars);
  return out;
}

std::vector<work_lead::ToolSpec> mcp_tool_specs(const WorkServerV1& server, std::span<const McpToolRecord> tools) {
  std::vector<work_lead::ToolSpec> specs;
  specs.reserve(tools.size());
  for (const auto& tool : tools) {
    // The first text available is used: description, then title, then the bare name.
    const std::string_view about = !tool.description.empty() ? std::string_view(tool.description)
                                   : tool.title                ? std::string_view(*tool.title)
                                                               : std::string_view(tool.name);
    json schema = json::parse(tool.schema, nullptr, false);
    // A schema that is broken, not an object or without a "type" is replaced by an object with no
    // properties, so the tool is still offered.
    if (schema.is_discarded() || !schema.is_object() || !schema.contains("type")) {
      schema = json{{"type", "object"}, {"properties", json::object()}};
    }
    specs.push_back(work_lead::tool_spec(mcp_tool_call_name(server.id, tool.name),
                                         fmt::format("[{}] {}{}", server.name, about, kToolConfirmSentence),
                                         std::move(schema)));
  }
  return specs;
}

// Returns the first tool whose built name equals the request, or null. The pointer leads into the
// caller's records and lives no longer than they do.
const McpToolRecord* find_mcp_tool(std::string_view server_id, std::span<const McpToolRecord> tools,
                                   std::string_view requested) {
  for (const auto& tool : tools) {
    if (mcp_tool_call_name(server_id, tool.name) == requested) return &tool;
  }
  return nullptr;
}

// Lower-casing lets connections to one host share a key however the host was typed. A server
// started as a program, an address that does not parse and a host that fails the check all fall
// back to the connection's id.
std::string connection_site_key(const WorkServerV1& server) {
  if (const auto* http = std::get_if<conn::transport::Http>(&server.transport)) {
    if (auto url = nomvel::url::parse(http->url); url && url->has_host()) {
      std::string host = core::utf8::ascii_lower(url->host());
      if (core::work::is_plain_lowercase_host(host)) return host;
    }
  }
  return server.id;
}

// Judges by word parts in the name alone, and the first group that matches wins. "delete_comment"
// contains "comment" and so counts as Communicates, not Destroys; "reorder_rows" contains "order"
// and counts as Spends. Moving the groups changes such results.
McpToolEffect mcp_tool_effect(std::string_view tool_name) {
  const std::string name = core::utf8::ascii_lower(tool_name);
  if (helpers_contains_any(name, {"send", "post", "reply", "comment", "message", "invite", "share", "email"})) {
    return McpToolEffect::Communicates;
  }
  if (helpers_contains_any(name, {"delete", "remove", "archive", "close", "cancel", "destroy"})) {
    return McpToolEffect::Destroys;
  }
  if (helpers_contains_any(name, {"pay", "purchase", "book", "order", "checkout", "buy"})) {
    return McpToolEffect::Spends;
  }
  return McpToolEffect::Other;
}

// Returned as an error result, so the model learns of the refusal and where to go next.
work_lead::ToolCallResult connection_declined_result(std::string_view service_name) {
  return work_lead::tool_error_result(fmt::format(
      "The person chose not to use {} in this work. Use the Browser helper on its website instead.", service_name));
}

std::optional<std::string> review_text_of_arguments(const json& arguments) {
  // Indented for reading, with non-ASCII letters left as they are. Invalid UTF-8 is replaced,
  // since dump would otherwise throw. The size limit applies to this indented form, which is
  // longer than the compact one.
  std::string text = arguments.dump(2, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxReviewTextBytes) return std::nullopt;
  return text;
}

// Makes one line for a recorded call. Verb "pr" with target "#12" and title "Fix typo" gives "Read
// pull request #12 · Fix typo". Missing parts count as empty text or zero, so "prs" without a
// count reads "Listed 0 pull requests".
std::string connection_call_summary(const core::work::runtime::WorkConnectionCallV1& call) {
  const std::string target = call.target.value_or("");
  const std::string suffix = call.title && !call.title->empty() ? " · " + *call.title : std::string();
  const std::uint32_t n = call.count.value_or(0);
  const std::string_view plural = n == 1 ? "" : "s";
  const std::string_view verb = call.verb;
  std::string line;
  if (verb == "pr") {
    line = "Read pull request " + target + suffix;
  } else if (verb == "prs") {
    line = fmt::format("Listed {} pull request{}", n, plural);
  } else if (verb == "api") {
    line = "Read from the GitHub API";
  } else if (verb == "diff") {
    line = "Read the diff of " + target;
  } else if (verb == "issue") {
    line = "Read issue " + target + suffix;
  } else if (verb == "merge") {
    line = "Merged " + target;
  } else if (verb == "issues") {
    line = fmt::format("Listed {} issue{}", n, plural);
  } else if (verb == "checks") {
    // Zero, which is also what a missing count becomes, drops the failing part of the line.
    line = n == 0 ? "Read checks on " + target : fmt::format("Read checks on {} · {} failing", target, n);
  } else if (verb == "comment") {
    line = "Commented on " + target;
  } else if (verb == "create_pr") {
    line = "Opened a pull request" + suffix;
  } else if (verb == "notifications") {
    line = n == 0 ? std::string("No unread notifications") : fmt::format("Read {} notification{}", n, plural);
  } else {
    // Takes every verb not named above, so a new verb still yields a line.
    line = "Used " + target;
  }
  // Cut by characters, as the line can hold "·" and titles in any script.
  return helpers_cut_chars(line, kMaxCallSummaryChars);
}

// Reads secrets from the store while building, which may block, so the callers here run it on the
// blocking executor. A failed read and an absent secret both end as SecretMissing.
std::expected<McpLaunch, McpLaunchError> build_mcp_launch(std::string_view profile, const WorkServerV1& server,
                                                          const OAuthCredentialHandle& oauth,
                                                          ServerSecretStore& secrets) {
  return helpers_build_launch(server, oauth, [&](std::string_view account) -> std::optional<std::string> {
    auto stored = secrets.read_server_secret(profile, server.id, account);
    if (!stored) return std::nullopt;
    return std::move(*stored);
  });
}

// Takes secrets already in hand. A name that is not in the map and a name stored without a value
// are both treated as missing.
std::expected<McpLaunch, McpLaunchError> build_mcp_launch_with_secrets(
    const WorkServerV1& server, const std::map<std::string, std::optional<std::string>, std::less<>>& secrets,
    const OAuthCredentialHandle& oauth) {
  return helpers_build_launch(server, oauth, [&](std::string_view account) -> std::optional<std::string> {
    const auto it = secrets.find(account);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  });
}

// `profile` and `server` are copies kept across the waits; the secret store, the connector and the
// store are only referred to and must outlive the check.
asio::awaitable<McpCheckResult> check_mcp_connection(std::string profile, WorkServerV1 server,
                                                     ServerSecretStore& secrets, McpConnector& connector,
                                                     ConnectionStore* store, asio::any_io_executor blocking) {
  const OAuthCredentialHandle oauth{profile, server.id};
  // Starts as NotPrepared so that a throw from the blocking task leaves a proper failure behind.
  std::expected<McpLaunch, McpLaunchError> launch = std::unexpected(McpLaunchError::NotPrepared);
  try {
    launch = co_await asio::co_spawn(
        blocking,
        [&]() -> asio::awaitable<std::expected<McpLaunch, McpLaunchError>> {
          co_return build_mcp_launch(profile, server, oauth, secrets);
        },
        asio::use_awaitable);
  } catch (...) {
    // The blocking task could not run: the launch was not prepared.
  }
  McpCheckResult result;
  if (launch) {
    result = co_await connector.connect_mcp_server(std::move(*launch));
  } else {
    // The cast relies on each launch error having the same number as its connect failure, so the
    // two enums must be changed together. Session opening relies on it too.
    result.failure = static_cast<McpConnectFailureKind>(launch.error());
  }
  // Also runs after a failed check, with whatever tools the result then holds. A failed write does
  // not change the result, and a null store skips the step.
  if (store != nullptr) {
    try {
      (void)co_await asio::co_spawn(
          blocking,
          [&]() -> asio::awaitable<bool> {
            co_return write_server_tools(*store, profile, server.id, result.tools).has_value();
          },
          asio::use_awaitable);
    } catch (...) {
      // The tools file keeps its last entry; the check's own result still stands.
    }
  }
  co_return result;
}

}  // namespace nomvel::app::work_connections
