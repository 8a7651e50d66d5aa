/*
 * Runs one thread that owns the open note libraries and answers the note calls for them. Calls,
 * watcher signals and the stop message reach it through a bounded channel; releases of profiles
 * wait in a queue of their own under a mutex, so a full channel does not refuse them. Each turn
 * takes up releases, then waits for a message or the earliest deadline. Changes are announced to
 * the host before the call that made them is answered. Destroying the service stops the thread and
 * waits for it.
 */
#include "nomvel/notes/notes_service.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/notes/note_calls.hpp"
#include "nomvel/notes/note_index.hpp"
#include "nomvel/notes/notes_library.hpp"

namespace nomvel::notes {

namespace {

using core::notes::NoteError;
using core::notes::NoteResponse;

struct ServiceCall {
  std::string profile;
  core::notes::NoteCall call;
  NoteResponseReply reply;
};
struct ServiceChanged {
  std::string profile;
};
// Carries nothing: its arrival ends the wait for a message, and the next turn takes up the
// releases.
struct ServiceWake {};
struct ServiceStop {};
using NotesMessage = std::variant<ServiceCall, ServiceChanged, ServiceWake, ServiceStop>;

struct PendingRelease {
  std::string profile;
  ReleaseDone done;
};

// Shared by the port and the thread; the mutex is held for one push, read, pop or the closing, never for a
// callback.
struct ReleaseQueue {
  std::mutex mutex;
  std::deque<PendingRelease> pending;
  // Set once, when the thread ends. From then on a release is answered on the thread that asks for
  // it.
  bool closed = false;
};

NoteResponse service_error(NoteError error) { return core::notes::response::Error{error}; }

// Whole milliseconds since the clock's epoch, the unit in which the libraries keep their
// deadlines; earliest_deadline turns them back into a time point.
std::int64_t service_monotonic_ms(platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// Everything the thread alone owns.
class NotesServiceLoop {
 public:
  NotesServiceLoop(std::string root, std::shared_ptr<NotesHost> host, base::Sender<NotesMessage> sender,
                   base::Receiver<NotesMessage> receiver, std::shared_ptr<ReleaseQueue> releases,
                   platform::Clock& clock)
      : root_(std::move(root)),
        host_(std::move(host)),
        sender_(std::move(sender)),
        receiver_(std::move(receiver)),
        releases_(std::move(releases)),
        clock_(clock) {}

  void run();

 private:
  void take_up_releases();
  std::optional<platform::Clock::time_point> earliest_deadline() const;
  void process_due_batches();
  void serve(ServiceCall& call);
  NoteResponse answer(const std::string& profile, NotesLibrary& library, const core::notes::NoteCall& call);
  NoteResponse reveal(NotesLibrary& library, const core::notes::call::Reveal& reveal);
  NotesLibrary* library_for(const std::string& profile);

  std::string root_;
  std::shared_ptr<NotesHost> host_;
  base::Sender<NotesMessage> sender_;  // cloned into each watcher's signal
  base::Receiver<NotesMessage> receiver_;
  std::shared_ptr<ReleaseQueue> releases_;
  // Held by reference, so the clock must outlive the thread.
  platform::Clock& clock_;
  // Filled by the first call for a profile that opens successfully; an entry stays until the
  // profile is released or the loop goes.
  std::unordered_map<std::string, std::unique_ptr<NotesLibrary>> libraries_;
  // Names are only added, so a profile once released stays refused for as long as this loop lives.
  std::unordered_set<std::string> released_;
};

// Handles one release at a time until the queue is empty. An entry stays at the front while its
// library is closed, so it still counts towards kPendingReleasesMax, and if an exception comes in
// between, ReleaseQueueCloser still finds it.
void NotesServiceLoop::take_up_releases() {
  for (;;) {
    std::string profile;
    {
      std::lock_guard lock(releases_->mutex);
      if (releases_->pending.empty()) return;
      profile = releases_->pending.front().profile;
    }
    // Destroys the library with its watcher and connection before done reports the release.
    libraries_.erase(profile);
    released_.insert(profile);
    ReleaseDone done;
    {
      std::lock_guard lock(releases_->mutex);
      // Others only push at the back and this thread alone pops, so the front is still the entry
      // read above.
      done = std::move(releases_->pending.front().done);
      releases_->pending.pop_front();
    }
    if (done) done();
  }
}

// Empty when no library has a deadline; run then waits for a message without a time limit.
std::optional<platform::Clock::time_point> NotesServiceLoop::earliest_deadline() const {
  std::optional<std::int64_t> earliest;
  for (const auto& [profile, library] : libraries_) {
    if (const auto due = library->deadline.due_at(); due && (!earliest || *due < *earliest)) earliest = due;
  }
  if (!earliest) return std::nullopt;
  return platform::Clock::time_point(std::chrono::milliseconds(*earliest));
}

void NotesServiceLoop::process_due_batches() {
  const std::int64_t now = service_monotonic_ms(clock_);
  for (auto& [profile, library] : libraries_) {
    if (!library->deadline.take_due(now)) continue;
    // Deadlines are measured on the monotonic clock, while the scan gets wall time, as it does at
    // the opening.
    if (const auto changes = process_watch_batch(*library, clock_.wall_now_ms())) {
      emit_note_changes(*host_, library->connection, profile, *changes);
    }
  }
}

void NotesServiceLoop::run() {
  for (;;) {
    // Releases come at the head of the turn, so a profile is closed before the next message is
    // read.
    take_up_releases();
    const auto deadline = earliest_deadline();
    auto message = receiver_.recv_until(deadline.value_or(platform::Clock::time_point::max()));
    if (!message) {
      if (message.error() == base::ChannelError::Timeout) {
        process_due_batches();
        continue;
      }
      return;  // every sender gone
    }
    if (std::holds_alternative<ServiceStop>(*message)) return;
    if (auto* call = std::get_if<ServiceCall>(&*message)) {
      serve(*call);
    } else if (const auto* changed = std::get_if<ServiceChanged>(&*message)) {
      // A signal can still be in the channel after its profile was released; it finds no library
      // and is dropped.
      if (const auto found = libraries_.find(changed->profile); found != libraries_.end()) {
        found->second->signal_pending->store(false);
        // The folder is not scanned here. The signal goes to the deadline, and process_due_batches
        // does the work once that is due.
        found->second->deadline.signalled(service_monotonic_ms(clock_));
      }
    }
    // A deadline that passed while messages kept coming is served here rather than starved.
    if (deadline && clock_.now() >= *deadline) process_due_batches();
  }
}

// Returns null when the opening fails. Nothing is remembered of the failure, so the next call for
// the profile tries again.
NotesLibrary* NotesServiceLoop::library_for(const std::string& profile) {
  if (const auto found = libraries_.find(profile); found != libraries_.end()) return found->second.get();
  auto opened = open_notes_library(root_, profile, clock_.wall_now_ms(),
                                   [sender = sender_, profile]() mutable {
                                     return sender.try_send(ServiceChanged{profile}).has_value();
                                   },
                                   host_.get());
  if (!opened) return nullptr;
  // Stays valid after the move into the map, since only the owning pointer moves and not the
  // library.
  NotesLibrary* library = opened->library.get();
  // What the opening found is announced before the call that caused it is carried out.
  emit_note_changes(*host_, library->connection, profile, opened->changes);
  libraries_.emplace(profile, std::move(opened->library));
  return library;
}

// Without an id the notes folder itself is shown. A failed index lookup is Unavailable, while a
// missing row or a path that does not resolve inside the folder is NotFound.
NoteResponse NotesServiceLoop::reveal(NotesLibrary& library, const core::notes::call::Reveal& reveal) {
  if (!reveal.id) {
    host_->reveal(library.folder.root);
    return core::notes::response::Done{};
  }
  auto row = note_by_id(library.connection, *reveal.id);
  if (!row) {
    warn_notes(kNotesIndexFailed, row.error().display_text());
    return service_error(NoteError::Unavailable);
  }
  if (!*row) return service_error(NoteError::NotFound);
  auto path = resolve_note_path(library.folder, (*row)->path);
  if (!path) return service_error(NoteError::NotFound);
  host_->reveal(std::move(*path));
  return core::notes::response::Done{};
}

NoteResponse NotesServiceLoop::answer(const std::string& profile, NotesLibrary& library,
                                      const core::notes::NoteCall& call) {
  if (const auto* shown = std::get_if<core::notes::call::Reveal>(&call)) return reveal(library, *shown);
  NoteChangeSet changes;
  NoteCallResult result = execute_note_call(library.place(), call, clock_.wall_now_ms(), changes);
  // Stays the answer when the index fails, which is an error without a file, and when a file
  // operation fails for another reason than not_found. The caller cannot tell these apart, so each
  // is logged with its own warning.
  NoteResponse response = service_error(NoteError::Unavailable);
  if (result) {
    response = std::move(*result);
  } else if (!result.error().file) {
    warn_notes(kNotesIndexFailed, result.error().text);
  } else if (result.error().file->kind == platform::FsErrorKind::not_found) {
    response = service_error(NoteError::NotFound);
  } else {
    warn_notes(kNoteFileOperationFailed, result.error().text);
  }
  // Runs after a failed call too, so that whatever it noted in changes before failing is still
  // announced.
  emit_note_changes(*host_, library.connection, profile, changes);
  return response;
}

void NotesServiceLoop::serve(ServiceCall& call) {
  NoteResponse response = service_error(NoteError::Unavailable);
  // Checked before library_for, which would otherwise open the library of a released profile
  // again.
  if (!released_.contains(call.profile)) {
    if (NotesLibrary* library = library_for(call.profile)) response = answer(call.profile, *library, call.call);
  }
  if (call.reply) call.reply(std::move(response));
}

// Closing the release queue runs on every way out of the loop, an exception from a host callback included, so that
// no release waits for a thread that has gone.
struct ReleaseQueueCloser {
  std::shared_ptr<ReleaseQueue> releases;
  ~ReleaseQueueCloser() {
    std::deque<PendingRelease> left;
    {
      std::lock_guard lock(releases->mutex);
      releases->closed = true;
      // The entries are moved out so that their callbacks run without the mutex. A callback that
      // queues another release then finds the queue closed and is answered at once, instead of
      // locking a mutex its own thread holds.
      left.swap(releases->pending);
    }
    for (PendingRelease& release : left) {
      if (release.done) release.done();
    }
  }
};

void run_notes_service(NotesServiceLoop loop, std::shared_ptr<ReleaseQueue> releases) {
  // Locals are destroyed in reverse order, so the closer, declared first, runs last.
  const ReleaseQueueCloser closer{std::move(releases)};
  // Libraries (their watchers first), the released set, the host and the channel's receiving end go before the
  // queue closes: calls still queued are dropped unanswered, and later calls are refused as closed.
  NotesServiceLoop running = std::move(loop);
  running.run();
}

// Runs on the caller's thread. An invalid call is answered there at once and takes no place in the
// channel.
void post_note_call(base::Sender<NotesMessage>& sender, std::string profile, core::notes::NoteCall call,
                    NoteResponseReply reply) {
  if (!core::notes::note_call_is_valid(call)) {
    if (reply) reply(service_error(NoteError::Invalid));
    return;
  }
  auto sent = sender.try_send(ServiceCall{std::move(profile), std::move(call), std::move(reply)});
  if (sent) return;
  // A refused send hands the message back, so the reply that was moved into it can still be
  // called.
  auto& refused = std::get<ServiceCall>(sent.error().message);
  if (refused.reply) {
    refused.reply(service_error(sent.error().error == base::ChannelError::Full ? NoteError::Capacity
                                                                             : NoteError::Unavailable));
  }
}

// False means that the queue is full: nothing was queued and done will not be called. True means
// that done, if given, is called, later by the thread or right here when the thread has ended.
bool queue_profile_release(ReleaseQueue& releases, base::Sender<NotesMessage>& sender, std::string profile,
                           ReleaseDone done) {
  {
    std::unique_lock lock(releases.mutex);
    if (!releases.closed) {
      if (releases.pending.size() >= kPendingReleasesMax) return false;
      releases.pending.push_back({std::move(profile), std::move(done)});
      lock.unlock();
      // A refused wake is harmless: the next turn of the loop takes the release up.
      static_cast<void>(sender.try_send(ServiceWake{}));
      return true;
    }
  }
  // The queue closes only after the libraries are gone, so there is nothing left to release.
  if (done) done();
  return true;
}

}  // namespace

struct NotesService::Shared {
  base::Sender<NotesMessage> sender;
  std::shared_ptr<ReleaseQueue> releases;
  base::Thread thread;
};

NotesService::NotesService(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Waits without limit, first for room in the channel and then for the thread to end. It must not
// run on the service thread itself, for instance in a reply, because that thread would wait for
// its own end.
NotesService::~NotesService() {
  if (!shared_) return;
  static_cast<void>(shared_->sender.send_until(ServiceStop{}, platform::Clock::time_point::max()));
  static_cast<void>(shared_->thread.join_until(platform::Clock::time_point::max()));
}

void NotesService::call(core::ids::ProfileId profile, core::notes::NoteCall call, NoteResponseReply reply) {
  post_note_call(shared_->sender, profile.to_string(), std::move(call), std::move(reply));
}

bool NotesService::release_profile(core::ids::ProfileId profile, ReleaseDone done) {
  return queue_profile_release(*shared_->releases, shared_->sender, profile.to_string(), std::move(done));
}

std::expected<std::shared_ptr<NotesService>, std::string> spawn_notes_service(std::string root,
                                                                              std::shared_ptr<NotesHost> host,
                                                                              platform::Clock& clock) {
  auto [sender, receiver] = base::make_channel<NotesMessage>(kNotesChannelCapacity, clock);
  auto releases = std::make_shared<ReleaseQueue>();
  // Takes a copy of the sender for the callers before the original moves into the loop.
  auto shared = std::make_unique<NotesService::Shared>(NotesService::Shared{sender, releases, {}});
  auto thread = base::Thread::start(
      std::string(kNotesThreadName),
      [loop = NotesServiceLoop(std::move(root), std::move(host), std::move(sender), std::move(receiver), releases,
                               clock),
       releases]() mutable { run_notes_service(std::move(loop), std::move(releases)); },
      clock);
  // No NotesService exists yet, so its destructor does not try to stop a thread that never
  // started.
  if (!thread) return std::unexpected(std::move(thread.error().text));
  shared->thread = std::move(*thread);
  return std::make_shared<NotesService>(std::move(shared));
}

// Does nothing when no note changed and no reset is due, so callers may pass an empty set.
void emit_note_changes(NotesHost& host, store::Connection& connection, std::string_view profile,
                       const NoteChangeSet& changes) {
  if (changes.notes.empty() && !changes.reset) return;
  core::notes::NoteChanges event;
  event.profile = std::string(profile);
  event.notes.reserve(changes.notes.size());
  for (const std::string& id : changes.notes) {
    auto row = note_by_id(connection, id);
    std::optional<std::string> revision;
    // A note whose row is gone, such as a purged one, goes out without a revision. A failed lookup
    // looks the same to the host.
    if (row && *row) revision = (*row)->revision;
    event.notes.push_back({id, std::move(revision)});
  }
  event.reset = changes.reset;
  event.links = changes.links;
  host.notes_changed(std::move(event));
}

}  // namespace nomvel::notes
