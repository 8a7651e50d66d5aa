/*
 * Carries out find requests for a view: a request without text ends the search, the current text
 * steps to the next or previous match, and a different text starts a new search. The search state
 * hangs on the view's entry, while its text cell, generation counter and report sink are shared
 * with callbacks that may outlive it. A step or start that fails clears the stored text, so
 * repeating the request starts over instead of stepping through a search that isn't there. Results
 * and failures leave as events through the sink, which drops them once the route is no longer
 * live.
 */
#include "nomvel/engine/find_task.hpp"

#include <limits>
#include <utility>

#include "nomvel/base/fatal.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace find_task {

namespace wv2 = platform::webview2;

// The line and the zero report every failure ends with.
void report_unavailable(const std::shared_ptr<FindReportSink>& sink, std::string_view text) {
  base::write_log_line(kFindUnavailableLine);
  if (sink) sink->report(text, FindStatus{});
}

// Sets the search's current text; false when the cell is borrowed (never inside a find event on this thread).
bool store_query(FindTextCell& cell, std::string text) {
  auto held = cell.try_borrow_mut();
  if (!held) return false;
  *held = std::move(text);
  return true;
}

// A cell that is exclusively borrowed counts as holding a different text.
bool query_is(FindTextCell& cell, std::string_view text) {
  auto held = cell.try_borrow();
  return held && *held == text;
}

// A new search of the view: its find object, the environment that makes options and both count handlers
// registered with the search's text cell and sink. None when any step fails.
std::shared_ptr<FindState> open_find_state(wv2::WebView& web_view, const ViewEventSink& route) {
  auto carrier = web_view.as_WebViewFind();
  if (!carrier || *carrier == nullptr) return nullptr;
  auto find = (*carrier)->get_Find();
  if (!find || !*find) return nullptr;
  auto second = web_view.as_WebView_2();
  if (!second || *second == nullptr) return nullptr;
  auto environment = (*second)->get_Environment();
  if (!environment || !*environment) return nullptr;
  // The result isn't kept. Asking here makes the opening fail when find options can't be made,
  // before any handler is registered.
  auto options = (*environment)->as_EnvironmentFind();
  if (!options || *options == nullptr) return nullptr;
  auto state = std::make_shared<FindState>();
  state->find = *find;
  state->environment = *environment;
  state->sink = std::make_shared<FindReportSink>(route);
  // The handlers share the sink and the text cell but not the state itself, so they don't keep the
  // search alive.
  auto handlers = register_find_handlers(state->find, FindHandlerState{state->sink, state->query});
  if (!handlers) return nullptr;
  state->handlers.emplace(std::move(*handlers));
  return state;
}

// Starts a search for a new text: the next generation, the text stored as current, options for it and Start with
// its completion. False when any step failed (the text is then cleared again).
bool start_new_query(FindState& state, const std::string& text) {
  // One more increment would wrap to 0, and generation numbers could then repeat.
  if (*state.generation == std::numeric_limits<std::uint64_t>::max()) return false;
  // Raised before any step that can fail, so a late completion of an earlier start is already out
  // of date.
  const std::uint64_t generation = ++*state.generation;
  // The text must be in place before Start, because the find events report whatever the cell
  // holds.
  if (!store_query(*state.query, text)) return false;
  const auto clear = [&state] {
    (void)store_query(*state.query, {});
    return false;
  };
  auto factory = state.environment->as_EnvironmentFind();
  if (!factory || *factory == nullptr) return clear();
  auto options = (*factory)->CreateFindOptions();
  if (!options) return clear();
  options->find_term = text;
  options->is_case_sensitive = false;
  options->should_highlight_all_matches = true;
  options->suppress_default_find_dialog = true;
  // The completion captures its own text and shared pointers rather than the state, which may be
  // released before the answer comes. It reads the live counter through a const pointer and
  // compares it with the generation copied here.
  const wv2::Hr started = state.find->Start(
      std::move(*options), [text, generation, query = state.query,
                            current = std::shared_ptr<const std::uint64_t>(state.generation),
                            sink = state.sink](wv2::Hr result) {
        finish_find_start(result, text, generation, query, current, sink);
      });
  if (started.failed()) return clear();
  return true;
}

}  // namespace find_task

// Turns the number that counts from 1 back into an index from 0. An active number of 3 among 7
// matches gives amount 7 and number 2; without an active match the number is 4294967295.
EngineEvent find_report_event(ViewKey view, std::string_view text, const FindStatus& status) {
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.text = std::string(text);
  report.amount = status.match_count;
  report.number = status.has_active && status.active_number > 0 ? status.active_number - 1
                                                                : std::numeric_limits<std::uint32_t>::max();
  return EngineEvent::of<EngineEventKind::FindResult>(std::move(report));
}

void FindReportSink::report(std::string_view text, const FindStatus& status) {
  if (!flag_reads_live(route_.live_flag) || !route_.router) return;
  route_.emit(find_report_event(route_.view, text, status));
}

void finish_find_start(platform::webview2::Hr result, const std::string& text, std::uint64_t generation,
                       const std::shared_ptr<FindTextCell>& query,
                       const std::shared_ptr<const std::uint64_t>& current_generation,
                       const std::shared_ptr<FindReportSink>& sink) {
  // Only a failure of the current search counts. If generation 4 fails after generation 5 has
  // begun, it is ignored even when both look for the same text. Releasing a search clears its text
  // without raising the generation, which is why the text is compared as well.
  if (!result.failed() || !query || !current_generation || *current_generation != generation ||
      !find_task::query_is(*query, text)) {
    return;
  }
  (void)find_task::store_query(*query, {});
  if (sink) sink->report(text, FindStatus{});
}

// The text goes first, so a Start that completes later no longer matches it. The handlers are
// removed next, before the references to the find object and the environment are given up.
void release_find_state(FindState& state) {
  if (state.query) {
    auto text = state.query->try_borrow_mut();
    if (!text) {
      constexpr std::string_view kBorrowed = "engine: a search was released while its text was borrowed";
      base::write_log_line(kBorrowed);
      base::fail_fatally(kBorrowed);
    }
    text->clear();
  }
  state.handlers.reset();
  state.find.reset();
  state.environment.reset();
}

void start_find_task(EngineHost& host, FindRequest request) {
  if (!flag_reads_live(request.token)) return;
  const auto found = host.views().find(request.view);
  if (found == host.views().end()) return;
  HostViewEntry& entry = found->second;
  if (!request.query) {
    // The state leaves the entry before any call on the find object, so code that runs during
    // those calls sees a view without a search.
    if (auto state = std::exchange(entry.find, nullptr)) {
      // Releasing the state resets its own pointer, so a second reference is kept for Stop. Stop
      // runs after the handlers are gone and thus causes no more reports.
      const auto find = state->find;
      release_find_state(*state);
      if (find) (void)find->Stop();
    }
    return;
  }
  const std::string& text = *request.query;
  if (!entry.find) {
    // The state keeps the route of the request that opened it; later requests for the view reuse
    // its sink.
    entry.find = entry.web_view ? find_task::open_find_state(*entry.web_view, request.route) : nullptr;
    if (!entry.find) {
      // Without a search state the reports go straight to the view's route.
      find_task::report_unavailable(std::make_shared<FindReportSink>(request.route), text);
      return;
    }
  }
  FindState& state = *entry.find;
  if (find_task::query_is(*state.query, text)) {
    const platform::webview2::Hr stepped = request.forward ? state.find->FindNext() : state.find->FindPrevious();
    if (!stepped.failed()) return;
    (void)find_task::store_query(*state.query, {});
    find_task::report_unavailable(state.sink, text);
    return;
  }
  if (!find_task::start_new_query(state, text)) find_task::report_unavailable(state.sink, text);
}

}  // namespace nomvel::engine
