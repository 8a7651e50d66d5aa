/*
 * Tracks page reads from start to reply and runs the item queue of each PageReader. Open reads sit
 * in a table of the UI thread, one per view: begin_page_read adds one, on_page_read_answer
 * finishes it or arms another poll, and end_page_read replies. Process-wide tables behind mutexes
 * record who owns a view's reader and what is attached to it; a read compares its owner with that
 * record to notice a change. Queued items go to the reader's runner, and one that cannot be queued
 * is answered on the spot.
 */
#include "nomvel/engine/page_reader.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_registry.hpp"

namespace nomvel::engine {

namespace page_reads {

using ReadMap = std::unordered_map<ViewKey, PendingPageRead, ViewKeyHash>;

// Whether the thread's teardown has destroyed its open reads.
thread_local bool t_reads_gone = false;
// The destructor body runs before the map is destroyed, so a reply that touches the reads while it
// is being destroyed already finds the flag set. The flag is a plain bool with no destructor and
// stays readable to the thread's end.
struct ThreadReads {
  BorrowCell<ReadMap> reads;
  ~ThreadReads() { t_reads_gone = true; }
};

[[noreturn]] void stop(std::string_view why) {
  base::write_log_line(why);
  std::abort();
}

// The flag is tested before the thread-local is named, since using the cell after its destruction
// would be undefined.
BorrowCell<ReadMap>& thread_reads() {
  if (t_reads_gone) stop("engine: page reads used after the UI thread's teardown");
  thread_local ThreadReads cell;
  return cell.reads;
}

// Every call holds the exclusive borrow for its own duration; meeting it taken is re-entrant use.
template <class F>
auto with_reads(F&& f) {
  // A nested call from inside f ends the process. That is why the functions below hand a read out
  // of the table and leave replies and timer cancelling until with_reads has returned.
  auto reads = thread_reads().try_borrow_mut();
  if (!reads) stop("engine: page reads re-entrantly borrowed");
  return std::forward<F>(f)(*reads);
}

// The state belongs to this owner: recording an owner anew sets it back to 0, and only a caller
// naming the same owner can change it.
struct OwnerEntry {
  std::uint64_t owner = 0;
  std::uint8_t state = 0;
};
struct Owners {
  std::mutex mutex;
  std::unordered_map<ViewKey, OwnerEntry, ViewKeyHash> map;
};
Owners& owners() {
  static Owners* registry = new Owners;  // lives for the whole process, also past static destruction
  return *registry;
}

// Attachments of each view in the order they were added; none of them is null, because
// add_page_reader_attachment turns null away.
struct Attachments {
  std::mutex mutex;
  std::unordered_map<ViewKey, std::deque<SharedPageReaderAttachment>, ViewKeyHash> map;
};
Attachments& attachments() {
  static Attachments* registry = new Attachments;
  return *registry;
}

// Gives the item its one answer. A query can only hear none, so the code matters to requests
// alone; a request that belongs to a reader form is ended through the form, and its own reply is
// then not called.
void answer_dropped(PageReaderItem& item, std::uint8_t code = kPageReadNone) {
  if (auto* query = std::get_if<QueuedPageQuery>(&item)) {
    if (query->answer) query->answer(std::nullopt);
  } else if (auto* request = std::get_if<QueuedPageRequest>(&item)) {
    if (!end_page_reader_form(*request, code) && request->reply) request->reply(std::unexpected(code));
  }
}

// True means the item is in the queue; false means it has already been answered, with
// kPageReadFailed when the queue is full and kPageReadNone when the reader is closed or its state
// is borrowed further up the stack.
bool queue_item(PageReader& reader, PageReaderItem item) {
  {
    auto state = reader.state().try_borrow_mut();
    if (state && !state->closed && state->queue.size() >= kMaxQueuedPageItems) {
      // Answered once the reader is let go: the answer may queue again.
      state.release();
      answer_dropped(item, kPageReadFailed);
      return false;
    }
    if (state && !state->closed) {
      state->queue.push_back(std::move(item));
      // The runner is told while the state is still borrowed and has to work on the state it is
      // given: queueing on this reader from inside the call would find the borrow taken and drop
      // the item. The local copy keeps the runner alive for the call.
      if (auto runner = state->runner) runner->queued(*state);
      return true;
    }
  }
  // The scope above has ended, so the borrow is free again when the answer runs.
  page_reads::answer_dropped(item);
  return false;
}


}  // namespace page_reads

using page_reads::with_reads;

// Starts a view's read, taking the place of one still open. The displaced read comes back
// unanswered and with its poll timer still set, so the caller has to end it.
std::optional<PendingPageRead> begin_page_read(ViewKey view, std::uint64_t request_id, std::uint64_t owner,
                                               PageReadReply reply) {
  PendingPageRead read;
  read.started = std::chrono::steady_clock::now();
  read.reply = std::move(reply);
  read.request_id = request_id;
  read.owner = owner;
  return with_reads([&](page_reads::ReadMap& reads) -> std::optional<PendingPageRead> {
    std::optional<PendingPageRead> displaced;
    if (auto it = reads.find(view); it != reads.end()) {
      displaced = std::move(it->second);
      it->second = std::move(read);
    } else {
      reads.emplace(view, std::move(read));
    }
    return displaced;
  });
}

std::optional<std::uint64_t> page_read_owner(ViewKey view, std::uint64_t request_id) {
  return with_reads([&](page_reads::ReadMap& reads) -> std::optional<std::uint64_t> {
    const auto it = reads.find(view);
    // The id check keeps a late answer for a displaced read from acting on the one that took its
    // place.
    if (it == reads.end() || it->second.request_id != request_id) return std::nullopt;
    return it->second.owner;
  });
}

std::optional<PageReadProgress> page_read_progress(ViewKey view, std::uint64_t request_id) {
  return with_reads([&](page_reads::ReadMap& reads) -> std::optional<PageReadProgress> {
    const auto it = reads.find(view);
    if (it == reads.end() || it->second.request_id != request_id) return std::nullopt;
    return PageReadProgress{it->second.started, it->second.owner, it->second.attempts};
  });
}

void count_page_read_attempt(ViewKey view) {
  with_reads([&](page_reads::ReadMap& reads) {
    const auto it = reads.find(view);
    if (it == reads.end()) return;
    // A wrap to 0 would open the retry limit again, so the process stops instead.
    if (it->second.attempts == 255) page_reads::stop("engine: page read retry count overflowed");
    ++it->second.attempts;
  });
}

// The handle ends up either stored in the read or cancelled, so no timer is left without an owner.
void set_page_read_poll_timer(ViewKey view, std::uint64_t request_id, NativeTimerHandle handle) {
  if (page_reads::t_reads_gone) {
    cancel_native_timer(handle);
    page_reads::stop("engine: page reads used after the UI thread's teardown");
  }
  // Timers are cancelled after the borrow ends: cancelling touches only the timer table, but nothing of the reads
  // need be held across it.
  const auto cancelled = with_reads([&](page_reads::ReadMap& reads) -> std::optional<NativeTimerHandle> {
    const auto it = reads.find(view);
    // The read has ended or been replaced: the new handle itself is returned and cancelled below.
    // Otherwise the new handle is stored and the earlier one, if there was one, comes back to be
    // cancelled.
    if (it == reads.end() || it->second.request_id != request_id) return handle;
    return std::exchange(it->second.poll_timer, handle);
  });
  if (cancelled) cancel_native_timer(*cancelled);
}

// Removing the read and handing it over is what limits it to one reply: a second finisher with the
// same id finds nothing.
std::optional<PendingPageRead> take_page_read(ViewKey view, std::uint64_t request_id) {
  return with_reads([&](page_reads::ReadMap& reads) -> std::optional<PendingPageRead> {
    const auto it = reads.find(view);
    if (it == reads.end() || it->second.request_id != request_id) return std::nullopt;
    auto read = std::move(it->second);
    reads.erase(it);
    return read;
  });
}

// Unlike take_page_read, this takes the view's read whatever its id.
std::optional<PendingPageRead> remove_page_read(ViewKey view) {
  return with_reads([&](page_reads::ReadMap& reads) -> std::optional<PendingPageRead> {
    const auto it = reads.find(view);
    if (it == reads.end()) return std::nullopt;
    auto read = std::move(it->second);
    reads.erase(it);
    return read;
  });
}

// The read has left the table by now, so its reply may begin a new read for the same view.
void end_page_read(PendingPageRead read, PageReadResult result) {
  if (read.reply && *read.reply) (*read.reply)(std::move(result));
  if (read.poll_timer) cancel_native_timer(*read.poll_timer);
}

void finish_page_read(ViewKey view, std::uint64_t request_id, PageReadResult answer) {
  auto read = take_page_read(view, request_id);
  if (read) end_page_read(std::move(*read), std::move(answer));
}

void arm_page_read_poll(ViewKey view, std::uint64_t request_id, HostTaskFn rerun) {
  // The timer callback only posts the rerun to the engine host instead of running it. It moves the
  // rerun out, so it can do so once.
  auto handle = arm_native_timeout(NativeTimerPool::Reserved, kPageReadPollDelay, [rerun = std::move(rerun)]() mutable {
    static_cast<void>(post_boxed_to_engine_host(HostTaskClass::Ordinary, std::nullopt, std::move(rerun)));
  });
  if (handle) set_page_read_poll_timer(view, request_id, *handle);
}

// Decides what one reply from the page script means for an open read: finish it, poll again or end
// it with a code. A reply for a read no longer open is ignored.
void on_page_read_answer(ViewKey view, std::uint64_t request_id, PageScriptReply reply, std::string answer,
                         HostTaskFn rerun, EngineInstant now) {
  const auto progress = page_read_progress(view, request_id);
  if (!progress) return;
  // A real answer is accepted before the owner is looked at, so it counts even if the reader has
  // changed hands since.
  if (reply == PageScriptReply::Answer) return finish_page_read(view, request_id, std::move(answer));
  // A view without a recorded owner compares unequal too, so a closed reader counts as a changed
  // owner.
  const bool same_owner = page_reader_lookup(view) == progress->owner;
  // Whole seconds, rounded down: 2.9 seconds count as 2.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - progress->started);
  // NotReady is limited by the age of the read and uses up no attempt; Missing, below, is limited
  // by the attempt count and not by age.
  if (reply == PageScriptReply::NotReady && same_owner && elapsed < kPageReadLifetime) {
    return arm_page_read_poll(view, request_id, std::move(rerun));
  }
  if (reply == PageScriptReply::Missing && same_owner && progress->attempts < kPageReadRetryLimit) {
    count_page_read_attempt(view);
    return arm_page_read_poll(view, request_id, std::move(rerun));
  }
  // What is left to report: Missing with its retries used up is a failure, and a changed owner is
  // named unless the reply was Empty. Empty, and NotReady past the lifetime under the same owner,
  // stay kPageReadNone.
  std::uint8_t code = kPageReadNone;
  if (reply == PageScriptReply::Missing && same_owner) {
    code = kPageReadFailed;
  } else if (!same_owner && reply != PageScriptReply::Empty) {
    code = kPageReadOwnerChanged;
  }
  finish_page_read(view, request_id, std::unexpected(code));
}

void record_page_reader_owner(ViewKey view, std::uint64_t owner) {
  auto& registry = page_reads::owners();
  std::lock_guard lock(registry.mutex);
  // Keeps the table bounded: a new view meeting a full table clears it entirely, while a known
  // view is updated in place. Views cleared this way have no owner until they are recorded again.
  if (registry.map.size() >= kPageReaderOwnerLimit && !registry.map.contains(view)) registry.map.clear();
  registry.map[view] = page_reads::OwnerEntry{owner, 0};
}

std::optional<std::uint64_t> page_reader_lookup(ViewKey view) {
  auto& registry = page_reads::owners();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.map.find(view);
  if (it == registry.map.end()) return std::nullopt;
  return it->second.owner;
}

std::uint8_t page_reader_state(ViewKey view) {
  auto& registry = page_reads::owners();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.map.find(view);
  // An unknown view and a state that was not set both read as 0.
  return it == registry.map.end() ? 0 : it->second.state;
}

void set_page_reader_state(ViewKey view, std::uint64_t owner, std::uint8_t state) {
  auto& registry = page_reads::owners();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.map.find(view);
  // A late report from an earlier owner is ignored and cannot change the state of the present one.
  if (it != registry.map.end() && it->second.owner == owner) it->second.state = state;
}

void add_page_reader_attachment(ViewKey view, SharedPageReaderAttachment attachment) {
  if (!attachment) return;
  auto& registry = page_reads::attachments();
  std::lock_guard lock(registry.mutex);
  registry.map[view].push_back(std::move(attachment));
}

SharedPageReaderAttachment find_page_reader_attachment(ViewKey view, std::uint64_t requester) {
  auto& registry = page_reads::attachments();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.map.find(view);
  if (it == registry.map.end()) return nullptr;
  for (const auto& attachment : it->second) {
    // The first match wins, so of two attachments with the same requester the older one is found.
    if (attachment->requester == requester) return attachment;
  }
  return nullptr;
}

PageReader::PageReader(ViewKey view, std::shared_ptr<PageReaderRunner> runner)
    : view_(view), state_(PageReaderState{view, false, {}, std::nullopt, std::move(runner)}) {}


bool queue_page_query(PageReader& reader, QueuedPageQuery query) {
  return page_reads::queue_item(reader, std::move(query));
}

bool queue_page_request(PageReader& reader, QueuedPageRequest request) {
  return page_reads::queue_item(reader, std::move(request));
}

// Does nothing when the state is already borrowed, so a call from inside the runner's own work is
// harmless. The runner works under the borrow, as in queue_item.
void step_page_reader(PageReader& reader) {
  auto state = reader.state().try_borrow_mut();
  if (!state || state->closed || !state->runner) return;
  auto runner = state->runner;
  runner->step(*state);
}

bool finish_open_page_request(PageReader& reader, std::uint64_t request_id, std::uint8_t code) {
  std::optional<QueuedPageRequest> finished;
  {
    auto state = reader.state().try_borrow_mut();
    if (!state || !state->open_request || state->open_request->request.id != request_id) return false;
    // The slot is emptied before the reply runs, so a second call with the same id returns false
    // and answers no one.
    finished = std::exchange(state->open_request, std::nullopt);
  }
  // Answered after the reader is released: the reply may queue on it again.
  if (!end_page_reader_form(*finished, code) && finished->reply) finished->reply(std::unexpected(code));
  return true;
}

// Ends the work in flight and everything waiting, but leaves the reader open: items queued later
// are accepted. False means the state was borrowed at one of the two steps.
bool turn_page_reader_off(PageReader& reader) {
  std::shared_ptr<PageReaderRunner> runner;
  {
    auto state = reader.state().try_borrow_mut();
    if (!state) return false;
    runner = state->runner;
  }
  // What is in flight ends first, so that its caller's answer cannot start a waiting item in the channel going off.
  if (runner) runner->turn_off();
  std::deque<PageReaderItem> waiting;
  {
    auto state = reader.state().try_borrow_mut();
    if (!state) return false;
    // Taken only after the runner is off, so items queued by the answers it gave are included. The
    // answers below run without the borrow, and what they queue lands in the fresh queue,
    // untouched by this loop.
    waiting = std::exchange(state->queue, {});
  }
  for (PageReaderItem& item : waiting) page_reads::answer_dropped(item, kPageReadFailed);
  return true;
}

// Closes for good and forgets what is kept for the view. If the state is borrowed it returns false
// with nothing changed, and the caller has to try again.
bool close_page_reader(PageReader& reader) {
  {
    auto state = reader.state().try_borrow_mut();
    if (!state) return false;
    state->closed = true;
    auto runner = state->runner;
    if (runner) runner->begin_close(*state);
    // The borrow is held while these answers run, so an item queued from one of them is dropped at
    // once and the loop comes to an end. The runner hears begin_close before the first answer and
    // finish_close after the last.
    while (!state->queue.empty()) {
      auto item = std::move(state->queue.front());
      state->queue.pop_front();
      page_reads::answer_dropped(item);
    }
    if (runner) runner->finish_close(*state);
  }
  {
    auto& registry = page_reads::owners();
    std::lock_guard lock(registry.mutex);
    // From here page_reader_lookup finds no owner, so a read still polling this view is not
    // rearmed at its next reply.
    registry.map.erase(reader.view());
  }
  std::deque<SharedPageReaderAttachment> removed;
  {
    auto& registry = page_reads::attachments();
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.map.find(reader.view()); it != registry.map.end()) {
      // Because the attachments are released under the registry's lock, their destructors must not
      // add or look up attachments: the mutex is not recursive and would deadlock.
      removed = std::move(it->second);
      registry.map.erase(it);
      // Dropped while the registry is still held, so no one finds an attachment that is being released.
      removed.clear();
    }
  }
  // What was read of the view's pages goes with its reader.
  drop_page_records(reader.view());
  return true;
}

}  // namespace nomvel::engine
