#include "nomvel/base/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace nomvel::base {

namespace thread_detail {

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  bool panicked = false;
};

}  // namespace thread_detail

namespace {

using thread_detail::Done;
static_assert(std::is_same_v<pthread_t, unsigned long>, "the handle keeps a pthread_t");

// Linux keeps 15 bytes of a thread's name and the terminating zero.
constexpr std::size_t kSystemNameBytes = 15;

thread_local std::string this_thread_name;

// The longest prefix of at most 15 bytes that does not end inside a UTF-8 sequence.
std::string system_name(std::string_view name) {
  if (name.size() <= kSystemNameBytes) return std::string(name);
  std::size_t n = kSystemNameBytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

struct Start {
  std::string name;
  Thread::Body body;
  std::shared_ptr<Done> done;
};

void run(std::string name, Thread::Body body, std::shared_ptr<Done> done) {
  // A name the system refuses changes nothing but what `ps` shows; the thread runs all the same.
  pthread_setname_np(pthread_self(), system_name(name).c_str());
  this_thread_name = std::move(name);
  bool panicked = false;
  try {
    body();
  } catch (...) {
    panicked = true;
  }
  body = nullptr;
  {
    std::lock_guard lock(done->mutex);
    done->ended = true;
    done->panicked = panicked;
  }
  done->cv.notify_all();
}

void* run_start(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  run(std::move(start->name), std::move(start->body), std::move(start->done));
  return nullptr;
}

ThreadStartError start_error(int code) {
  return ThreadStartError{code, std::generic_category().message(code)};
}

}  // namespace

std::expected<Thread, ThreadStartError> Thread::start(std::string name, Body body, Clock& clock) {
  return start(std::move(name), std::move(body), ThreadOptions{}, clock);
}

std::expected<Thread, ThreadStartError> Thread::start(std::string name, Body body, ThreadOptions options,
                                                      Clock& clock) {
  Thread thread;
  thread.name_ = name;
  thread.done_ = std::make_shared<Done>();
  thread.clock_ = &clock;
  pthread_attr_t attributes;
  if (const int e = pthread_attr_init(&attributes); e != 0) return std::unexpected(start_error(e));
  struct AttributesGuard {
    pthread_attr_t* a;
    ~AttributesGuard() { pthread_attr_destroy(a); }
  } guard{&attributes};
  if (options.stack_bytes != 0) {
    if (const int e = pthread_attr_setstacksize(&attributes, options.stack_bytes); e != 0)
      return std::unexpected(start_error(e));
  }
  const std::string shown = system_name(name);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body), thread.done_});
  pthread_t handle{};
  if (const int e = pthread_create(&handle, &attributes, run_start, start.get()); e != 0) {
    return std::unexpected(start_error(e));
  }
  start.release();  // the thread owns it now
  // Named from here too, so that the name shows from the moment the start returns and not only once the new thread
  // has first run (what lists the process's threads by name, a test's wait among them, relies on it).
  pthread_setname_np(handle, shown.c_str());
  thread.handle_ = handle;
  return thread;
}

Thread::Thread(Thread&& other) noexcept
    : name_(std::move(other.name_)),
      done_(std::move(other.done_)),
      handle_(std::exchange(other.handle_, std::nullopt)),
      clock_(other.clock_) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Thread old(std::move(*this));
    name_ = std::move(other.name_);
    done_ = std::move(other.done_);
    handle_ = std::exchange(other.handle_, std::nullopt);
    clock_ = other.clock_;
  }
  return *this;
}

Thread::~Thread() {
  if (!handle_) return;
  if (ended()) {
    pthread_join(*handle_, nullptr);
  } else {
    pthread_detach(*handle_);
  }
}

bool Thread::ended() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->ended;
}

std::expected<void, JoinError> Thread::join_until(Clock::time_point deadline) {
  if (!handle_) return {};
  bool panicked = false;
  {
    std::unique_lock lock(done_->mutex);
    if (!clock_->wait_until(lock, done_->cv, deadline, [&] { return done_->ended; })) {
      return std::unexpected(JoinError::NotProven);
    }
    panicked = done_->panicked;
  }
  // The thread signalled as its last act; what is left of it is returning from `run`.
  pthread_join(*std::exchange(handle_, std::nullopt), nullptr);
  done_.reset();
  if (panicked) return std::unexpected(JoinError::Panicked);
  return {};
}

const std::string& current_thread_name() { return this_thread_name; }

}  // namespace nomvel::base
