#include "nomvel/app/work_search/pooled_backend.hpp"

#include <utility>

namespace nomvel::app::work_search {

namespace {

namespace pt = agentic::provider_transport;
namespace ws = core::work::search;
namespace rt = core::work::runtime;

// The coroutine frame owns the arguments and the inner port, so the call borrows nothing of its caller's; the permit
// lives exactly as long as the inner call.
asio::awaitable<work_lead::StepGatePermit> pooled_search_permit(const std::shared_ptr<work_lead::StepGate>& permits) {
  if (!permits) co_return work_lead::StepGatePermit{};
  co_return co_await permits->acquire(1);
}

// Made with the inner port and the arguments already in `call`, so the future outlives the decorator and its caller.
template <class Call>
auto pooled_search_call(std::shared_ptr<work_lead::StepGate> permits, Call call) -> decltype(call()) {
  const work_lead::StepGatePermit permit = co_await pooled_search_permit(permits);
  co_return co_await call();
}

}  // namespace

pt::SearchBackendIdentity PooledSearchBackend::identity() const { return inner_->identity(); }

std::optional<ws::WorkSearchFallbackV1> PooledSearchBackend::fallback() const { return inner_->fallback(); }

std::optional<pt::BrowserResultsPage> PooledSearchBackend::results_page_url(
    const ws::WorkPublicSearchScope& request) const {
  return inner_->results_page_url(request);
}

std::optional<rt::WorkUsage> PooledSearchBackend::estimate(const ws::WorkPublicSearchScope& request,
                                                           std::span<const pt::SearchContextItem> context) const {
  return inner_->estimate(request, context);
}

asio::awaitable<pt::SearchOutcome> PooledSearchBackend::search_with_results(
    ws::WorkPublicSearchScope request, std::vector<pt::BrowserSearchResult> results, rt::WorkExecutionLimits limits) {
  return pooled_search_call(
      permits_, [inner = inner_, request = std::move(request), results = std::move(results), limits]() mutable {
        return inner->search_with_results(std::move(request), std::move(results), limits);
      });
}

asio::awaitable<std::optional<ws::WorkPublicSearchRanking>> PooledSearchBackend::judge_sources(
    ws::WorkPublicSearchScope request, ws::WorkProviderSearchEvidenceV1 record) {
  return pooled_search_call(permits_,
                            [inner = inner_, request = std::move(request), record = std::move(record)]() mutable {
                              return inner->judge_sources(std::move(request), std::move(record));
                            });
}

asio::awaitable<std::optional<pt::SearchJudgement>> PooledSearchBackend::judge_same_request(
    ws::WorkPublicSearchScope request, ws::WorkPublicSearchScope earlier,
    ws::WorkProviderSearchEvidenceV1 earlier_record) {
  return pooled_search_call(permits_, [inner = inner_, request = std::move(request), earlier = std::move(earlier),
                                       earlier_record = std::move(earlier_record)]() mutable {
    return inner->judge_same_request(std::move(request), std::move(earlier), std::move(earlier_record));
  });
}

asio::awaitable<std::optional<pt::SearchJudgement>> PooledSearchBackend::judge_answered(
    ws::WorkPublicSearchScope request, ws::WorkProviderSearchEvidenceV1 record) {
  return pooled_search_call(permits_,
                            [inner = inner_, request = std::move(request), record = std::move(record)]() mutable {
                              return inner->judge_answered(std::move(request), std::move(record));
                            });
}

asio::awaitable<pt::SearchOutcome> PooledSearchBackend::search_with_context(ws::WorkPublicSearchScope request,
                                                                            std::vector<pt::SearchContextItem> context,
                                                                            rt::WorkExecutionLimits limits) {
  return pooled_search_call(
      permits_, [inner = inner_, request = std::move(request), context = std::move(context), limits]() mutable {
        return inner->search_with_context(std::move(request), std::move(context), limits);
      });
}

}  // namespace nomvel::app::work_search
