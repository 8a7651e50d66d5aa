#include "nomvel/agentic/provider_transport/model_listing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// A price text in USD per token as micro-USD per million tokens; none unless it is a finite number of zero or more.
std::optional<std::uint64_t> read_price(const nlohmann::json& model, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!model.contains(at)) return std::nullopt;
  const nlohmann::json& value = model.at(at);
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  double usd = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), usd);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(usd) || usd < 0) {
    return std::nullopt;
  }
  const double scaled = std::round(usd * 1e12);
  // 2^64 is exactly representable; anything from there on does not fit.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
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
  const auto prompt = read_price(model, "/pricing/prompt");
  const auto completion = read_price(model, "/pricing/completion");
  if (!prompt || !completion) return std::nullopt;
  const auto cache_read = read_price(model, "/pricing/input_cache_read");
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

}  // namespace nomvel::agentic::provider_transport
