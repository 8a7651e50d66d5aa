/*
 * Calls commands as a web view would, by label, name and JSON body, through the program's own
 * command table, then checks the answer, the refusal lines on stderr and the message left in the
 * shell's mailbox. The fixture registers recording objects for the layers behind the commands, and
 * derived fixtures add what the overlay panel needs. Work for the UI loop is held until a test
 * calls run(), so a test can look at the state before and after it. Each message has to be taken
 * out before an empty mailbox proves anything. The avatar pick and the sign-ins are reached
 * through free functions rather than the host, so tests set them up themselves.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "onboarding_stand_ins.hpp"
#include "reveal_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/app_commands.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/ipc/arguments.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace chrome_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::count_lines_starting;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// One identifier in two spellings. The profile commands accept just the upper-case form, while a
// Work pane tab may be named in lower case and gives the same id.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kLowerProfile = "01hzx3k5q8m4n7p2r9s6t1v0wy";
constexpr std::string_view kOnboardingPage = "https://nomvel-onboarding.localhost/index.html";
// A refusal is still a successful answer, with no operation id and accepted false. A failed
// answer, which fails_with looks for, means that the arguments could not be decoded.
const InvokeAnswer kRefused{true, R"({"operation_id":null,"accepted":false})"};
// Commands that answer null do so whether they acted or not, so their tests have to look at the
// mailbox or the recorded calls to tell the two apart.
const InvokeAnswer kNull{true, "null"};
const InvokeAnswer kFalse{true, "false"};
const InvokeAnswer kTrue{true, "true"};

// Nothing is escaped: a quote in the text would end the string early, and a backslash reaches the
// parser as the start of a JSON escape.
std::string as_json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }
// An accepted answer carries an operation id that the test can't know beforehand, so the text is
// searched rather than compared whole.
bool accepted(const std::optional<InvokeAnswer>& answer) {
  return answer && answer->ok && answer->json.find(R"("accepted":true)") != std::string::npos;
}
// A failure answer carries its text as a JSON string.
bool fails_with(const std::optional<InvokeAnswer>& answer, const std::string& text) {
  return answer && !answer->ok && answer->json == "\"" + text + "\"";
}
core::Ulid ulid_at(const app::ShellMessage& message, std::size_t at) {
  return app::ulid_of_timer_key(message.bytes16(at));
}
// A double travels as the bits of a 64-bit word, so it comes back exact and can be compared
// without a tolerance.
double float_at(const app::ShellMessage& message, std::size_t at) { return std::bit_cast<double>(message.word(at)); }
// Gives null when the message carries no text, which is not the same as an empty text.
const std::string* text_of(const app::ShellMessage& message) { return message.attached<std::string>(app::kCommandTextAt); }

// ---- Stand-ins for the layers these commands reach ----

using onboarding_stand_ins::Onboarding;
using onboarding_stand_ins::Pages;
// The UI loop: holds the posted tasks until the test runs them.
struct Loop {
  std::vector<std::move_only_function<void()>> tasks;
  // When set, the runner reports false and drops the task, like a loop that no longer takes work.
  bool refuses = false;
  // The queue is moved out before the tasks run. A task that posts another one then adds it to the
  // emptied list, for the next run, and can't invalidate the loop over the current ones.
  void run() {
    auto taken = std::move(tasks);
    tasks.clear();
    for (auto& task : taken) task();
  }
};
// The widths keep the latest value for a label, while the hidden calls keep their order, so a test
// can check both what was reported and when.
struct Tracking final : SidebarPointerTracking {
  std::map<std::string, double, std::less<>> widths;
  std::vector<std::pair<std::string, bool>> hidden;
  void record_sidebar_width(std::string_view label, double width) override { widths[std::string(label)] = width; }
  void track_hidden_sidebar(const platform::host::WebviewWindow& caller, bool now_hidden) override {
    hidden.emplace_back(caller.label, now_hidden);
  }
};
struct WorkHost final : WorkHostState {
  bool running = false;
  int hand_overs_ended = 0;
  bool any_work_running() const override { return running; }
  void end_active_hand_overs() override { ++hand_overs_ended; }
};
struct Surface final : PanelSurface {
  int presented = 0;
  std::vector<ipc::PanelIntent> intents;
  std::optional<WindowSize> size;
  // Heights are kept as they arrive, in device pixels: a layout height of 400 at a scale of 2 is
  // recorded as 800.
  std::vector<double> resized;
  void present_panel() override { ++presented; }
  void apply_panel_intent(const ipc::PanelIntent& intent) override { intents.push_back(intent); }
  std::optional<WindowSize> panel_window_size() const override { return size; }
  void resize_panel_window(double height) override { resized.push_back(height); }
};
struct Recovery final : RendererRecoveryMarks {
  std::vector<std::string> alive;
  void mark_renderer_alive(std::string_view label) override { alive.emplace_back(label); }
};

// The program's dispatch table in a real host, with a shell whose mailbox the test reads.
class ChromeCommands : public ::testing::Test {
 protected:
  // The body runs after all members below are built, so it can share them with the host. The tests
  // keep the same pointers and can change or inspect an object after the host has it.
  ChromeCommands() {
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(ledger);
    // The pointer refers to the inner policy but shares ownership of the whole object, so the
    // parts the policy relies on live as long as the host holds it.
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    // The registry knows the one number 2: browser-2 is an open window, browser-9 is not.
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<OnboardingHostState>(onboarding));
    host.state().manage(std::shared_ptr<WebviewAddresses>(pages));
    // Main shows the onboarding address itself, which is what lets it use the commands reserved
    // for onboarding. No page is recorded for browser-2, so the same commands are refused there.
    onboarding->address = std::string(kOnboardingPage);
    pages->shown["main"] = std::string(kOnboardingPage);
    // The runner holds its own share of the loop. Its boolean result is part of the contract:
    // false means that the task will never run, and the command has to cope with that.
    host.state().manage(std::make_shared<MainThreadRunner>(MainThreadRunner{[loop = loop](auto task) {
      if (loop->refuses) return false;
      loop->tasks.push_back(std::move(task));
      return true;
    }}));
    host.state().manage(std::shared_ptr<SidebarPointerTracking>(tracking));
  }
  // The answer and the refusal lines the invoke wrote.
  std::pair<std::optional<InvokeAnswer>, std::size_t> invoke(std::string_view label, std::string_view command,
                                                              std::string body) {
    ::testing::internal::CaptureStderr();
    // The answer is read right after the call, so a command has to settle its resolver before
    // invoke returns. The log is counted by command name, which keeps other output on stderr out
    // of the result.
    host.invoke(label, command, json_body(std::move(body)));
    const std::string log = ::testing::internal::GetCapturedStderr();
    return {host.last(), count_lines_starting(log, "security: blocked " + std::string(command))};
  }
  std::optional<InvokeAnswer> answer(std::string_view label, std::string_view command, std::string body) {
    return invoke(label, command, std::move(body)).first;
  }
  // The message as the shell receives it, with whether it came inside an operation and inside a window's envelope.
  struct Sent {
    app::ShellMessage message;
    bool operation = false;
    bool scoped = false;
  };
  // Unwraps up to two layers: a window's envelope outside, an operation inside. A fatal assertion
  // can't be used in a function that returns a value, so an empty mailbox is reported and then
  // left by the early return.
  Sent take() {
    EXPECT_GT(shell.queued(), 0u) << "nothing was sent";
    if (shell.queued() == 0) return {};
    app::ShellMessage queued = app::recv_shell_message(*shell.state);
    const bool scoped = queued.kind() == app::kShellEnvelope;
    // The message belongs to the local queued, so its parts are moved out here before queued is
    // destroyed at the end of the function.
    auto& sent = const_cast<app::ShellMessage&>(queued.innermost());
    // An operation carries the real message as an attachment at offset 8. Without one, the
    // unwrapped message is itself what the shell acts on.
    if (auto operation = sent.detach<app::ShellMessage>(8); operation && sent.kind() == app::kShellOperation) {
      return {std::move(*operation), true, scoped};
    }
    return {std::move(sent), false, scoped};
  }
  // The flag is already up when the coordinator is registered, and nothing here lowers it again,
  // so whatever a test needs from a running program has to come before this call.
  void begin_shutdown() {
    auto coordinator = std::make_shared<ShutdownCoordinator>();
    coordinator->shutdown_begun.store(true);
    host.state().manage(coordinator);
  }

  admission_stand_ins::Shell shell;
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<Onboarding> onboarding = std::make_shared<Onboarding>();
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();
  std::shared_ptr<Tracking> tracking = std::make_shared<Tracking>();
  // Declared last and therefore destroyed first, while the shell and the objects registered above
  // still exist.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

// ---- Profiles ----

std::string avatar_json(std::string_view style, int color, int symbol, std::optional<std::string> photo = {}) {
  // The photo member is left out altogether when no token is given, which the bounds test uses to
  // show that the photo style needs one.
  std::string out = R"({"style":")" + std::string(style) + R"(","color":)" + std::to_string(color) +
                    R"(,"symbol":)" + std::to_string(symbol);
  if (photo) out += R"(,"photo":)" + as_json_text(*photo);
  return out + "}";
}

TEST_F(ChromeCommands, EachProfileCommandQueuesItsKindInThePlacesTheShellReads) {
  const app::ProfilePhoto picture = std::make_shared<const std::vector<std::uint8_t>>(3, 7);
  // The pick has to be in place before the loop, because the photo rows name its token and their
  // messages must carry this very pointer.
  pending_avatar_pick().replace("pick-1", picture);
  // A name of exactly the permitted length passes here; the refusal test below uses one byte more.
  const std::string longest(kMaxProfileNameBytes, 'n');
  // The defaults describe a message with neither photo nor flag, and those two are checked for
  // each row, so a part that slips in unasked fails as well as one that is lost.
  struct Case {
    std::string_view command;
    std::string body;
    std::uint8_t kind;
    std::optional<std::string> name;
    bool names_profile;
    std::optional<app::ProfileAvatar> avatar;
    bool photo = false;
    bool flag = false;
  };
  const auto profile = as_json_text(kProfile);
  const Case cases[] = {
      {"profile_rename", R"({"name":")" + longest + R"("})", 55, longest, false, std::nullopt},
      {"profiles_create", R"({"name":"Work","avatar":)" + avatar_json("symbol", 9, 15) + R"(,"andSwitch":true})", 56,
       "Work", false, app::ProfileAvatar::make(0, 9, 15, app::kAvatarStyleSymbol), false, true},
      {"profiles_create", R"({"name":"","avatar":)" + avatar_json("photo", 2, 0, "pick-1") + R"(,"andSwitch":false})",
       56, "", false, app::ProfileAvatar::make(0, 2, 0, app::kAvatarStylePhoto), true},
      {"profiles_rename", R"({"profile":)" + profile + R"(,"name":"Home"})", 58, "Home", true, std::nullopt},
      // The token of the latest pick serves several commands in a row.
      {"profiles_set_avatar", R"({"profile":)" + profile + R"(,"avatar":)" + avatar_json("photo", 0, 3, "pick-1") + "}",
       59, std::nullopt, true, app::ProfileAvatar::make(0, 0, 3, app::kAvatarStylePhoto), true},
      // Another style ignores a token that names nothing.
      {"profiles_set_avatar", R"({"profile":)" + profile + R"(,"avatar":)" + avatar_json("initials", 4, 0, "stale") +
                                  "}",
       59, std::nullopt, true, app::ProfileAvatar::make(0, 4, 0, app::kAvatarStyleInitials)},
      {"profiles_switch", R"({"profile":)" + profile + "}", 57, std::nullopt, true, std::nullopt},
      {"profiles_delete", R"({"profile":)" + profile + "}", 127, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body.substr(0, 70));
    const auto [reply, lines] = invoke("main", c.command, c.body);
    EXPECT_TRUE(accepted(reply)) << (reply ? reply->json : "no answer");
    EXPECT_EQ(lines, 0u);
    const Sent sent = take();
    EXPECT_TRUE(sent.operation);
    EXPECT_EQ(sent.message.kind(), c.kind);
    // The pointer becomes an optional so that no text and an empty text stay apart: a profile
    // created with the name "" must still carry that empty text.
    EXPECT_EQ(text_of(sent.message) ? std::optional<std::string>(*text_of(sent.message)) : std::nullopt, c.name);
    if (c.names_profile) EXPECT_EQ(ulid_at(sent.message, app::kCommandProfileAt), *core::parse_canonical_ulid(kProfile));
    if (c.avatar) EXPECT_EQ(sent.message.word(app::kAvatarAt), c.avatar->bits);
    const auto* photo = sent.message.attached<app::ProfilePhoto>(app::kPhotoAt);
    // This also holds the initials row to account: its stale token must neither refuse the command
    // nor attach a picture.
    EXPECT_EQ(photo != nullptr, c.photo);
    if (photo && c.photo) EXPECT_EQ(*photo, picture);  // the picked picture itself, not a copy
    EXPECT_EQ(sent.message.byte(app::kCommandFlagAt) != 0, c.flag);
    // One command queues one message; a second would also be read as the next row's result.
    EXPECT_EQ(shell.queued(), 0u);
  }
}

TEST_F(ChromeCommands, AvatarsPassOnlyWithinTheirBoundsAndWithTheLatestPick) {
  const auto picture = std::make_shared<const std::vector<std::uint8_t>>(4, 1);
  pending_avatar_pick().replace("first", picture);
  // Both picks hold the same picture, so the refusal of "first" below comes from the replaced
  // token and not from the bytes.
  pending_avatar_pick().replace("second", picture);
  const std::string long_token(kMaxAvatarTokenBytes + 1, 't');
  const auto set_avatar = [](const std::string& avatar) {
    return R"({"profile":)" + as_json_text(kProfile) + R"(,"avatar":)" + avatar + "}";
  };
  struct Case {
    std::string avatar;
    bool queued;
  };
  // Colours run up to 9 and symbols up to 15: the symbol row with 9 and 15 passes, 10 and 16 are
  // refused. A current token doesn't help a photo whose colour is 10.
  const Case cases[] = {
      {avatar_json("photo", 1, 1, "second"), true},
      {avatar_json("photo", 1, 1, "first"), false},  // replaced since
      {avatar_json("photo", 1, 1), false},
      {avatar_json("photo", 1, 1, long_token), false},
      {avatar_json("photo", 10, 1, "second"), false},
      {avatar_json("symbol", 9, 15), true},
      {avatar_json("symbol", 10, 0), false},
      {avatar_json("initials", 0, 16), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avatar);
    const auto reply = answer("main", "profiles_set_avatar", set_avatar(c.avatar));
    if (c.queued) {
      EXPECT_TRUE(accepted(reply));
      // Taken out so that the check below sees a leftover and not this message.
      static_cast<void>(take());
    } else {
      EXPECT_EQ(reply, kRefused);
    }
    EXPECT_EQ(shell.queued(), 0u);
  }
  // 256 is no unsigned byte: the argument does not decode.
  const auto wide = answer("main", "profiles_set_avatar", set_avatar(avatar_json("initials", 256, 0)));
  ASSERT_TRUE(wide);
  // A colour of 10 decodes and gets the ordinary refusal, but 256 already fails in decoding, so
  // the answer is a failure that names the argument and the command.
  EXPECT_FALSE(wide->ok);
  EXPECT_NE(wide->json.find("invalid args `avatar` for command `profiles_set_avatar`"), std::string::npos) << wide->json;
  // Leaving out andSwitch fails the call; it is not taken as false.
  const auto missing = answer("main", "profiles_create", R"({"name":"a","avatar":)" + avatar_json("symbol", 1, 1) + "}");
  EXPECT_TRUE(fails_with(missing, ipc::missing_argument_text("profiles_create", "andSwitch")));
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(ChromeCommands, ProfileRefusalsAnswerTheRefusedAdmission) {
  const std::string over(kMaxProfileNameBytes + 1, 'n');
  // The 26 characters of a valid identifier and 39 zeros make 65, so the text starts well and is
  // wrong by its length alone.
  const std::string long_id = std::string(kProfile) + std::string(39, '0');
  ASSERT_EQ(long_id.size(), 65u);
  const auto profile = [](std::string_view text) { return R"({"profile":)" + as_json_text(text) + "}"; };
  struct Case {
    std::string_view label;
    std::string_view command;
    std::string body;
    // Bad arguments are refused in silence. A line is expected where the web view has no right to
    // the command, apart from the browser window row explained below.
    bool logged;
  };
  const Case cases[] = {
      {"main", "profiles_delete", profile(kLowerProfile), false},
      {"main", "profiles_delete", profile(long_id), false},
      {"panel", "profiles_delete", profile(kProfile), true},
      {"main", "profiles_switch", profile(kLowerProfile), false},
      // The identifier comes before the caller: a refused caller with a bad profile writes nothing.
      {"panel", "profiles_switch", profile(kLowerProfile), false},
      {"panel", "profiles_switch", profile(kProfile), true},
      {"main", "profiles_rename", R"({"profile":)" + as_json_text(kProfile) + R"(,"name":")" + over + R"("})", false},
      {"main", "profiles_create",
       R"({"name":")" + over + R"(","avatar":)" + avatar_json("symbol", 1, 1) + R"(,"andSwitch":true})", false},
      {"main", "profile_rename", R"({"name":")" + over + R"("})", false},
      // A browser window that does not show onboarding is refused without a line.
      {"browser-2", "profile_rename", R"({"name":"a"})", false},
      {"panel", "profile_rename", R"({"name":"a"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.command) + " " + c.body.substr(0, 60));
    const auto [reply, lines] = invoke(c.label, c.command, c.body);
    EXPECT_EQ(reply, kRefused);
    EXPECT_EQ(lines, c.logged ? 1u : 0u);
    EXPECT_EQ(shell.queued(), 0u);
  }
  // Window, page and name would pass while onboarding runs, so the refusal comes from its end
  // alone.
  onboarding->done = true;
  EXPECT_EQ(answer("main", "profile_rename", R"({"name":"a"})"), kRefused);
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(ChromeCommands, OnceShutdownBeganOnlyTheDeletionStillQueues) {
  begin_shutdown();
  const auto [created, lines] = invoke(
      "main", "profiles_create", R"({"name":"a","avatar":)" + avatar_json("symbol", 1, 1) + R"(,"andSwitch":true})");
  EXPECT_EQ(created, kRefused);
  // Shutdown is no fault of the caller, so the refusal must not appear as a security line.
  EXPECT_EQ(lines, 0u);
  EXPECT_EQ(answer("main", "profiles_switch", R"({"profile":)" + as_json_text(kProfile) + "}"), kRefused);
  EXPECT_EQ(shell.queued(), 0u);
  // The earlier refusals left the mailbox empty, so the message taken next can only be this
  // deletion.
  EXPECT_TRUE(accepted(answer("main", "profiles_delete", R"({"profile":)" + as_json_text(kProfile) + "}")));
  EXPECT_EQ(take().message.kind(), 127);
}

// ---- Divider, sidebar, frame dialogs, essentials ----

TEST_F(ChromeCommands, DividerPointsAreSentWithinAMillionAndTheReleaseNeedsBothOrNeither) {
  struct Case {
    std::string_view command;
    std::string body;
    std::optional<std::uint8_t> kind;  // none: nothing sent
  };
  // The limit itself is included, with either sign: 1000000 is sent, 1000000.5 is not. A point
  // outside is dropped rather than clamped, and the page still gets null.
  const Case points[] = {
      {"divider_drag", R"({"x":1000000,"y":-1000000})", 98},
      {"divider_grab", R"({"x":3.5,"y":4})", 97},
      {"divider_drag", R"({"x":1000000.5,"y":0})", std::nullopt},
      {"divider_grab", R"({"x":0,"y":-1000000.5})", std::nullopt},
  };
  for (const Case& c : points) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    EXPECT_EQ(answer("main", c.command, c.body), kNull);
    ASSERT_EQ(shell.queued(), c.kind ? 1u : 0u);
    if (!c.kind) continue;
    const Sent sent = take();
    EXPECT_FALSE(sent.operation);
    EXPECT_EQ(sent.message.kind(), *c.kind);
    // Kind 98 belongs to the drag row at the limits, kind 97 to the grab row with 3.5 and 4. The
    // exact comparison shows that fractions survive.
    EXPECT_EQ(float_at(sent.message, 8), *c.kind == 98 ? 1'000'000 : 3.5);
    EXPECT_EQ(float_at(sent.message, 16), *c.kind == 98 ? -1'000'000 : 4);
  }
  EXPECT_EQ(answer("panel", "divider_drag", R"({"x":1,"y":1})"), kNull);
  EXPECT_EQ(shell.queued(), 0u);

  // A null coordinate counts as absent, so the second body is half a point like the first. The
  // third has both, but y lies one past the limit.
  for (const std::string body : {R"({"x":1})", R"({"y":1,"x":null})", R"({"x":1,"y":1000001})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(answer("main", "divider_release", body), kRefused);
    EXPECT_EQ(shell.queued(), 0u);
  }
  EXPECT_TRUE(accepted(answer("main", "divider_release", "{}")));
  Sent released = take();
  EXPECT_TRUE(released.operation);
  EXPECT_EQ(released.message.kind(), 99);
  // The flag says whether a point came along. With 0, as for an empty body, there is no point to
  // read at offsets 8 and 16.
  EXPECT_EQ(released.message.byte(app::kCommandFlagAt), 0);
  EXPECT_TRUE(accepted(answer("main", "divider_release", R"({"x":-2,"y":7})")));
  released = take();
  EXPECT_EQ(released.message.byte(app::kCommandFlagAt), 1);
  EXPECT_EQ(float_at(released.message, 8), -2);
  EXPECT_EQ(float_at(released.message, 16), 7);
}

TEST_F(ChromeCommands, ASidebarWidthIsRecordedAndSentOnlyWithinItsBoundsAndRevision) {
  struct Case {
    std::string body;
    bool applied;
  };
  // Widths from 56 to 460 are taken, both ends included. The revision must be a whole number from
  // 1 to 9007199254740991, which is 2^53 - 1, the last point up to which a double tells
  // neighbouring integers apart; one more is refused.
  const Case cases[] = {
      {R"({"width":56,"animate":true,"revision":1})", true},
      {R"({"width":460,"animate":false,"revision":9007199254740991})", true},
      {R"({"width":55.9,"animate":true,"revision":1})", false},
      {R"({"width":460.1,"animate":true,"revision":1})", false},
      {R"({"width":200,"animate":true,"revision":0})", false},
      {R"({"width":200,"animate":true,"revision":1.5})", false},
      {R"({"width":200,"animate":true,"revision":9007199254740992})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The recorded widths last through the loop, so they are cleared or an earlier row could pass
    // for this one.
    tracking->widths.clear();
    EXPECT_EQ(answer("browser-2", "sidebar_set_width", c.body), kNull);
    // The width reaches the window layer only after the command answered, on the UI loop.
    EXPECT_TRUE(tracking->widths.empty());
    loop->run();
    ASSERT_EQ(shell.queued(), c.applied ? 1u : 0u);
    if (!c.applied) {
      EXPECT_TRUE(tracking->widths.empty());
      continue;
    }
    const Sent sent = take();
    EXPECT_FALSE(sent.operation);
    EXPECT_EQ(sent.message.kind(), 83);
    const double width = float_at(sent.message, 8);
    // The recorded width is compared with the one in the message, so the window layer and the
    // shell can't end up with different values.
    EXPECT_EQ(tracking->widths, (std::map<std::string, double, std::less<>>{{"browser-2", width}}));
    // Of the two applied rows, the one with width 56 asks for animation, so the width is enough to
    // tell which flag to expect.
    EXPECT_EQ(sent.message.byte(app::kCommandFlagAt), width == 56 ? 1 : 0);
  }
  // A loop that takes nothing leaves the message to go out anyway.
  loop->refuses = true;
  EXPECT_EQ(answer("main", "sidebar_set_width", R"({"width":300,"animate":false,"revision":2})"), kNull);
  EXPECT_EQ(take().message.kind(), 83);
  EXPECT_EQ(answer("panel", "sidebar_set_width", R"({"width":300,"animate":false,"revision":2})"), kNull);
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(ChromeCommands, TheSidebarsHiddenPeekGuideAndModalMessages) {
  EXPECT_EQ(answer("main", "sidebar_set_hidden", R"({"hidden":false,"pageOnly":true})"), kNull);
  Sent sent = take();
  EXPECT_EQ(sent.message.kind(), 84);
  EXPECT_EQ(sent.message.byte(8), 1);  // page-only hides the sidebar too
  // Byte 9 keeps page-only apart, since byte 8 alone reads the same for a sidebar hidden in the
  // ordinary way.
  EXPECT_EQ(sent.message.byte(9), 1);
  loop->run();
  // The window layer gets the combined value: hidden was false in the request, but page-only makes
  // it true.
  EXPECT_EQ(tracking->hidden, (std::vector<std::pair<std::string, bool>>{{"main", true}}));
  EXPECT_EQ(answer("main", "sidebar_set_hidden", R"({"hidden":false,"pageOnly":false})"), kNull);
  EXPECT_EQ(take().message.byte(8), 0);
  loop->run();
  EXPECT_EQ(tracking->hidden.back(), (std::pair<std::string, bool>{"main", false}));

  EXPECT_EQ(answer("main", "sidebar_resize_guide", "{}"), kTrue);
  sent = take();
  EXPECT_EQ(sent.message.kind(), 87);
  // Byte 8 tells whether a width follows at offset 16, so a guide without one can't be mistaken
  // for a width of zero.
  EXPECT_EQ(sent.message.byte(8), 0);
  EXPECT_EQ(answer("main", "sidebar_resize_guide", R"({"width":300})"), kTrue);
  sent = take();
  EXPECT_EQ(sent.message.byte(8), 1);
  EXPECT_EQ(float_at(sent.message, 16), 300);
  // Unlike the width command, this one answers whether it sent anything. 500 lies above the 460
  // that sidebar_set_width still takes.
  EXPECT_EQ(answer("main", "sidebar_resize_guide", R"({"width":500})"), kFalse);
  EXPECT_EQ(answer("panel", "sidebar_resize_guide", "{}"), kFalse);
  EXPECT_EQ(shell.queued(), 0u);

  // A missing lights argument fails the call before anything is queued, so the message taken below
  // belongs to the complete request.
  const auto no_lights = answer("main", "sidebar_peek", R"({"peek":true,"slide":true})");
  EXPECT_TRUE(fails_with(no_lights, ipc::missing_argument_text("sidebar_peek", "lights")));
  EXPECT_EQ(answer("main", "sidebar_peek", R"({"peek":true,"lights":false,"slide":false})"), kNull);
  sent = take();
  EXPECT_EQ(sent.message.kind(), 85);
  EXPECT_EQ(sent.message.byte(8), 1);
  EXPECT_EQ(sent.message.byte(9), 0);

  EXPECT_EQ(answer("main", "chrome_modal", R"({"open":true})"), kNull);
  sent = take();
  EXPECT_EQ(sent.message.kind(), 89);
  EXPECT_EQ(sent.message.byte(8), 1);
  begin_shutdown();
  // The answer stays null after shutdown began; only the empty mailbox shows that the message was
  // dropped.
  EXPECT_EQ(answer("main", "chrome_modal", R"({"open":false})"), kNull);
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(ChromeCommands, EssentialSitesComeOnlyFromOnboardingAndWithin32Bytes) {
  // The longest permitted site passes, and the same text with one more s is refused further down.
  const std::string site(kMaxEssentialSiteBytes, 's');
  EXPECT_TRUE(accepted(answer("main", "essentials_keep", R"({"site":")" + site + R"("})")));
  Sent sent = take();
  EXPECT_TRUE(sent.operation);
  EXPECT_EQ(sent.message.kind(), 53);
  ASSERT_TRUE(text_of(sent.message));
  EXPECT_EQ(*text_of(sent.message), site);
  EXPECT_TRUE(accepted(answer("main", "essentials_release", R"({"site":"news"})")));
  EXPECT_EQ(take().message.kind(), 54);
  EXPECT_EQ(answer("main", "essentials_keep", R"({"site":")" + site + R"(s"})"), kRefused);
  // An open browser window isn't enough: it shows no onboarding page, so even a short site is
  // refused there.
  EXPECT_EQ(answer("browser-2", "essentials_keep", R"({"site":"news"})"), kRefused);
  EXPECT_EQ(shell.queued(), 0u);
}

// ---- Work pane ----

std::string pane_body(const std::string& target, std::string_view rect) {
  return R"({"target":)" + target + R"(,"rect":)" + std::string(rect) + "}";
}
const std::string kPlainRect = R"({"x":10,"y":20,"width":300,"height":200})";

TEST_F(ChromeCommands, TheWorkPaneIsShownOnlyForAValidRectangleAndTarget) {
  const auto url = [](std::string_view text) { return R"({"kind":"url","url":)" + as_json_text(text) + "}"; };
  const std::string tab = R"({"kind":"tab","id":)" + as_json_text(kLowerProfile) + "}";
  struct Case {
    std::string body;
    bool queued;
  };
  // The doubled backslash reaches the JSON as the escape for a tab, so that address decodes to one
  // with a control character at its end. The last tab id has 25 characters, one short of an
  // identifier. A width of 1000000 is still valid, while a width of 0 or an x of 1000001 is not.
  const Case cases[] = {
      {pane_body(url("http://a.example/x"), kPlainRect), true},
      {pane_body(tab, kPlainRect), true},  // lower case names the tab too
      {pane_body(url("https://a.example/"), R"({"x":0,"y":0,"width":1000000,"height":1})"), true},
      {pane_body(url("https://a.example/"), R"({"x":0,"y":0,"width":0,"height":1})"), false},
      {pane_body(url("https://a.example/"), R"({"x":1000001,"y":0,"width":1,"height":1})"), false},
      {pane_body(url("https://user@a.example/"), kPlainRect), false},
      {pane_body(url("https://a.example/\\t"), kPlainRect), false},
      {pane_body(url("file:///etc/passwd"), kPlainRect), false},
      {pane_body(R"({"kind":"tab","id":"01HZX3K5Q8M4N7P2R9S6T1V0W"})", kPlainRect), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = answer("main", "work_pane_show", c.body);
    if (!c.queued) {
      EXPECT_EQ(reply, kRefused);
      EXPECT_EQ(shell.queued(), 0u);
      continue;
    }
    EXPECT_TRUE(accepted(reply));
    const Sent sent = take();
    EXPECT_TRUE(sent.operation);
    EXPECT_EQ(sent.message.kind(), 91);
    // A tab target gives no address here, and then the item id is checked instead; the lower-case
    // text must come out as the same id as the upper-case one.
    if (const std::string* sent_url = app::work_pane_url(sent.message)) {
      EXPECT_NE(c.body.find(*sent_url), std::string::npos);  // as sent
    } else {
      EXPECT_EQ(app::command_item(sent.message), core::ids::ItemId(*core::parse_canonical_ulid(kProfile)));
    }
  }
  EXPECT_TRUE(accepted(answer("main", "work_pane_show", pane_body(url("http://a.example/"), kPlainRect))));
  EXPECT_EQ(app::work_pane_rect(take().message), (app::PaneRect{10, 20, 300, 200}));
}

TEST_F(ChromeCommands, PaneMovesAreSentWithoutATokenAndAHideEndsTheHandOversFirst) {
  // The largest 32-bit number shows that the generation is carried whole. A move is sent outside
  // an operation, so null is all the page gets, and the bad rectangle below looks the same to it.
  EXPECT_EQ(answer("main", "work_pane_set_rect", R"({"rect":)" + kPlainRect + R"(,"generation":4294967295})"), kNull);
  Sent sent = take();
  EXPECT_FALSE(sent.operation);
  EXPECT_EQ(sent.message.kind(), 92);
  EXPECT_EQ(sent.message.u32(app::kWorkPaneGenerationAt), 4'294'967'295u);
  EXPECT_EQ(app::work_pane_rect(sent.message), (app::PaneRect{10, 20, 300, 200}));
  EXPECT_EQ(answer("main", "work_pane_set_rect", R"({"rect":{"x":0,"y":0,"width":1,"height":0},"generation":1})"),
            kNull);
  EXPECT_EQ(shell.queued(), 0u);
  // JSON carries no NaN: the rule itself refuses it.
  EXPECT_FALSE(check_work_pane_rect({0, 0, 1, std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_FALSE(check_work_pane_rect({std::numeric_limits<double>::infinity(), 0, 1, 1}));

  const auto work = std::make_shared<WorkHost>();
  host.state().manage(std::shared_ptr<WorkHostState>(work));
  // The caller has to be checked before the hand-overs are ended: a refused panel must leave the
  // count at 0, not merely the mailbox empty.
  EXPECT_EQ(answer("panel", "work_pane_hide", "{}"), kRefused);
  EXPECT_EQ(work->hand_overs_ended, 0);
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_TRUE(accepted(answer("main", "work_pane_hide", "{}")));
  EXPECT_EQ(work->hand_overs_ended, 1);
  sent = take();
  EXPECT_TRUE(sent.operation);
  EXPECT_EQ(sent.message.kind(), 93);
}

TEST_F(ChromeCommands, WorkRunningAsksTheWorkHostOnlyForABrowserWindow) {
  EXPECT_EQ(answer("main", "work_running", "{}"), kFalse);  // no Work host
  const auto work = std::make_shared<WorkHost>();
  work->running = true;
  host.state().manage(std::shared_ptr<WorkHostState>(work));
  EXPECT_EQ(answer("main", "work_running", "{}"), kTrue);
  // Work is still marked as running, so this false can only come from the check of the caller.
  EXPECT_EQ(answer("panel", "work_running", "{}"), kFalse);
  work->running = false;
  EXPECT_EQ(answer("browser-2", "work_running", "{}"), kFalse);
}

TEST_F(ChromeCommands, ASignInIsCancelledOnlyForItsOwnRequestWhileItListens) {
  // The address of the fixture makes the connection name distinct, so entries that other tests
  // leave among the sign-ins can't be hit. The registry is reached without the host and isn't
  // rebuilt with it.
  const std::string connection = "conn-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  const auto signal = connection_sign_ins().put(std::string(kProfile), connection, "request-1");
  // Held in an optional so that the test can stop listening in the middle by resetting it.
  auto listener = std::make_optional(SignInCancellation::listen(signal));
  const auto cancel = [&](std::string_view profile, std::string_view request) {
    return R"({"expectedProfile":)" + as_json_text(profile) + R"(,"id":)" + as_json_text(connection) + R"(,"requestId":)" +
           as_json_text(request) + "}";
  };
  // Each of these three calls is wrong in one way: another request, the profile in lower case, or
  // a caller without the right. None may touch the signal, so its version stays at 0.
  EXPECT_EQ(answer("main", "work_cancel_connection_sign_in", cancel(kProfile, "request-2")), kFalse);
  EXPECT_EQ(answer("main", "work_cancel_connection_sign_in", cancel(kLowerProfile, "request-1")), kFalse);
  EXPECT_EQ(answer("panel", "work_cancel_connection_sign_in", cancel(kProfile, "request-1")), kFalse);
  EXPECT_FALSE(listener->cancelled());
  EXPECT_EQ(signal->version(), 0u);

  // The sign-in waits on its own thread and is woken by the cancellation.
  std::thread waiting([&] { listener->wait_cancelled(); });
  EXPECT_EQ(answer("main", "work_cancel_connection_sign_in", cancel(kProfile, "request-1")), kTrue);
  waiting.join();
  EXPECT_TRUE(listener->cancelled());
  EXPECT_EQ(signal->version(), 1u);
  // The entry stays; once nobody listens a cancellation has nowhere to go.
  listener.reset();
  EXPECT_EQ(signal->listeners(), 0u);
  EXPECT_EQ(answer("main", "work_cancel_connection_sign_in", cancel(kProfile, "request-1")), kFalse);
  const auto renewed = connection_sign_ins().put(std::string(kProfile), connection, "request-3");
  const auto again = SignInCancellation::listen(renewed);
  // A new request with a live listener could be cancelled as before, so the false answer below is
  // due to the shutdown alone.
  begin_shutdown();
  EXPECT_EQ(answer("main", "work_cancel_connection_sign_in", cancel(kProfile, "request-3")), kFalse);
  EXPECT_FALSE(again.cancelled());
}

// ---- Overlay panel ----

class PanelCommands : public ChromeCommands {
 protected:
  // Registered on top of the base fixture, so these tests run with an overlay that already exists.
  PanelCommands() { host.state().manage(overlay); }
  std::string layout(double height) {
    // The height is written with six decimals, as in 300.000000, which is still a valid JSON
    // number.
    return R"({"layout":{"height":)" + std::to_string(height) + R"(,"field":{"x":0,"y":0,"width":10,"height":10}}})";
  }
  double height() {
    return overlay->locked([](OverlayState::Fields& f) { return f.panel_height; });
  }
  std::uint64_t revision() {
    return overlay->locked([](OverlayState::Fields& f) { return f.layout_revision; });
  }

  std::shared_ptr<Surface> surface = std::make_shared<Surface>();
  // Built from surface, which therefore has to be declared before it.
  std::shared_ptr<OverlayState> overlay = std::make_shared<OverlayState>(surface);
};

TEST_F(PanelCommands, ALayoutSetsTheClampedHeightOnTheUiLoopAndBumpsTheRevision) {
  struct Case {
    double asked;
    std::optional<double> applied;
  };
  // Heights are clamped to 56 at the least and 600 at the most, so 20 becomes 56 and 900 becomes
  // 600. A height of 5'000 is not clamped but ignored, and the revision stays where it was.
  const Case cases[] = {{5'000, std::nullopt}, {20, 56}, {900, 600}, {300, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::uint64_t before = revision();
    const double before_height = height();
    EXPECT_EQ(answer("panel", "panel_layout", layout(c.asked)), kNull);
    EXPECT_EQ(height(), before_height);  // nothing before the loop runs
    loop->run();
    EXPECT_EQ(height(), c.applied.value_or(before_height));
    EXPECT_EQ(revision(), before + (c.applied ? 1 : 0));
  }
  // The height stays at 300 from the last row, since main may not lay out the panel.
  EXPECT_EQ(answer("main", "panel_layout", layout(100)), kNull);
  loop->run();
  EXPECT_EQ(height(), 300);

  // A visible panel's window follows by a pixel or more, in device pixels.
  overlay->locked([](OverlayState::Fields& f) { f.panel.visible = true; });
  // At a scale of 2 a height of 300 is 600 device pixels. The window has 600.5, so half a pixel is
  // missing and nothing is resized; 400 gives 800 and does resize it.
  surface->size = PanelSurface::WindowSize{600.5, 2};
  EXPECT_EQ(answer("panel", "panel_layout", layout(300)), kNull);
  loop->run();
  EXPECT_TRUE(surface->resized.empty());
  EXPECT_EQ(answer("panel", "panel_layout", layout(400)), kNull);
  loop->run();
  EXPECT_EQ(surface->resized, (std::vector<double>{800}));

  // While the switcher shows, or once stopped or closing, a layout changes nothing.
  const std::uint64_t settled = revision();
  overlay->locked([](OverlayState::Fields& f) { f.panel.switcher = ipc::TabSwitcherState{}; });
  EXPECT_EQ(answer("panel", "panel_layout", layout(100)), kNull);
  // With the switcher showing, the layout is turned away before a task is posted, so there is
  // nothing to run.
  EXPECT_TRUE(loop->tasks.empty());
  overlay->locked([](OverlayState::Fields& f) {
    f.panel.switcher.reset();
    f.stopped = true;
  });
  EXPECT_EQ(answer("panel", "panel_layout", layout(100)), kNull);
  // The loop is run in case a task was posted: it must find the overlay stopped and change
  // nothing.
  loop->run();
  EXPECT_EQ(revision(), settled);
  EXPECT_EQ(height(), 400);
}

// The panel's document, also one reloaded after a crash, is told the panel's appearance before it is shown.
TEST_F(PanelCommands, ReadyRaisesTheFlagTellsTheShellUnscopedAndAnswersThePanelsState) {
  const auto recovery = std::make_shared<Recovery>();
  host.state().manage(std::shared_ptr<RendererRecoveryMarks>(recovery));
  const auto reveal = std::make_shared<reveal_stand_ins::Services>();
  auto context = std::make_shared<RevealContext>();
  context->services = reveal;
  host.state().manage(std::move(context));
  // Another web view gets null and sets nothing off, neither a message nor a task.
  EXPECT_EQ(answer("main", "panel_ready", "{}"), kNull);
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_TRUE(loop->tasks.empty());
  // A name in the state makes the expected answer differ from that of an empty panel state, so a
  // default answer would fail.
  overlay->locked([](OverlayState::Fields& f) { f.panel.profile_name = "Home"; });
  ipc::PanelState expected;
  expected.profile_name = "Home";
  EXPECT_EQ(answer("panel", "panel_ready", "{}"), (InvokeAnswer{true, json::write(expected)}));
  EXPECT_TRUE(overlay->locked([](OverlayState::Fields& f) { return f.panel_ready; }));
  EXPECT_EQ(recovery->alive, (std::vector<std::string>{"panel"}));
  const Sent sent = take();
  EXPECT_EQ(sent.message.kind(), 118);
  EXPECT_FALSE(sent.scoped);
  EXPECT_FALSE(sent.operation);
  // The answer and the message go out first. Appearance and presentation wait for the loop, so the
  // document has its state before the panel is shown.
  EXPECT_EQ(surface->presented, 0);
  EXPECT_TRUE(reveal->appearances.empty());
  loop->run();
  EXPECT_EQ(surface->presented, 1);
  EXPECT_EQ(reveal->appearances, std::vector<std::string>{"panel"});
  begin_shutdown();
  // After shutdown began only the effect counts: the number of presentations stays at 1 even once
  // the loop has run.
  static_cast<void>(answer("panel", "panel_ready", "{}"));
  loop->run();
  EXPECT_EQ(surface->presented, 1);
}

TEST_F(PanelCommands, IntentsAreAppliedOnTheUiLoopForTheBrowserWindowsAndThePanel) {
  EXPECT_EQ(answer("main", "panel_intent", R"({"intent":{"type":"search"}})"), kTrue);
  EXPECT_EQ(answer("panel", "panel_intent", R"({"intent":{"type":"open","tool":"notes"}})"), kTrue);
  // True means that the loop took the intent, not that it was applied. Window 9 is not in the
  // registry, so its intent is refused on the spot.
  EXPECT_EQ(answer("browser-9", "panel_intent", R"({"intent":{"type":"search"}})"), kFalse);
  EXPECT_TRUE(surface->intents.empty());
  loop->run();
  EXPECT_EQ(surface->intents,
            (std::vector<ipc::PanelIntent>{ipc::panel_intent::Search{}, ipc::panel_intent::Open{ipc::ToolKind::Notes}}));
  EXPECT_EQ(answer("panel", "panel_hide", "{}"), kNull);
  EXPECT_EQ(answer("main", "panel_hide", "{}"), kNull);
  EXPECT_EQ(surface->intents.back(), ipc::PanelIntent(ipc::panel_intent::Dismiss{}));
  // Three are left: the search, the opened tool and a single dismissal. Hiding from the panel is
  // applied without a run of the loop, and the same call from main answers null but adds nothing.
  EXPECT_EQ(surface->intents.size(), 3u);
  loop->refuses = true;
  // If the loop doesn't take the task, the intent would be lost, so the page is told false.
  EXPECT_EQ(answer("main", "panel_intent", R"({"intent":{"type":"search"}})"), kFalse);
}

class EarlyPanelCommands : public ChromeCommands {
 protected:
  // Registers the waiting list but no overlay, the state of the program before the panel is built.
  EarlyPanelCommands() { host.state().manage(pending); }
  std::shared_ptr<PendingPanelIntents> pending = std::make_shared<PendingPanelIntents>();
};

TEST_F(EarlyPanelCommands, IntentsBeforeTheOverlayWaitUpToThirtyTwoAndWakeTheWaiterOnce) {
  int started = 0;
  pending->set_waiter([&started] { ++started; });
  // One more than fits: each call answers true, but the list keeps no more than kMaxPending, so
  // the page can't tell from the answer that the last one was not kept.
  for (std::size_t i = 0; i < PendingPanelIntents::kMaxPending + 1; ++i) {
    EXPECT_EQ(answer("main", "panel_intent", R"({"intent":{"type":"dismiss"}})"), kTrue);
  }
  loop->run();
  EXPECT_EQ(started, 1);
  // Taking the intents also empties the list, which the check after shutdown relies on. There the
  // answer is still true, yet nothing waits.
  EXPECT_EQ(pending->take_all().size(), PendingPanelIntents::kMaxPending);
  begin_shutdown();
  EXPECT_EQ(answer("main", "panel_intent", R"({"intent":{"type":"dismiss"}})"), kTrue);
  loop->run();
  EXPECT_TRUE(pending->take_all().empty());
}

// A panel that could not be built drops what waited for it and names why.
TEST_F(EarlyPanelCommands, AFailedConstructionDropsTheWaitingIntentsAndEditsAndSaysWhy) {
  WaitingLauncherEdits edits;
  ASSERT_TRUE(pending->append(ipc::panel_intent::Dismiss{}));
  ASSERT_TRUE(pending->append(ipc::panel_intent::Dismiss{}));
  ASSERT_TRUE(edits.hold({"tab-1", "https://a.example/"}));
  EXPECT_EQ(abandon_panel_construction(pending.get(), &edits, "no browser"),
            "launcher construction failed: no browser");
  EXPECT_TRUE(pending->take_all().empty());
  EXPECT_TRUE(edits.take().empty());
  // Either list may be absent; the reason is then the whole result.
  EXPECT_EQ(abandon_panel_construction(nullptr, nullptr, "x"), "launcher construction failed: x");
}

}  // namespace chrome_commands_test
