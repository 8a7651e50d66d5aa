/*
 * Runs two script watches inside a page, one for its icons and one for its media, and turns their
 * answers into view events. A request task takes the committed document's epoch and URL and a
 * fresh serial into a `WatchRequest`, and `host.native` calls the script with it. The completion
 * parses the answer and posts a result task to the engine host. That task looks the view up again
 * by key, drops an answer whose serial or document is out of date, emits the event and may ask
 * again. The tasks share the `PageWatchView` entries in `host.views`.
 */
#include "nomvel/engine/page_watches.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/favicon_watch.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/posting_closures.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace page_watches {

// Gives null for an unknown key and also for an entry without a cell, so callers may dereference
// `view->cell` once the pointer is not null.
PageWatchView* watched_view(PageWatchHost& host, ViewKey view) {
  const auto found = host.views.find(view);
  return found == host.views.end() || !found->second.cell ? nullptr : &found->second;
}

// Both parse, and they are the same page apart from their fragments.
bool same_page(std::string_view a, std::string_view b) {
  // Two identical texts that do not parse still compare as different. Addresses that differ just
  // in `#a` and `#b` count as one page.
  const auto first = url::parse(a);
  const auto second = url::parse(b);
  return first && second && first->href_without_fragment() == second->href_without_fragment();
}

// A view without an event target drops the event silently.
void emit(PageWatchView& view, EngineEvent event) {
  if (view.events) emit_view_event(*view.events, std::move(event));
}

void report_icons(PageWatchView& view, ViewKey key, core::PageIcons icons, bool final) {
  ViewReport report = view_report_for(key);
  // Copied before `icons` is moved into the record below; in the other order the page URL would be
  // read from a moved-from object.
  report.text = icons.page_url;
  report.flags[0] = final ? 1 : 0;
  report.record = EngineRecord::of(std::move(icons));
  emit(view, EngineEvent::of<EngineEventKind::FaviconCandidates>(std::move(report)));
}

std::string declaration(std::string_view script) {
  std::string text(script);
  // The script must contain the placeholder: `find` would otherwise give `npos`, and `replace`
  // throws `std::out_of_range` for it.
  text.replace(text.find(kWatchProloguePlaceholder), kWatchProloguePlaceholder.size(), kWatchPrologue);
  text.append(kWatchEpilogue);
  return text;
}

// A watch script's call in the view's world for the request's document; false when it could not be made.
bool run_watch(PageWatchHost& host, const WatchRequest& request, std::string_view declaration,
               DocumentWorld::CallAnswered answered) {
  PageWatchView* view = watched_view(host, request.view);
  if (view == nullptr || !view->world) return false;
  // The inner lambda captures `declaration` as a view, so the text behind it must outlive the
  // building of the parameters. The media watch passes a function-local static, which does.
  return view->world
      ->call([declaration, key = request.last_key](
                 std::int64_t context) { return page_watch_call_params(context, declaration, key); },
             std::move(answered), request.document_epoch)
      .succeeded();
}

// Serial, epoch and page URL carry over, so the result task puts the next answer through the same
// checks. Attempt 1 becomes 2, and `last_key` is what the script gets as its argument.
WatchRequest next_attempt(const WatchRequest& request, std::string last_key) {
  WatchRequest next = request;
  next.last_key = std::move(last_key);
  ++next.attempt;
  return next;
}

}  // namespace page_watches

void watch_page_view(PageWatchHost& host, ViewKey view, SharedViewCell cell, SharedViewEventTarget events,
                     std::shared_ptr<platform::webview2::WebView> web_view) {
  // An entry already under the key is reused: cell, events and world are replaced, while its
  // serials and in-flight flag carry on. The cell must be assigned before the world is made, since
  // the world is built from `entry.cell`.
  PageWatchView& entry = host.views[view];
  entry.cell = std::move(cell);
  entry.events = std::move(events);
  // A view that replaced another under the key has documents of its own, so a world of its own.
  entry.world = web_view ? make_page_watch_world(std::move(web_view), entry.cell) : nullptr;
}

// Assembled on the first call and kept for the rest of the process, so views of the returned text
// stay valid.
const std::string& favicon_link_watch_declaration() {
  static const std::string declaration = page_watches::declaration(kFaviconLinkWatchScript);
  return declaration;
}

const std::string& media_watch_declaration() {
  static const std::string declaration = [] {
    std::string text = page_watches::declaration(kMediaWatchScript);
    // Filled in after the prologue and epilogue are in place. This placeholder too must be
    // present, or `replace` throws.
    text.replace(text.find(kMediaChoicePlaceholder), kMediaChoicePlaceholder.size(), kMediaChoiceScript);
    return text;
  }();
  return declaration;
}

std::shared_ptr<DocumentWorld> make_page_watch_world(std::weak_ptr<platform::webview2::WebView> web_view,
                                                     SharedViewCell cell) {
  // The world needs nothing installed: the scripts keep their own state on its global.
  return std::make_shared<DocumentWorld>(
      std::move(web_view), std::move(cell),
      DocumentWorldSpec{kPageWatchWorldPrefix, "function(){return 'W1';}", "W1", kMaxCdpStringAnswerUnits, 2});
}

// A key that is not a page report key is left out rather than sent, so the script's parameter is
// then undefined.
std::string page_watch_call_params(std::int64_t context, std::string_view declaration, std::string_view last_key) {
  return watch_call_params(context, declaration,
                           core::is_page_report_key(last_key) ? std::optional(last_key) : std::nullopt);
}

std::string watch_call_params(std::int64_t context, std::string_view declaration,
                              std::optional<std::string_view> argument) {
  // With the argument `k` this becomes `[{"value":"k"}]`, without one it stays `[]`.
  // `awaitPromise` holds the answer back until the script's promise settles, and `returnByValue`
  // brings the value itself instead of a handle to a page object.
  nlohmann::json arguments = nlohmann::json::array();
  if (argument) arguments.push_back({{"value", *argument}});
  return nlohmann::json{{"arguments", std::move(arguments)},
                        {"awaitPromise", true},
                        {"executionContextId", context},
                        {"functionDeclaration", declaration},
                        {"returnByValue", true},
                        {"silent", true},
                        {"userGesture", false}}
      .dump();
}

std::string cosmetic_pull_expression(std::string_view last_key) {
  // Parentheses turn the declaration into an expression that can be called: `(function)("key")`,
  // or `(function)()` without a usable key. The key goes in as a JSON string, so quotes in it
  // cannot end the literal.
  std::string expression = "(" + favicon_link_watch_declaration() + ")(";
  if (core::is_page_report_key(last_key)) expression += nlohmann::json(std::string(last_key)).dump();
  expression += ")";
  return expression;
}

std::string cosmetic_pull_params(std::int64_t context, std::string_view expression) {
  // Evaluating an expression names its context `contextId`, where the function call above uses
  // `executionContextId`. Without the command line API the expression does not see the console's
  // helper functions.
  return nlohmann::json{{"expression", expression}, {"awaitPromise", true},           {"returnByValue", true},
                        {"silent", true},           {"includeCommandLineAPI", false}, {"userGesture", false},
                        {"contextId", context}}
      .dump();
}

bool cosmetic_pull_evaluate(DocumentWorld& world, std::string expression, WatchRequest request) {
  // Read out first because `request` is moved into the completion within the same call, and C++
  // does not fix the order in which arguments are evaluated.
  const std::uint64_t document = request.document_epoch;
  return world
      .call([expression =
                 std::move(expression)](std::int64_t context) { return cosmetic_pull_params(context, expression); },
            [request = std::move(request)](platform::webview2::Hr result, std::string text) mutable {
              // This moves the captured request out, so the completion can serve one answer only.
              static_cast<void>(favicon_link_watch_completion(std::move(request), result, text));
            },
            document, kWorldEvaluation)
      .succeeded();
}

// An oversized or unreadable answer becomes none, which `favicon_link_result_task` drops without
// an event or a further attempt.
std::optional<std::string> read_cosmetic_answer(platform::webview2::Hr result, std::string_view answer) {
  // A text never has more UTF-16 code units than bytes, so the byte bound holds the unit bound too.
  if (answer.size() > kMaxCosmeticAnswerBytes) return std::nullopt;
  return read_cdp_string_result(result, answer);
}

bool favicon_link_watch_completion(WatchRequest request, platform::webview2::Hr result, std::string_view text) {
  // Parsed before posting, so the engine host's task receives finished values. It carries the
  // view's key rather than a pointer, because the view may be gone by the time the task runs.
  auto answer = favicon_link_watch_answer(read_cosmetic_answer(result, text));
  return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                             [request = std::move(request), answer = std::move(answer)](EngineHost& host) mutable {
                               favicon_link_result_task(host.view_tables().page_watches, request, std::move(answer));
                             });
}

bool media_watch_completion(WatchRequest request, platform::webview2::Hr result, std::string_view text) {
  auto answer = media_watch_answer(read_cdp_string_result(result, text));
  // Copied out because the closure below takes `request` by move in the same argument list.
  const ViewKey view = request.view;
  return post_entry_closure(EntryClosure::MediaWatchCompletion, view,
                            [request = std::move(request), answer = std::move(answer)](EngineHost& host) mutable {
                              media_watch_result_task(host.view_tables().page_watches, request, std::move(answer));
                            });
}

// A pull that cannot be made is just logged. Icons have no in-flight flag to undo, and the next
// pull takes a new serial anyway.
void DevToolsPageWatches::run_cosmetic_pull(const WatchRequest& request) {
  PageWatchView* view = page_watches::watched_view(host_, request.view);
  const bool called = view != nullptr && view->world &&
                      cosmetic_pull_evaluate(*view->world, cosmetic_pull_expression(request.last_key), request);
  if (!called) base::write_log_line(kFaviconWatchNotAdmittedLine);
}

void DevToolsPageWatches::run_media_watch(const WatchRequest& request) {
  const bool called = page_watches::run_watch(host_, request, media_watch_declaration(),
                                              [request](platform::webview2::Hr result, std::string text) {
                                                static_cast<void>(media_watch_completion(request, result, text));
                                              });
  if (called) return;
  // No answer will come: the watch ends here, and a later request starts it again.
  if (PageWatchView* view = page_watches::watched_view(host_, request.view);
      view != nullptr && view->media_serial == request.serial) {
    // If the flag stayed set, `start_media_watch` would refuse this view from now on. The serial
    // comparison keeps a failed call from ending a newer watch.
    view->media_in_flight = false;
    view->media_settled_serial = request.serial;
  }
}

void DevToolsPageWatches::reset_media_state(ViewKey view) { restart_media_watch(host_, view); }

std::optional<core::PageIcons> favicon_link_watch_answer(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return core::read_page_icon_report(*text);
}

std::optional<core::MediaReport> media_watch_answer(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return core::read_media_report(*text);
}

void favicon_link_result_task(PageWatchHost& host, const WatchRequest& request,
                              std::optional<core::PageIcons> answer) {
  PageWatchView* view = page_watches::watched_view(host, request.view);
  // With serial 4 asked and a pull with serial 5 started since, the answer to 4 stops here.
  if (view == nullptr || view->favicon_serial != request.serial) return;
  if (!is_committed_document(*view->cell, request.document_epoch, request.page_url)) return;
  if (!answer) return;
  if (page_watches::same_page(answer->page_url, request.page_url)) {
    // The last permitted attempt is reported as final even when the page's own answer says more
    // may follow.
    if (answer->final || request.attempt >= kLastFaviconWatchAttempt) {
      page_watches::report_icons(*view, request.view, std::move(*answer), true);
      return;
    }
    // Taken before the answer is moved into the report; it becomes the next attempt's `last_key`.
    std::string key = answer->token;
    page_watches::report_icons(*view, request.view, std::move(*answer), false);
    if (host.native) host.native->run_cosmetic_pull(page_watches::next_attempt(request, std::move(key)));
    return;
  }
  // An answer taken from another page: asked again while attempts are left.
  if (request.attempt < kLastFaviconWatchAttempt && host.native) {
    // The old `last_key` is kept, since this answer's token belongs to the other page. Once the
    // attempts are used up, the pull ends without an event.
    host.native->run_cosmetic_pull(page_watches::next_attempt(request, request.last_key));
  }
}

void media_watch_result_task(PageWatchHost& host, const WatchRequest& request,
                             std::optional<core::MediaReport> answer) {
  PageWatchView* view = page_watches::watched_view(host, request.view);
  // The flag is checked as well as the serial, so an answer arriving after its watch was ended
  // changes nothing.
  if (view == nullptr || view->media_serial != request.serial || !view->media_in_flight) return;
  const auto end_watch = [&] {
    view->media_in_flight = false;
    view->media_settled_serial = request.serial;
  };
  if (!is_committed_document(*view->cell, request.document_epoch, request.page_url)) {
    // Must come before the reset: that leads to `start_media_watch`, which does nothing while a
    // watch is in flight.
    end_watch();
    if (host.native) host.native->reset_media_state(request.view);
    return;
  }
  ViewReport report = view_report_for(request.view);
  std::optional<WatchRequest> again;
  if (answer && answer->media) {
    again = request;
    // Copied before the answer is moved into the record. While media is reported the watch stays
    // in flight under the same serial, and `attempt` is not raised, so no attempt limit applies
    // here.
    again->last_key = answer->state_key;
    report.record = EngineRecord::of(std::move(*answer));
  } else {
    // No answer and an answer without media both end the watch, and the event then goes out
    // without a record.
    end_watch();
  }
  page_watches::emit(*view, EngineEvent::of<EngineEventKind::MediaSessionChanged>(std::move(report)));
  if (again && host.native) host.native->run_media_watch(*again);
}

void cosmetic_pull_request_task(PageWatchHost& host, ViewKey view_key,
                                const std::shared_ptr<std::atomic<bool>>& wanted) {
  // The flag is read when the task runs, so a request withdrawn while it was queued has no effect.
  if (!wanted || !wanted->load(std::memory_order_acquire)) return;
  PageWatchView* view = page_watches::watched_view(host, view_key);
  if (view == nullptr) return;
  const auto document = committed_document_url(*view->cell);
  if (!document || !core::is_public_web_url_text(document->url)) return;
  // On wrapping past the largest value the serial goes to 1, so zero never belongs to a pull.
  if (++view->favicon_serial == 0) view->favicon_serial = 1;
  if (host.native) host.native->run_cosmetic_pull(WatchRequest{view_key, view->favicon_serial, document->epoch,
                                                               document->url, {}, 1});
}

bool start_media_watch(PageWatchHost& host, ViewKey view_key) {
  PageWatchView* view = page_watches::watched_view(host, view_key);
  if (view == nullptr || view->media_in_flight) return false;
  const auto document = committed_document_url(*view->cell);
  if (!document || !(document->url.starts_with("https://") || document->url.starts_with("http://"))) return false;
  // The all-ones value is never a watch's serial.
  if (++view->media_serial == std::numeric_limits<std::uint64_t>::max()) ++view->media_serial;
  // Set before the script is called, because `run_media_watch` clears it when the call cannot be
  // made. Set afterwards, it would leave a watch in flight that nobody answers.
  view->media_in_flight = true;
  if (host.native) {
    host.native->run_media_watch(WatchRequest{view_key, view->media_serial, document->epoch, document->url, {}, 1});
  }
  // True says a watch was begun, not that it is still running: the call may already have failed
  // and ended it.
  return true;
}

void restart_media_watch(PageWatchHost& host, ViewKey view_key) {
  // The result is ignored because it does not settle the question: false can mean a watch was
  // already running, and true can mean one that failed at once. The in-flight flag is read below
  // instead.
  static_cast<void>(start_media_watch(host, view_key));
  PageWatchView* view = page_watches::watched_view(host, view_key);
  // A watch now in flight answers for the new document; otherwise nothing would, and the media the shell shows
  // would be the old document's.
  if (view == nullptr || view->media_in_flight) return;
  page_watches::emit(*view, EngineEvent::of<EngineEventKind::MediaSessionChanged>(view_report_for(view_key)));
}

void watch_view_media_task(PageWatchHost& host, ViewKey view, const std::shared_ptr<std::atomic<bool>>& wanted) {
  if (!wanted || !wanted->load(std::memory_order_acquire)) return;
  static_cast<void>(start_media_watch(host, view));
}

}  // namespace nomvel::engine
