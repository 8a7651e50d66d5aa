#pragma once
// Filter lists in the common list syntax, compiled into the blocker's two read-only halves: the network matcher that
// decides one request, and the cosmetic filter engine that names what a document hides.
//
// Network rules: "||host^" domain anchors, "|" start and end anchors, "^" separators, "*" wildcards, "@@" exceptions
// and the options third-party / first-party, domain=, the resource types (each also negated), important,
// match-case, and on exceptions document, elemhide and generichide. A rule with an option this matcher cannot honour
// (a redirect, a header rewrite, a popup) is left out rather than widened into a plain block; so are regular
// expressions. Cosmetic rules: "##" hides and "#@#" exceptions, generic or for listed (or "~"-excluded) domains; a
// selector that could leave its own style rule, or needs a procedural engine, is left out. Scriptlet rules:
// "##+js(name, arguments…)", generic or for listed (or "~"-excluded) domains, calling a scriptlet of the library
// (`scriptlets.hpp`); one naming a scriptlet the library does not hold, and every scriptlet exception, is left out.
//
// The compiled halves are immutable and may be used from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/blocker/limits.hpp"

namespace nomvel::core::blocker {

// The request type codes of a request the matcher is asked about.
inline constexpr std::uint8_t kRequestDocument = 0;
inline constexpr std::uint8_t kRequestSubdocument = 1;
inline constexpr std::uint8_t kRequestStylesheet = 2;
inline constexpr std::uint8_t kRequestImage = 3;
inline constexpr std::uint8_t kRequestMedia = 4;
inline constexpr std::uint8_t kRequestFont = 5;
inline constexpr std::uint8_t kRequestScript = 6;
inline constexpr std::uint8_t kRequestXhr = 7;
inline constexpr std::uint8_t kRequestFetch = 8;
inline constexpr std::uint8_t kRequestPing = 10;
inline constexpr std::uint8_t kRequestOther = 11;

struct FilterRequest {
  std::string_view url;
  std::optional<std::string_view> source_url;  // the page that made the request; none when unknown
  std::uint8_t type = kRequestOther;
};

struct FilterSource {
  std::string name;
  std::string text;
};

struct FilterRuleCounts {
  std::uint64_t block_rules = 0;
  std::uint64_t exception_rules = 0;
  std::uint64_t hide_rules = 0;  // cosmetic rules: hides and scriptlet calls
  std::uint64_t hide_exceptions = 0;
  std::uint64_t skipped_rules = 0;  // rules in a form or with an option this compiler leaves out
  friend bool operator==(const FilterRuleCounts&, const FilterRuleCounts&) = default;
};

struct FilterIndex;

// One scriptlet rule: the library's name of the scriptlet it calls, its arguments, and the top-level sites it runs
// on (none listed: every site) and is kept off, lower-case.
struct ScriptletCall {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  friend bool operator==(const ScriptletCall&, const ScriptletCall&) = default;
};

// The network half.
class NetworkFilterMatcher {
 public:
  explicit NetworkFilterMatcher(std::shared_ptr<const FilterIndex> index) : index_(std::move(index)) {}
  // Whether the request is blocked: an important rule blocks whatever excepts it; otherwise a block rule blocks
  // unless an exception rule (or a document exception of the source page) lets it through.
  bool blocks(const FilterRequest& request) const;

 private:
  std::shared_ptr<const FilterIndex> index_;
};

// The cosmetic half's per-document side, as the page engine's `FilterEngine`.
class ListFilterEngine final : public FilterEngine {
 public:
  explicit ListFilterEngine(std::shared_ptr<const FilterIndex> index) : index_(std::move(index)) {}
  UrlCosmeticResources url_cosmetic_resources(const url::Url& document) const override;
  std::vector<std::string> hidden_class_id_selectors(const url::Url& document,
                                                     std::span<const std::string> names) const override;
  std::vector<std::string> class_id_hides_for(const url::Url& document) const override;

 private:
  std::shared_ptr<const FilterIndex> index_;
};

struct CompiledFilterLists {
  // The index both halves read, as the compiled-blocker file keeps it.
  std::shared_ptr<const FilterIndex> index;
  std::shared_ptr<const NetworkFilterMatcher> network;
  // The engine and the generic rules that are not a bare class or id (those the engine answers by name).
  CompiledCosmetics cosmetics;
  FilterRuleCounts counts;
  Digest digest{};  // over the sources' names and texts, in order
};

// The scriptlet calls of the compiled lists, in the lists' order.
std::span<const ScriptletCall> scriptlet_calls(const CompiledFilterLists& compiled);

enum class FilterCompileFailure : std::uint8_t { TooManySources, SourceTooLarge, TotalTooLarge, TooManyLines, TooManyRules };
std::string_view filter_compile_failure_text(FilterCompileFailure failure);

// The identity of a set of sources, the digest `compile_filter_lists` gives them.
Digest filter_sources_digest(std::span<const FilterSource> sources);

// Compiles the sources under the limits (sources, bytes of one and of all, physical lines, rules). A line longer than
// the line limit is skipped and counted, as is every rule left out.
std::expected<CompiledFilterLists, FilterCompileFailure> compile_filter_lists(std::span<const FilterSource> sources,
                                                                              const BlockerLimits& limits);

}  // namespace nomvel::core::blocker
