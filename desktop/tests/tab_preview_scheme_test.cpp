// The preview scheme as the panel reaches it: which requests are read at all (only the panel's GET of a well-formed
// address), what the shell is asked, and the answers, found or not, with the scheme's fixed headers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/tab_previews.hpp"
#include "nomvel/platform/fakes.hpp"

namespace tab_preview_scheme_test {

using namespace nomvel::desktop;
namespace app = nomvel::app;
namespace host = nomvel::platform::host;
using nomvel::core::ids::ItemId;

// The lower-case case below needs a letter in this id's text: a text of digits alone would lower
// to itself and be read as the canonical address.
const ItemId kTab = ItemId(nomvel::core::Ulid{0x0123, 0x4567});
const std::string kTabText = kTab.to_string();

// The defaults are the one caller and method that are read, so a case spells out only what it
// departs from. The parameters come in another order than the struct's fields, where the label
// stands before the uri.
host::SchemeRequest request(std::string uri, std::string label = "panel", std::string method = "GET") {
  return host::SchemeRequest{std::move(label), std::move(uri), std::move(method)};
}

// Joins the parts without checking them, so a case can pass a malformed one. The query carries its
// own question mark; an empty query leaves an address that ends with the tab.
std::string address(std::string_view window, std::string_view tab, std::string_view query) {
  return "http://nomvel-preview.localhost/" + std::string(window) + "/" + std::string(tab) + std::string(query);
}

TEST(TabPreviewSchemeRequest, OnlyThePanelsGetOfACanonicalAddressIsRead) {
  std::string lower = kTabText;
  // The cast to unsigned char comes first because tolower is undefined for a negative char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    host::SchemeRequest request;
    // What the reader should return; nullopt means the request is turned away.
    std::optional<TabPreviewAddress> read;
  };
  // The refused rows change one argument of the first row, so a row fails for a single reason. The
  // numbers are 64-bit: 18446744073709551615 is the last that fits, and the row ending in 616 is
  // one past it. The 23 bytes are counted after the question mark: "v=" and 21 digits, where the
  // longest valid query has 20 digits and so 22 bytes.
  const Case cases[] = {
      {"the panel's address", request(address("1", kTabText, "?v=7")), TabPreviewAddress{1, kTab, 7}},
      {"the largest numbers", request(address("18446744073709551615", kTabText, "?v=18446744073709551615")),
       TabPreviewAddress{18'446'744'073'709'551'615ULL, kTab, 18'446'744'073'709'551'615ULL}},
      {"a web page's view", request(address("1", kTabText, "?v=7"), "main"), std::nullopt},
      {"a tab's view", request(address("1", kTabText, "?v=7"), "tab-1"), std::nullopt},
      {"not a read", request(address("1", kTabText, "?v=7"), "panel", "POST"), std::nullopt},
      {"a lower-case tab id", request(address("1", lower, "?v=7")), std::nullopt},
      {"a short tab id", request(address("1", kTabText.substr(1), "?v=7")), std::nullopt},
      {"a leading zero in the window", request(address("01", kTabText, "?v=7")), std::nullopt},
      {"a signed window", request(address("+1", kTabText, "?v=7")), std::nullopt},
      {"an overflowing window", request(address("18446744073709551616", kTabText, "?v=7")), std::nullopt},
      {"no revision", request(address("1", kTabText, "?v=")), std::nullopt},
      {"no query", request(address("1", kTabText, "")), std::nullopt},
      {"another query", request(address("1", kTabText, "?w=7")), std::nullopt},
      {"a leading zero in the revision", request(address("1", kTabText, "?v=07")), std::nullopt},
      {"a query of 23 bytes", request(address("1", kTabText, "?v=184467440737095516150")), std::nullopt},
      {"a further segment", request(address("1", kTabText + "/x", "?v=7")), std::nullopt},
      {"a path over 128 bytes", request(address(std::string(100, '1'), kTabText, "?v=7")), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_tab_preview_request(c.request), c.read) << c.name;
}

// The shell as the scheme meets it: message 14 with its one-shot responder, answered with the stored picture of the
// revision asked for, with none otherwise, or not at all.
struct ShellStandIn {
  // Refuse is a mailbox that does not take the message, so the scheme sees false at once. Keep
  // takes it and stays silent, so only the scheme's own time limit can end the request.
  enum class Mode { Answer, Refuse, Keep };
  Mode mode = Mode::Answer;
  // Compared for equality: with 3 stored, both 2 and 4 get no picture.
  std::uint64_t stored_revision = 3;
  std::vector<std::uint8_t> picture{0xff, 0xd8, 0xff, 0xe0, 1, 2, 3};
  // Holds the responders of Keep, so that a test can still send on one after the scheme has
  // stopped waiting.
  std::vector<std::shared_ptr<app::PreviewImageResponder>> kept;
  // One text for each message taken, as window, tab and revision with a space between; a refused
  // message leaves none.
  std::vector<std::string> asked;

  // Returns whether the message was taken, not whether a picture was found: an unknown tab still
  // gives true.
  bool operator()(app::ShellMessage message) {
    if (mode == Mode::Refuse) return false;
    // Message 14's layout: window at byte 8, revision at 16, the tab at 24, the responder at 40.
    const ItemId tab(app::ulid_of_timer_key(message.bytes16(24)));
    asked.push_back(std::to_string(message.word(8)) + " " + tab.to_string() + " " + std::to_string(message.word(16)));
    // Two things can be missing here, the detached value and the pointer inside it, so both are
    // tested before use.
    auto responder = message.detach<std::shared_ptr<app::PreviewImageResponder>>(40);
    if (!responder || !*responder) return true;
    if (mode == Mode::Keep) {
      kept.push_back(*responder);
      return true;
    }
    // The window, the tab and the revision must all match. The picture is copied into the answer,
    // so the stored one stays whole for a further request.
    const bool known = message.word(8) == 1 && tab == kTab && message.word(16) == stored_revision;
    (*responder)->send(known ? std::optional(picture) : std::nullopt);
    return true;
  }
};

// Runs the scheme with real threads for its waits and a clock that moves only when a test advances
// it. The scheme is declared after the clock, the mutex and the workers because its starter and
// its waits use them.
struct SchemeRig {
  nomvel::platform::ManualClock clock;
  std::mutex mutex;
  std::vector<nomvel::base::Thread> workers;
  std::shared_ptr<ShellStandIn> shell = std::make_shared<ShellStandIn>();
  // The starter moves the task to a new thread and keeps the thread for join. It returns false
  // when no thread could be started, and the task is then not run.
  TabPreviewScheme scheme{[this](std::move_only_function<void()> task) {
                            auto started = nomvel::base::Thread::start("preview-wait", std::move(task));
                            if (!started) return false;
                            std::lock_guard lock(mutex);
                            workers.push_back(std::move(*started));
                            return true;
                          },
                          clock};
  std::optional<host::SchemeResponse> answer;

  SchemeRig() {
    scheme.serve_shell([shell = shell](app::ShellMessage message) { return (*shell)(std::move(message)); });
  }
  ~SchemeRig() { join(); }
  // Waits without a deadline, then clears the list so that the destructor does not join a thread
  // twice. The lock is held throughout, so a running task must not start another one: the starter
  // would block on the same mutex.
  void join() {
    std::lock_guard lock(mutex);
    for (auto& worker : workers) EXPECT_TRUE(worker.join_until(nomvel::platform::Clock::time_point::max()));
    workers.clear();
  }
  // The callback writes to locals of this call, perhaps from a worker, so join has to come before
  // the return. Not for use with Keep: nobody advances the clock here, and join would wait
  // forever.
  host::SchemeResponse serve(const host::SchemeRequest& asked) {
    std::mutex answered;
    std::optional<host::SchemeResponse> got;
    scheme.handle(asked, [&](host::SchemeResponse response) {
      std::lock_guard lock(answered);
      EXPECT_FALSE(got.has_value()) << "answered once";
      got = std::move(response);
    });
    join();
    std::lock_guard lock(answered);
    EXPECT_TRUE(got.has_value());
    return got.value_or(host::SchemeResponse{});
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// Compared as a vector, so the order of the headers counts as well as their values.
const Headers kFixedHeaders = {{"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Content-Security-Policy", "default-src 'none'; sandbox"}};

TEST(TabPreviewScheme, AStoredPictureIsServedAndEverythingElseIsTheSameEmptyNotFound) {
  struct Case {
    const char* name;
    host::SchemeRequest request;
    ShellStandIn::Mode mode;
    int status;
    bool asked;
  };
  const Case cases[] = {
      {"a known tab at its revision", request(address("1", kTabText, "?v=3")), ShellStandIn::Mode::Answer, 200, true},
      {"a stale revision", request(address("1", kTabText, "?v=2")), ShellStandIn::Mode::Answer, 404, true},
      {"an unknown tab", request(address("1", ItemId(nomvel::core::Ulid{9, 9}).to_string(), "?v=3")),
       ShellStandIn::Mode::Answer, 404, true},
      {"another window", request(address("2", kTabText, "?v=3")), ShellStandIn::Mode::Answer, 404, true},
      {"a web page asking", request(address("1", kTabText, "?v=3"), "main"), ShellStandIn::Mode::Answer, 404, false},
      {"a refused mailbox", request(address("1", kTabText, "?v=3")), ShellStandIn::Mode::Refuse, 404, false},
  };
  for (const Case& c : cases) {
    // A rig for each row, so the count of questions starts at zero.
    SchemeRig rig;
    rig.shell->mode = c.mode;
    const host::SchemeResponse response = rig.serve(c.request);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.content_type, "image/jpeg") << c.name;
    EXPECT_EQ(response.headers, kFixedHeaders) << c.name;
    EXPECT_EQ(response.body, c.status == 200 ? std::string("\xff\xd8\xff\xe0\x01\x02\x03", 7) : std::string()) << c.name;
    EXPECT_EQ(rig.shell->asked.size(), c.asked ? 1u : 0u) << c.name;
  }
}

TEST(TabPreviewScheme, TheShellIsAskedForTheAddressedPictureAndOneThatDoesNotAnswerInTwoSecondsIsNotFound) {
  SchemeRig rig;
  rig.shell->mode = ShellStandIn::Mode::Keep;
  std::mutex answered;
  std::optional<host::SchemeResponse> got;
  rig.scheme.handle(request(address("1", kTabText, "?v=3")), [&](host::SchemeResponse response) {
    std::lock_guard lock(answered);
    got = std::move(response);
  });
  // Read right after handle returns and without a lock: the shell has to be asked within the call,
  // not later by the worker.
  EXPECT_EQ(rig.shell->asked, std::vector<std::string>{"1 " + kTabText + " 3"});
  // The wait begins on another thread. Time moved before that thread waits on the clock could be
  // lost to it, and the two steps below would then not add up to its limit.
  ASSERT_TRUE(rig.clock.await_waiters(1));
  rig.clock.advance(std::chrono::milliseconds(1'999));
  {
    // The lock is dropped before the clock moves on, because the callback needs it; holding it
    // through join would block both threads.
    std::lock_guard lock(answered);
    EXPECT_FALSE(got.has_value()) << "still waiting for the shell";
  }
  // 1,999 + 1 ms reaches the limit of two seconds exactly.
  rig.clock.advance(std::chrono::milliseconds(1));
  rig.join();
  std::lock_guard lock(answered);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 404);
  EXPECT_TRUE(got->body.empty());
  // The shell's late answer goes nowhere.
  EXPECT_FALSE(rig.shell->kept.front()->send(std::vector<std::uint8_t>{1}));
}

TEST(TabPreviewScheme, BeforeTheShellRunsEveryRequestIsNotFound) {
  // This starter runs a task on the calling thread, so the answer can be read after handle without
  // a join or a lock. No serve_shell call is made.
  TabPreviewScheme scheme([](std::move_only_function<void()> task) {
    task();
    return true;
  });
  std::optional<host::SchemeResponse> got;
  scheme.handle(request(address("1", kTabText, "?v=3")), [&](host::SchemeResponse response) { got = std::move(response); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->headers, kFixedHeaders);
}

}  // namespace tab_preview_scheme_test
