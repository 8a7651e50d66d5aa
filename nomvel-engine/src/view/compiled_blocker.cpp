#include "nomvel/engine/compiled_blocker.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <utility>

#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/generic_styles.hpp"
#include "nomvel/platform/webview2/values.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace compiled_blocker {

class MatcherRuleEngine final : public RequestRuleEngine {
 public:
  explicit MatcherRuleEngine(std::shared_ptr<const core::blocker::NetworkFilterMatcher> matcher)
      : matcher_(std::move(matcher)) {}
  bool blocks(const BlockerRequest& request) const override {
    if (!matcher_) return false;
    core::blocker::FilterRequest asked{request.url, std::nullopt, request.type};
    if (!request.source_url.empty()) asked.source_url = request.source_url;
    return matcher_->blocks(asked);
  }

 private:
  std::shared_ptr<const core::blocker::NetworkFilterMatcher> matcher_;
};

class CosmeticNameIndex final : public GenericCosmeticIndex {
 public:
  explicit CosmeticNameIndex(std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics)
      : cosmetics_(std::move(cosmetics)) {}
  std::optional<std::vector<std::string>> selectors_for(std::span<const std::string> tokens,
                                                        std::string_view url) const override {
    auto selectors = core::blocker::hidden_selectors_for_names(*cosmetics_, url, tokens);
    if (!selectors) return std::nullopt;
    return std::move(*selectors);
  }

 private:
  std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics_;
};

class CompiledStyleProvider final : public GenericStyleProvider {
 public:
  explicit CompiledStyleProvider(std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics)
      : cosmetics_(std::move(cosmetics)) {}
  bool lists_view(ViewKey) const override { return true; }
  std::optional<StyleFingerprint> subscription_fingerprint(std::string_view url) const override {
    // A page pulls several batches in a row: the last document's answer is kept (the side never changes).
    std::lock_guard lock(mutex_);
    if (last_ && last_->first == url) return last_->second;
    const auto payload = core::blocker::cosmetic_payload_for_document(*cosmetics_, url);
    if (!payload) return std::nullopt;
    last_.emplace(std::string(url), core::blocker::hash_document_identity(*payload));
    return last_->second;
  }

 private:
  std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics_;
  mutable std::mutex mutex_;
  mutable std::optional<std::pair<std::string, StyleFingerprint>> last_;
};

}  // namespace compiled_blocker

std::shared_ptr<const GenericStyleProvider> compiled_generic_provider(
    std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics) {
  if (!cosmetics) return nullptr;
  return std::make_shared<const compiled_blocker::CompiledStyleProvider>(std::move(cosmetics));
}

std::shared_ptr<const GenericCosmeticIndex> compiled_generic_index(
    std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics) {
  if (!cosmetics) return nullptr;
  return std::make_shared<const compiled_blocker::CosmeticNameIndex>(std::move(cosmetics));
}

std::shared_ptr<const RequestRuleEngine> filter_list_rule_engine(
    std::shared_ptr<const core::blocker::NetworkFilterMatcher> matcher) {
  return std::make_shared<const compiled_blocker::MatcherRuleEngine>(std::move(matcher));
}

std::uint8_t request_type_of_context(platform::webview2::WebResourceContext context) {
  namespace blocker = core::blocker;
  using Context = platform::webview2::WebResourceContext;
  switch (context) {
    case Context::DOCUMENT:
      return blocker::kRequestSubdocument;  // a filter caught it, so it is a frame's, not the view's own page
    case Context::STYLESHEET:
      return blocker::kRequestStylesheet;
    case Context::IMAGE:
      return blocker::kRequestImage;
    case Context::MEDIA:
      return blocker::kRequestMedia;
    case Context::FONT:
      return blocker::kRequestFont;
    case Context::SCRIPT:
      return blocker::kRequestScript;
    case Context::XML_HTTP_REQUEST:
      return blocker::kRequestXhr;
    case Context::FETCH:
      return blocker::kRequestFetch;
    case Context::PING:
      return blocker::kRequestPing;
    default:
      return blocker::kRequestOther;
  }
}

std::string compiled_hide_sheet(const core::blocker::CompiledCosmetics& cosmetics, std::string_view url) {
  auto payload = core::blocker::cosmetic_payload_for_document(cosmetics, url);
  if (!payload) return {};
  // The page is not asked which class and id names it holds, so the sheet names every such hide, as far as the
  // sheet's budget lets it; beyond it the document keeps only the rest.
  if (const auto document = url::parse(url); document && cosmetics.engine) {
    const std::string by_name = core::blocker::hide_style_sheet(cosmetics.engine->class_id_hides_for(*document));
    if (payload->style_sheet.size() + by_name.size() <= core::blocker::kMaxCosmeticStyleBytes) {
      payload->style_sheet += by_name;
    }
  }
  return std::move(payload->style_sheet);
}

}  // namespace nomvel::engine
