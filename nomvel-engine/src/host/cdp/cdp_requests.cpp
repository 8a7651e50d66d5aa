/*
 * Builds the parameter text of the DevTools requests and the names of the isolated worlds. The
 * builders check their inputs first, append the JSON piece by piece, and measure the finished text
 * against a limit before they return it with the method and the largest answer to accept. Where an
 * input or the size is not acceptable they return no request, which send_cdp_request turns into a
 * reset of the channel. World names join a process-wide counter with 128 random bits.
 */
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::engine {

namespace cdp_requests {

// The order must follow the values of AgentCdpMethod, because agent_cdp_method_name uses the value
// as an index. A name left out would compile and leave an empty entry at the end.
constexpr std::array<std::string_view, kAgentCdpMethodCount> kCdpMethodNames{
    "Page.getFrameTree",      "Runtime.enable",          "Page.createIsolatedWorld", "Runtime.disable",
    "Runtime.callFunctionOn", "Input.dispatchMouseEvent", "Input.dispatchKeyEvent",  "Input.insertText"};

bool pure_ascii(std::string_view text) {
  // The cast matters where char is signed: the byte 0xC3 would be negative there and would pass as
  // less than 0x80.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_member(std::string& out, std::string_view key, std::string_view text) {
  // The last character tells whether a comma is due: none straight after "{", one after an earlier
  // member. `out` must therefore hold at least the opening brace.
  if (out.back() != '{') out.push_back(',');
  json::append_escaped(out, key);
  out.push_back(':');
  json::append_escaped(out, text);
}

// The flags every call into the page runtime carries; only whether its promise is awaited differs.
void append_call_flags(std::string& out, bool await_promise) {
  // Starts with a comma, so a member must already have been written.
  out += ",\"silent\":true,\"returnByValue\":true,\"generatePreview\":false,\"userGesture\":false,\"awaitPromise\":";
  out += await_promise ? "true" : "false";
}

std::optional<AgentCdpRequest> within(std::string params, std::size_t param_limit, std::size_t answer_limit) {
  // Measured on the finished text, because escaping makes it longer: a quote in a declaration
  // takes two bytes here.
  if (params.size() > param_limit) return std::nullopt;
  return AgentCdpRequest{AgentCdpMethod::CallFunctionOn, std::move(params), answer_limit};
}

void append_hex(std::string& out, std::uint64_t value) {
  // Sixteen digits and the terminating zero. The value 26 gives 000000000000001a, so the width is
  // the same for every value.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  out.append(digits, 16);
}

// Zero means that nothing has been counted yet; the first name gets 1, and semantic_world_name
// refuses 0.
std::atomic<std::uint64_t> preparation_counter{0};

}  // namespace cdp_requests

namespace cq = cdp_requests;

std::string_view agent_cdp_method_name(AgentCdpMethod method) {
  // at() throws for a value beyond the table instead of reading past it.
  return cq::kCdpMethodNames.at(static_cast<std::size_t>(method));
}

AgentCdpRequest empty_cdp_request(AgentCdpMethod method) { return AgentCdpRequest{method, "{}", kAgentCdpAnswerLimit}; }

std::optional<AgentCdpRequest> isolated_world_request(const IsolatedWorldRecord& record) {
  // The frame and the name come from the channel's record, so a record that was not filled in
  // gives no request.
  if (!context_token(record.expected_frame) || record.expected_name.empty()) return std::nullopt;
  std::string params = "{";
  cq::append_member(params, "frameId", record.expected_frame);
  cq::append_member(params, "worldName", record.expected_name);
  // The protocol spells the member so.
  params += ",\"grantUniveralAccess\":false}";
  if (params.size() > kIsolatedWorldParamLimit) return std::nullopt;
  return AgentCdpRequest{AgentCdpMethod::CreateIsolatedWorld, std::move(params), kAgentCdpAnswerLimit};
}

std::optional<AgentCdpRequest> runtime_install_request(std::string_view unique_context_id,
                                                       const std::string& declaration, std::size_t param_limit) {
  // The bare declaration is compared with the limit before anything is built; `within` repeats the
  // test with the escapes and the other members included.
  if (!context_token(unique_context_id) || !cq::pure_ascii(declaration) || declaration.size() > param_limit)
    return std::nullopt;
  std::string params;
  params.reserve(declaration.size() + 256);
  params.push_back('{');
  cq::append_member(params, "functionDeclaration", declaration);
  cq::append_call_flags(params, false);
  cq::append_member(params, "uniqueContextId", unique_context_id);
  params.push_back('}');
  return cq::within(std::move(params), param_limit, kAgentCdpAnswerLimit);
}

std::optional<AgentCdpRequest> install_page_runtime(std::string_view unique_context_id) {
  return runtime_install_request(unique_context_id, page_runtime_install_declaration(), kInstallParamLimit);
}

std::optional<AgentCdpRequest> page_assist_install_request(std::string_view unique_context_id) {
  return runtime_install_request(unique_context_id, page_assist_install_declaration(), kPageAssistInstallParamLimit);
}

std::optional<AgentCdpRequest> page_runtime_call(std::string_view unique_context_id, std::string_view declaration,
                                                 std::string_view arguments_json) {
  if (!context_token(unique_context_id) || arguments_json.size() > kPageRuntimeCallParamLimit) return std::nullopt;
  // The arguments are pasted in as raw text below, so they must first prove to be one whole JSON
  // array. Text such as [1],"x":2 does not parse and cannot add a member of its own. With these
  // parameters a parse error gives a discarded value and does not throw.
  const auto arguments = nlohmann::json::parse(arguments_json, nullptr, false);
  if (arguments.is_discarded() || !arguments.is_array()) return std::nullopt;
  std::string params = "{";
  cq::append_member(params, "functionDeclaration", declaration);
  params += ",\"arguments\":";
  params += arguments_json;
  cq::append_call_flags(params, true);
  cq::append_member(params, "uniqueContextId", unique_context_id);
  params.push_back('}');
  return cq::within(std::move(params), kPageRuntimeCallParamLimit, kAgentCdpAnswerLimit);
}

bool runtime_command_text(std::string_view encoded) {
  return !encoded.empty() && encoded.size() <= kMaxInvokeArgumentBytes && cq::pure_ascii(encoded);
}

std::optional<AgentCdpRequest> runtime_invoke_request(std::string_view unique_context_id, std::string_view encoded) {
  if (!runtime_command_text(encoded) || !context_token(unique_context_id)) return std::nullopt;
  std::string params = "{";
  cq::append_member(params, "functionDeclaration", kPageRuntimeInvokeDeclaration);
  params += ",\"arguments\":[{\"value\":";
  // The command travels as an escaped string argument and never becomes part of the function's
  // source.
  json::append_escaped(params, encoded);
  params += "}]";
  cq::append_call_flags(params, false);
  cq::append_member(params, "uniqueContextId", unique_context_id);
  params.push_back('}');
  return cq::within(std::move(params), kRuntimeInvokeParamLimit, kRuntimeInvokeAnswerLimit);
}

// A probe becomes a call in two stages: the visit picks the declaration, argument, await flag and
// limits for its kind, and the shared code below writes them out.
std::optional<AgentCdpRequest> build_probe_request(const std::optional<RuntimeStateProbe>& probe,
                                                   const std::optional<std::string>& unique_context_id) {
  if (!probe || !unique_context_id || !context_token(*unique_context_id)) return std::nullopt;
  struct Shape {
    std::string declaration;
    // Only a view of the text; it stays valid because `probe` outlives the shape.
    std::string_view argument;
    bool await_promise = false;
    std::size_t param_limit = 0;
    std::size_t answer_limit = 0;
  };
  // The invoke of a semantic command keeps its own rules (1 to 2,048 ASCII bytes).
  if (const auto* command = std::get_if<SemanticCommandProbe>(&*probe))
    return runtime_invoke_request(*unique_context_id, command->command);
  const Shape shape = std::visit(
      [](const auto& p) -> Shape {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, HumanSurveyProbe>) {
          return {human_survey_declaration(), {}, false, kHumanSurveyParamLimit, kHumanSurveyAnswerLimit};
        } else if constexpr (std::is_same_v<P, PixelPrivacyProbe>) {
          return {std::string(kPageRuntimeInvokeDeclaration), p.public_form ? "P1:public" : "P1:privacy", false,
                  kPixelPrivacyProbeParamLimit, kPixelPrivacyProbeAnswerLimit};
        } else if constexpr (std::is_same_v<P, AwaitedCommandProbe>) {
          return {std::string(kPageRuntimeInvokeDeclaration), p.command, true, kAwaitedCommandParamLimit,
                  kAwaitedCommandAnswerLimit};
        } else {
          // The visit has to compile for the semantic command too, although that one has returned
          // above. A kind with no branch of its own gets a limit of 0, which `within` refuses
          // since the text is never empty.
          return {};
        }
      },
      *probe);
  std::string params = "{";
  cq::append_member(params, "functionDeclaration", shape.declaration);
  // The survey's function takes no argument, so its list is empty; the other kinds pass exactly
  // one string.
  if (std::holds_alternative<HumanSurveyProbe>(*probe)) {
    params += ",\"arguments\":[]";
  } else {
    params += ",\"arguments\":[{\"value\":";
    json::append_escaped(params, shape.argument);
    params += "}]";
  }
  cq::append_call_flags(params, shape.await_promise);
  cq::append_member(params, "uniqueContextId", *unique_context_id);
  params.push_back('}');
  return cq::within(std::move(params), shape.param_limit, shape.answer_limit);
}

std::optional<std::string> semantic_world_name(std::uint64_t counter, std::uint64_t random_high,
                                               std::uint64_t random_low) {
  // One random half may be zero, but not both. An accepted name is the prefix, 16 hex digits, a
  // dash and 32 more, which makes 49 bytes after the prefix.
  if (counter == 0 || (random_high == 0 && random_low == 0)) return std::nullopt;
  std::string name(kWorldNamePrefix);
  cq::append_hex(name, counter);
  name.push_back('-');
  cq::append_hex(name, random_high);
  cq::append_hex(name, random_low);
  if (name.size() > kMaxWorldNameBytes) return std::nullopt;
  return name;
}

std::optional<std::uint64_t> raise_world_counter(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    // Stops at the largest value, where a plain increment would wrap to 0 and hand out old numbers
    // again. A failed exchange reloads `current`, so this test is repeated on the fresh value.
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  // After a successful exchange `current` still holds the old value, so this is the number that
  // was just stored. Relaxed order is enough, since only the uniqueness of the number matters.
  return current + 1;
}

std::optional<std::string> next_semantic_world_name() {
  // The counter is raised before the random bytes are read, so a failed read uses up a number but
  // never lets one be used twice.
  const std::optional<std::uint64_t> raised = raise_world_counter(cq::preparation_counter);
  if (!raised) return std::nullopt;
  const std::uint64_t counter = *raised;
  std::array<std::uint64_t, 2> random{};
  // A short read or a failing source leaves zeros, which give no name.
  if (getrandom(random.data(), sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = {};
  return semantic_world_name(counter, random[0], random[1]);
}

}  // namespace nomvel::engine
