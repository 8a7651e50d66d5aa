/*
 * Sends the space commands through the program's own dispatch table and checks both the answer and
 * the message that reaches the shell's mailbox. An invoke runs on a recording host, which keeps
 * the last answer, while the log lines of a refused caller are counted from captured stderr.
 * Accepted commands are taken out of the mailbox and compared with the expected variant; refused
 * ones must leave it empty. A command meets its checks in a fixed order: decoding of the
 * arguments, then their values, then the caller, and the tests tell these apart by answer and log
 * line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/space_commands.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace space_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::count_lines_starting;
using core::ids::SpaceId;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// The two identifiers differ in their last character alone, Y against Z, so a mix-up of space and
// neighbour shows in a comparison. The third spells the first in lower case.
constexpr std::string_view kSpace = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kOther = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
constexpr std::string_view kLowerSpace = "01hzx3k5q8m4n7p2r9s6t1v0wy";
// A refusal is a successful answer with this body, not an error answer. The front-end has to read
// the accepted field to notice it.
const std::string kRefused = R"({"operation_id":null,"accepted":false})";
// Colour 9 is the highest that these tests see accepted; the refusal table sends 10.
const std::string kPlainLook = R"({"color":9})";

// The parse result is dereferenced without a check, so the text must be a canonical upper-case
// identifier.
SpaceId space_of(std::string_view text) { return SpaceId(*core::parse_canonical_ulid(text)); }
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The program's dispatch table in a real host, with a shell whose mailbox the test reads.
class SpaceCommands : public ::testing::Test {
 protected:
  SpaceCommands() {
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::make_shared<PendingOperationLedger>());
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
  }
  // The answer and the refusal lines the invoke wrote.
  std::pair<std::optional<InvokeAnswer>, std::size_t> invoke(std::string_view label, std::string_view command,
                                                              std::string body) {
    ::testing::internal::CaptureStderr();
    // The capture has to surround the invoke alone: lines written outside it would be missed or
    // counted for the wrong command.
    host.invoke(label, command, json_body(std::move(body)));
    const std::string log = ::testing::internal::GetCapturedStderr();
    return {host.last(), count_lines_starting(log, "security: blocked " + std::string(command))};
  }
  // The space command inside the queued operation of kind 75.
  std::optional<app::SpaceCommand> take_space_command() {
    // An empty mailbox is answered here, before the receive, so a missing message fails the test's
    // assertion on the optional.
    if (shell.queued() == 0) return std::nullopt;
    app::ShellMessage queued = app::recv_shell_message(*shell.state);
    // The command sits two layers deep: the innermost message carries the operation, and the
    // operation carries the command. Detaching takes a value out of its message and needs write
    // access, hence the cast on a message that this function received for itself. A missing
    // operation or one of another kind gives no command.
    auto& sent = const_cast<app::ShellMessage&>(queued.innermost());
    auto operation = sent.detach<app::ShellMessage>(8);
    if (!operation || operation->kind() != app::kSpaceCommandKind) return std::nullopt;
    return operation->detach<app::SpaceCommand>(app::kSpaceCommandAt);
  }

  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // The table is the one the program uses, so a command that is missing there or bound to another
  // handler fails here too.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

TEST_F(SpaceCommands, EachCommandQueuesItsVariantWithWhatItWasGiven) {
  using namespace app::space_command;
  // Exactly the limit in bytes, which must still be accepted; the refusal test adds one byte.
  const std::string longest(kMaxSpaceNameBytes, 'n');
  const core::SpaceLook plain{std::nullopt, std::nullopt, 9};
  const core::SpaceLook dressed{core::SpaceThemePreset{std::string(core::kDefaultThemeId)},
                                core::SpaceIconSymbol{19}, 0};
  struct Case {
    std::string_view command;
    std::string body;
    app::SpaceCommand expected;
  };
  // The expected values list their fields in another order than the JSON. Reorder takes the
  // neighbour first and the moved space second, and a neighbour that is null or left out both
  // become an empty optional.
  const Case cases[] = {
      {"spaces_create", R"({"name":")" + longest + R"(","look":)" + kPlainLook + "}", Create{plain, longest}},
      // An empty name is the shell's to judge.
      {"spaces_create", R"({"name":"","look":)" + kPlainLook + "}", Create{plain, ""}},
      {"spaces_create",
       R"({"name":"Work","look":{"icon":{"kind":"symbol","index":19},"color":0,"theme":{"kind":"preset","id":")" +
           std::string(core::kDefaultThemeId) + R"("}}})",
       Create{dressed, "Work"}},
      {"spaces_update", R"({"space":)" + quoted(kSpace) + R"(,"name":"Home","look":)" + kPlainLook + "}",
       Update{plain, space_of(kSpace), "Home"}},
      {"spaces_delete", R"({"space":)" + quoted(kSpace) + "}", Delete{space_of(kSpace)}},
      {"spaces_switch", R"({"space":)" + quoted(kSpace) + "}", Switch{space_of(kSpace)}},
      {"spaces_reorder", R"({"space":)" + quoted(kSpace) + R"(,"before":)" + quoted(kOther) + "}",
       Reorder{space_of(kOther), space_of(kSpace)}},
      {"spaces_reorder", R"({"space":)" + quoted(kSpace) + R"(,"before":null})", Reorder{std::nullopt, space_of(kSpace)}},
      {"spaces_reorder", R"({"space":)" + quoted(kSpace) + "}", Reorder{std::nullopt, space_of(kSpace)}},
      {"spaces_step", R"({"step":-1})", Step{-1}},
      {"spaces_step", R"({"step":1})", Step{1}},
      // The tab may be written in lower case; the space may not.
      {"spaces_move_tab", R"({"tab":"01hzx3k5q8m4n7p2r9s6t1v0wz","space":)" + quoted(kSpace) + "}",
       MoveTab{core::ids::ItemId(*core::parse_canonical_ulid(kOther)), space_of(kSpace)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body.substr(0, 80));
    const auto [answer, lines] = invoke("main", c.command, c.body);
    ASSERT_TRUE(answer && answer->ok);
    // The answer to an accepted command also carries an operation identifier, so only the accepted
    // field is looked for.
    EXPECT_NE(answer->json.find(R"("accepted":true)"), std::string::npos) << answer->json;
    EXPECT_EQ(lines, 0u);
    const auto sent = take_space_command();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, c.expected);
    EXPECT_EQ(app::space_command_number(*sent), app::space_command_number(c.expected));
    // Together with the command taken above this shows that one invoke queued exactly one message.
    EXPECT_EQ(shell.queued(), 0u);
  }
  // Fixed numbers are needed here, because the comparison in the loop takes both sides from the
  // same function and would pass after a renumbering.
  EXPECT_EQ(app::space_command_number(Create{}), 3);
  EXPECT_EQ(app::space_command_number(Reorder{}), 6);
  EXPECT_EQ(app::space_command_number(MoveTab{}), 9);
}

TEST_F(SpaceCommands, RefusalsAnswerTheRefusedAdmissionAndLogOnlyARefusedCaller) {
  const std::string over(kMaxSpaceNameBytes + 1, 'n');
  struct Case {
    std::string_view label;
    std::string_view command;
    std::string body;
    bool logged;
  };
  // Most value rows sit one step beyond something accepted in the test above: colour 10 after 9,
  // symbol 20 after 19, step 2 after 1, a name one byte over the limit. The short identifiers have
  // 25 characters where 26 are needed. The panel row with colour 10 shows that the look, like the
  // identifier, is judged before the caller.
  const Case cases[] = {
      {"main", "spaces_create", R"({"name":")" + over + R"(","look":)" + kPlainLook + "}", false},
      {"main", "spaces_create", R"({"name":"a","look":{"color":10}})", false},
      {"main", "spaces_create", R"({"name":"a","look":{"color":1,"icon":{"kind":"symbol","index":20}}})", false},
      {"main", "spaces_update", R"({"space":)" + quoted(kSpace) + R"(,"name":")" + over + R"(","look":{"color":1}})",
       false},
      {"main", "spaces_update", R"({"space":)" + quoted(kLowerSpace) + R"(,"name":"a","look":{"color":1}})", false},
      // The identifier is looked at before the caller: a refused caller with a bad space writes no line.
      {"panel", "spaces_update", R"({"space":)" + quoted(kLowerSpace) + R"(,"name":"a","look":{"color":1}})", false},
      {"panel", "spaces_update", R"({"space":)" + quoted(kSpace) + R"(,"name":"a","look":{"color":10}})", false},
      {"main", "spaces_delete", R"({"space":"01HZX3K5Q8M4N7P2R9S6T1V0W"})", false},
      {"main", "spaces_switch", R"({"space":)" + quoted(kLowerSpace) + "}", false},
      {"main", "spaces_reorder", R"({"space":)" + quoted(kSpace) + R"(,"before":"nope"})", false},
      {"main", "spaces_reorder", R"({"space":)" + quoted(kLowerSpace) + "}", false},
      {"main", "spaces_step", R"({"step":0})", false},
      {"main", "spaces_step", R"({"step":2})", false},
      {"main", "spaces_move_tab", R"({"tab":)" + quoted(kSpace) + R"(,"space":)" + quoted(kLowerSpace) + "}", false},
      {"main", "spaces_move_tab", R"({"tab":"01HZX3K5Q8M4N7P2R9S6T1V0W","space":)" + quoted(kSpace) + "}", false},
      // The panel is refused by every one of them, and each refusal is logged.
      {"panel", "spaces_create", R"({"name":"a","look":)" + kPlainLook + "}", true},
      {"panel", "spaces_update", R"({"space":)" + quoted(kSpace) + R"(,"name":"a","look":)" + kPlainLook + "}", true},
      {"panel", "spaces_delete", R"({"space":)" + quoted(kSpace) + "}", true},
      {"panel", "spaces_switch", R"({"space":)" + quoted(kSpace) + "}", true},
      {"panel", "spaces_reorder", R"({"space":)" + quoted(kSpace) + "}", true},
      {"panel", "spaces_step", R"({"step":1})", true},
      {"panel", "spaces_move_tab", R"({"tab":)" + quoted(kSpace) + R"(,"space":)" + quoted(kSpace) + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.command) + " " + c.body.substr(0, 80));
    const auto [answer, lines] = invoke(c.label, c.command, c.body);
    EXPECT_EQ(answer, (InvokeAnswer{true, kRefused}));
    EXPECT_EQ(lines, c.logged ? 1u : 0u);
    EXPECT_EQ(shell.queued(), 0u);
  }
}

TEST_F(SpaceCommands, AStepOutsideASignedByteIsNotAnArgument) {
  // 200 does not fit the range from -128 to 127, so decoding fails and the answer is an error. The
  // step of 2 in the refusal table does fit and gets the refused admission instead.
  const auto [answer, lines] = invoke("main", "spaces_step", R"({"step":200})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->json.find("invalid args `step` for command `spaces_step`"), std::string::npos) << answer->json;
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(SpaceCommands, AfterShutdownBeganEveryCommandIsRefusedWithoutALine) {
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  // The fixture manages no coordinator, so the tests above run without one; here it joins the
  // state before the first invoke.
  host.state().manage(coordinator);
  const std::pair<std::string_view, std::string> calls[] = {
      {"spaces_create", R"({"name":"a","look":)" + kPlainLook + "}"},
      {"spaces_update", R"({"space":)" + quoted(kSpace) + R"(,"name":"a","look":)" + kPlainLook + "}"},
      {"spaces_delete", R"({"space":)" + quoted(kSpace) + "}"},
      {"spaces_switch", R"({"space":)" + quoted(kSpace) + "}"},
      {"spaces_reorder", R"({"space":)" + quoted(kSpace) + "}"},
      {"spaces_step", R"({"step":1})"},
      {"spaces_move_tab", R"({"tab":)" + quoted(kSpace) + R"(,"space":)" + quoted(kSpace) + "}"},
  };
  // Each command is tried open and then closed. The first message must be taken out before the
  // flag is set, or the count after the refusal could not be zero, and the flag is cleared again
  // for the next command.
  for (const auto& [command, body] : calls) {
    SCOPED_TRACE(command);
    // Open: a coordinator that has not begun does not close anything.
    EXPECT_NE(invoke("main", command, body).first->json, kRefused);
    ASSERT_TRUE(take_space_command());
    coordinator->shutdown_begun.store(true);
    const auto [answer, lines] = invoke("main", command, body);
    EXPECT_EQ(answer, (InvokeAnswer{true, kRefused}));
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(shell.queued(), 0u);
    coordinator->shutdown_begun.store(false);
  }
}

}  // namespace space_commands_test
