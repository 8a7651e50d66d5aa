#pragma once
// Cosmetic filtering as the page engine asks for it: the style a document gets (its payload and identity), hidden
// selectors for class and id names, the filter engine behind both, and the artifacts the blocker shares its
// compile results in.
//
// Every selector that ends up in a style sheet passes `is_safe_hide_selector` first: the sheet is the selector
// followed by "{display:none!important}", so a selector able to close the rule would rewrite the sheet.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/blocker/limits.hpp"

namespace nomvel::url {
class Url;
}

namespace nomvel::core::blocker {

using Digest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string digest_hex(const Digest& digest);

inline constexpr std::size_t kMaxCosmeticUrlBytes = 32'768;
inline constexpr std::size_t kMaxCosmeticStyleBytes = 1'048'576;
inline constexpr std::size_t kMaxHiddenNameCount = 256;
inline constexpr std::size_t kMaxHiddenNamesBytes = 65'536;
inline constexpr std::size_t kMaxHiddenNameBytes = 4'097;
inline constexpr std::size_t kMaxHiddenSelectors = 2'048;
inline constexpr std::size_t kMaxHiddenSelectorsBytes = 1'048'576;
inline constexpr std::string_view kHideRuleText = "{display:none!important}\n";

enum class CosmeticRefusal : std::uint8_t { DocumentUrl, Budget, Released };

inline constexpr std::string_view kCosmeticBudgetText = "cosmetic policy exceeds its resource budget";
inline constexpr std::string_view kCosmeticPolicyInvalidText = "cosmetic policy is invalid";
inline constexpr std::string_view kCosmeticDocumentUrlText = "cosmetic document URL is invalid";
inline constexpr std::string_view kCosmeticReleasedText = "cosmetic policy encoding was released";
std::string_view cosmetic_failure_text(CosmeticRefusal refusal);

// No "{", "}", ";", "@", "<" or "/*"; brackets and parentheses nested and closed, quotes only inside an attribute's
// brackets and closed, no "url(" or "src(" (in any case, with CSS escapes resolved) outside a quote, and no escape
// left dangling at the end. Such a selector cannot leave its own rule in a style sheet (nor its style element). The
// engine's rules and the person's own hides pass the same check.
bool is_safe_hide_selector(std::string_view selector);

// The style sheet hiding each selector once, in ascending byte order; unsafe selectors are left out.
std::string hide_style_sheet(std::vector<std::string> selectors);

struct CosmeticPayload {
  std::string style_sheet;
  std::string generic_data;  // the filter engine's generic data text, passed on unchanged
  Digest generic_data_digest{};
  std::string exceptions_json;  // the document's exception selectors, sorted, as a JSON array of strings

  friend bool operator==(const CosmeticPayload&, const CosmeticPayload&) = default;
};

// No style, generic data "[]" with its SHA-256, no exceptions: the payload of a profile without a compiled blocker.
CosmeticPayload empty_cosmetic_payload();
// The identity of the style a document gets; the engine re-injects a page's style when it changes.
Digest hash_document_identity(const CosmeticPayload& payload);

// A generic cosmetic rule of the compiled policy. It applies to a document when `include_domains` is empty or holds
// a domain of the document's host, and `exclude_domains` holds none.
struct GenericCosmeticRule {
  std::string selector;
  bool exception = false;
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  friend bool operator==(const GenericCosmeticRule&, const GenericCosmeticRule&) = default;
};

struct CosmeticPolicy {
  std::vector<GenericCosmeticRule> generic_rules;
  std::string generic_data;
  Digest generic_data_digest{};
};

// What the filter engine knows of one document URL.
struct UrlCosmeticResources {
  std::vector<std::string> hide_selectors;
  std::vector<std::string> exception_selectors;
  bool generic_hiding_off = false;
};

// The filter engine's cosmetic side. Implementations are immutable once compiled and may be called from any thread.
class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  virtual UrlCosmeticResources url_cosmetic_resources(const url::Url& document) const = 0;
  // The hide selectors among the engine's class and id rules that these names (".class", "#id") trigger.
  virtual std::vector<std::string> hidden_class_id_selectors(const url::Url& document,
                                                             std::span<const std::string> names) const = 0;
  // Every class and id hide that applies to the document, for a page that cannot be asked for its names; an engine
  // that keeps none answers none.
  virtual std::vector<std::string> class_id_hides_for(const url::Url& document) const {
    static_cast<void>(document);
    return {};
  }
};

// An engine compiled from no filter lists: it hides nothing and excepts nothing. It stands wherever a profile has
// no lists yet.
class EmptyFilterEngine final : public FilterEngine {
 public:
  UrlCosmeticResources url_cosmetic_resources(const url::Url& document) const override;
  std::vector<std::string> hidden_class_id_selectors(const url::Url& document,
                                                     std::span<const std::string> names) const override;
};

// The compiled cosmetic side of a blocker as the page engine reaches it. Without engine or policy the cosmetic
// operations are refused: `Released` once the blocker has released them, `Budget` otherwise.
struct CompiledCosmetics {
  std::shared_ptr<const FilterEngine> engine;
  std::shared_ptr<const CosmeticPolicy> policy;
  bool released = false;
};

std::expected<CosmeticPayload, CosmeticRefusal> cosmetic_payload_for_document(const CompiledCosmetics& cosmetics,
                                                                              std::string_view document_url);
std::expected<std::vector<std::string>, CosmeticRefusal> hidden_selectors_for_names(
    const CompiledCosmetics& cosmetics, std::string_view document_url, std::span<const std::string> names);

// ---------------------------------------------------------------------------------------------------------------
// Artifacts: the blocker's compile results, shared read-only. Replacing one of the two shared parts (the cosmetics
// and the shared data block) makes a new artifact and leaves the old one to those still holding it.

enum class BlockerArtifactKind : std::uint8_t { None = 0, CompiledEngine = 1, WebKitRuleList = 2 };

inline constexpr std::size_t kMaxWebKitRuleListBytes = 33'554'432;

class BlockerArtifact {
 public:
  using Shared = std::shared_ptr<const BlockerArtifact>;

  // Each refuses (none) when the limits copy fails its consistency check; an engine or a WebKit list also needs a
  // non-zero request URL limit, and a WebKit list 1 to 33,554,432 bytes of JSON.
  static std::optional<Shared> none(const BlockerLimits& limits);
  static std::optional<Shared> compiled_engine(const BlockerLimits& limits, const Digest& digest,
                                               CompiledCosmetics cosmetics,
                                               std::shared_ptr<const std::string> shared_data);
  static std::optional<Shared> webkit_rule_list(const BlockerLimits& limits, std::string json);

  static Shared with_cosmetics(const BlockerArtifact& artifact, CompiledCosmetics cosmetics);
  static Shared with_shared_data(const BlockerArtifact& artifact, std::shared_ptr<const std::string> shared_data);

  BlockerArtifactKind kind() const { return kind_; }
  const Digest& digest() const { return digest_; }
  const BlockerLimits& limits() const { return limits_; }
  const CompiledCosmetics& cosmetics() const { return cosmetics_; }
  // The optional shared data block of a compiled engine.
  const std::shared_ptr<const std::string>& shared_data() const { return shared_data_; }
  // The JSON of a WebKit content-rule list; empty for other kinds.
  std::string_view webkit_json() const { return webkit_json_ ? std::string_view(*webkit_json_) : std::string_view(); }

 private:
  BlockerArtifact() = default;
  BlockerArtifact(const BlockerArtifact&) = default;

  BlockerArtifactKind kind_ = BlockerArtifactKind::None;
  Digest digest_{};
  BlockerLimits limits_;
  CompiledCosmetics cosmetics_;
  std::shared_ptr<const std::string> shared_data_;
  std::shared_ptr<const std::string> webkit_json_;
};

}  // namespace nomvel::core::blocker
