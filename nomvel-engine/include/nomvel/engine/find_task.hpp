#pragma once
// Find in page on a content view's find object (UI thread): the task the find operation posts starts a search for a
// text, steps to the next or previous match of the same text, or stops the search; the find object highlights the
// matches and tells the counts through its two events, which report as view event 67 with the text. A failure
// always reports: a line on standard error and a zero report for the text, so the front-end hears back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/view_observers.hpp"

namespace nomvel::platform::webview2 {
class Environment;
class Find;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

class EngineHost;

inline constexpr std::string_view kFindUnavailableLine = "engine: find is unavailable in this web engine";

// Event 67 for the text: `amount` the match count, `number` the active match from 0 (all bits set when none).
EngineEvent find_report_event(ViewKey view, std::string_view text, const FindStatus& status);

// Who hears the find reports of one view: its route to the engine's event sink.
class FindReportSink final : public FindObserver {
 public:
  explicit FindReportSink(ViewEventSink route) : route_(std::move(route)) {}
  void report(std::string_view text, const FindStatus& status) override;

 private:
  ViewEventSink route_;
};

// A view's search, from its first query until it is stopped: the find object, the environment that makes its
// options, the registered count handlers, the current text (empty: none), the generation of the latest start and
// the sink of its reports.
struct FindState {
  std::shared_ptr<platform::webview2::Find> find;
  std::shared_ptr<platform::webview2::Environment> environment;
  std::shared_ptr<FindTextCell> query = std::make_shared<FindTextCell>();
  std::shared_ptr<std::uint64_t> generation = std::make_shared<std::uint64_t>(0);
  std::shared_ptr<FindReportSink> sink;
  std::optional<FindHandlerRegistration> handlers;
};

// Ends a search state: under the exclusive borrow of its text cell the text is cleared, so that no report is current
// any more, then the count handlers, the find object and the environment are let go. A text cell already borrowed
// means a report is being made from a state being torn down: that stops the program.
void release_find_state(FindState& state);

// What the find task captured: the text (none: stop), next (set) or previous, the view and the item's token, and the
// view's route for the reports.
struct FindRequest {
  std::optional<std::string> query;
  bool forward = true;
  ViewKey view;
  ViewLiveFlag token;
  ViewEventSink route;
};

// The task body. A stop clears the view's search without a report. A text with no search yet makes one (find
// object, environment, both count handlers). The same text again steps with FindNext or FindPrevious; another text
// starts a new generation with options for that text (not case-sensitive, every match highlighted, no dialog).
void start_find_task(EngineHost& host, FindRequest request);

// Completion of a start of `generation` for `text`: a failed start whose generation and text are still the current
// ones clears the text and reports zero matches for it. A successful start leaves the reports to the events.
void finish_find_start(platform::webview2::Hr result, const std::string& text, std::uint64_t generation,
                       const std::shared_ptr<FindTextCell>& query,
                       const std::shared_ptr<const std::uint64_t>& current_generation,
                       const std::shared_ptr<FindReportSink>& sink);

}  // namespace nomvel::engine
