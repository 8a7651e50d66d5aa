#include "nomvel/base/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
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

}  // namespace

std::expected<Thread, ThreadStartError> Thread::start(std::string name, Body body, Clock& clock) {
  Thread thread;
  thread.name_ = name;
  thread.done_ = std::make_shared<Done>();
  thread.clock_ = &clock;
  try {
    thread.thread_ = std::thread(run, std::move(name), std::move(body), thread.done_);
  } catch (const std::system_error& e) {
    return std::unexpected(ThreadStartError{e.code().value(), e.code().message()});
  }
  return thread;
}

Thread::Thread(Thread&& other) noexcept
    : name_(std::move(other.name_)),
      done_(std::move(other.done_)),
      thread_(std::move(other.thread_)),
      clock_(other.clock_) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Thread old(std::move(*this));
    name_ = std::move(other.name_);
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
    clock_ = other.clock_;
  }
  return *this;
}

Thread::~Thread() {
  if (!thread_.joinable()) return;
  if (ended()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool Thread::ended() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->ended;
}

std::expected<void, JoinError> Thread::join_until(Clock::time_point deadline) {
  if (!thread_.joinable()) return {};
  bool panicked = false;
  {
    std::unique_lock lock(done_->mutex);
    if (!clock_->wait_until(lock, done_->cv, deadline, [&] { return done_->ended; })) {
      return std::unexpected(JoinError::NotProven);
    }
    panicked = done_->panicked;
  }
  // The thread signalled as its last act; what is left of it is returning from `run`.
  thread_.join();
  done_.reset();
  if (panicked) return std::unexpected(JoinError::Panicked);
  return {};
}

const std::string& current_thread_name() { return this_thread_name; }

}  // namespace nomvel::base
