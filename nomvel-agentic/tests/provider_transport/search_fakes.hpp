#pragma once
// The neighbours of the search backends as the tests hold them: a model search that answers what it is told and
// records what it was asked, the search texts and answer reading of the model searches, the private-key rule.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/agentic/provider_transport/lead_http_client.hpp"
#include "nomvel/agentic/provider_transport/search_backend.hpp"

namespace search_fakes {

using namespace nomvel::agentic::provider_transport;
using ModelRoute = nomvel::agentic::agent_protocol::ModelRoute;

inline constexpr WorkExecutionLimits kRoomyLimits{1'000'000, 10'000'000, 1'024, 60, 1};

// Answers every search with `outcome` and keeps the requests.
class ScriptedSearch final : public WorkSearchBackend {
 public:
  explicit ScriptedSearch(SearchOutcome answer) : outcome(std::move(answer)) {}
  SearchBackendIdentity identity() const override { return {WorkSearchProvider::Native, "m-1"}; }
  std::optional<WorkUsage> estimate(const WorkPublicSearchScope&, std::span<const SearchContextItem>) const override {
    return estimated;
  }
  asio::awaitable<SearchOutcome> search_with_context(WorkPublicSearchScope request,
                                                     std::vector<SearchContextItem> context,
                                                     WorkExecutionLimits limits) override {
    {
      std::scoped_lock lock(mutex);
      requests.push_back(request);
      contexts.push_back(context.size());
      seen_limits.push_back(limits);
    }
    co_return outcome;
  }
  std::size_t searches() {
    std::scoped_lock lock(mutex);
    return requests.size();
  }

  SearchOutcome outcome;
  std::optional<WorkUsage> estimated;
  std::mutex mutex;
  std::vector<WorkPublicSearchScope> requests;
  std::vector<std::size_t> contexts;
  std::vector<WorkExecutionLimits> seen_limits;
};

// The model searches' texts as their rules will make them, without their bounds (which are the helpers' own), and
// an answer reading that answers what the test put in `reading`. Tracking parameters lose a trailing "?utm_source=x"
// and the ranges stay, so that the test sees the step was taken.
class FakeModelSearchHelpers final : public ModelSearchHelpers {
 public:
  std::expected<std::string, WorkRefusal> build_search_user_text(
      std::string_view query, std::span<const SearchContextItem> context) const override {
    std::string text(query);
    for (const SearchContextItem& item : context) text += "\n\n## " + item.label + "\n" + item.body;
    return text;
  }
  std::expected<std::string, WorkRefusal> run_model_web_search(
      const ModelRoute& route, std::string_view query, std::span<const SearchContextItem>) const override {
    if (body_refusal) return std::unexpected(*body_refusal);
    return R"({"model":")" + route.offer->model_id + R"(","query":")" + std::string(query) + R"("})";
  }
  std::expected<ModelSearchEstimate, WorkRefusal> estimate_model_search_cost(const ModelRoute&,
                                                                             std::size_t length) const override {
    if (estimate_refusal) return std::unexpected(*estimate_refusal);
    return ModelSearchEstimate{static_cast<std::uint32_t>(length + 1'000), 5'000};
  }
  ModelSearchReading read_model_search_answer(std::string_view answer, const ModelRoute&,
                                              std::size_t body_length) const override {
    std::scoped_lock lock(mutex);
    read_answers.emplace_back(answer);
    read_lengths.push_back(body_length);
    return reading;
  }
  void strip_citation_tracking_parameters(std::string&, std::vector<AnswerCitation>& citations) const override {
    for (AnswerCitation& c : citations) {
      if (c.url.ends_with("?utm_source=x")) c.url.resize(c.url.size() - 13);
    }
  }

  std::optional<WorkRefusal> body_refusal;
  std::optional<WorkRefusal> estimate_refusal;
  ModelSearchReading reading = ModelSearchInvalid{};
  mutable std::mutex mutex;
  mutable std::vector<std::string> read_answers;
  mutable std::vector<std::size_t> read_lengths;
};

// "sk-test", or the failure it is given; counts the refusals it is told of.
class FixedKey final : public LeadKeySource {
 public:
  asio::awaitable<std::expected<SharedProviderKey, LeadModelFailure>> key() override {
    if (failure) co_return std::unexpected(*failure);
    co_return std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of("sk-test"));
  }
  void refused() override { ++refusals; }
  std::optional<LeadModelFailure> failure;
  std::atomic<int> refusals{0};
};

// A turn that ends before its transfer does (it read what it needed) leaves the transfer to the HTTP client's own
// thread, which may still hand the caller's executor a last piece: the executor must outlive it, so the caller's
// io_context runs on (bounded) until neither lead client holds a transfer.
inline void drain_lead_transfers(asio::io_context& io) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto live = [] {
    std::size_t count = 0;
    for (const bool plain : {true, false}) {
      if (const auto client = lead_http_client(plain)) count += (*client)->live_transfers();
    }
    return count;
  };
  while (live() != 0 && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(1));
}

inline SearchOutcome run_search(asio::io_context& io, asio::awaitable<SearchOutcome> search) {
  auto done = asio::co_spawn(io, std::move(search), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(5));
  SearchOutcome outcome = done.get();
  drain_lead_transfers(io);
  return outcome;
}

}  // namespace search_fakes
