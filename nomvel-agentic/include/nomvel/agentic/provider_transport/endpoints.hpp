#pragma once
// Who a model provider is and where its requests go: the ten provider kinds with their ids, default base URLs and
// wire families, the person's OpenAI-compatible base URL, each family's endpoint path and the joining of base and
// path.

#include <expected>
#include <span>
#include <string_view>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

using ProviderKind = core::work::model::WorkModelProvider;
using WireFamily = core::work::model::WorkModelWire;
using ReasoningEffort = core::work::model::WorkModelReasoning;

// A lead provider client holds one for its whole life.
struct ProviderEndpoint {
  url::Url base;
  WireFamily family = WireFamily::ChatCompletions;
  ProviderKind kind = ProviderKind::Compatible;
};

// The provider id: catalogue keys, the "origin" of provider items and credential targets use it. "google" for the
// Gemini kind.
std::string_view provider_id_text(ProviderKind kind);

WireFamily provider_wire_family(ProviderKind kind);

// The kind's published base URL with its wire family; `BadRequest` for the compatible kind, which has none.
std::expected<ProviderEndpoint, LeadModelFailure> provider_base_url(ProviderKind kind);

// The person's base URL of an OpenAI-compatible endpoint, trimmed of Unicode white space: https, or plain http to
// the loopback host only; no user name, password, query or fragment. Otherwise `BadRequest`.
std::expected<ProviderEndpoint, LeadModelFailure> parse_compatible_endpoint(std::string_view text);

// Exactly "localhost", "127.0.0.1" or "[::1]" as the host.
bool is_loopback_host(const url::Url& url);

// The full URL of a request: "responses", "messages", "chat/completions" ("beta/chat/completions" with `beta`), or
// "models/<id>:streamGenerateContent" with the query "alt=sse" for Gemini, whose model id must be 1 or more ASCII
// letters, digits, "-", "." and "_" (else `BadRequest`).
std::expected<url::Url, LeadModelFailure> provider_endpoint_path(const ProviderEndpoint& endpoint,
                                                                 std::string_view model_id, bool beta);

// Whether a chat-completions request goes to the beta path: only for DeepSeek, and only when the request has tools
// and every one of them is strict (`strict_tools` holds each tool's flag).
bool wants_beta_endpoint(ProviderKind kind, std::span<const bool> strict_tools);

// The base with `path` appended segment by segment after the base's trailing "/" is dropped; the path keeps a
// plain ":" where segment escaping would write "%3A". `BadRequest` for a base that cannot take segments.
std::expected<url::Url, LeadModelFailure> join_provider_url(const ProviderEndpoint& endpoint, std::string_view path);

}  // namespace nomvel::agentic::provider_transport
