#pragma once
// The public search: the fixed search through the OpenAI Responses endpoint of an agent context's transport with
// the person's OpenAI key. One call, registered with the context and raced against its stop under the search's
// time limit; the answer is read strictly, and a call that spent provider work without a usable answer is charged
// its whole reservation.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/agentic/provider_transport/model_search.hpp"
#include "nomvel/agentic/provider_transport/search_backend.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxResponsesOutputItems = 16;
inline constexpr std::string_view kOutputItemLimitExceeded = "OpenAI response output item limit exceeded";

// The Responses answer's "output" list holds at most 16 items; the read fails with the fixed text otherwise. A body
// that is no JSON object passes here: the strict reading refuses it.
std::expected<void, std::string_view> check_responses_output_items(std::string_view body);

struct PublicSearchServices {
  std::shared_ptr<AgentProviderTransport> transport;
  // The route of the fixed model; its model id is the one a request must name.
  agent_protocol::ModelRoute route;
  std::shared_ptr<LeadKeySource> key;
  std::shared_ptr<const ModelSearchHelpers> helpers;
  std::shared_ptr<SearchDecisionOperations> decisions;
  // Told how long each call took, when set.
  std::function<void(std::chrono::milliseconds)> call_observer;
};

class PublicSearchBackend final : public WorkSearchBackend {
 public:
  explicit PublicSearchBackend(PublicSearchServices services)
      : services_(std::make_shared<const PublicSearchServices>(std::move(services))) {}

  SearchBackendIdentity identity() const override;
  std::optional<WorkUsage> estimate(const WorkPublicSearchScope& request,
                                    std::span<const SearchContextItem> context) const override;
  asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> judge_sources(
      WorkPublicSearchScope request, WorkProviderSearchEvidenceV1 record) override;
  asio::awaitable<std::optional<SearchJudgement>> judge_same_request(
      WorkPublicSearchScope request, WorkPublicSearchScope earlier,
      WorkProviderSearchEvidenceV1 earlier_record) override;
  asio::awaitable<std::optional<SearchJudgement>> judge_answered(WorkPublicSearchScope request,
                                                                 WorkProviderSearchEvidenceV1 record) override;
  asio::awaitable<SearchOutcome> search_with_context(WorkPublicSearchScope request,
                                                     std::vector<SearchContextItem> context,
                                                     WorkExecutionLimits limits) override;

 private:
  std::shared_ptr<const PublicSearchServices> services_;
};

}  // namespace nomvel::agentic::provider_transport
