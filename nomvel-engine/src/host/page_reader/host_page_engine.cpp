#include <chrono>
#include <limits>
#include <utility>

#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/page_registry.hpp"
#include "nomvel/engine/posting_closures.hpp"

namespace nomvel::engine {

namespace host_page_engine {

ViewKey view_of(EngineKey tab) { return ViewKey{tab.hi, tab.lo}; }

}  // namespace host_page_engine

HostPageEngine::HostPageEngine(std::shared_ptr<MainLoopDispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

bool HostPageEngine::post(EngineTask task) {
  if (!dispatcher_) return false;
  return dispatcher_->run_on_main_loop([self = shared_from_this(), task = std::move(task)]() mutable {
    static_cast<void>(post_entry_closure(EntryClosure::PageReaderTask, ViewKey{},
                                         [self, task = std::move(task)](EngineHost& host) mutable {
                                           EngineHost* outer = std::exchange(self->running_, &host);
                                           task(*self);
                                           self->running_ = outer;
                                         }));
  });
}

std::optional<PageToken> HostPageEngine::page_reader_lookup(EngineKey tab) {
  return engine::page_reader_lookup(host_page_engine::view_of(tab));
}

void HostPageEngine::run_page_query(EngineKey tab, PageToken token, std::string query,
                                    std::function<void(std::string_view answer)> answer) {
  const auto kind = page_query_kind_of(query);
  if (running_ == nullptr || !kind) {
    if (answer) answer("");
    return;
  }
  engine::run_page_query(*running_, host_page_engine::view_of(tab), token, PageQuery{std::move(query), *kind},
                         [answer = std::move(answer)](std::optional<std::string> text) {
                           if (answer) answer(text ? std::string_view(*text) : std::string_view());
                         });
}

void HostPageEngine::start_element_pick(EngineKey tab, PageToken token, PickDone done) {
  if (running_ == nullptr) {
    if (done) done(std::unexpected(kPageReadFailed));
    return;
  }
  start_page_recipe_read(*running_, host_page_engine::view_of(tab), token, false,
                         std::make_shared<PageReadCallback>([done = std::move(done)](PageReadResult result) mutable {
                           if (done) done(std::move(result));
                         }));
}

std::optional<PendingPick> HostPageEngine::take_pending_pick(EngineKey tab) {
  auto read = remove_page_read(host_page_engine::view_of(tab));
  if (!read) return std::nullopt;
  const PageToken token = read->owner;
  return PendingPick{token, [read = std::move(*read)](std::optional<std::string> result) mutable {
                       end_page_read(std::move(read),
                                     result ? PageReadResult(std::move(*result)) : std::unexpected(kPageReadNone));
                     }};
}

void HostPageEngine::read_page_elements(EngineKey tab, PageToken token, ElementsRead done) {
  if (running_ == nullptr) {
    if (done) done(std::nullopt);
    return;
  }
  engine::read_page_elements(*running_, host_page_engine::view_of(tab), token, std::move(done));
}

void HostPageEngine::run_page_recipe(EngineKey tab, PageToken token, std::vector<RecipeStepRequest> steps,
                                     bool reduce_motion, RecipeDone done) {
  if (running_ == nullptr) {
    if (done) done({});
    return;
  }
  engine::run_page_recipe(*running_, host_page_engine::view_of(tab), token, token, steps,
                          static_cast<std::uint8_t>(reduce_motion ? 1 : 0), std::move(done));
}

void HostPageEngine::run_page_request(EngineKey tab, PageToken token, std::uint8_t kind, std::string body,
                                      RequestDone done) {
  if (running_ == nullptr) {
    if (done) done(std::unexpected(kPageReadFailed));
    return;
  }
  requests_ = requests_ == std::numeric_limits<std::uint64_t>::max() ? 1 : requests_ + 1;
  submit_page_request(*running_, host_page_engine::view_of(tab), token, PageRequest{requests_, std::move(body), kind},
                      [done = std::move(done)](PageReadResult result) mutable {
                        if (done) done(std::move(result));
                      });
}

void HostPageEngine::run_page_reading(EngineKey tab, PageToken token, PageReaderForm form) {
  // A page-assist query is no reading: it runs as a query.
  if (running_ == nullptr || std::holds_alternative<AssistPageQuery>(form.body)) {
    return PageEngine::run_page_reading(tab, token, std::move(form));
  }
  requests_ = requests_ == std::numeric_limits<std::uint64_t>::max() ? 1 : requests_ + 1;
  auto request = page_reader_request(requests_, token, std::move(form));
  submit_page_request(*running_, host_page_engine::view_of(tab), token, std::move(request->request), nullptr);
}

void HostPageEngine::watch_page_touches(EngineKey tab, std::chrono::milliseconds window,
                                        std::function<void()> touched) {
  if (running_ == nullptr) return;
  const auto found = running_->views().find(host_page_engine::view_of(tab));
  if (found == running_->views().end() || !found->second.page_reader || !found->second.page_reader->reader) return;
  std::shared_ptr<PageAssistRunner> runner;
  if (const auto state = found->second.page_reader->reader->state().try_borrow()) {
    runner = std::dynamic_pointer_cast<PageAssistRunner>(state->runner);
  }
  if (!runner) return;
  if (window <= std::chrono::milliseconds::zero()) return runner->close_touch_poll();
  runner->open_touch_poll(std::chrono::steady_clock::now() + window, std::move(touched));
}

// Runs inside a posted task (`post`), where the host is at hand; a call outside one has no host to store into.
void HostPageEngine::set_profile_site_style(EngineKey profile, std::string site, Stylesheet stylesheet) {
  if (running_ == nullptr) return;
  static_cast<void>(
      store_profile_site_style(*running_, host_page_engine::view_of(profile), std::move(site), std::move(stylesheet)));
}

}  // namespace nomvel::engine
