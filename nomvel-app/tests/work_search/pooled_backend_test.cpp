// The run's searches and search judgments share the run's permits through the pooled port: in the order they asked,
// with the estimate never waiting, a call dropped while waiting never reaching the port, one dropped during the
// port's call giving its permit back, and a closed gate limiting nothing.

#include "nomvel/app/work_search/pooled_backend.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pooled_backend_test {

namespace wl = nomvel::app::work_lead;
namespace pt = nomvel::agentic::provider_transport;
namespace ws = nomvel::core::work::search;
namespace rt = nomvel::core::work::runtime;
using nomvel::app::work_search::PooledSearchBackend;

// Each call names itself in `started`, then waits until the test lets it end through its own gate.
class HeldPort final : public pt::WorkSearchBackend {
 public:
  std::vector<std::string> started;
  std::vector<std::pair<std::string, wl::StepGatePermit>> holds;

  pt::SearchBackendIdentity identity() const override { return {ws::WorkSearchProvider::OpenAi, "gpt-6-luna"}; }
  std::optional<rt::WorkUsage> estimate(const ws::WorkPublicSearchScope&,
                                        std::span<const pt::SearchContextItem>) const override {
    return rt::WorkUsage{7, 7, 1};
  }
  asio::awaitable<std::optional<ws::WorkPublicSearchRanking>> judge_sources(ws::WorkPublicSearchScope request,
                                                                            ws::WorkProviderSearchEvidenceV1) override {
    co_await hold("judge " + request.query);
    co_return ws::WorkPublicSearchRanking{};
  }
  asio::awaitable<pt::SearchOutcome> search_with_context(ws::WorkPublicSearchScope request,
                                                         std::vector<pt::SearchContextItem>,
                                                         rt::WorkExecutionLimits) override {
    co_await hold("search " + request.query);
    co_return pt::SearchCancelled{};
  }
  void finish(const std::string& name) {
    std::erase_if(holds, [&](const auto& hold) { return hold.first == name; });
  }

 private:
  asio::awaitable<void> hold(std::string name) {
    started.push_back(name);
    auto [gate, held] = wl::StepGate::make_held(1);
    holds.emplace_back(std::move(name), std::move(held));
    const wl::StepGatePermit passed = co_await gate->acquire(1);
  }
};

struct PooledRig {
  // Each call's cancellation signal outlives the io_context: a call stays bound to its slot until it ends.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  asio::io_context io;
  std::shared_ptr<HeldPort> port = std::make_shared<HeldPort>();
  std::shared_ptr<wl::StepGate> permits = wl::StepGate::make(1);
  std::shared_ptr<PooledSearchBackend> pooled = std::make_shared<PooledSearchBackend>(port, permits);
  std::vector<std::string> ended;

  template <class T>
  std::shared_ptr<asio::cancellation_signal> start(std::string name, asio::awaitable<T> call) {
    auto drop = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
    asio::co_spawn(io, std::move(call),
                   asio::bind_cancellation_slot(drop->slot(), [this, name](std::exception_ptr failed, const T&) {
                     if (!failed) ended.push_back(name);
                   }));
    settle();
    return drop;
  }
  asio::awaitable<pt::SearchOutcome> search(std::string query) {
    return pooled->search_with_context({ws::WorkSearchProvider::OpenAi, "gpt-6-luna", std::move(query)}, {},
                                       {100, 100, 1, 60, 1});
  }
  void settle() {
    for (int i = 0; i < 1'000; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
};

TEST(PooledSearchBackend, SearchesTakeTurnsInTheOrderTheyAskedAndTheEstimateNeverWaits) {
  PooledRig rig;
  rig.start("a", rig.search("a"));
  rig.start("b", rig.search("b"));
  rig.start("c", rig.search("c"));
  EXPECT_EQ(rig.port->started, (std::vector<std::string>{"search a"}));
  EXPECT_EQ(rig.pooled->estimate({ws::WorkSearchProvider::OpenAi, "gpt-6-luna", "d"}, {}),
            std::optional<rt::WorkUsage>(rt::WorkUsage{7, 7, 1}));
  EXPECT_EQ(rig.pooled->identity(), rig.port->identity());
  rig.port->finish("search a");
  rig.settle();
  EXPECT_EQ(rig.port->started, (std::vector<std::string>{"search a", "search b"}));
  rig.port->finish("search b");
  rig.settle();
  rig.port->finish("search c");
  rig.settle();
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rig.permits->available(), 1u);
}

TEST(PooledSearchBackend, ADroppedCallGivesBackWhatItHeldAndNeverReachesThePortWhileWaiting) {
  PooledRig rig;
  const auto first = rig.start("a", rig.search("a"));
  const auto waiting = rig.start("b", rig.search("b"));
  waiting->emit(asio::cancellation_type::terminal);
  rig.settle();
  EXPECT_EQ(rig.permits->waiting(), 0u);
  // Dropped during the port's call: its permit goes back and the next call starts, a judgment competing with a
  // search for the same permits.
  rig.start("judge", rig.pooled->judge_sources({ws::WorkSearchProvider::OpenAi, "gpt-6-luna", "c"}, {}));
  EXPECT_EQ(rig.port->started, (std::vector<std::string>{"search a"}));
  first->emit(asio::cancellation_type::terminal);
  rig.settle();
  EXPECT_EQ(rig.port->started, (std::vector<std::string>{"search a", "judge c"}));
  rig.port->finish("judge c");
  rig.settle();
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"judge"}));
  EXPECT_EQ(rig.permits->available(), 1u);
}

TEST(PooledSearchBackend, AClosedGateLimitsNothing) {
  PooledRig rig;
  rig.start("a", rig.search("a"));
  rig.start("b", rig.search("b"));
  rig.permits->close();
  rig.settle();
  rig.start("c", rig.search("c"));
  EXPECT_EQ(rig.port->started, (std::vector<std::string>{"search a", "search b", "search c"}));
  for (const char* name : {"search a", "search b", "search c"}) rig.port->finish(name);
  rig.settle();
  EXPECT_EQ(rig.ended.size(), 3u);
}

}  // namespace pooled_backend_test
