/*
 * Sends tab, page and media commands through the process's dispatch table in a recording host and
 * reads what reaches the shell's mailbox. A test invokes a command under a caller label, checks
 * the host's last answer and then takes the queued message out, which leaves the mailbox empty for
 * the next case. Most commands travel as an operation with its kind, tab, text and flag, while a
 * few go to the shell directly and answer a plain value. Refused commands must queue nothing. The
 * checks for seek positions and strip coordinates are also tested as plain functions, at the edges
 * of their ranges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/app/shell/page_source.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/tab_commands.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace tab_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using core::ids::ItemId;
using platform::host::json_body;

// A well-formed identifier of 26 characters. The refusal cases use the same text without its last
// character, so that nothing but the length is wrong.
constexpr std::string_view kItem = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// A refusal is still a successful call: ok is true, and the JSON says that nothing was accepted.
const std::string kRefused = R"({"operation_id":null,"accepted":false})";

InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
// Looks for the accepted flag alone and leaves the operation id open. A missing answer and a
// failed call both count as not accepted.
bool accepted(const std::optional<InvokeAnswer>& answer) {
  return answer && answer->ok && answer->json.find(R"("accepted":true)") != std::string::npos;
}

// The program's dispatch table in a real host, with a shell whose mailbox the test reads.
class TabCommands : public ::testing::Test {
 protected:
  // Registers what the commands look up in the host's state: the shell to send to, the ledger of
  // pending operations and the policy that admits callers. The test keeps its own pointers to all
  // three and can inspect or change them between calls.
  TabCommands() {
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(ledger);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    // Admits "browser-2" and "browser-3" beside "main". The video test needs two such windows, one
    // with a video of its own and one without.
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2, 3}, false);
  }
  void invoke(std::string_view label, std::string_view command, std::string body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(std::move(body)));
    // The log is captured just to keep refusals out of the test's output. A test that checks the
    // log, such as the one for sign-in, has to call the host itself.
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }
  // The message as the shell receives it: inside its window's envelope and its operation, or sent directly.
  app::ShellMessage take_command() {
    // This function returns a value, so it cannot use a fatal assertion. It notes the failure and
    // hands back an empty message instead of receiving from a mailbox that holds none.
    EXPECT_GT(shell.queued(), 0u) << "nothing was sent";
    if (shell.queued() == 0) return app::ShellMessage();
    app::ShellMessage queued = app::recv_shell_message(*shell.state);
    // Taken out rather than copied: a copy leaves behind what exists once, such as credentials.
    auto& sent = const_cast<app::ShellMessage&>(queued.innermost());
    // Slot 8 holds the command when it travels as an operation, and that inner message is the one
    // returned. Commands sent directly, such as page_find, have no message there and are returned
    // as they are.
    if (auto operation = sent.detach<app::ShellMessage>(8)) return std::move(*operation);
    return std::move(sent);
  }

  admission_stand_ins::Shell shell;
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // Commands run through the same dispatch function as in the program, with an empty spawner for
  // asynchronous work. The tests rely on the answer being recorded by the time invoke returns.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

// The extra text goes in just before the closing brace and must bring its own leading comma:
// ,"muted":true gives {"id":"...","muted":true}.
std::string item_body(std::string extra = {}) { return R"({"id":")" + std::string(kItem) + "\"" + extra + "}"; }

TEST_F(TabCommands, EachCommandQueuesItsKindForTheTabAsAnOperation) {
  // A case lists all that the message may carry. A text of nullopt and a flag of false are checked
  // too, so a command that attached something it should not would fail.
  struct Case {
    std::string_view command;
    std::string body;
    std::uint8_t kind;
    bool names_tab;
    std::optional<std::string> text;
    bool flag = false;
  };
  // Exactly as long as the bound allows; the refusal test uses one character more, so the two
  // together fix where the limit lies.
  const std::string long_input(kMaxTabCommandText, 'a');
  const Case cases[] = {
      {"tabs_open", "{}", 49, false, std::nullopt},
      {"tabs_activate", item_body(), 50, true, std::nullopt},
      {"tabs_close", item_body(), 51, true, std::nullopt},
      {"tabs_navigate", item_body(R"(,"input":"kittens")"), 62, true, "kittens"},
      // Exactly the bound passes, unchanged.
      {"tabs_navigate", item_body(R"(,"input":")" + long_input + "\""), 62, true, long_input},
      {"tabs_reload", item_body(), 63, true, std::nullopt},
      {"tabs_continue_past_certificate", item_body(), 66, true, std::nullopt},
      // The blocked page's address is not held to the public-web rule here.
      {"tabs_continue_past_block", item_body(R"(,"url":"http://user@10.0.0.1/")"), 67, true,
       "http://user@10.0.0.1/"},
      {"tabs_leave_blocked_page", item_body(), 68, true, std::nullopt},
      {"tabs_back", item_body(), 69, true, std::nullopt},
      {"tabs_forward", item_body(), 70, true, std::nullopt},
      {"tabs_unsplit", "{}", 72, false, std::nullopt},
      {"tabs_leave_split", item_body(), 73, true, std::nullopt},
      {"tabs_set_essential", item_body(R"(,"essential":true)"), 52, true, std::nullopt, true},
      {"tabs_split", R"({"other":")" + std::string(kItem) + R"("})", 71, true, std::nullopt},
      {"tab_set_muted", item_body(R"(,"muted":true)"), 80, true, std::nullopt, true},
      {"tab_drop", item_body(R"(,"x":1000000,"y":-1000000)"), 96, true, std::nullopt},
      {"browser_open_url", R"({"url":"https://example.org/a","newTab":true})", 120, false, "https://example.org/a",
       true},
      {"browser_open_url", R"({"url":"about:blank","newTab":false})", 120, false, "about:blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body.substr(0, 60));
    invoke("main", c.command, c.body);
    EXPECT_TRUE(accepted(host.last())) << host.last()->json;
    // Exactly one message per command. Taking it out below empties the mailbox, which the count in
    // the next round depends on.
    ASSERT_EQ(shell.queued(), 1u);
    const app::ShellMessage message = take_command();
    EXPECT_EQ(message.kind(), c.kind);
    // Commands that act on a tab carry it in the same place whatever the JSON calls it: tabs_split
    // names it "other" and is read back like an "id".
    if (c.names_tab) {
      EXPECT_EQ(app::command_item(message), ItemId(*core::parse_identifier_text(kItem)));
    }
    const auto* text = message.attached<std::string>(app::kCommandTextAt);
    // A missing attachment becomes nullopt, so the comparison tells a command without a text from
    // one whose text is empty.
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text);
    EXPECT_EQ(message.byte(app::kCommandFlagAt), c.flag ? 1 : 0);
  }
}

TEST_F(TabCommands, RefusalsAnswerTheEmptyAdmissionAndSendNothing) {
  struct Case {
    std::string_view label;
    std::string_view command;
    std::string body;
  };
  const std::string over(kMaxTabCommandText + 1, 'a');
  // Each case has one thing wrong: the caller, a short identifier, a text one character over the
  // bound, a coordinate half a unit past a million, or an address with a user name, the
  // application's own host or a file scheme. The blocked page's command accepted an address with a
  // user name in the test above, so that rule belongs to browser_open_url.
  const Case cases[] = {
      {"panel", "tabs_activate", item_body()},
      {"main", "tabs_activate", R"({"id":"01HZX3K5Q8M4N7P2R9S6T1V0W"})"},
      {"main", "tabs_navigate", item_body(R"(,"input":")" + over + "\"")},
      {"main", "tabs_continue_past_block", item_body(R"(,"url":")" + over + "\"")},
      {"main", "tab_drop", item_body(R"(,"x":1000000.5,"y":0)")},
      {"main", "tab_drop", item_body(R"(,"x":0,"y":-1000000.5)")},
      {"main", "browser_open_url", R"({"url":"http://user@example.org/","newTab":true})"},
      {"main", "browser_open_url", R"({"url":"http://:secret@example.org/","newTab":true})"},
      {"main", "browser_open_url", R"({"url":"https://)" + std::string(core::kApplicationHost) + R"(/","newTab":true})"},
      {"main", "browser_open_url", R"({"url":"file:///etc/passwd","newTab":true})"},
      {"main", "browser_open_url", R"({"url":"https://example.org/)" + over + R"(","newTab":true})"},
      {"panel", "tabs_open", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.command) + " " + c.body.substr(0, 60));
    invoke(c.label, c.command, c.body);
    // The answer is the same for each reason, so the page learns that the command was refused but
    // not why.
    EXPECT_EQ(host.last(), ok(kRefused));
    EXPECT_EQ(shell.queued(), 0u);
  }
  // The panel may open addresses in the window it serves.
  invoke("panel", "browser_open_url", R"({"url":"https://example.org/","newTab":false})");
  EXPECT_TRUE(accepted(host.last()));
}

TEST_F(TabCommands, TheRecordsOfACommandTravelAsDecoded) {
  // Differs from kItem in its last letter alone, so a mix-up of "id" and "before" would show in
  // the comparison.
  constexpr std::string_view kBefore = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
  const ItemId before(*core::parse_identifier_text(kBefore));
  invoke("main", "tabs_set_essential", item_body(R"(,"essential":false,"before":")" + std::string(kBefore) + "\""));
  EXPECT_TRUE(accepted(host.last()));
  const app::ShellMessage essential = take_command();
  EXPECT_EQ(app::essential_before(essential), before);
  EXPECT_EQ(essential.byte(app::kCommandFlagAt), 0);
  // A malformed "before" refuses the whole command, however good "id" is.
  invoke("main", "tabs_set_essential", item_body(R"(,"essential":true,"before":"01HZX3K5Q8M4N7P2R9S6T1V0W")"));
  EXPECT_EQ(host.last(), ok(kRefused));
  EXPECT_EQ(shell.queued(), 0u);

  // 4294967295 is the largest unsigned 32-bit number. It must arrive whole, which a detour through
  // a signed 32-bit value would not allow. The answer "always_allow" arrives as flag 1.
  invoke("main", "tabs_answer_page_request", item_body(R"(,"request":4294967295,"answer":"always_allow")"));
  EXPECT_TRUE(accepted(host.last()));
  const app::ShellMessage answer = take_command();
  EXPECT_EQ(answer.kind(), app::shell_kind::kAnswerPageRequest);
  EXPECT_EQ(answer.u32(app::kHistoryOffsetAt), 4'294'967'295u);
  EXPECT_EQ(answer.byte(app::kCommandFlagAt), 1);

  // The page's player bounds its own position.
  invoke("main", "media_player", item_body(R"(,"action":{"kind":"seek","seconds":-5})"));
  EXPECT_TRUE(accepted(host.last())) << host.last()->json;
  const app::ShellMessage player = take_command();
  EXPECT_EQ(player.kind(), app::shell_kind::kMediaPlayerAction);
  ASSERT_NE(player.attached<ipc::MediaPlayerAction>(8), nullptr);
  // The negative position is passed on unchanged. The video_window command is stricter and refuses
  // a seek to -1.
  EXPECT_EQ(*player.attached<ipc::MediaPlayerAction>(8), ipc::MediaPlayerAction(ipc::media_player_action::Seek{-5}));
}

TEST_F(TabCommands, SignInCredentialsReachTheShellOnlyWithinTheirBounds) {
  struct Case {
    std::string credentials;  // the JSON value, or empty for none
    bool queued;
    std::optional<std::pair<std::string, std::string>> carried;
  };
  // The longest user name allowed, 1024 characters. One of the cases adds a single "u" to it and
  // is refused.
  const std::string longest(1'024, 'u');
  // The two fields follow different rules: an empty password is accepted, an empty user name is
  // not. A zero character inside the password is refused as well.
  const Case cases[] = {
      {R"({"username":"ada","password":"s3cret-word"})", true, std::pair<std::string, std::string>{"ada", "s3cret-word"}},
      {R"({"username":")" + longest + R"(","password":""})", true, std::pair<std::string, std::string>{longest, ""}},
      {"", true, std::nullopt},      // no credentials: the prompt is cancelled
      {"null", true, std::nullopt},
      {R"({"username":"","password":"s3cret-word"})", false, std::nullopt},
      {R"({"username":")" + longest + R"(u","password":"s3cret-word"})", false, std::nullopt},
      {R"({"username":"ada","password":"s3cret\u0000word"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials.substr(0, 60));
    // An empty string leaves the key out and "null" sends it with a null value. Both must queue an
    // answer without credentials, which is not the same as a refusal.
    const std::string extra =
        R"(,"request":7)" + (c.credentials.empty() ? std::string() : R"(,"credentials":)" + c.credentials);
    ::testing::internal::CaptureStderr();
    host.invoke("main", "tabs_answer_sign_in", json_body(item_body(extra)));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Checked before the cases part ways, so neither an accepted nor a refused sign-in may write
    // the password to the log.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    ASSERT_EQ(shell.queued(), c.queued ? 1u : 0u);
    if (!c.queued) {
      EXPECT_EQ(host.last(), ok(kRefused));
      continue;
    }
    EXPECT_TRUE(accepted(host.last()));
    const app::ShellMessage message = take_command();
    EXPECT_EQ(message.kind(), app::shell_kind::kAnswerSignIn);
    EXPECT_EQ(message.u32(app::kHistoryOffsetAt), 7u);
    const auto* carried = message.attached<app::HttpCredentials>(app::kCommandTextAt);
    // A cancelled prompt must carry no credentials object at all; an empty one would not pass.
    ASSERT_EQ(carried != nullptr, c.carried.has_value());
    if (carried) EXPECT_EQ(std::pair(carried->user, carried->password), *c.carried);
  }
}

// The default memory of the thread while a call is read: counts each block that still holds the secret when freed.
class SecretWatch final : public std::pmr::memory_resource {
 public:
  std::size_t freed_holding_secret = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // Goes to the new and delete resource by name. While this object is the default resource,
    // asking for the default here would lead back into this function without end.
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    // The whole block is searched before it is given back, because its memory may not be read
    // afterwards. Text that was wiped in time no longer matches.
    if (std::string_view(static_cast<const char*>(p), bytes).find("s3cret") != std::string_view::npos) {
      ++freed_holding_secret;
    }
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  // Equal to itself alone, so containers do not treat a block from here as one that another
  // resource may free, which would escape the count.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST_F(TabCommands, NoTemporaryCopyOfTheCredentialsIsFreedUnwiped) {
  // Outlives every block it hands out, whenever the reader frees them.
  static SecretWatch watch;
  // Both outcomes matter. The copies made while reading have to be wiped when the command is
  // refused too, whether for its values or for its caller.
  struct Case {
    std::string_view label;
    std::string credentials;
    bool queued;
  };
  // Escapes make the readers resolve the texts into temporary buffers of their own, on the heap once longer than a
  // short text.
  const Case cases[] = {
      {"main", R"({"username":"ada\u0073","password":"s3cret of a long \"pass phrase\""})", true},
      {"main", R"({"password":"s3cret\tof a long pass phrase","username":"s3cret user \u0041 of a long name"})",
       true},
      {"main", R"({"username":"","password":"s3cret\\of a long pass phrase"})", false},  // out of bounds
      {"panel", R"({"username":"ada","password":"s3cret\nof a long pass phrase"})", false},  // refused caller
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.credentials);
    // The watch is static and outlives the cases, so the count of the case before has to be
    // cleared.
    watch.freed_holding_secret = 0;
    // Replaces the default resource of the whole process and returns the former one, so the swap
    // covers just this one call and is undone right after it.
    std::pmr::memory_resource* const before = std::pmr::set_default_resource(&watch);
    invoke(c.label, "tabs_answer_sign_in", item_body(R"(,"request":7,"credentials":)" + c.credentials));
    std::pmr::set_default_resource(before);
    ASSERT_EQ(shell.queued(), c.queued ? 1u : 0u);
    if (c.queued) {
      // The message is destroyed at the end of this block, before the count is checked. What it
      // frees through the watch is therefore counted as well.
      const app::ShellMessage message = take_command();
      EXPECT_NE(message.attached<app::HttpCredentials>(app::kCommandTextAt), nullptr);
    }
    EXPECT_EQ(watch.freed_holding_secret, 0u);
  }
}

// The window chrome's registry of video windows, as the test sets it.
class VideoWindows final : public VideoWindowDirectory {
 public:
  // Names "main" as a video window on purpose: the case that refuses "main" then shows that the
  // command excludes the main window itself, whatever the directory says.
  bool is_video_window_label(std::string_view label) const override { return label == "browser-3" || label == "main"; }
};

TEST_F(TabCommands, OnlyAVideoWindowActsOnItsVideoAndSeeksForward) {
  host.state().manage(std::shared_ptr<VideoWindowDirectory>(std::make_shared<VideoWindows>()));
  struct Case {
    std::string_view label;
    std::string action;
    bool queued;
  };
  // "browser-2" passes the admission policy but is not in the directory, while "browser-3" is in
  // both. For a seek, 0 and -0.0 are allowed and -1 is not.
  const Case cases[] = {
      {"browser-3", R"({"kind":"play"})", true},
      {"browser-3", R"({"kind":"seek","seconds":0})", true},
      {"browser-3", R"({"kind":"seek","seconds":-0.0})", true},
      {"browser-3", R"({"kind":"seek","seconds":12.5})", true},
      {"browser-3", R"({"kind":"seek","seconds":-1})", false},
      {"browser-3", R"({"kind":"mute","muted":true})", true},
      {"main", R"({"kind":"play"})", false},       // the main window is never a video window
      {"browser-2", R"({"kind":"play"})", false},  // a browser window without a video of its own
      {"panel", R"({"kind":"play"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.action);
    invoke(c.label, "video_window", R"({"action":)" + c.action + "}");
    ASSERT_EQ(shell.queued(), c.queued ? 1u : 0u);
    if (!c.queued) {
      EXPECT_EQ(host.last(), ok(kRefused));
      continue;
    }
    EXPECT_TRUE(accepted(host.last()));
    const app::ShellMessage message = take_command();
    EXPECT_EQ(message.kind(), app::kVideoWindowActionKind);
    EXPECT_NE(message.attached<ipc::VideoWindowAction>(8), nullptr);
  }
}

TEST(SeekPositions, AreZeroOfEitherSignOrPositiveAndFinite) {
  // A comparison with zero settles most cases: -0.0 equals 0.0 and passes, and NaN fails it as it
  // fails any ordering. Infinity would pass, so it has to be ruled out separately.
  const struct {
    double seconds;
    bool allowed;
  } cases[] = {
      {0.0, true},
      {-0.0, true},
      {3600.25, true},
      {-1, false},
      {std::numeric_limits<double>::infinity(), false},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_seek_position(c.seconds), c.allowed) << c.seconds;
}

TEST(StripCoordinates, AreFiniteAndWithinAMillion) {
  // The bounds themselves are included and half a unit beyond is not. NaN needs care: a check that
  // merely refused values above or below the limits would let it through, since both comparisons
  // are false for it.
  const struct {
    double value;
    bool within;
  } cases[] = {
      {1'000'000, true},
      {-1'000'000, true},
      {-0.0, true},
      {1'000'000.5, false},
      {-1'000'000.5, false},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::infinity(), false},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strip_coordinate(c.value), c.within) << c.value;
}

TEST_F(TabCommands, ADragOverTheStripSendsAPointOrNoneAndAlwaysAnswersNull) {
  struct Case {
    std::string_view label;
    std::string body;
    bool sent;
    std::optional<app::StripPoint> point;
  };
  // No point and half a point are different things. Leaving both coordinates out, or sending both
  // as null, is a valid message that the drag has left; one alone is refused.
  const Case cases[] = {
      {"main", R"({"x":3.5,"y":-2})", true, app::StripPoint{3.5, -2}},
      {"main", "{}", true, std::nullopt},             // the drag left the strip
      {"main", R"({"x":null,"y":null})", true, std::nullopt},
      {"main", R"({"x":3})", false, std::nullopt},     // one coordinate alone
      {"main", R"({"y":3})", false, std::nullopt},
      {"main", R"({"x":3,"y":1000001})", false, std::nullopt},
      {"panel", R"({"x":3,"y":4})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.body);
    invoke(c.label, "tab_drag_over", c.body);
    // The answer is null whether or not anything was sent, so the mailbox count below is what
    // tells the cases apart.
    EXPECT_EQ(host.last(), ok("null"));
    ASSERT_EQ(shell.queued(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const app::ShellMessage message = take_command();
    EXPECT_EQ(message.kind(), app::shell_kind::kTabDragOver);
    EXPECT_EQ(app::tab_drag_point(message), c.point);
  }
}

TEST_F(TabCommands, FindInThePageIsSentDirectlyWithinItsBounds) {
  struct Case {
    std::string_view label;
    std::string body;
    std::string answer;
    std::optional<std::string> query;
  };
  const std::string longest(kMaxFindQuery, 'q');
  // A missing query ends the search and is sent without a text. An empty query is refused, and so
  // is one a single character over the bound.
  const Case cases[] = {
      {"main", R"({"query":"needle","forward":true})", "true", "needle"},
      {"main", R"({"query":")" + longest + R"(","forward":false})", "true", longest},
      {"main", R"({"forward":true})", "true", std::nullopt},  // ends the search
      {"main", R"({"query":"","forward":true})", "false", std::nullopt},
      {"main", R"({"query":")" + longest + R"(q","forward":true})", "false", std::nullopt},
      {"panel", R"({"query":"needle","forward":true})", "false", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.body.substr(0, 40));
    invoke(c.label, "page_find", c.body);
    EXPECT_EQ(host.last(), ok(c.answer));
    // The expected answer also says whether a message is due: this command answers true exactly
    // when it has queued one.
    ASSERT_EQ(shell.queued(), c.answer == "true" ? 1u : 0u);
    if (c.answer != "true") continue;
    const app::ShellMessage message = take_command();
    EXPECT_EQ(message.kind(), app::kPageFindKind);
    const auto* query = message.attached<std::string>(app::kCommandTextAt);
    EXPECT_EQ(query ? std::optional<std::string>(*query) : std::nullopt, c.query);
  }
  // A mailbox full of messages it may not evict refuses the search, then one that takes nothing more.
  constexpr std::uint8_t kUnkeyed = 9;  // neither priority nor coalescing
  // Fills the mailbox to its limit with messages that can neither be merged nor dropped to make
  // room. Every push must succeed, or the mailbox would not be full for the next step.
  for (std::size_t i = 0; i < app::kShellMailboxLimit; ++i) {
    ASSERT_TRUE(app::shell_mailbox_push(*shell.state, app::ShellMessage(kUnkeyed)));
  }
  ASSERT_EQ(shell.queued(), app::kShellMailboxLimit);
  invoke("main", "page_find", R"({"query":"needle","forward":true})");
  EXPECT_EQ(host.last(), ok("false"));
  // The count is unchanged, so the refused search was not added beyond the limit.
  EXPECT_EQ(shell.queued(), app::kShellMailboxLimit);
  app::close_shell_mailbox(*shell.state);
  // The form without a query, accepted earlier, is refused too once the mailbox is closed.
  invoke("main", "page_find", R"({"forward":true})");
  EXPECT_EQ(host.last(), ok("false"));
}

TEST_F(TabCommands, BootstrapIsSentDirectlyOnlyForAnAdmittedCallerAndAnswersNull) {
  // The refused caller goes first, while the mailbox is empty. Both callers are answered null, so
  // the count is what shows that nothing was sent for the panel.
  invoke("panel", "tabs_bootstrap", "{}");
  EXPECT_EQ(host.last(), ok("null"));
  EXPECT_EQ(shell.queued(), 0u);
  invoke("main", "tabs_bootstrap", "{}");
  EXPECT_EQ(host.last(), ok("null"));
  ASSERT_EQ(shell.queued(), 1u);
  EXPECT_EQ(take_command().kind(), app::shell_kind::kBootstrap);
  // A message sent directly is not an operation, so the ledger has nothing to wait for.
  EXPECT_EQ(ledger->size(), 0u);
}

}  // namespace tab_commands_test
