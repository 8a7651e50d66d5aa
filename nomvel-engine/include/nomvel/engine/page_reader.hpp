#pragma once
// Page reads and the page readers of views. A page read is a question put to a page whose answer may take long (the
// element picker runs until the user picks or cancels): the UI thread keeps the reads still open, at most one per
// view, so that the page's answer, the poll timer and a cancellation all find the same read and deliver exactly one
// result to the caller that started it. Beside it, two process-wide registries: which page reader owns each view
// (the committed document's navigation epoch) with its state byte, and the page-reader attachments open on a view.
//
// A view's page reader runs the page-query protocol in its page: it takes queries and structured requests in
// order, answers each exactly once, and is closed with its view.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/host_task.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// How long a page that is not ready yet waits before it is asked again, and for how long in all.
inline constexpr std::chrono::milliseconds kPageReadPollDelay{150};
inline constexpr std::chrono::seconds kPageReadLifetime{600};
// A failed or missing answer is asked again while fewer retries than this were made.
inline constexpr std::uint8_t kPageReadRetryLimit = 2;
// At this many views the owner map is emptied before another view enters it.
inline constexpr std::size_t kPageReaderOwnerLimit = 4'096;

// The outcome codes a read or a page request ends with when it carries no answer of the page.
inline constexpr std::uint8_t kPageReadNone = 0;          // superseded, a final empty answer, out of time
inline constexpr std::uint8_t kPageReadOwnerChanged = 1;  // the view's document changed (or was not found)
inline constexpr std::uint8_t kPageReadFailed = 2;        // retries used up, the wrong document, refused

// The page's answer, or an outcome code.
using PageReadResult = std::expected<std::string, std::uint8_t>;
using PageReadCallback = std::move_only_function<void(PageReadResult)>;
// The caller's reply sink, shared by the read and whoever delivers its result.
using PageReadReply = std::shared_ptr<PageReadCallback>;

struct PendingPageRead {
  std::optional<NativeTimerHandle> poll_timer;
  EngineInstant started{};
  PageReadReply reply;
  std::uint64_t request_id = 0;
  // The view's page reader when the read started (the document's navigation epoch).
  std::uint64_t owner = 0;
  std::uint8_t attempts = 0;  // retries already made
};

// ---- The UI thread's open reads. Re-entrant use, or use after the thread's teardown, stops the program. ----------

// Registers a read (now, no poll timer, no retries) and gives the read of the view it displaces, which the caller
// must end (`end_page_read`).
std::optional<PendingPageRead> begin_page_read(ViewKey view, std::uint64_t request_id, std::uint64_t owner,
                                               PageReadReply reply);
std::optional<std::uint64_t> page_read_owner(ViewKey view, std::uint64_t request_id);
struct PageReadProgress {
  EngineInstant started{};
  std::uint64_t owner = 0;
  std::uint8_t attempts = 0;
};
std::optional<PageReadProgress> page_read_progress(ViewKey view, std::uint64_t request_id);
// One more retry of the view's open read, whatever its request id. Callers count only while `attempts` is at most 1.
void count_page_read_attempt(ViewKey view);
// Stores the read's new poll timer, cancelling the one it replaces; a read that is gone (or is another request)
// cancels the new handle at once, so no poll outlives its read.
void set_page_read_poll_timer(ViewKey view, std::uint64_t request_id, NativeTimerHandle handle);
std::optional<PendingPageRead> take_page_read(ViewKey view, std::uint64_t request_id);
// The view's read whatever its request id (a cancelled pick).
std::optional<PendingPageRead> remove_page_read(ViewKey view);

// Delivers the read's one result to its reply sink, then cancels its poll timer.
void end_page_read(PendingPageRead read, PageReadResult result);
// Ends the view's open read with the page's answer when the request id matches; the answer is dropped otherwise.
void finish_page_read(ViewKey view, std::uint64_t request_id, PageReadResult answer);
// Asks again in 150 ms: a reserved-pool timeout whose callback posts `rerun` to the host (it runs the read's page
// script again). Its handle goes to the read; nothing is stored when arming fails.
void arm_page_read_poll(ViewKey view, std::uint64_t request_id, HostTaskFn rerun);

// What one run of a read's page script answered.
enum class PageScriptReply : std::uint8_t {
  Answer,    // a readable answer: the read's result
  NotReady,  // the page is still working (the picker is open)
  Missing,   // no answer, or one that could not be read
  Empty,     // the page's final empty answer
  Nothing,   // nothing to read: as empty, but an answer from a changed owner is stale
};
// Completion of a read's page script: a page not ready yet is polled again (`rerun` in 150 ms) while the view's
// owner is unchanged and fewer than 600 whole seconds have passed; a missing answer is retried the same way while
// the owner is unchanged and at most one retry was made; a readable answer ends the read with it. Otherwise the read
// ends with 2 (retries used up), 1 (the owner changed; not for a final empty answer) or 0 (a final empty answer,
// nothing to read, or out of time). An answer for a
// read that is gone is dropped.
void on_page_read_answer(ViewKey view, std::uint64_t request_id, PageScriptReply reply, std::string answer,
                         HostTaskFn rerun, EngineInstant now = std::chrono::steady_clock::now());

// ---- The process-wide owner registry. ----------------------------------------------------------------------------

// The view's entry becomes {owner, state 0}; a map of 4,096 other views is emptied first.
void record_page_reader_owner(ViewKey view, std::uint64_t owner);
std::optional<std::uint64_t> page_reader_lookup(ViewKey view);
// 0 for a view without an entry.
std::uint8_t page_reader_state(ViewKey view);
// Only when the view's entry has this owner.
void set_page_reader_state(ViewKey view, std::uint64_t owner, std::uint8_t state);

// ---- The process-wide attachment registry. -----------------------------------------------------------------------

// An attachment of the agent context to a view's page reader, serving one requester (its content is the agent
// context's).
struct PageReaderAttachment {
  std::uint64_t requester = 0;
};
using SharedPageReaderAttachment = std::shared_ptr<PageReaderAttachment>;
// Appends to the view's ring (oldest first).
void add_page_reader_attachment(ViewKey view, SharedPageReaderAttachment attachment);
// The first attachment in ring order serving that requester.
SharedPageReaderAttachment find_page_reader_attachment(ViewKey view, std::uint64_t requester);

// ---- A view's page reader. ---------------------------------------------------------------------------------------

// A text of the page-query protocol and its kind (which decides the answers given without the page).
struct PageQuery {
  std::string text;
  std::uint8_t kind = 0;
  friend bool operator==(const PageQuery&, const PageQuery&) = default;
};
using PageQueryAnswer = std::move_only_function<void(std::optional<std::string>)>;

struct QueuedPageQuery {
  PageQuery query;
  std::uint64_t epoch = 0;  // the document it addresses
  PageQueryAnswer answer;
};
// The kinds of structured requests: a semantic read of the page, or an action on it. Both run as the page runtime's
// `invoke` of the body, a command of 1 to 2,048 ASCII bytes.
inline constexpr std::uint8_t kPageRequestSemantic = 0;
inline constexpr std::uint8_t kPageRequestAction = 2;
// The page answer reader's own form of a request (page_answer_reader.hpp): its answer is read for its caller.
struct PageReaderForm;
// A structured request of the agent context (its body is the agent context's). With a reader form, the page's answer
// goes to the form's reader and reply, and the request's own reply is not used.
struct PageRequest {
  std::uint64_t id = 0;
  std::string body;
  std::uint8_t kind = kPageRequestSemantic;
  std::shared_ptr<PageReaderForm> reading = nullptr;
};
struct QueuedPageRequest {
  PageRequest request;
  std::uint64_t epoch = 0;
  PageReadCallback reply;
};
using PageReaderItem = std::variant<QueuedPageQuery, QueuedPageRequest>;

struct PageReaderState;

// What runs the reader's items in its page: the agent context's page side. A reader without one keeps its items.
class PageReaderRunner {
 public:
  virtual ~PageReaderRunner() = default;
  // The reader was started or may advance: the runner takes the next items it can run.
  virtual void step(PageReaderState& reader) = 0;
  // An item was queued: a runner that takes work as it comes runs it now; others wait for their step.
  virtual void queued(PageReaderState&) {}
  // The reader is closing: its own close step begins and ends around the dropping of its queue.
  virtual void begin_close(PageReaderState& reader) = 0;
  virtual void finish_close(PageReaderState& reader) = 0;
  // The engine's page channels are turned off: what the runner has in flight ends as refused, and a window it polls
  // the page in closes. Called with the reader let go.
  virtual void turn_off() {}
};

struct PageReaderState {
  ViewKey view;
  bool closed = false;
  std::deque<PageReaderItem> queue;            // oldest first
  std::optional<QueuedPageRequest> open_request;  // the structured request the page is working on
  std::shared_ptr<PageReaderRunner> runner;
};

class PageReader {
 public:
  PageReader(ViewKey view, std::shared_ptr<PageReaderRunner> runner);
  ViewKey view() const { return view_; }
  BorrowCell<PageReaderState>& state() { return state_; }

 private:
  ViewKey view_;
  BorrowCell<PageReaderState> state_;
};
using SharedPageReader = std::shared_ptr<PageReader>;

// A reader holds at most this many waiting items: a page that answers slowly cannot make its callers pile up.
inline constexpr std::size_t kMaxQueuedPageItems = 8;

// Each false when the reader is in use or closed (the item is then answered none at once), or when 8 items already
// wait (a query is then answered none, a request 2).
bool queue_page_query(PageReader& reader, QueuedPageQuery query);
bool queue_page_request(PageReader& reader, QueuedPageRequest request);
// Lets the runner take what it can run (starting the reader and advancing it are the same step here).
void step_page_reader(PageReader& reader);
// Ends the open structured request with the code when it carries the request id; false otherwise.
bool finish_open_page_request(PageReader& reader, std::uint64_t request_id, std::uint8_t code);

// Turns the reader's page channel off: the runner ends what it has in flight as refused, then every waiting item is
// answered 2 (a query none) in queue order. The reader stays open for later items. A reader in use is left alone
// (false).
bool turn_page_reader_off(PageReader& reader);
// Marks the reader closed and begins its close step, drops its queued items one by one in queue order (each
// answered none), finishes the close step, then removes its view from the owner registry and afterwards from the
// attachment registry. A reader in use is left alone (false).
bool close_page_reader(PageReader& reader);

}  // namespace nomvel::engine
