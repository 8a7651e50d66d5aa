#pragma once
// The page side of a tab's page reader: the page helper `__nomvelPageAssistV1`, installed once per document beside the
// semantic runtime in an isolated world of their own (it shares the page's DOM, never its scripts), which answers
// the "Q1:" texts; and the reader's runner, which prepares that world for the committed document through the view's
// DevTools-protocol channel and hands each queued query to the helper as the channel's semantic call.
// A query for another document than the committed one, or one the helper could not be prepared for, is answered
// none. The runner is also the tab's page record for the navigation observer, so each commit names the reader's new
// document (its navigation epoch) and drops the previous document's world. UI thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/page_channel_schedule.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform {
class UiLoop;
}

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

// Answers of the DevTools calls above this many bytes are refused unread (an outline or a pick record of CJK text,
// escaped twice on the way, stays well below).
inline constexpr std::size_t kPageAssistAnswerLimit = 262'144;
// How each query reaches the helper: "Runtime.callFunctionOn" in the helper's world with the text as its argument.
inline constexpr std::string_view kPageAssistRecipeDeclaration =
    "function(encoded){return globalThis.__nomvelPageAssistV1.recipe(encoded);}";

// "function(){" + the helper + its install check, which returns "I1" once the helper's global is in place (not
// writable, not configurable, frozen, with its `recipe` function) and "F1" otherwise.
std::string page_assist_install_declaration();

// The parameters of a query call take at most this many bytes.
inline constexpr std::size_t kPageAssistRecipeParamLimit = 32'768;
// The channel's call of the helper's `recipe` with the query text in the world `unique_context_id`, its promise
// awaited; none past 32,768 bytes.
std::optional<AgentCdpRequest> page_assist_recipe_request(std::string_view unique_context_id, std::string_view text);
// The string a "Runtime.callFunctionOn" answered by value; none for a failed call, an oversized or malformed
// answer, or a value of another type.
std::optional<std::string> read_page_assist_answer(bool succeeded, std::string_view answer);

// One query runs in the page at a time, for at most this long: a page that does not answer in time is answered none
// and its world is placed again for the next query.
inline constexpr std::chrono::seconds kPageAssistQueryLimit{5};
inline constexpr std::string_view kClearQuery = "Q1:clear";
// A structured request runs for at most this long: a semantic read 12 seconds, an action 15 (its page may wait for
// the page to settle after it).
inline constexpr std::chrono::seconds kSemanticRequestLimit{12};
inline constexpr std::chrono::seconds kActionRequestLimit{15};
// The semantic runtime's answers are read up to this many bytes of their string value (its largest wire).
inline constexpr std::size_t kSemanticAnswerValueLimit = 262'144;
// The touch poll asks the page this often while its window is open.
inline constexpr std::chrono::milliseconds kTouchPollInterval{200};

// The channel's call of the semantic runtime's `prepareCdpAction` with the action `body` in the world
// `unique_context_id`, its promise awaited (an action the runtime carries out itself may answer one); none for a body
// `invoke` would not take.
std::optional<AgentCdpRequest> prepare_cdp_action_request(std::string_view unique_context_id, std::string_view body);
// The channel's call of the runtime's `nextCdpAction` for the attempt's step `index`; `abort` ends the attempt.
std::optional<AgentCdpRequest> next_cdp_action_request(std::string_view unique_context_id, std::uint64_t attempt,
                                                       std::uint32_t index, bool abort);
// The attempt an action's input step ("P2:") names; the step itself is checked when the runtime is asked for it again
// right before it is dispatched.
std::optional<std::uint64_t> relay_attempt_of(std::string_view first_step);

class PageAssistRunner final : public PageReaderRunner,
                               public AgentPageRecord,
                               public std::enable_shared_from_this<PageAssistRunner> {
 public:
  // `loop` carries the channel's deadlines; none: the thread's bound window system's loop, found at each preparation.
  PageAssistRunner(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell,
                   platform::UiLoop* loop = nullptr);
  // A channel still preparing takes its event registration off the view.
  ~PageAssistRunner() override;
  // The reader it runs; the reader holds the runner, the runner only watches the reader.
  void attach(const SharedPageReader& reader) { reader_ = reader; }

  void step(PageReaderState& reader) override;
  void queued(PageReaderState& reader) override { step(reader); }
  void begin_close(PageReaderState& reader) override;
  void finish_close(PageReaderState& reader) override;
  // The touch poll's window closes and the call in flight ends as refused: a query none, a request 2 (an action of
  // the page answer reader its outcome for reason 2); the world is not trusted with the next call.
  void turn_off() override;

  // Asks the page once, before its next query, to end a running pick and remove every mark and kept pick. Taken
  // only while the helper's world is ready for the committed document (otherwise nothing is left to clear).
  void request_clear();

  // Opens (or moves the end of) the window during which the page is asked every 200 ms whether the person pressed,
  // typed, scrolled or touched it since the last ask; `touched` hears each "1". The first ask goes at once.
  void open_touch_poll(EngineInstant deadline, std::function<void()> touched);
  void close_touch_poll();
  // The poll's tick: its timer goes; without a window, or once the reader is closed, nothing more; past the window's
  // end the window closes; otherwise "Q1:touched" is queued (unless 8 items wait), the next tick is armed and the
  // reader advances.
  void poll_page_queries(EngineInstant now = std::chrono::steady_clock::now());
  bool touch_poll_open() const { return poll_.has_value(); }

  bool in_use() const override { return false; }
  void navigation_started() override {}
  std::uint8_t document_committed(std::uint64_t epoch) override;
  void reevaluate() override;

 private:
  friend class PageAssistChannelOwner;
  struct World {
    std::uint64_t epoch = 0;
    std::string unique_context_id;  // the channel's world, where the helper and the runtime run
  };
  // The answer of the channel's call in flight: its text, or none when the call failed (the world went with it).
  using CallAnswered = std::move_only_function<void(std::optional<std::string>)>;

  // False when the helper's preparation could not even start.
  bool prepare(std::uint64_t epoch);
  // The preparation for `epoch` failed: the reader's queries of that document are answered none.
  void preparation_failed(std::uint64_t epoch);
  // The channel's world is ready: the first call of the waiting items is its first semantic call (none fails it).
  std::optional<AgentCdpRequest> world_ready(std::uint64_t epoch, std::string unique_context_id);
  // The channel answered the call in flight, or ended it (and its world) with a failure.
  void channel_answered(std::uint64_t channel, std::string answer);
  void channel_failed(std::uint64_t channel, std::uint64_t epoch);
  // Sends `request` as the channel's one call in the world; false when it was not sent (`answered` is not called).
  bool issue(std::optional<AgentCdpRequest> request, CallAnswered answered);
  // The channel goes: its callbacks are no one's, and a preparation or call of it is abandoned.
  void retire_channel();
  // Sends the query as the one in flight, under its time limit; false when the call was not made (it is answered).
  bool send(World world, QueuedPageQuery query);
  // The query in flight is over (its answer came or its time ran out): its timer goes.
  std::shared_ptr<PageQueryAnswer> take_in_flight(std::uint64_t serial);
  void timed_out(std::uint64_t serial);
  // Makes the request the reader's open one and runs it in the world; false when it was answered at once.
  bool start_request(PageReaderState& reader, World world, QueuedPageRequest request);
  void send_invoke(World world, std::uint64_t serial, std::string body, std::uint8_t kind, PageReaderState* held);
  // An action whose pointer and key events the engine dispatches itself, as the person's own input would arrive:
  // each step the runtime proposes is checked by the relay's rules, dispatched on the view's session and followed by
  // the question for the next one, until the runtime answers its verdict, which ends the request.
  void start_relay(World world, std::uint64_t serial, const std::string& first_step);
  void ask_next_step(World world, std::uint64_t serial);
  void relay_answered(World world, std::uint64_t serial, std::optional<std::string> value);
  void relay_dispatched(World world, std::uint64_t serial, bool dispatched);
  // The relay of the request in flight is over without a verdict: the runtime is told to drop the attempt (its guard
  // of the page's own input goes with it) and the request ends with 2.
  void abort_relay(World world, std::uint64_t serial);
  // The attempt's drop sent straight to the view, its answer not waited for: the channel has lost the world (a call
  // failed in it) or its call in flight never answered, while the runtime there may still guard the page's input.
  struct Relay;
  void drop_attempt(const World& world, const Relay& relay);
  // Sends one call into the world as the channel's call; `done` hears the string value it answered.
  bool call_in_world(std::optional<AgentCdpRequest> request, std::function<void(std::optional<std::string>)> done);
  // Asks the page whether it was touched: `for_person` hands a "1" to the poll's watcher, otherwise the flag the
  // engine's own input raised is dropped. `then` runs once the page answered or the ask failed.
  void take_touched(World world, bool for_person, std::function<void()> then);
  // Ends the request in flight under `serial` with `result`, answering the reader's open request when it is still
  // that one (a cancelled request was answered already). `held` is the reader when the caller holds it; false when
  // the reader was in use, so nothing ended.
  bool end_request(std::uint64_t serial, PageReadResult result, PageReaderState* held);
  // Hands the page's answer to the request in flight under `serial` to the page answer reader, through the view's
  // channel as the reader sees it (`ReaderChannel`): the current request, its document, the world and the second
  // call of an action.
  void read_with_reader(World world, std::uint64_t serial, std::string text);
  class ReaderChannel;
  friend class ReaderChannel;

  struct Relay {
    std::uint64_t attempt = 0;
    std::uint32_t index = 0;  // the step asked for next
  };
  struct InFlight {
    std::uint64_t serial = 0;
    std::shared_ptr<PageQueryAnswer> answer;
    std::optional<NativeTimerHandle> timer;
    std::optional<std::uint64_t> request;  // the structured request's id, for a request
    std::optional<Relay> relay;            // an action's input being dispatched
    bool reader_form = false;              // the request's answers go to the page answer reader
    bool reader_action = false;            // … and it is an action, whose silence is no answer
  };
  struct TouchPoll {
    EngineInstant deadline{};
    std::function<void()> touched;
    std::optional<NativeTimerHandle> timer;
  };

  std::weak_ptr<platform::webview2::WebView> web_view_;
  SharedViewCell cell_;
  platform::UiLoop* loop_ = nullptr;
  std::weak_ptr<PageReader> reader_;
  // The channel of the current preparation and its world; `channel_id_` names it to its owner's callbacks.
  std::shared_ptr<CdpChannel> channel_;
  std::uint64_t channel_id_ = 0;
  CallAnswered pending_;
  // While the channel asks for its first semantic call, the call the runner issues is handed back, not sent.
  bool capturing_ = false;
  std::optional<AgentCdpRequest> captured_;
  std::optional<World> world_;
  std::optional<std::uint64_t> preparing_;
  std::optional<std::uint64_t> failed_;  // the document the helper could not be prepared for
  std::optional<InFlight> in_flight_;
  std::uint64_t serial_ = 0;
  bool clear_requested_ = false;
  bool closed_ = false;
  std::optional<TouchPoll> poll_;
};

// A tab view's page-reader channel with its runner, which is also the view's page record for its observer.
struct PageAssistChannel {
  std::shared_ptr<PageQueryChannel> channel;
  std::shared_ptr<PageAssistRunner> runner;
};
PageAssistChannel make_page_assist_channel(ViewKey view, std::weak_ptr<platform::webview2::WebView> web_view,
                                           SharedViewCell cell, platform::UiLoop* loop = nullptr);
// A content view's channel as its construction makes it: registered with `schedule` first, and made only when the
// schedule answers 23; on any other answer the view and cell are let go and there is no channel. Without a schedule
// the channel is made.
std::optional<PageAssistChannel> create_page_query_channel(ViewKey view,
                                                           std::weak_ptr<platform::webview2::WebView> web_view,
                                                           SharedViewCell cell, const PageChannelSchedule& schedule,
                                                           platform::UiLoop* loop = nullptr);

// Turns the page channels of the host's content views off: each closes its touch poll's window, ends its call in
// flight with 2 and answers every waiting item with 2 (`turn_page_reader_off`). A channel in use is passed over.
void turn_page_channels_off(EngineHost& host);

// ---- The element picker's read ------------------------------------------------------------------------------------

// Asks the page of the view's open pick read (request `request_id`) how the pick stands ("Q1:picked"), as a read's
// page script: a pick still running is asked again in 150 ms, a pick or the page's cancellation ends the read. The
// pick ends it with "P:" and the record `read_pick_answer` checked, the read's id being the pick's; any other record
// is no pick. A read that is gone asks nothing.
void confirm_page_pick(EngineHost& host, ViewKey view, std::uint64_t request_id);
// Ends the view's open pick read as cancelled (outcome 0), tells its page ("Q1:pickcancel") and cancels its poll.
void cancel_page_pick(EngineHost& host, ViewKey view);

}  // namespace nomvel::engine
