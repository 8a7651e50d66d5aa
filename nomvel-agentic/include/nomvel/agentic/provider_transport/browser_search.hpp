#pragma once
// The browser search: the person's search engine's results page, read in the agent browser with no model call,
// falling back on a model search (at most three times per backend) when the page gives nothing usable. Also the
// two small text steps the search and decision code share.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/provider_transport/search_backend.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxBrowserResults = 16;
inline constexpr std::size_t kMaxBrowserTitleBytes = 512;
inline constexpr std::size_t kMaxBrowserSnippetBytes = 1'024;
inline constexpr std::uint8_t kMaxSearchFallbacks = 3;

enum class BrowserSearchRefusal : std::uint8_t { InvalidTemplate };

class BrowserSearchBackend final : public WorkSearchBackend {
 public:
  // The model search a browser search falls back on, with the person's choice it searches under.
  struct Fallback {
    WorkSearchFallbackV1 choice;
    std::shared_ptr<WorkSearchBackend> backend;
    // Only grows, but a fallback that was refused gives its use back.
    std::atomic<std::uint8_t> used{0};
  };

  core::search::SearchEngine engine() const { return engine_; }
  const std::string& search_template() const { return template_; }

  SearchBackendIdentity identity() const override;
  std::optional<WorkSearchFallbackV1> fallback() const override;
  std::optional<BrowserResultsPage> results_page_url(const WorkPublicSearchScope& request) const override;
  asio::awaitable<SearchOutcome> search_with_results(WorkPublicSearchScope request,
                                                     std::vector<BrowserSearchResult> results,
                                                     WorkExecutionLimits limits) override;
  // The engine's choice costs one operation; a fallback's, what the fallback would reserve.
  std::optional<WorkUsage> estimate(const WorkPublicSearchScope& request,
                                    std::span<const SearchContextItem> context) const override;
  // The results page was not usable: a search through the fallback, when there is one and a use left.
  asio::awaitable<SearchOutcome> search_with_context(WorkPublicSearchScope request,
                                                     std::vector<SearchContextItem> context,
                                                     WorkExecutionLimits limits) override;

 private:
  friend std::expected<BrowserSearchBackend, BrowserSearchRefusal> browser_search_backend(
      core::search::SearchEngine engine, std::string search_template);
  friend std::optional<BrowserSearchBackend> attach_search_fallback(BrowserSearchBackend backend,
                                                                    std::shared_ptr<WorkSearchBackend> handle,
                                                                    std::optional<WorkSearchFallbackV1> choice);
  BrowserSearchBackend(core::search::SearchEngine engine, std::string search_template)
      : engine_(engine), template_(std::move(search_template)) {}

  core::search::SearchEngine engine_;
  std::string template_;
  std::shared_ptr<Fallback> fallback_;
};

// The custom engine's template must pass `is_valid_search_url_template`; the others keep theirs unread.
std::expected<BrowserSearchBackend, BrowserSearchRefusal> browser_search_backend(core::search::SearchEngine engine,
                                                                                 std::string search_template);

// With a choice that is a valid id for its kind, the backend with that fallback; else nothing at all.
std::optional<BrowserSearchBackend> attach_search_fallback(BrowserSearchBackend backend,
                                                           std::shared_ptr<WorkSearchBackend> handle,
                                                           std::optional<WorkSearchFallbackV1> choice);

// The engine's results page for the query; a freshness suffix (" (past day)" and the like) ending the query is cut
// off and, where the engine has one, its filter pair added to the query form-encoded.
std::optional<url::Url> browser_search_url(const BrowserSearchBackend& backend, std::string_view query);

// A valid request for an engine search naming exactly this backend's engine.
bool is_engine_search_choice(const BrowserSearchBackend& backend, const WorkPublicSearchScope& request);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string truncate_to_boundary(std::string_view text, std::size_t limit);

// Runs of white space become one space; none is left at either end.
std::string push_collapsed_whitespace(std::string_view text);

}  // namespace nomvel::agentic::provider_transport
