#include "nomvel/engine/engine_guards.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/find_task.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_construction.hpp"

namespace nomvel::engine {
namespace {

namespace w32 = platform::win32;

TEST(EngineSha256Hex, MatchesTheFips180Vectors) {
  struct Row {
    std::string message;
    std::string_view digest;
  };
  // FIPS 180-4's examples (NIST CSRC "SHA256.pdf"): one block, the empty message and two blocks.
  const std::vector<Row> rows = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Row& row : rows) EXPECT_EQ(engine_sha256_hex(row.message), row.digest) << row.message;
}

struct Children {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  w32::HWND parent = w32::kNoWindow;

  Children() { parent = make(u"Parent", w32::kNoWindow); }
  w32::HWND make(std::u16string_view class_name, w32::HWND under) {
    (void)windows.RegisterClassW(
        w32::WNDCLASSW{[](w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT { return 0; }, class_name});
    return windows.CreateWindowExW(0, class_name, u"", under == w32::kNoWindow ? 0 : w32::WS_CHILD, 0, 0, 10, 10,
                                   under);
  }
};

TEST(FindWebViewHostChild, AnswersTheLastMatchAndComparesOnlyWhatTheBufferHolds) {
  Children c;
  const std::u16string container(webview_host::kContainerWindowClass);
  // A class name of 40 units is read as its first 31 and is never the container's, whatever it starts with.
  std::u16string long_name = container;
  while (long_name.size() < 40) long_name.push_back(u'x');
  const w32::HWND first = c.make(container, c.parent);
  const w32::HWND other = c.make(u"Other", c.parent);
  const w32::HWND second = c.make(container, c.parent);
  const w32::HWND overlong = c.make(long_name, c.parent);
  const w32::HWND gone = c.make(u"Gone", c.parent);
  ASSERT_EQ(c.windows.DestroyWindow(gone), w32::TRUE);

  const std::vector<w32::HWND> all{first, other, second, overlong, gone};
  EXPECT_EQ(find_webview_host_child(c.windows, all), second) << "the walk starts at the end";
  const std::vector<w32::HWND> before_second{first, other};
  EXPECT_EQ(find_webview_host_child(c.windows, before_second), first) << "continuing before the match finds the next";
  const std::vector<w32::HWND> none{other, overlong, gone};
  EXPECT_EQ(find_webview_host_child(c.windows, none), std::nullopt);
  EXPECT_EQ(find_webview_host_child(c.windows, {}), std::nullopt);
}

TEST(ReleaseContentPause, ClearsTheFlagAndTakesOnlyThisGuardOffALiveOwner) {
  for (const bool owner_alive : {true, false}) {
    SCOPED_TRACE(owner_alive);
    auto owner = std::make_shared<ContentPauseOwner>();
    ContentPauseGuard first{std::make_shared<std::atomic<bool>>(true), owner};
    ContentPauseGuard second{std::make_shared<std::atomic<bool>>(true), owner};
    (*owner->active.try_borrow_mut()) = {&first, &second};
    const std::weak_ptr<ContentPauseOwner> watched = owner;
    if (!owner_alive) owner.reset();
    release_content_pause(first);
    EXPECT_FALSE(first.paused->load());
    EXPECT_TRUE(second.paused->load());
    if (owner_alive) EXPECT_EQ(*owner->active.try_borrow(), std::vector<const ContentPauseGuard*>{&second});
    EXPECT_EQ(watched.expired(), !owner_alive);
  }
}

void release_while_the_list_is_borrowed() {
  auto owner = std::make_shared<ContentPauseOwner>();
  ContentPauseGuard guard{std::make_shared<std::atomic<bool>>(true), owner};
  const auto reading = owner->active.try_borrow();
  release_content_pause(guard);
}

void release_a_search_whose_text_is_borrowed() {
  FindState state;
  const auto reading = state.query->try_borrow();
  release_find_state(state);
}

TEST(EngineGuardsDeathTest, ASecondBorrowWhileReleasingStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(release_while_the_list_is_borrowed(), "content pause was released while its owner's guard list");
  EXPECT_DEATH(release_a_search_whose_text_is_borrowed(), "search was released while its text was borrowed");
}

TEST(ReleaseFindState, ClearsTheTextAndLetsTheSearchGo) {
  FindState state;
  (*state.query->try_borrow_mut()) = "needle";
  release_find_state(state);
  EXPECT_EQ(*state.query->try_borrow(), "");
  EXPECT_FALSE(state.handlers.has_value());
  EXPECT_EQ(state.find, nullptr);
  EXPECT_EQ(state.environment, nullptr);
}

// Real folders of a fresh temporary folder: an exact directory, a link to one, a missing one and a spelling with an
// empty component, walked from the end of the list.
TEST(OpenExactDirectories, WalksFromTheEndAndStopsAtTheFirstThatDoesNotOpen) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "exact-directories-XXXXXX").string();
  const fs::path base = fs::canonical(::mkdtemp(pattern.data()));
  for (const char* name : {"a", "b", "c"}) fs::create_directory(base / name);
  fs::create_directory_symlink(base / "a", base / "link");
  const auto at = [&](const char* name) { return (base / name).string(); };
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> opened;  // in walk order
    bool failed;
  };
  const std::vector<Case> cases = {
      {"every directory exact", {at("a"), at("b"), at("c")}, {at("c"), at("b"), at("a")}, false},
      {"a link in the middle", {at("a"), at("link"), at("c")}, {at("c")}, true},
      {"the last one missing", {at("a"), at("missing")}, {}, true},
      {"an empty component", {at("a"), base.string() + "//b"}, {}, true},
      {"no directory", {}, {}, false},
  };
  platform::FileSystem& files = platform::real_file_system();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool failed = false;
    const auto opened = open_exact_directories(files, c.paths, failed);
    EXPECT_EQ(failed, c.failed);
    ASSERT_EQ(opened.size(), c.opened.size());
    for (std::size_t n = 0; n < opened.size(); ++n) {
      const auto held = opened[n].status();
      const auto named = files.status_no_follow(c.opened[n]);
      ASSERT_TRUE(held && named);
      EXPECT_EQ(held->inode, named->inode) << c.opened[n];
      EXPECT_EQ(held->device, named->device);
    }
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace nomvel::engine
