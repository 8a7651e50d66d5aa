/*
 * Tests which tasks the host queue admits, what a newcomer evicts or replaces, and in what order
 * posted tasks run. The admission tests fill a local `HostQueue` directly, while the posting tests
 * go through the cells of a fresh UI thread with a bare host installed. `Probe` tasks write their
 * fate to a `Log`, which has to outlive them; where tasks stay queued until the thread ends, the
 * log is therefore declared outside that thread. The last tests count the lines written to stderr
 * for refused tasks.
 */
#include "nomvel/engine/host_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/thread_cells.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "ui_thread.hpp"

namespace host_queue_test {

using namespace nomvel::engine;
using C = HostTaskClass;
using ui_thread::on_ui_thread;

// What happened to the tasks of a test: the ids of those that ran and of those dropped unrun, in order.
struct Log {
  // Ids are appended as things happen, so comparing a whole vector checks the order as well as the
  // set.
  std::vector<int> ran;
  std::vector<int> dropped;
};

// A task that notes in the log whether it ran or was dropped unrun; its captured state is the log entry.
class Probe {
 public:
  Probe(Log& log, int id) : log_(&log), id_(id) {}
  // The source loses its log pointer, so a task moved through the queue still reports once, from
  // the object that holds it last.
  Probe(Probe&& other) noexcept : log_(std::exchange(other.log_, nullptr)), id_(other.id_) {}
  // Assigning over a live probe would overwrite its log pointer, and the task it stood for would
  // vanish without an entry.
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (log_) log_->dropped.push_back(id_);
  }
  // Clears the pointer before logging, so the destructor does not count a task that ran as
  // dropped. A second call would go through a null pointer: a probe runs once.
  void operator()(EngineHost&) { std::exchange(log_, nullptr)->ran.push_back(id_); }

 private:
  Log* log_;
  int id_;
};

// An assertion in a helper ends only the helper, so after a failure here the calling test goes on
// without a host.
void install_stub_host() { ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value()); }

// Must not be called while the queue is borrowed exclusively, since it needs a shared borrow of
// its own.
std::size_t queued() { return host_cells::queue().try_borrow()->size(); }

// True means the task was accepted, either run already or left waiting. On false the probe has
// been destroyed and stands in `dropped`.
bool post(C task_class, Log& log, int id, OptionalHostTaskKey key = std::nullopt) {
  return post_to_engine_host(task_class, key, Probe(log, id));
}

// ---- Admission ---------------------------------------------------------------------------------------------------

enum class K : std::uint8_t { None, Retire, Rearm };

// Both keyed kinds use the same view, so two tasks are equal exactly when they were given the same
// `K`, whatever their class.
OptionalHostTaskKey key_of(K key) {
  constexpr ViewKey view{0, 1};
  switch (key) {
    case K::None: return std::nullopt;
    case K::Retire: return HostTaskKey::plain(HostTaskKeyKind::RetireView, view);
    case K::Rearm: return HostTaskKey::plain(HostTaskKeyKind::PresentationRearm, view);
  }
  return std::nullopt;
}

// A run of equal tasks. The default count of 0 makes unused places in a case's array add nothing.
struct Fill {
  C task_class = C::Ordinary;
  std::size_t count = 0;
  K key = K::None;
};

// Negative, because the queued tasks are numbered from 0 by arrival.
constexpr int kNew = -2;   // the task being admitted
constexpr int kNone = -1;  // no task

struct AdmissionCase {
  const char* name;
  std::array<Fill, 4> queue;  // oldest first
  C task_class;
  K key;
  bool admitted;
  bool at_tail;          // the new task is the newest queued one afterwards
  int dropped;           // the queued task (by arrival index) dropped unrun, kNew or kNone
  std::size_t size;      // the queue's length afterwards
};

// The bounds read off the cases: ordinary tasks stop at 960, keyless view state at 3,907, a rearm
// at 3,999, work resources at 4,015, profile erasure at 4,095 and closing at 4,096; agent
// callbacks and work resources also stop at 16 of their own. In the eviction case, ids 0 to 4 are
// view state, so id 5 is the oldest lower-class task and goes. A rearm looks for an equal task
// through the whole queue even when it is short; the retire key is compared with the newest task,
// and with older ones only at the bound.
constexpr AdmissionCase kAdmissionCases[] = {
    {"ordinary with 959 queued", {{{C::Ordinary, 959}}}, C::Ordinary, K::None, true, true, kNone, 960},
    {"ordinary with 960 queued", {{{C::Ordinary, 960}}}, C::Ordinary, K::None, false, false, kNew, 960},
    {"keyless view state at 3,906", {{{C::PageUpkeep, 3'906}}}, C::ViewState, K::None, true, true, kNone, 3'907},
    {"keyless view state at 3,907 evicts the oldest lower class",
     {{{C::ViewState, 5}, {C::PageUpkeep, 1}, {C::Ordinary, 3'901}}}, C::ViewState, K::None, true, true, 5, 3'907},
    {"keyless view state at 3,907 with only class 2 and above",
     {{{C::ViewState, 3'000}, {C::ViewClose, 907}}}, C::ViewState, K::None, false, false, kNew, 3'907},
    {"rearm replaces the newest equal task of any class",
     {{{C::ViewState, 1, K::Rearm}, {C::Ordinary, 3}, {C::ProfileErasure, 1, K::Rearm}, {C::Ordinary, 2}}},
     C::ViewState, K::Rearm, true, true, 4, 7},
    {"rearm appended at 3,998", {{{C::ViewState, 3'998}}}, C::ViewState, K::Rearm, true, true, kNone, 3'999},
    {"rearm at 3,999 with no lower class", {{{C::ViewState, 3'999}}}, C::ViewState, K::Rearm, false, false, kNew,
     3'999},
    {"16th agent callback", {{{C::AgentCallback, 15}}}, C::AgentCallback, K::None, true, true, kNone, 16},
    {"17th agent callback", {{{C::AgentCallback, 16}}}, C::AgentCallback, K::None, false, false, kNew, 16},
    {"16th work resource", {{{C::WorkResource, 15}}}, C::WorkResource, K::None, true, true, kNone, 16},
    {"17th work resource", {{{C::WorkResource, 16}}}, C::WorkResource, K::None, false, false, kNew, 16},
    {"work resource at 4,015", {{{C::PageUpkeep, 4'015}}}, C::WorkResource, K::None, false, false, kNew, 4'015},
    {"work resource at 4,015 replaces an equal task",
     {{{C::WorkResource, 1, K::Retire}, {C::PageUpkeep, 4'014}}}, C::WorkResource, K::Retire, true, true, 0, 4'015},
    {"profile erasure at 4,095", {{{C::PageUpkeep, 4'095}}}, C::ProfileErasure, K::None, false, false, kNew, 4'095},
    {"profile erasure at 4,095 replaces an equal task",
     {{{C::ProfileErasure, 1, K::Retire}, {C::PageUpkeep, 4'094}}}, C::ProfileErasure, K::Retire, true, true, 0,
     4'095},
    {"closing at 4,095", {{{C::PageUpkeep, 4'095}}}, C::Closing, K::None, true, true, kNone, 4'096},
    {"closing at 4,096", {{{C::PageUpkeep, 4'096}}}, C::Closing, K::None, false, false, kNew, 4'096},
    {"anything after a queued closing task", {{{C::Ordinary, 1}, {C::Closing, 1}}}, C::Closing, K::None, false,
     false, kNew, 2},
    {"keyed after a queued closing task", {{{C::ViewClose, 1, K::Retire}, {C::Closing, 1}}}, C::ViewClose, K::Retire,
     false, false, kNew, 2},
    {"two keyless tasks", {{{C::ViewState, 1}}}, C::ViewState, K::None, true, true, kNone, 2},
    {"equal to the newest, lower class: absorbed", {{{C::ViewClose, 1, K::Retire}}}, C::ViewState, K::Retire, true,
     false, kNew, 1},
    {"equal to the newest, same class: replaces it", {{{C::ViewState, 1, K::Retire}}}, C::ViewState, K::Retire,
     true, true, 0, 1},
    {"equal to the newest, higher class: replaces it", {{{C::ViewState, 1, K::Retire}}}, C::ViewClose, K::Retire,
     true, true, 0, 1},
    {"equal to an older task in a short queue: appended", {{{C::ViewState, 1, K::Retire}, {C::Ordinary, 1}}},
     C::ViewState, K::Retire, true, true, kNone, 3},
    {"at 3,907 absorbed by an equal older task of higher class",
     {{{C::ViewClose, 1, K::Retire}, {C::PageUpkeep, 3'906}}}, C::ViewState, K::Retire, true, false, kNew, 3'907},
};

TEST(HostQueueAdmission, Cases) {
  // One host serves all cases, since a probe ignores the host it is given.
  EngineHost host{PreparedHostInputs{}};
  for (const AdmissionCase& c : kAdmissionCases) {
    SCOPED_TRACE(c.name);
    Log log;
    int id = 0;
    {
      // The queue lives in its own block, so the tasks left in it are dropped before the final
      // count.
      HostQueue queue;
      for (const Fill& fill : c.queue) {
        for (std::size_t i = 0; i < fill.count; ++i) {
          HostTask task{key_of(fill.key), Probe(log, id++), fill.task_class};
          // Pushing directly skips the admission rules, so a case can build lengths that admission
          // would not have allowed for that class, such as 16 agent callbacks plus any filler or
          // 4,096 tasks of page upkeep.
          ASSERT_TRUE(queue.push_back(task));
        }
      }
      // The new task is a temporary handed over for good: if it is refused or absorbed, it is
      // destroyed within the call and logged as `kNew`.
      EXPECT_EQ(admit_host_task(queue, HostTask{key_of(c.key), Probe(log, kNew), c.task_class}), c.admitted);
      EXPECT_EQ(queue.size(), c.size);
      // Read while the queue is still alive, so it shows only what the admission itself dropped,
      // which is one task at most.
      EXPECT_EQ(log.dropped, c.dropped == kNone ? std::vector<int>{} : std::vector<int>{c.dropped});
      // The newest task, run: the new one when it was queued at the tail.
      HostTask newest = queue.take(queue.size() - 1);
      newest.task(host);
      ASSERT_EQ(log.ran.size(), 1u);
      // For an absorbed or refused task, the one at the tail is an older task and its index is
      // logged instead.
      EXPECT_EQ(log.ran[0] == kNew, c.at_tail);
    }
    // Every other task is dropped unrun with the queue, each exactly once.
    EXPECT_EQ(log.ran.size() + log.dropped.size(), static_cast<std::size_t>(id) + 1);
  }
}

// A task that carries a reply holds it as a reply sender: dropped unrun (evicted at the queue's bound, or emptied out
// of the queue by a new installation), it closes the reply, so the asker learns at once that no answer comes.
TEST(HostQueueAdmission, ATaskDroppedUnrunClosesTheReplyItCarries) {
  struct Case {
    const char* name;
    void (*drop)(HostQueue& queue);
  };
  const Case cases[] = {
      {"evicted by a higher class at the bound",
       [](HostQueue& queue) {
         // Counting from 1 adds 3,906 fillers, which with the carrying task makes 3,907, the bound
         // for keyless view state. The carrying task is ordinary and the oldest, so it is the one
         // that gives way.
         for (int i = 1; i < 3'907; ++i) {
           HostTask filler{std::nullopt, [](EngineHost&) {}, C::PageUpkeep};
           ASSERT_TRUE(queue.push_back(filler));
         }
         EXPECT_TRUE(admit_host_task(queue, HostTask{std::nullopt, [](EngineHost&) {}, C::ViewState}));
       }},
      {"replaced by an equal task", [](HostQueue& queue) {
         // The key matches the carrying task, which is also the newest, and the class is higher,
         // so the new task takes its place.
         EXPECT_TRUE(admit_host_task(queue, HostTask{key_of(K::Retire), [](EngineHost&) {}, C::ViewState}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostQueue queue;
    auto [sender, receiver] = nomvel::base::make_reply<int>();
    // The sender sits in the captured state, so destroying the task unrun destroys the sender and
    // closes the reply. The key matters only to the replacement case.
    HostTask carrying{key_of(K::Retire),
                      [sender = std::move(sender)](EngineHost&) mutable { static_cast<void>(sender.send(1)); },
                      C::Ordinary};
    ASSERT_TRUE(queue.push_back(carrying));
    c.drop(queue);
    // Asks without waiting: the reply has to be closed by the time the drop returns.
    const auto answer = receiver.try_recv();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), nomvel::base::ReplyError::Closed);
  }
  on_ui_thread([] {
    auto [sender, receiver] = nomvel::base::make_reply<int>();
    HostTask carrying{std::nullopt, [sender = std::move(sender)](EngineHost&) mutable { static_cast<void>(sender.send(1)); },
                      C::Ordinary};
    ASSERT_TRUE(host_cells::queue().try_borrow_mut()->push_back(carrying));
    // The thread has no host, so this shows the emptying on its own: the waiting task is destroyed
    // and not run.
    ASSERT_TRUE(clear_host_queue().has_value());
    const auto answer = receiver.try_recv();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), nomvel::base::ReplyError::Closed);
  });
}

TEST(HostQueueAdmission, RingGrowsKeepingOrderAcrossTheWrap) {
  EngineHost host{PreparedHostInputs{}};
  Log log;
  HostQueue queue;
  // Pops and front pushes move the head around the ring before it has to grow.
  for (int i = 0; i < 10; ++i) {
    HostTask task{std::nullopt, Probe(log, i), C::Ordinary};
    ASSERT_TRUE(queue.push_back(task));
  }
  // Leaves tasks 8 and 9, with the head moved eight places on.
  for (int i = 0; i < 8; ++i) queue.pop_front().task(host);
  // Goes in front of task 8, although it arrived later.
  HostTask first{std::nullopt, Probe(log, -5), C::ViewState};
  ASSERT_TRUE(queue.push_front(first));
  for (int i = 10; i < 40; ++i) {
    HostTask task{std::nullopt, Probe(log, i), C::Ordinary};
    ASSERT_TRUE(queue.push_back(task));
  }
  EXPECT_EQ(queue.count(C::ViewState), 1u);
  // Tasks 8 and 9 plus the thirty added last make 32. The counts per class have to survive the
  // pops and the growth.
  EXPECT_EQ(queue.count(C::Ordinary), 32u);
  while (!queue.empty()) queue.pop_front().task(host);
  std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, -5, 8, 9};
  for (int i = 10; i < 40; ++i) expected.push_back(i);
  EXPECT_EQ(log.ran, expected);
  // Growing moves the waiting tasks to new storage. The emptied sources report nothing, so an
  // entry here would mean a task was lost on the way.
  EXPECT_TRUE(log.dropped.empty());
}

// ---- Keys --------------------------------------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  HostTaskKey a;
  HostTaskKey b;
  bool equal;
};

// The two keys differ only in their second number, so a comparison that ignored it would fail the
// cases below.
constexpr ViewKey kView{7, 9};
constexpr ViewKey kOther{7, 10};
using Kind = HostTaskKeyKind;

// Each kind of key is compared once with an equal one and then with one that differs in a single
// field, so a field left out of the comparison shows up. A missing second key equals only another
// missing one.
constexpr KeyCase kKeyCases[] = {
    {"same kind and target", HostTaskKey::plain(Kind::TitleChange, kView), HostTaskKey::plain(Kind::TitleChange, kView),
     true},
    {"other target", HostTaskKey::plain(Kind::TitleChange, kView), HostTaskKey::plain(Kind::TitleChange, kOther),
     false},
    {"other kind", HostTaskKey::plain(Kind::TitleChange, kView), HostTaskKey::plain(Kind::TabDiscard, kView), false},
    {"erasure, neither with a second key", HostTaskKey::discard_restoration_erasure(kView, std::nullopt),
     HostTaskKey::discard_restoration_erasure(kView, std::nullopt), true},
    {"erasure, one with a second key", HostTaskKey::discard_restoration_erasure(kView, std::nullopt),
     HostTaskKey::discard_restoration_erasure(kView, kOther), false},
    {"erasure, equal second keys", HostTaskKey::discard_restoration_erasure(kView, kOther),
     HostTaskKey::discard_restoration_erasure(kView, kOther), true},
    {"erasure, other second keys", HostTaskKey::discard_restoration_erasure(kView, kOther),
     HostTaskKey::discard_restoration_erasure(kView, kView), false},
    {"browser exit, same value", HostTaskKey::browser_process_exit(kView, 42),
     HostTaskKey::browser_process_exit(kView, 42), true},
    {"browser exit, other value", HostTaskKey::browser_process_exit(kView, 42),
     HostTaskKey::browser_process_exit(kView, 43), false},
    {"recovery, same fields", HostTaskKey::extension_host_recovery(kView, 1, kOther, 5),
     HostTaskKey::extension_host_recovery(kView, 1, kOther, 5), true},
    {"recovery, other tag", HostTaskKey::extension_host_recovery(kView, 1, kOther, 5),
     HostTaskKey::extension_host_recovery(kView, 2, kOther, 5), false},
    {"recovery, other second key", HostTaskKey::extension_host_recovery(kView, 1, kOther, 5),
     HostTaskKey::extension_host_recovery(kView, 1, kView, 5), false},
    {"recovery, other value", HostTaskKey::extension_host_recovery(kView, 1, kOther, 5),
     HostTaskKey::extension_host_recovery(kView, 1, kOther, 6), false},
};

TEST(HostTaskKeys, Equality) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Asked both ways round, since the case with one missing second key could hold in one
    // direction only.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// ---- Posting -----------------------------------------------------------------------------------------------------

TEST(HostPosting, WithoutAHostOnThisThreadNothingRunsOrWaits) {
  on_ui_thread([] {
    Log log;
    // A refused task is destroyed before the post returns, and the lack of a host does not close
    // the thread: one can still be installed, as happens next.
    EXPECT_FALSE(post(C::Ordinary, log, 1));
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(log.ran.empty());
    EXPECT_EQ(log.dropped, std::vector<int>{1});
    EXPECT_FALSE(host_closed());

    // Installed here, the host is still out of reach of every other thread.
    install_stub_host();
    // The inner call runs on a thread of its own, whose host cell is empty. It finishes before the
    // outer body goes on, so the log is never used by both at once.
    on_ui_thread([&log] { EXPECT_FALSE(post(C::Closing, log, 2)); });
    EXPECT_EQ(log.dropped, (std::vector<int>{1, 2}));
    EXPECT_TRUE(post(C::Ordinary, log, 3));
    EXPECT_EQ(log.ran, std::vector<int>{3});
  });
}

TEST(HostPosting, PostsFromARunningTaskRunAfterItBeforeTheOutermostPostReturns) {
  on_ui_thread([] {
    install_stub_host();
    std::vector<std::string> order;
    const bool posted = post_to_engine_host(C::Ordinary, std::nullopt, [&order](EngineHost&) {
      order.push_back("a");
      EXPECT_TRUE(post_to_engine_host(C::Ordinary, std::nullopt, [&order](EngineHost&) {
        order.push_back("b");
        // Queued by a drained task: it runs in the same drain.
        EXPECT_TRUE(post_to_engine_host(C::Ordinary, std::nullopt, [&order](EngineHost&) { order.push_back("d"); }));
      }));
      EXPECT_TRUE(post_to_engine_host(C::ViewState, std::nullopt, [&order](EngineHost&) { order.push_back("c"); }));
      // Both posts were made while the first task had the host, so they wait. When it ends, "b"
      // runs and queues "d" behind "c", which gives b, c, d; the higher class of "c" does not move
      // it forward.
      EXPECT_EQ(queued(), 2u);
      order.push_back("a done");
    });
    EXPECT_TRUE(posted);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a done", "b", "c", "d"}));
    EXPECT_EQ(queued(), 0u);
  });
}

TEST(HostPosting, TasksQueuedWhileTheHostIsHeldDirectlyWaitForTheNextFreePost) {
  on_ui_thread([] {
    install_stub_host();
    Log log;
    {
      // Borrowing the cell directly makes the host look busy with no running task behind it, so
      // nothing drains the queue when the borrow ends.
      auto held = host_cells::host().try_borrow();
      EXPECT_TRUE(post(C::Ordinary, log, 1));
      EXPECT_TRUE(post(C::Ordinary, log, 2));
    }
    EXPECT_TRUE(log.ran.empty());
    EXPECT_TRUE(post(C::Ordinary, log, 3));
    // The post finds a free host and runs its own task at once; the older ones follow in the drain
    // after it. That is why 3 comes before 1 and 2.
    EXPECT_EQ(log.ran, (std::vector<int>{3, 1, 2}));
  });
}

TEST(HostPosting, ADrainThatCannotRunATaskPutsItBackAndClosesTheThread) {
  // Outlives the thread, whose end drops the tasks left in the queue.
  Log log;
  on_ui_thread([&log] {
    install_stub_host();
    auto held = host_cells::host().try_borrow();
    EXPECT_TRUE(post(C::Ordinary, log, 1));
    EXPECT_TRUE(post(C::ViewState, log, 2));
    // The drain takes a task out before it finds the host in use. It must return the task to the
    // front, or the order would change and the task could be lost.
    EXPECT_FALSE(drain_host_queue());
    EXPECT_TRUE(host_closed());
    ASSERT_EQ(queued(), 2u);
    EXPECT_EQ(host_cells::queue().try_borrow()->at(0).task_class, C::Ordinary);
    EXPECT_TRUE(log.ran.empty() && log.dropped.empty());
    // Released so that the refusal below comes from the closed flag and not from the busy host.
    held.release();
    EXPECT_FALSE(post(C::Closing, log, 3));
    EXPECT_EQ(log.dropped, std::vector<int>{3});
    EXPECT_EQ(queued(), 2u);
  });
  EXPECT_TRUE(log.ran.empty());
  // Task 3 was dropped when its post was refused; 1 and 2 go with the queue at the end of the
  // thread, oldest first.
  EXPECT_EQ(log.dropped, (std::vector<int>{3, 1, 2}));
}

TEST(HostPosting, AClosingTaskPostedToAFreeHostClosesItBeforeItRuns) {
  on_ui_thread([] {
    install_stub_host();
    Log log;
    const bool posted = post_to_engine_host(C::Closing, std::nullopt, [&log](EngineHost&) {
      // The flag is up before the task body starts, so work posted by the closing task itself is
      // refused, even a second closing task.
      EXPECT_TRUE(host_closed());
      EXPECT_FALSE(post(C::Closing, log, 1));
    });
    EXPECT_TRUE(posted);
    EXPECT_FALSE(post(C::Ordinary, log, 2));
    EXPECT_EQ(log.dropped, (std::vector<int>{1, 2}));
  });
}

TEST(HostPosting, TasksQueuedBeforeAClosingTaskRunAndItRunsLast) {
  on_ui_thread([] {
    install_stub_host();
    Log log;
    const bool posted = post_to_engine_host(C::Ordinary, std::nullopt, [&log](EngineHost&) {
      EXPECT_TRUE(post(C::Ordinary, log, 1));
      EXPECT_TRUE(post_to_engine_host(C::Closing, std::nullopt, [&log](EngineHost&) {
        log.ran.push_back(3);
        EXPECT_FALSE(post(C::ProfileErasure, log, 5));
      }));
      // Admission of the closing task is enough to close the host, although it is still waiting
      // behind task 1. Tasks 4 and 6 are therefore refused on the spot, while 5 is refused later,
      // from within the closing task.
      EXPECT_TRUE(host_closed());
      EXPECT_FALSE(post(C::ProfileErasure, log, 4));
      EXPECT_FALSE(post(C::ViewState, log, 6));
    });
    EXPECT_TRUE(posted);
    EXPECT_EQ(log.ran, (std::vector<int>{1, 3}));
    EXPECT_EQ(log.dropped, (std::vector<int>{4, 6, 5}));
    EXPECT_EQ(queued(), 0u);
  });
}

TEST(HostPosting, AgentCallbacksAreCountedUnderASharedBorrow) {
  on_ui_thread([] {
    install_stub_host();
    Log log;
    EXPECT_TRUE(post_to_engine_host(C::Ordinary, std::nullopt, [&log](EngineHost&) {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(post(C::AgentCallback, log, i));
      EXPECT_TRUE(post(C::WorkResource, log, 9));
      // The work resource is queued as well but is not counted.
      EXPECT_EQ(count_queued_agent_callbacks(), 3u);
      auto held = host_cells::queue().try_borrow_mut();
      // An empty answer means the count could not be read, which a caller must not take for zero.
      // The borrow ends with this task, before the drain needs the queue.
      EXPECT_EQ(count_queued_agent_callbacks(), std::nullopt);
    }));
    EXPECT_EQ(log.ran, (std::vector<int>{0, 1, 2, 9}));
  });
}

TEST(HostPosting, ACapturelessTaskAllocatesNothing) {
  on_ui_thread([] {
    install_stub_host();
    // The ring takes its storage on the first queued task; that is not the post's cost.
    EXPECT_TRUE(post_to_engine_host(C::Ordinary, std::nullopt, [](EngineHost&) {
      post_to_engine_host(C::Ordinary, std::nullopt, [](EngineHost&) {});
    }));
    const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
    // The outer task runs at once and the inner one passes through the queue, so neither path may
    // allocate.
    EXPECT_TRUE(post_to_engine_host(C::Ordinary, std::nullopt, [](EngineHost&) {
      EXPECT_TRUE(post_to_engine_host(C::ViewState, std::nullopt, [](EngineHost&) {}));
    }));
    EXPECT_EQ(nomvel::platform::allocations_on_this_thread(), before);
    // The counter does see a task whose captured state needs a block of its own.
    std::array<char, 256> state{};
    EXPECT_TRUE(post_to_engine_host(C::Ordinary, std::nullopt, [state](EngineHost&) { static_cast<void>(state); }));
    // Guards the comparison above: a counter that saw nothing would have made it pass regardless.
    EXPECT_GT(nomvel::platform::allocations_on_this_thread(), before);
  });
}

// ---- Reports -----------------------------------------------------------------------------------------------------

std::size_t occurrences(const std::string& text, std::string_view line) {
  std::size_t count = 0;
  // Continues after each match, so matches do not overlap. `line` must not be empty, or the search
  // would stay where it is and never end.
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

TEST(HostQueueReports, EveryBorrowedQueueAdmissionIsReported) {
  on_ui_thread([] {
    install_stub_host();
    Log log;
    std::string written;
    EXPECT_TRUE(post_to_engine_host(C::Ordinary, std::nullopt, [&](EngineHost&) {
      // The task already has the host, so both posts have to enter the queue, and this borrow
      // prevents that. Each is refused and writes its line.
      auto held = host_cells::queue().try_borrow();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(post(C::Closing, log, 1));
      EXPECT_FALSE(post(C::Ordinary, log, 2));
      written = testing::internal::GetCapturedStderr();
    }));
    EXPECT_EQ(written, std::string(kBorrowedQueueAdmissionText) + "\n" + std::string(kBorrowedQueueAdmissionText) +
                           "\n");
    EXPECT_EQ(log.dropped, (std::vector<int>{1, 2}));
    // A closing task that was not admitted does not close the host.
    EXPECT_FALSE(host_closed());
  });
}

TEST(HostQueueReports, TheBudgetIsTakenByCompareAndSwapAcrossThreads) {
  RefusalReportBudget budget(4);
  // Atomic because all eight threads add to it at once. They make 400 attempts together, of which
  // four may succeed.
  std::atomic<int> taken{0};
  std::vector<nomvel::base::Thread> threads;
  for (int t = 0; t < 8; ++t) {
    auto thread = nomvel::base::Thread::start("budget-" + std::to_string(t), [&] {
      for (int i = 0; i < 50; ++i) taken += budget.take() ? 1 : 0;
    });
    ASSERT_TRUE(thread.has_value());
    threads.push_back(std::move(*thread));
  }
  // The threads use `budget` and `taken` by reference, so each is joined, without a time limit,
  // before the totals are read and the locals go.
  for (auto& thread : threads) ASSERT_TRUE(thread.join_until(nomvel::platform::Clock::time_point::max()));
  EXPECT_EQ(taken.load(), 4);
  EXPECT_FALSE(budget.take());
}

// Three UI threads each refuse five tasks at the `Ordinary` limit, at the same time.
void refuse_on_three_threads() {
  std::vector<nomvel::base::Thread> threads;
  for (int t = 0; t < 3; ++t) {
    auto thread = nomvel::base::Thread::start("refusing-ui", [] {
      // This runs in a child process, where the exit code tells the parent what went wrong: 2 for
      // the host, 3 for starting a thread.
      if (!install_host_cell(PreparedHostInputs{})) std::exit(2);
      post_to_engine_host(C::Ordinary, std::nullopt, [](EngineHost&) {
        // The outer task has the host for the whole loop, so each post has to be queued and none
        // is drained in between. The last five find the limit reached.
        for (std::size_t i = 0; i < kOrdinaryQueueLimit + 5; ++i)
          post_to_engine_host(C::Ordinary, std::nullopt, [](EngineHost&) {});
      });
    });
    if (!thread) std::exit(3);
    threads.push_back(std::move(*thread));
  }
  for (auto& thread : threads) static_cast<void>(thread.join_until(nomvel::platform::Clock::time_point::max()));
}

TEST(HostQueueReports, RefusalsByTheBoundsAreReportedFourTimesPerProcess) {
  // A fresh process, so the process-wide budget is whole whatever the other tests took of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line break is part of the text looked for, so each report must end its own line.
  const std::string line = std::string(kBoundedCapacityRefusalText) + "\n";
  EXPECT_EXIT(
      {
        refuse_on_three_threads();
        refuse_on_three_threads();
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      testing::Matcher<const std::string&>(testing::Truly([line](const std::string& written) {
        // Two rounds of three threads with five refusals each make 30, and four of them are
        // written. The second round adds none, because the budget belongs to the process and not
        // to a thread or a host.
        return occurrences(written, line) == 4;
      })));
}

}  // namespace host_queue_test
