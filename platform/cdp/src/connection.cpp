#include "nomvel/platform/cdp/connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "nomvel/json/reader.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/cdp/frames.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::platform::cdp {

namespace {

// A command's text on its way to the pipe. A secret one is wiped over its whole capacity wherever it goes: written,
// moved on, or dropped with the queue.
struct Outgoing {
  std::string text;
  bool secret = false;

  Outgoing() = default;
  Outgoing(std::string message, bool is_secret) : text(std::move(message)), secret(is_secret) {}
  Outgoing(Outgoing&& other) noexcept : text(std::move(other.text)), secret(other.secret) { other.wipe(); }
  Outgoing& operator=(Outgoing&& other) noexcept {
    if (this != &other) {
      wipe();
      text = std::move(other.text);
      secret = other.secret;
      other.wipe();
    }
    return *this;
  }
  ~Outgoing() { wipe(); }

  void wipe() noexcept {
    if (secret) wipe_text(text);
  }
};

// What the reader has posted and the loop not yet taken, shared by the reader and the closures it posts. The reader
// waits for room at the bound; the loop makes room as it takes each message (or as a closed loop drops it).
struct Inflow {
  std::mutex mutex;
  std::condition_variable room;
  std::size_t frames = 0;
  std::size_t bytes = 0;
  bool reader_waiting = false;
  bool stop = false;  // the connection is being dropped: the reader and the writer give up waiting

  // Reader. Waits until one more message of `size` may be posted; false once stopped. A message is always taken when
  // nothing else waits, however long it is.
  bool admit(std::size_t size) {
    std::unique_lock lock(mutex);
    reader_waiting = true;
    room.wait(lock, [&] {
      return stop || frames == 0 || (frames < kMaxUndeliveredFrames && bytes < kMaxUndeliveredBytes);
    });
    reader_waiting = false;
    if (stop) return false;
    ++frames;
    bytes += size;
    return true;
  }
  void release(std::size_t size) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      --frames;
      bytes -= size;
      // Woken at half the bound, not at each message taken.
      wake = reader_waiting && frames <= kMaxUndeliveredFrames / 2 && bytes <= kMaxUndeliveredBytes / 2;
    }
    if (wake) room.notify_all();
  }
  // Reader or writer, after the loop refused a post (it is full, or closed): a moment's pause; false once stopped.
  bool pause() {
    std::unique_lock lock(mutex);
    return !room.wait_for(lock, std::chrono::milliseconds(5), [&] { return stop; });
  }
  void stop_waiting() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    room.notify_all();
  }
};

// One message's place in the bound, given back when the closure that carries it runs or is dropped.
class Undelivered {
 public:
  Undelivered(std::shared_ptr<Inflow> inflow, std::size_t size) : inflow_(std::move(inflow)), size_(size) {}
  Undelivered(Undelivered&& other) noexcept : inflow_(std::move(other.inflow_)), size_(other.size_) {}
  Undelivered& operator=(Undelivered&&) = delete;
  ~Undelivered() {
    if (inflow_) inflow_->release(size_);
  }

 private:
  std::shared_ptr<Inflow> inflow_;
  std::size_t size_;
};

}  // namespace

struct Connection::State {
  UiLoop& loop;
  File to_browser;
  File from_browser;
  File stop;  // eventfd: wakes the reader to stop

  // Loop thread only.
  struct Pending {
    std::string session;
    Completion completion;
  };
  std::map<std::uint64_t, Pending> pending;
  std::map<std::string, EventHandler, std::less<>> handlers;
  EndHandler end_handler;
  std::uint64_t next_id = 1;
  bool ended = false;
  std::size_t dropped_events = 0;
  std::size_t dropped_replies = 0;

  // Shared with the reader.
  std::shared_ptr<Inflow> inflow = std::make_shared<Inflow>();
  std::mutex filter_mutex;
  std::map<std::string, EventFilter, std::less<>> filters;
  std::atomic<std::size_t> filtered_events{0};
  std::atomic<std::size_t> dropped_messages{0};

  // The writer's queue.
  std::mutex write_mutex;
  std::condition_variable write_ready;
  std::deque<Outgoing> outgoing;
  bool writer_stop = false;
  bool close_after_queue = false;

  std::thread reader;
  std::thread writer;

  State(UiLoop& loop, File to, File from, File stop_fd)
      : loop(loop), to_browser(std::move(to)), from_browser(std::move(from)), stop(std::move(stop_fd)) {}

  // Loop thread.
  void finish(EndReason reason, std::string why) {
    if (ended) return;
    ended = true;
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, entry] : waiting) {
      entry.completion(Reply{false, {}, kConnectionEndedCode, why});
    }
    if (end_handler) {
      auto handler = std::move(end_handler);
      handler(reason, why);
    }
  }

  // Reader. Whether the event's session lets it through.
  bool passes(const Envelope& envelope) {
    std::lock_guard lock(filter_mutex);
    const auto found = filters.find(envelope.session_id);
    return found == filters.end() || found->second.passes(envelope.method);
  }

  // Loop thread. The command whose answer was dropped fails; the others go on.
  void answer_dropped(std::uint64_t id, std::string why) {
    const auto found = pending.find(id);
    if (found == pending.end()) return;
    auto completion = std::move(found->second.completion);
    pending.erase(found);
    completion(Reply{false, {}, kAnswerDroppedCode, std::move(why)});
  }

  void deliver(const Envelope& envelope) {
    if (envelope.id) {
      const auto found = pending.find(*envelope.id);
      if (found == pending.end()) {
        ++dropped_replies;
        return;
      }
      auto completion = std::move(found->second.completion);
      pending.erase(found);
      Reply reply;
      reply.ok = !envelope.has_error;
      reply.result = envelope.has_error ? std::string() : std::string(envelope.result.empty() ? "{}" : envelope.result);
      reply.error_code = envelope.error_code;
      reply.error_message = envelope.error_message;
      completion(std::move(reply));
      return;
    }
    const auto found = handlers.find(envelope.session_id);
    if (envelope.method.empty() || found == handlers.end()) {
      ++dropped_events;
      return;
    }
    const EventHandler handler = found->second;  // the handler may unsubscribe itself
    handler(envelope.method, envelope.params.empty() ? std::string_view("{}") : envelope.params);
  }
};

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Posts `make()`'s closure, again after a pause while the loop refuses it (full), until it is taken or the connection
// is dropped.
template <class Make>
bool post_until_taken(UiLoop& loop, Inflow& inflow, const Make& make) {
  while (!loop.post(make())) {
    if (!inflow.pause()) return false;
  }
  return true;
}

void post_end(const std::weak_ptr<Connection::State>& weak, UiLoop& loop, Inflow& inflow, EndReason reason,
              const std::string& why) {
  post_until_taken(loop, inflow, [&] {
    return [weak, reason, why] {
      if (auto state = weak.lock()) state->finish(reason, why);
    };
  });
}

// A message dropped whole: counted, and the command it answers (when it names one) fails on the loop.
bool drop_message(const std::weak_ptr<Connection::State>& weak, UiLoop& loop, Inflow& inflow,
                  std::atomic<std::size_t>& dropped, std::optional<std::uint64_t> id, const std::string& why) {
  const std::size_t count = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  // A page can make such messages as fast as it likes: the 1st, 2nd, 4th, 8th… are written.
  if ((count & (count - 1)) == 0) {
    std::fprintf(stderr, "cdp: dropped %zu messages of the browser, the last: %s\n", count, why.c_str());
  }
  if (!id) return true;
  return post_until_taken(loop, inflow, [&] {
    return [weak, id = *id, why] {
      auto state = weak.lock();
      if (state && !state->ended) state->answer_dropped(id, why);
    };
  });
}

// The browser writes every message as one object, whatever a page gave it. A text that does not even begin as one is
// no message of the protocol, and nothing after it can be trusted; one that does and cannot be read (a lone surrogate
// a page wrote, which the browser passes on escaped) is one message lost.
bool begins_as_object(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

// A message from the browser may carry a secret (a binding's call with a password a form sent): it is wiped when it
// goes, delivered or not.
struct Arrival {
  std::string text;
  Envelope envelope;  // points into `text`
  Arrival() = default;
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;
  ~Arrival() { wipe_text(text); }
};

// The reader's own buffers, wiped as it ends, for the same reason.
struct ReadBuffers {
  std::string bytes = std::string(64 * 1024, '\0');
  std::vector<std::string> frames;
  ReadBuffers() = default;
  ReadBuffers(const ReadBuffers&) = delete;
  ReadBuffers& operator=(const ReadBuffers&) = delete;
  ~ReadBuffers() {
    wipe_text(bytes);
    for (std::string& frame : frames) wipe_text(frame);
  }
};

// `state` outlives the thread (the connection joins it), but the closures it posts may not find it.
void read_loop(std::weak_ptr<Connection::State> weak, Connection::State* state, UiLoop& loop, int from, int stop) {
  name_thread("nomvel-cdp-read");
  const std::shared_ptr<Inflow> inflow = state->inflow;
  FrameSplitter splitter;
  ReadBuffers buffers;
  std::string& buffer = buffers.bytes;
  std::vector<std::string>& frames = buffers.frames;
  std::vector<DroppedFrame> too_long;
  for (;;) {
    pollfd fds[2] = {{from, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      post_end(weak, loop, *inflow, EndReason::broken, "cannot wait on the browser's pipe");
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      post_end(weak, loop, *inflow, EndReason::hung_up, "the browser closed its DevTools pipe");
      return;
    }
    frames.clear();  // each was moved into its arrival
    too_long.clear();
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), frames, &too_long);
    for (const DroppedFrame& frame : too_long) {
      const std::string why = "a message of " + std::to_string(frame.bytes) + " bytes exceeds the bound of " +
                              std::to_string(kMaxFrameBytes);
      if (!drop_message(weak, loop, *inflow, state->dropped_messages, frame.id, why)) return;
    }
    for (auto& frame : frames) {
      auto arrival = std::make_shared<Arrival>();
      arrival->text = std::move(frame);
      auto envelope = read_envelope(arrival->text);
      if (!envelope && !begins_as_object(arrival->text)) {
        post_end(weak, loop, *inflow, EndReason::broken, "the browser sent a message that is not JSON: " + envelope.error());
        return;
      }
      if (!envelope) {
        const std::string why = "a message that cannot be read: " + envelope.error();
        if (!drop_message(weak, loop, *inflow, state->dropped_messages, answer_id_of(arrival->text), why)) return;
        continue;
      }
      arrival->envelope = std::move(*envelope);
      if (!arrival->envelope.id && !state->passes(arrival->envelope)) {
        state->filtered_events.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const std::size_t size = arrival->text.size();
      for (;;) {
        if (!inflow->admit(size)) return;
        if (loop.post([weak, arrival, place = Undelivered(inflow, size)] {
              auto owner = weak.lock();
              if (owner && !owner->ended) owner->deliver(arrival->envelope);
            })) {
          break;
        }
        // Refused, its place given back: the loop is full of other work (or closed).
        if (!inflow->pause()) return;
      }
    }
  }
}

void write_loop(std::weak_ptr<Connection::State> weak, Connection::State* state, UiLoop& loop) {
  Inflow& inflow = *state->inflow;
  name_thread("nomvel-cdp-write");
  for (;;) {
    Outgoing message;
    {
      std::unique_lock lock(state->write_mutex);
      state->write_ready.wait(lock, [&] {
        return state->writer_stop || state->close_after_queue || !state->outgoing.empty();
      });
      if (state->writer_stop) return;
      if (state->outgoing.empty()) {
        // Everything queued was written: closing our end tells the browser to exit.
        state->to_browser.close();
        return;
      }
      message = std::move(state->outgoing.front());
      state->outgoing.pop_front();
    }
    std::string_view rest = message.text;
    while (!rest.empty()) {
      const ssize_t n = ::write(state->to_browser.fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EPIPE: the browser no longer reads (SIGPIPE is ignored).
        post_end(weak, loop, inflow, EndReason::hung_up, "the browser stopped reading its DevTools pipe");
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(UiLoop& loop, File to_browser,
                                                                       File from_browser) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return std::unexpected(std::string("cannot make the connection's stop signal"));
  auto state = std::make_shared<State>(loop, std::move(to_browser), std::move(from_browser), File(stop));
  std::weak_ptr<State> weak = state;
  state->reader =
      std::thread(read_loop, weak, state.get(), std::ref(loop), state->from_browser.fd(), state->stop.fd());
  state->writer = std::thread(write_loop, weak, state.get(), std::ref(loop));
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  state_->finish(EndReason::closed, "the DevTools connection was closed");
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->stop.fd(), &one, sizeof one);
  state_->inflow->stop_waiting();
  {
    std::lock_guard lock(state_->write_mutex);
    state_->writer_stop = true;
  }
  state_->write_ready.notify_all();
  state_->reader.join();
  state_->writer.join();
}

std::uint64_t Connection::send(std::string_view session, std::string_view method, std::string_view params,
                               Completion completion) {
  return queue(session, method, params, std::move(completion), false);
}

std::uint64_t Connection::send_secret(std::string_view session, std::string_view method, std::string_view params,
                                      Completion completion) {
  return queue(session, method, params, std::move(completion), true);
}

std::uint64_t Connection::queue(std::string_view session, std::string_view method, std::string_view params,
                                Completion completion, bool secret) {
  State& s = *state_;
  const std::uint64_t id = s.next_id++;
  if (s.ended) {
    // Answered on the loop, like any other reply, never inside the call.
    s.loop.post([completion = std::move(completion)]() mutable {
      completion(Reply{false, {}, kConnectionEndedCode, "the DevTools connection has ended"});
    });
    return id;
  }
  std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":";
  json::append_escaped(head, method);
  if (!session.empty()) {
    head += ",\"sessionId\":";
    json::append_escaped(head, session);
  }
  constexpr std::string_view kParams = ",\"params\":";
  // Sized once, so that the parameters are copied into one block and never left behind in a grown-out one.
  std::string message;
  message.reserve(head.size() + kParams.size() + params.size() + 2);
  message += head;
  if (!params.empty()) {
    message += kParams;
    message += params;
  }
  message += '}';
  message += '\0';
  s.pending.emplace(id, State::Pending{std::string(session), std::move(completion)});
  {
    std::lock_guard lock(s.write_mutex);
    s.outgoing.emplace_back(std::move(message), secret);
  }
  s.write_ready.notify_one();
  return id;
}

void Connection::subscribe(std::string session, EventHandler handler) {
  state_->handlers.insert_or_assign(std::move(session), std::move(handler));
}

void Connection::filter_events(std::string session, EventFilter filter) {
  std::lock_guard lock(state_->filter_mutex);
  state_->filters.insert_or_assign(std::move(session), std::move(filter));
}

void Connection::unsubscribe(std::string_view session) {
  const auto found = state_->handlers.find(session);
  if (found != state_->handlers.end()) state_->handlers.erase(found);
  std::lock_guard lock(state_->filter_mutex);
  const auto filter = state_->filters.find(session);
  if (filter != state_->filters.end()) state_->filters.erase(filter);
}

void Connection::on_end(EndHandler handler) { state_->end_handler = std::move(handler); }

void Connection::close_write() {
  {
    std::lock_guard lock(state_->write_mutex);
    state_->close_after_queue = true;
  }
  state_->write_ready.notify_one();
}

bool Connection::ended() const { return state_->ended; }
std::size_t Connection::pending() const { return state_->pending.size(); }
std::size_t Connection::dropped_events() const {
  return state_->dropped_events + state_->filtered_events.load(std::memory_order_relaxed);
}
std::size_t Connection::dropped_replies() const { return state_->dropped_replies; }
std::size_t Connection::dropped_messages() const { return state_->dropped_messages.load(std::memory_order_relaxed); }

}  // namespace nomvel::platform::cdp
