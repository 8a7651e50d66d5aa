#pragma once
// The run's search port as its hands see it: the same operations, but no more searches and search judgments in
// flight at once across the run than the run's search gate has permits. The asynchronous operations wait for a
// permit in the order they asked and hold it for the whole inner call; the synchronous ones (identity, route, the
// results page, the estimate) never wait. A closed gate only removes the limit. Dropping a call while it waits never
// reaches the port; dropping it during the port's call drops that call and gives the permit back at once.

#include <memory>

#include "nomvel/agentic/provider_transport/search_backend.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"

namespace nomvel::app::work_search {

class PooledSearchBackend final : public agentic::provider_transport::WorkSearchBackend {
 public:
  PooledSearchBackend(std::shared_ptr<agentic::provider_transport::WorkSearchBackend> inner,
                      std::shared_ptr<work_lead::StepGate> permits)
      : inner_(std::move(inner)), permits_(std::move(permits)) {}

  agentic::provider_transport::SearchBackendIdentity identity() const override;
  std::optional<core::work::search::WorkSearchFallbackV1> fallback() const override;
  std::optional<agentic::provider_transport::BrowserResultsPage> results_page_url(
      const core::work::search::WorkPublicSearchScope& request) const override;
  asio::awaitable<agentic::provider_transport::SearchOutcome> search_with_results(
      core::work::search::WorkPublicSearchScope request,
      std::vector<agentic::provider_transport::BrowserSearchResult> results,
      core::work::runtime::WorkExecutionLimits limits) override;
  std::optional<core::work::runtime::WorkUsage> estimate(
      const core::work::search::WorkPublicSearchScope& request,
      std::span<const agentic::provider_transport::SearchContextItem> context) const override;
  asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> judge_sources(
      core::work::search::WorkPublicSearchScope request,
      core::work::search::WorkProviderSearchEvidenceV1 record) override;
  asio::awaitable<std::optional<agentic::provider_transport::SearchJudgement>> judge_same_request(
      core::work::search::WorkPublicSearchScope request, core::work::search::WorkPublicSearchScope earlier,
      core::work::search::WorkProviderSearchEvidenceV1 earlier_record) override;
  asio::awaitable<std::optional<agentic::provider_transport::SearchJudgement>> judge_answered(
      core::work::search::WorkPublicSearchScope request,
      core::work::search::WorkProviderSearchEvidenceV1 record) override;
  asio::awaitable<agentic::provider_transport::SearchOutcome> search_with_context(
      core::work::search::WorkPublicSearchScope request,
      std::vector<agentic::provider_transport::SearchContextItem> context,
      core::work::runtime::WorkExecutionLimits limits) override;

 private:
  std::shared_ptr<agentic::provider_transport::WorkSearchBackend> inner_;
  std::shared_ptr<work_lead::StepGate> permits_;
};

}  // namespace nomvel::app::work_search
