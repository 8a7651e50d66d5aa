/*
 * Checks which callers an invoke context admits and what copies of a context share. The tests wrap
 * windows that count themselves in contexts, then take the caller with read_invoke_caller or copy
 * the context and compare what comes back. A context reaches its window through a WindowCell, so a
 * window replaced in the cell shows through every copy. Lifetimes are proved by the shared counter
 * and by weak pointers, which expire once the last owner has gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/host/invoke_context.hpp"

namespace nomvel::platform::host {
namespace host_invoke_context_test {

// A window that counts how many of its kind are alive.
class CountedWindow final : public Window {
 public:
  CountedWindow(std::string label, std::vector<std::string> webviews, std::shared_ptr<std::atomic<int>> alive)
      : label_(std::move(label)), webviews_(std::move(webviews)), alive_(std::move(alive)) {
    // The parameter has been moved from and is null by now, so the count goes through the member.
    ++*alive_;
  }
  ~CountedWindow() override { --*alive_; }
  std::string label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return webviews_; }

 private:
  std::string label_;
  std::vector<std::string> webviews_;
  // Atomic because a reader thread can be the last owner of a replaced window and run its
  // destructor there.
  std::shared_ptr<std::atomic<int>> alive_;
};

// Puts the window in a new cell that only the returned context owns, so dropping the context drops
// that hold on the window. A null window gives a real cell with no window in it.
InvokeContext context_in(std::shared_ptr<Window> window, std::string label) {
  return InvokeContext(std::move(label), std::make_shared<WindowCell>(std::move(window)),
                       std::make_shared<ApplicationManager>(), std::make_shared<ResourceTable>(), 1);
}

struct CallerCase {
  const char* window;
  std::vector<std::string> webviews;
  const char* caller;
  bool admitted;
};

// One stray webview is enough to refuse: browser-3 holding browser-3 and panel fails, while two
// webviews both labelled browser-3 pass. Labels must match exactly, so Main, mai and main with a
// trailing space are all refused for main.
TEST(InvokeCaller, AWindowIsAWebviewWindowOnlyWhenEveryWebviewBearsItsLabel) {
  const CallerCase cases[] = {
      {"panel", {"panel"}, "panel", true},
      {"main", {"main"}, "main", true},
      {"browser-3", {"browser-3", "browser-3"}, "browser-3", true},
      {"browser-3", {"browser-3", "panel"}, "browser-3", false},
      {"main", {"Main"}, "main", false},
      {"main", {"mai"}, "main", false},
      {"main", {"main "}, "main", false},
  };
  auto alive = std::make_shared<std::atomic<int>>(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto window = std::make_shared<CountedWindow>(c.window, c.webviews, alive);
    const auto caller = read_invoke_caller(context_in(window, c.caller));
    if (!c.admitted) {
      ASSERT_FALSE(caller);
      EXPECT_EQ(caller_refusal_text(caller.error()), "current webview is not a WebviewWindow");
      continue;
    }
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->window, window);
    EXPECT_EQ(caller->label, c.caller);
  }
  EXPECT_EQ(*alive, 0);
}

TEST(InvokeCaller, AWebviewThatNoWindowHoldsIsRefused) {
  const auto caller = read_invoke_caller(context_in(nullptr, "main"));
  ASSERT_FALSE(caller);
  EXPECT_EQ(caller.error(), CallerRefusal::NotAWebviewWindow);
}

TEST(InvokeContext, CopiesShareTheHandlesAndCopyTheRest) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto window = std::make_shared<CountedWindow>("panel", std::vector<std::string>{"panel"}, alive);
  auto cell = std::make_shared<WindowCell>(window);
  auto manager = std::make_shared<ApplicationManager>();
  auto resources = std::make_shared<ResourceTable>();
  std::weak_ptr<Window> held = window;
  std::weak_ptr<ApplicationManager> app_held = manager;
  std::weak_ptr<WindowCell> cell_held = cell;
  auto original = std::make_unique<InvokeContext>("panel", cell, manager, resources, 7);
  // With the local handles gone only the contexts own these, so the weak pointers can tell when
  // the last context lets go.
  cell.reset();
  manager.reset();
  resources.reset();

  std::vector<InvokeContext> copies(3, *original);
  for (const auto& copy : copies) {
    EXPECT_EQ(copy.label(), "panel");
    EXPECT_EQ(copy.setting(), 7);
    EXPECT_EQ(copy.window(), window);
    EXPECT_EQ(copy.app().manager, original->app().manager);
    EXPECT_EQ(copy.resources(), original->resources());
  }
  // The host moves the web view to another window: every copy sees the new one.
  auto other = std::make_shared<CountedWindow>("panel", std::vector<std::string>{"panel"}, alive);
  cell_held.lock()->replace(other);
  EXPECT_EQ(copies[1].window(), other);
  EXPECT_EQ(held.use_count(), 1);  // only the host's own handle holds the first window now
  cell_held.lock()->replace(window);
  // The cell gave up the second window in the line above, so this drops its last handle and the
  // count falls from 2 to 1.
  other.reset();
  EXPECT_EQ(*alive, 1);

  // The host lets go of its window; the contexts keep it while any of them lives.
  window.reset();
  EXPECT_FALSE(held.expired());
  // Four contexts exist, the original and three copies; after this and two pops, one is left
  // holding the window.
  original.reset();
  copies.pop_back();
  copies.pop_back();
  EXPECT_FALSE(held.expired());
  EXPECT_FALSE(app_held.expired());
  copies.clear();
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(app_held.expired());
  EXPECT_TRUE(cell_held.expired());
  EXPECT_EQ(*alive, 0);
}

TEST(InvokeContext, TakesCallerOnManyThreadsWhileTheWindowIsReplaced) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto cell = std::make_shared<WindowCell>(
      std::make_shared<CountedWindow>("main", std::vector<std::string>{"main"}, alive));
  const InvokeContext context("main", cell, std::make_shared<ApplicationManager>(),
                              std::make_shared<ResourceTable>(), 0);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // Every replacement carries the same fitting labels, so a read must be admitted whichever
      // window it meets: 3 threads times 500 reads make 1500, and a single read that found no
      // window would lower the sum.
      for (int i = 0; i < 500; ++i) admitted += read_invoke_caller(context).has_value() ? 1 : 0;
    });
  }
  for (int i = 0; i < 200; ++i) {
    cell->replace(std::make_shared<CountedWindow>("main", std::vector<std::string>{"main"}, alive));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 1500);
  cell.reset();
}

}  // namespace host_invoke_context_test
}  // namespace nomvel::platform::host
