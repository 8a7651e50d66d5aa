#include "nomvel/agentic/provider_transport/model_listing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/auth_headers.hpp"
#include "nomvel/agentic/provider_transport/failed_answers.hpp"
#include "nomvel/agentic/provider_transport/lead_http_client.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// The price at "/pricing/<name>", a text in USD per token, as micro-USD per million tokens; none unless it is a finite
// number of zero or more. The pointer's two keys hold no "~" or "/", so it is followed as two member lookups.
std::optional<std::uint64_t> read_price(const nlohmann::json& pricing, std::string_view name) {
  const auto text = json_text_member(pricing, name);
  if (!text) return std::nullopt;
  double usd = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), usd);
  if (error != std::errc() || end != text->data() + text->size() || !std::isfinite(usd) || usd < 0) {
    return std::nullopt;
  }
  const double scaled = std::round(usd * 1e12);
  // 2^64 is exactly representable; anything from there on does not fit.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

bool listing_id_starts_with_any(std::string_view id, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return id.starts_with(prefix); });
}

bool listing_id_is_any(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::ranges::find(ids, id) != ids.end();
}

// Models a newer one of the same family replaces, or that cannot do the agents' work.
bool superseded_openai_id(std::string_view id) {
  return listing_id_starts_with_any(
             id, {"gpt-3.5", "gpt-4-", "gpt-4-turbo", "gpt-4.1-nano", "gpt-4o-2024-05-13", "gpt-5.2-chat",
                  "gpt-5.3-chat", "gpt-5-2025-08-07", "gpt-5-mini", "gpt-5-nano", "gpt-5-pro", "o3-2025", "o3-pro",
                  "gpt-5.4-cyber", "gpt-5-chat", "gpt-5.1-chat", "gpt-5.1-2", "gpt-5.4-nano", "o1-", "o3-mini",
                  "o4-mini"}) ||
         listing_id_is_any(id, {"o1", "o3", "gpt-4", "gpt-5", "gpt-5.1"});
}

bool superseded_anthropic_id(std::string_view id) {
  return listing_id_starts_with_any(id,
                                    {"claude-1.", "claude-2.", "claude-instant-", "claude-3-", "claude-sonnet-4-5"}) ||
         listing_id_is_any(id, {"claude-mythos-preview", "claude-opus-4-20250514", "claude-opus-4-1-20250805",
                                "claude-sonnet-4-20250514"});
}

bool superseded_gemini_id(std::string_view id) {
  return id.starts_with("gemini-2.5-pro-preview-") ||
         listing_id_is_any(id, {"gemini-2.0-flash", "gemini-2.0-flash-001", "gemini-3-pro-preview",
                                "gemini-2.0-flash-lite", "gemini-3.1-flash-lite", "gemini-2.0-flash-lite-001",
                                "gemini-3-pro-image-preview", "gemini-3.1-flash-lite-preview",
                                "gemini-3.1-flash-image-preview", "gemini-2.5-flash-preview-05-20",
                                "gemini-2.5-flash-image-preview", "gemini-2.5-flash-preview-09-25",
                                "gemini-2.5-flash-lite-preview-09-2025"});
}

// OpenRouter names a model "<maker>/<id>": the makers with rules of their own are judged by them.
bool superseded_listed_id(ProviderKind kind, std::string_view id) {
  switch (kind) {
    case ProviderKind::OpenAi: return superseded_openai_id(id);
    case ProviderKind::Anthropic: return superseded_anthropic_id(id);
    case ProviderKind::Google: return superseded_gemini_id(id);
    case ProviderKind::OpenRouter: {
      const std::size_t slash = id.find('/');
      if (slash == std::string_view::npos) return false;
      const std::string_view maker = id.substr(0, slash);
      const std::string_view rest = id.substr(slash + 1);
      if (maker == "openai") return superseded_openai_id(rest);
      if (maker == "anthropic") return superseded_anthropic_id(rest);
      return false;
    }
    default: return false;
  }
}

bool retired_listing(const nlohmann::json& element) {
  if (!element.is_object()) return false;
  if (const auto deprecated = element.find("deprecated"); deprecated != element.end() && deprecated->is_boolean() &&
                                                           deprecated->get<bool>()) {
    return true;
  }
  if (const auto deprecation = element.find("deprecation"); deprecation != element.end() && !deprecation->is_null()) {
    return true;
  }
  const auto status = json_text_member(element, "status");
  return status && (*status == "retired" || *status == "deprecated");
}

// A non-negative whole number below 2^32.
std::optional<std::uint32_t> listed_limit(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned() || value->is_number_integer()) {
    if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() < 0) {
      return std::nullopt;
    }
    const auto n = value->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (value->is_number_float()) {
    const double n = value->get<double>();
    if (!std::isfinite(n) || n < 0 || n != std::floor(n) || n >= 4294967296.0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

const nlohmann::json* listed_member(const nlohmann::json& element, std::string_view key) {
  if (!element.is_object()) return nullptr;
  const auto found = element.find(key);
  return found == element.end() ? nullptr : &*found;
}

const nlohmann::json* listed_member_at(const nlohmann::json& element, std::string_view outer, std::string_view key) {
  const nlohmann::json* inner = listed_member(element, outer);
  return inner == nullptr ? nullptr : listed_member(*inner, key);
}

bool array_holds_text(const nlohmann::json* array, std::string_view text) {
  if (array == nullptr || !array->is_array()) return false;
  return std::ranges::any_of(*array, [&](const nlohmann::json& item) {
    return item.is_string() && item.get_ref<const std::string&>() == text;
  });
}

// What one kind's rule reads from an element before the common checks.
struct ListedModel {
  std::string_view id;
  std::optional<std::string_view> display_name;
  const nlohmann::json* input_limit = nullptr;
  const nlohmann::json* output_limit = nullptr;
  bool vision = false;
};

std::optional<ListedModel> read_listed_element(ProviderKind kind, const nlohmann::json& element) {
  static constexpr std::array<std::string_view, 6> kOpenAiPrefixes = {"gpt-", "o1", "o3", "o4", "o5", "chatgpt-"};
  static constexpr std::array<std::string_view, 1> kGeminiPrefixes = {"gemini-"};
  ListedModel model;
  if (kind == ProviderKind::Google) {
    const auto name = json_text_member(element, "name");
    if (!name || name->size() < 7 || !name->starts_with("models/")) return std::nullopt;
    if (!array_holds_text(listed_member(element, "supportedGenerationMethods"), "generateContent")) {
      return std::nullopt;
    }
    model.id = name->substr(7);
    if (!is_lead_model_id(model.id, kGeminiPrefixes)) return std::nullopt;
    model.display_name = json_text_member(element, "displayName");
    model.input_limit = listed_member(element, "inputTokenLimit");
    model.output_limit = listed_member(element, "outputTokenLimit");
    model.vision = true;
    return model;
  }
  const auto id = json_text_member(element, "id");
  if (!id) return std::nullopt;
  model.id = *id;
  switch (kind) {
    case ProviderKind::OpenAi:
      if (!is_lead_model_id(model.id, kOpenAiPrefixes)) return std::nullopt;
      model.vision = true;
      break;
    case ProviderKind::Anthropic:
      model.display_name = json_text_member(element, "display_name");
      model.input_limit = listed_member(element, "max_input_tokens");
      model.output_limit = listed_member(element, "max_tokens");
      model.vision = true;
      break;
    case ProviderKind::OpenRouter: {
      const nlohmann::json* parameters = listed_member(element, "supported_parameters");
      if (parameters == nullptr || !parameters->is_array() || parameters->empty() ||
          !array_holds_text(parameters, "tools")) {
        return std::nullopt;
      }
      model.vision = array_holds_text(listed_member_at(element, "architecture", "input_modalities"), "image");
      model.display_name = json_text_member(element, "name");
      model.input_limit = listed_member(element, "context_length");
      model.output_limit = listed_member_at(element, "top_provider", "max_completion_tokens");
      break;
    }
    case ProviderKind::XAi:
    case ProviderKind::Mistral:
    case ProviderKind::Groq:
    case ProviderKind::Cerebras: {
      static constexpr std::array<std::string_view, 12> kNotChat = {
          "embed", "whisper", "tts",  "guard",   "moderation", "ocr",
          "image", "imagine", "audio", "transcri", "voxtral",   "safeguard"};
      const std::string lowered = core::utf8::ascii_lower(model.id);
      const auto names = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
      if (std::ranges::any_of(kNotChat, names)) return std::nullopt;
      model.input_limit = listed_member(element, "context_window");
      if (model.input_limit == nullptr) model.input_limit = listed_member(element, "max_context_length");
      break;
    }
    case ProviderKind::Google:
    case ProviderKind::DeepSeek:
    case ProviderKind::Compatible: break;
  }
  return model;
}

bool kind_caches_prompts(ProviderKind kind) {
  return kind == ProviderKind::OpenAi || kind == ProviderKind::Anthropic || kind == ProviderKind::Google ||
         kind == ProviderKind::DeepSeek;
}

bool kind_searches_natively(ProviderKind kind) {
  return kind == ProviderKind::OpenAi || kind == ProviderKind::Anthropic || kind == ProviderKind::Google;
}

ModelListingFailure listing_failure_of(LeadModelFailureKind kind) {
  switch (kind) {
    case LeadModelFailureKind::Unauthorized: return ModelListingFailure::KeyRefused;
    case LeadModelFailureKind::RateLimited: return ModelListingFailure::RateLimited;
    case LeadModelFailureKind::Overloaded: return ModelListingFailure::ProviderFailure;
    case LeadModelFailureKind::OverBudget: return ModelListingFailure::Billing;
    default: return ModelListingFailure::Failed;
  }
}

nlohmann::json parse_listing_json(std::string_view body) {
  if (json_text_nests_deeper_than(body, kMaxStreamJsonDepth)) return nullptr;
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

// Gemini refuses a key with a 400 whose details name the reason, whatever the status says.
bool gemini_key_invalid(const nlohmann::json& body) {
  const nlohmann::json* details = listed_member_at(body, "error", "details");
  if (details == nullptr || !details->is_array()) return false;
  return std::ranges::any_of(*details, [](const nlohmann::json& detail) {
    const auto reason = json_text_member(detail, "reason");
    return reason && *reason == "API_KEY_INVALID";
  });
}

}  // namespace

std::vector<WorkModelEntry> parse_model_list(const ProviderEndpoint& endpoint, const nlohmann::json& body,
                                             const ListedModelReader& read_listed_model) {
  std::vector<WorkModelEntry> entries;
  if (!body.is_object()) return entries;
  auto list = body.find("data");
  if (list == body.end()) list = body.find("models");
  if (list == body.end() || !list->is_array()) return entries;
  for (const nlohmann::json& element : *list) {
    if (auto entry = read_listed_model(element, endpoint.kind)) entries.push_back(std::move(*entry));
  }
  // Stable by the listing's position as the second key (the library's stable sort draws a deprecation warning).
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    const int names = entries[a].display_name.compare(entries[b].display_name);
    return names != 0 ? names < 0 : a < b;
  });
  std::vector<WorkModelEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  // Provider ids hold no "/", so two catalogue keys are equal exactly when kind and model id are: compared without
  // building the keys.
  const auto same_key = [](const WorkModelEntry& a, const WorkModelEntry& b) {
    return a.model.provider == b.model.provider && a.model.model == b.model.model;
  };
  const auto repeats = std::ranges::unique(entries, same_key);
  entries.erase(repeats.begin(), repeats.end());
  if (entries.size() > kMaxListedModels) entries.resize(kMaxListedModels);
  return entries;
}

std::optional<WorkModelPrice> read_per_token_pricing(const nlohmann::json& model) {
  if (!model.is_object()) return std::nullopt;
  const auto pricing = model.find("pricing");
  if (pricing == model.end()) return std::nullopt;
  const auto prompt = read_price(*pricing, "prompt");
  const auto completion = read_price(*pricing, "completion");
  if (!prompt || !completion) return std::nullopt;
  const auto cache_read = read_price(*pricing, "input_cache_read");
  return WorkModelPrice{*prompt, cache_read.value_or(*prompt), *completion};
}

bool is_lead_model_id(std::string_view model_id, std::span<const std::string_view> prefixes) {
  static constexpr std::array<std::string_view, 15> kNotLeading = {
      "audio",      "realtime", "transcribe", "tts",     "image",  "embedding",    "moderation", "instruct",
      "search",     "live",     "dall-e",     "whisper", "codex",  "computer-use", "robotics"};
  if (std::ranges::none_of(prefixes, [&](std::string_view prefix) { return model_id.starts_with(prefix); })) {
    return false;
  }
  return std::ranges::none_of(kNotLeading,
                              [&](std::string_view word) { return model_id.find(word) != std::string_view::npos; });
}

bool is_display_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes || core::utf8::is_blank(text)) return false;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = core::utf8::next(text, at);
    if (!c || core::utf8::is_control(*c)) return false;
  }
  return true;
}

std::string catalog_model_key(ProviderKind kind, std::string_view model_id) {
  std::string key(provider_id_text(kind));
  key.append("/").append(model_id);
  return key;
}

std::optional<WorkModelEntry> model_entry_from_listing(const ListingProvider& provider, const nlohmann::json& element) {
  const ProviderKind kind = provider.endpoint.kind;
  if (retired_listing(element)) return std::nullopt;
  const auto listed = read_listed_element(kind, element);
  if (!listed || superseded_listed_id(kind, listed->id)) return std::nullopt;
  const std::string_view display_name = listed->display_name.value_or(listed->id);
  if (!is_display_text(listed->id, kMaxListedModelIdBytes) ||
      !is_display_text(display_name, kMaxListedDisplayNameBytes)) {
    return std::nullopt;
  }
  using core::work::model::WorkModelRole;
  WorkModelEntry entry;
  if (kind == ProviderKind::OpenRouter) {
    entry.price = read_per_token_pricing(element);
  } else if (provider.builtin_price) {
    entry.price = provider.builtin_price(kind, listed->id);
  }
  entry.id = catalog_model_key(kind, listed->id);
  entry.model = {kind, provider.endpoint.family, std::string(listed->id)};
  entry.display_name = std::string(display_name);
  entry.roles = listed->vision ? std::vector{WorkModelRole::Lead, WorkModelRole::Page, WorkModelRole::Light}
                               : std::vector{WorkModelRole::Lead, WorkModelRole::Light};
  entry.recommended = false;
  entry.context_window = listed_limit(listed->input_limit).value_or(kListedContextWindow);
  entry.max_output = listed_limit(listed->output_limit).value_or(kListedMaxOutput);
  entry.supports.tools = true;
  entry.supports.vision = listed->vision;
  entry.supports.prompt_cache = kind_caches_prompts(kind);
  entry.supports.reasoning = false;
  entry.supports.native_search = kind_searches_natively(kind);
  return entry;
}

asio::awaitable<std::expected<BoundedResponse, LeadModelFailure>> read_bounded_response_body(
    const ListingProvider& provider, std::string_view path, std::optional<std::string_view> query) {
  auto joined = join_provider_url(provider.endpoint, path);
  if (!joined) co_return std::unexpected(joined.error());
  std::string href(joined->href());
  if (query) href.append("?").append(*query);
  const auto url = url::parse(href);
  if (!url) co_return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest));
  // A key sent in clear could be read on the way; only a loopback server is asked without TLS.
  const bool plain_http = url->scheme() == "http";
  if (plain_http && !is_loopback_host(*url)) co_return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest));
  if (!provider.key) co_return std::unexpected(lead_failure(LeadModelFailureKind::MissingKey));

  http::HttpClient* client = provider.client;
  if (client == nullptr) {
    const auto shared = lead_http_client(plain_http);
    if (!shared) co_return std::unexpected(shared.error());
    client = *shared;
  }
  http::Request request;
  request.url = std::move(href);
  request.headers = {{"accept", "application/json"}, {"accept-encoding", "identity"}, {"cache-control", "no-store"}};
  if (auto headed = apply_provider_auth_headers(provider.endpoint, request.headers, provider.key->view()); !headed) {
    co_return std::unexpected(headed.error());
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(lead_failure(LeadModelFailureKind::Network));
  BoundedResponse answer;
  answer.status = static_cast<std::uint16_t>(sent->status());
  auto body = co_await http::read_body_within(*sent, kMaxListingBodyBytes);
  if (!body) {
    co_return std::unexpected(
        lead_failure(body.error().too_long ? LeadModelFailureKind::Protocol : LeadModelFailureKind::Network));
  }
  answer.body = std::move(*body);
  co_return answer;
}

asio::awaitable<ModelListingOutcome> list_provider_models(ListingProvider provider) {
  const ProviderKind kind = provider.endpoint.kind;
  std::optional<std::string_view> query;
  if (kind == ProviderKind::Anthropic) query = "limit=1000";
  if (kind == ProviderKind::Google) query = "pageSize=1000";
  const std::string_view path = kind == ProviderKind::OpenRouter ? "key" : "models";
  auto answer = co_await read_bounded_response_body(provider, path, query);
  if (!answer) co_return std::unexpected(ModelListingFailure::TransportFailure);
  const nlohmann::json body = parse_listing_json(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    if (kind == ProviderKind::Google && gemini_key_invalid(body)) {
      co_return std::unexpected(ModelListingFailure::KeyRefused);
    }
    const int status = answer->status < 100 || answer->status > 999 ? 400 : answer->status;
    co_return std::unexpected(listing_failure_of(classify_error_body(status, answer->body)));
  }
  const auto holds_list = [&](std::string_view key) {
    const nlohmann::json* list = listed_member(body, key);
    if (list == nullptr) return false;
    return list->is_array() || (kind == ProviderKind::OpenRouter && key == "data" && list->is_object());
  };
  if (!body.is_object() || (!holds_list("data") && !holds_list("models"))) {
    co_return std::unexpected(ModelListingFailure::Failed);
  }
  co_return parse_model_list(provider.endpoint, body, [&](const nlohmann::json& element, ProviderKind) {
    return model_entry_from_listing(provider, element);
  });
}

}  // namespace nomvel::agentic::provider_transport
