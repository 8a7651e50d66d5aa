#include "nomvel/platform/cdp/connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "nomvel/json/reader.hpp"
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

void post_end(const std::weak_ptr<Connection::State>& weak, UiLoop& loop, EndReason reason, std::string why) {
  loop.post([weak, reason, why = std::move(why)]() mutable {
    if (auto state = weak.lock()) state->finish(reason, std::move(why));
  });
}

void read_loop(std::weak_ptr<Connection::State> weak, UiLoop& loop, int from, int stop) {
  name_thread("nomvel-cdp-read");
  FrameSplitter splitter;
  std::vector<std::string> frames;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    pollfd fds[2] = {{from, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      post_end(weak, loop, EndReason::broken, "cannot wait on the browser's pipe");
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      post_end(weak, loop, EndReason::hung_up, "the browser closed its DevTools pipe");
      return;
    }
    frames.clear();
    if (auto fed = splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), frames); !fed) {
      post_end(weak, loop, EndReason::broken, fed.error());
      return;
    }
    for (auto& frame : frames) {
      auto text = std::make_shared<std::string>(std::move(frame));
      auto envelope = read_envelope(*text);
      if (!envelope) {
        post_end(weak, loop, EndReason::broken, "the browser sent a message that is not JSON: " + envelope.error());
        return;
      }
      loop.post([weak, text, envelope = std::move(*envelope)] {
        auto state = weak.lock();
        if (state && !state->ended) state->deliver(envelope);
      });
    }
  }
}

void write_loop(std::weak_ptr<Connection::State> weak, Connection::State* state, UiLoop& loop) {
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
        post_end(weak, loop, EndReason::hung_up, "the browser stopped reading its DevTools pipe");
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
  state->reader = std::thread(read_loop, weak, std::ref(loop), state->from_browser.fd(), state->stop.fd());
  state->writer = std::thread(write_loop, weak, state.get(), std::ref(loop));
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  state_->finish(EndReason::closed, "the DevTools connection was closed");
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->stop.fd(), &one, sizeof one);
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
  std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":" + json::quoted(method);
  if (!session.empty()) head += ",\"sessionId\":" + json::quoted(session);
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

void Connection::unsubscribe(std::string_view session) {
  const auto found = state_->handlers.find(session);
  if (found != state_->handlers.end()) state_->handlers.erase(found);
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
std::size_t Connection::dropped_events() const { return state_->dropped_events; }
std::size_t Connection::dropped_replies() const { return state_->dropped_replies; }

}  // namespace nomvel::platform::cdp
