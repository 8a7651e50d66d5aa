// The per-event and per-request costs of a view: one view event through its target to the sink, and one request
// through the content blocker's handler, allowed and blocked, with the allocations each makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_content_policy.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace view_events_bench {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;

// The lock of the target, the upgrade of its flag and the sink's call, with the event built each time.
void BM_EmitViewEvent(benchmark::State& state) {
  ViewEventTarget target;
  target.flag = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t delivered = 0;
  target.events = [&delivered](EngineEvent event, std::optional<ViewLiveFlag>) {
    benchmark::DoNotOptimize(event);
    ++delivered;
  };
  const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
  for (auto _ : state) {
    emit_view_event(target, EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(ViewKey{1, 2})));
  }
  state.counters["allocations_per_event"] =
      benchmark::Counter(static_cast<double>(nomvel::platform::allocations_on_this_thread() - before) /
                         static_cast<double>(state.iterations()));
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_EmitViewEvent);

// A rule engine with the cost of a suffix test, so the figure is the handler's own.
class SuffixEngine final : public RequestRuleEngine {
 public:
  bool blocks(const BlockerRequest& request) const override { return request.url.ends_with(".ad.js"); }
};

// One request as the web-view layer hands it over; its request is a copy, as the layer's is.
class BenchArgs final : public wv::WebResourceRequestedEventArgs {
 public:
  explicit BenchArgs(std::string uri) : request_{std::move(uri), "GET", std::nullopt, {}} {}
  wv::Result<wv::WebResourceRequest> get_Request() override { return request_; }
  wv::Result<wv::WebResourceContext> get_ResourceContext() override { return wv::WebResourceContext::SCRIPT; }
  wv::Result<std::optional<wv::WebResourceResponse>> get_Response() override { return std::nullopt; }
  wv::Hr put_Response(wv::WebResourceResponse response) override {
    benchmark::DoNotOptimize(response);
    return wv::S_OK;
  }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::unexpected(wv::E_NOTIMPL); }

 private:
  wv::WebResourceRequest request_;
};

void filter_requests(benchmark::State& state, const std::string& url) {
  ViewRequestState view;
  auto requests = std::make_shared<RequestPolicy>();
  requests->first = std::make_shared<SuffixEngine>();
  view.policy = new_view_content_policy(std::make_shared<nomvel::core::blocker::PersonalSitePolicy>(),
                                        std::move(requests), "https://www.news.test/article/2026/12/19");
  view.blocked_response = wv::WebResourceResponse{403, "Blocked", std::string(kBlockedResponseHeaders), std::nullopt};
  BenchArgs args(url);
  const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
  for (auto _ : state) decide_view_request(view, args);
  state.counters["allocations_per_request"] =
      benchmark::Counter(static_cast<double>(nomvel::platform::allocations_on_this_thread() - before) /
                         static_cast<double>(state.iterations()));
  benchmark::DoNotOptimize(view.blocked);
}

void BM_FilterViewRequestAllowed(benchmark::State& state) {
  filter_requests(state, "https://cdn.scripts.test/assets/app-bundle.js?v=3");
}
BENCHMARK(BM_FilterViewRequestAllowed);

void BM_FilterViewRequestBlocked(benchmark::State& state) {
  filter_requests(state, "https://cdn.scripts.test/assets/banner.ad.js");
}
BENCHMARK(BM_FilterViewRequestBlocked);

}  // namespace view_events_bench
