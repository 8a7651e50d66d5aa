/*
 * Tests the rules that decide whether a recorded step is consistent: which status may go with
 * usage, evidence, answers, decisions and artifacts, and which bounds its texts and numbers keep.
 * Small builders make a step of some kind, and used, evidenced and with add one thing each to a
 * copy. The resulting tables of StepCase go through run, which calls check_step_fact. The last
 * three tests leave that path: one asks is_step_outcome_unconfirmed about steps directly, and two
 * call the checks for single texts.
 */
#include "nomvel/core/work/step_facts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "work/repeat.hpp"

namespace work_step_facts_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::runtime;
using testing_util::repeat;
namespace sk = step_kind;
using S = WorkStepStatus;

// One value shared by all steps with usage. The cases depend on whether usage is present, not on
// its figures.
constexpr WorkUsage kUsage{10, 0, 1, WorkUsageAccounting::Exact};

// Builds a step with a fresh id and no usage, evidence, account or artifacts, succeeded unless
// told otherwise. Turn is 1 because turn 0 is rejected. Some kinds need more before they pass: a
// succeeded turn needs usage, and a succeeded search needs evidence.
WorkStepFact step(WorkStepKindV1 kind, S status = S::Succeeded) {
  WorkStepFact s;
  s.id = ids::WorkStepId::generate();
  s.turn = 1;
  s.kind = std::move(kind);
  s.status = status;
  return s;
}

// The same step with one change.
WorkStepFact with(WorkStepFact s, const std::function<void(WorkStepFact&)>& change) {
  // The step was taken by value, so the change reaches only this copy and calls can be nested.
  // Lambdas with an auto& parameter fit too, as std::function calls them with a WorkStepFact&.
  change(s);
  return s;
}

// Usage belongs to settled work. A succeeded turn is rejected without it, while a steer, or a turn
// whose outcome is unknown, is rejected with it.
WorkStepFact used(WorkStepFact s) {
  s.usage = kUsage;
  return s;
}

// Whether evidence is allowed depends on kind and status. A succeeded search must have it and a
// succeeded read may; a failed search or read must not. A failed command may keep it, but a
// running one may not have it yet.
WorkStepFact evidenced(WorkStepFact s) {
  s.evidence = ids::WorkArtifactId::generate();
  return s;
}

// The host in this address matters to the account cases, where an account must name exactly
// mail.example.com; its parent example.com is refused. A verbatim text is valid only together with
// a goal.
sk::Read read(std::optional<std::string> goal = {}, std::optional<std::string> verbatim = {}) {
  return {"https://mail.example.com/inbox", std::move(goal), std::move(verbatim)};
}

// Leaves the consent source unset. It is tied to the purpose: the Context case sets one and
// passes, while a Question that sets one is rejected.
sk::Ask ask(std::vector<std::string> options, std::optional<std::string> answer = {},
            WorkAskPurposeV1 purpose = WorkAskPurposeV1::Question) {
  return {"Which one?", std::move(options), std::move(answer), purpose};
}

// Fills in valid texts, so that category, run_option, decision and the step's status decide the
// result. The site must stay in lower case, since a capital letter in it is a fault.
sk::Confirm confirm(WorkConfirmCategoryV1 category, bool run_option, std::optional<WorkConfirmDecisionV1> decision) {
  WorkConfirmV1 c;
  c.site = "chat.example.com";
  c.category = category;
  c.headline = "Send to #design as you?";
  c.action = "press Send";
  c.run_option = run_option;
  c.decision = decision;
  return {c};
}

sk::Finish finish(std::vector<std::string> followups, std::optional<std::string> title = {}) {
  return {std::move(followups), std::move(title)};
}

struct StepCase {
  const char* name;
  WorkStepFact step;
  WorkCheck expected;
};

// The comparison yields only kAccepted or kInvalid, with no reason. A rejected case therefore
// proves its rule only if the rest of the step is valid, which is why many have an accepted
// neighbour differing in one detail. EXPECT lets the remaining cases run, and the name tells which
// one failed.
void run(std::span<const StepCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(check_step_fact(c.step), c.expected) << c.name;
}

// Limits differ in unit as well as size. A goal is counted in bytes, 600 at most, while a discover
// query is counted in characters: 512 two-byte letters pass although they take 1,024 bytes.
// Control characters differ too: a goal allows none of those tried, but a verbatim text may hold
// tabs and line feeds, though not a carriage return.
TEST(StepFact, StatusUsageAndReads) {
  const auto account = [](std::string host, bool badge) {
    // Captures by value because the returned change runs after account has returned, when
    // references to host and badge would dangle.
    return [=](WorkStepFact& s) { s.account = WorkPageAccountV1{host, badge}; };
  };
  const StepCase cases[] = {
      {"settled turn with usage", used(step(sk::Turn{})), kAccepted},
      {"running turn", step(sk::Turn{}, S::Running), kInvalid},
      {"succeeded turn without usage", step(sk::Turn{}), kInvalid},
      {"outcome_unknown turn without usage", step(sk::Turn{}, S::OutcomeUnknown), kAccepted},
      {"outcome_unknown turn with usage", used(step(sk::Turn{}, S::OutcomeUnknown)), kInvalid},
      {"running read without usage", step(read(), S::Running), kAccepted},
      {"a steer never carries usage", used(step(sk::Steer{"stop"})), kInvalid},
      {"succeeded search with evidence", evidenced(used(step(sk::Search{"rain"}))), kAccepted},
      {"succeeded search without evidence", used(step(sk::Search{"rain"})), kInvalid},
      {"failed search with evidence", evidenced(used(step(sk::Search{"rain"}, S::Failed))), kInvalid},
      // A read names the record of the page it showed, or none when the store could not keep it.
      {"succeeded read with the page's record", evidenced(used(step(read()))), kAccepted},
      {"succeeded read without a record", used(step(read())), kAccepted},
      {"failed read with a record", evidenced(used(step(read(), S::Failed))), kInvalid},
      {"read of a fragment URL", used(step(sk::Read{"https://example.com/#top", {}, {}})), kInvalid},
      // Only a page of this computer is read over plain http.
      {"read of this computer over http", used(step(sk::Read{"http://127.0.0.1:4000/hours", {}, {}})), kAccepted},
      {"read of a public page over http", used(step(sk::Read{"http://example.com/", {}, {}})), kInvalid},
      {"read of the person's network over http", used(step(sk::Read{"http://192.168.1.20/", {}, {}})), kInvalid},
      {"verbatim without goal", used(step(read({}, "Hello"))), kInvalid},
      {"goal of 600 bytes", used(step(read(repeat("g", 600)))), kAccepted},
      {"goal of 601 bytes", used(step(read(repeat("g", 601)))), kInvalid},
      {"goal with a tab", used(step(read("reply\tnow"))), kInvalid},
      {"goal with a line feed", used(step(read("reply\nnow"))), kInvalid},
      {"goal with U+0085", used(step(read("reply\xC2\x85now"))), kInvalid},
      {"verbatim with tab and line feeds", used(step(read("reply", "Dear\tAnn,\n\nthanks\n"))), kAccepted},
      {"verbatim with CR", used(step(read("reply", "Dear Ann,\r\nthanks"))), kInvalid},
      {"verbatim of 3,501 bytes", used(step(read("reply", repeat("v", 3501)))), kInvalid},
      {"account on its own host", with(used(step(read())), account("mail.example.com", true)), kAccepted},
      {"account on a parent domain", with(used(step(read())), account("example.com", true)), kInvalid},
      {"account without badge", with(used(step(read())), account("mail.example.com", false)), kInvalid},
      {"account on a search", with(evidenced(used(step(sk::Search{"q"}))), account("mail.example.com", true)),
       kInvalid},
      {"read with a blank collection",
       with(used(step(read())), [](auto& s) { std::get<sk::Read>(s.kind).collection.emplace(); }), kInvalid},
      {"discover with a blank collection", used(step(sk::Discover{"rain", collection::WorkBrowseCollection{}})),
       kInvalid},
      {"discover of 512 characters", used(step(sk::Discover{repeat("\xC3\xA9", 512)})), kAccepted},
      {"discover of 513 characters", used(step(sk::Discover{repeat("d", 513)})), kInvalid},
      {"edit_block", step(sk::EditBlock{ids::WorkArtifactId::generate().to_string(), "12"}), kAccepted},
      {"edit_block lower-case resource", step(sk::EditBlock{"01hzzzzzzzzzzzzzzzzzzzzzzz", "12"}), kInvalid},
      {"edit_block revision 0", step(sk::EditBlock{ids::WorkArtifactId::generate().to_string(), "0"}), kInvalid},
      {"note of 513 bytes", with(used(step(sk::Turn{})), [](auto& s) { s.note = repeat("n", 513); }), kInvalid},
      {"turn 0", with(used(step(sk::Turn{})), [](auto& s) { s.turn = 0; }), kInvalid},
  };
  run(cases);
}

// Numeric ranges are tried at both ends and one step outside: depth 1 to 3, timeout 1 to 600,
// limit 1 to 2,000. A read_file offset starts at 1, so 0 is rejected.
TEST(StepFact, FieldBounds) {
  // An absolute path, as a relative one such as "work" is rejected. It also serves as the chosen
  // folder in the ask cases.
  const std::string dir = "C:\\work";
  // Evidence is present in accepted and rejected cases alike, so the depth alone decides the
  // result.
  const auto list = [&](std::uint8_t depth) { return evidenced(step(sk::List{dir, depth})); };
  const auto read_file = [&](std::optional<std::uint32_t> offset, std::optional<std::uint32_t> limit) {
    return evidenced(step(sk::ReadFile{dir + "\\a.txt", offset, limit}));
  };
  const auto command = [&](std::uint32_t timeout) {
    // Running, so no result has to be attached and only the timeout is under test.
    return step(sk::RunCommand{dir, "make test", timeout, true}, S::Running);
  };
  std::vector<std::string> nine;
  // Gives nine different one-letter options, "a" to "i". They must differ, because two equal
  // options are a fault of their own and would hide the one about the count.
  for (char c = 'a'; c < 'j'; ++c) nine.emplace_back(1, c);
  // Drops the last option to land exactly on the accepted maximum of eight.
  const std::vector<std::string> eight(nine.begin(), nine.end() - 1);
  // Used twice below: rejected without a local record, accepted once that record names a folder.
  // The same folder on a plain question is rejected.
  const auto folder_ask = ask({"Yes", "No"}, {}, WorkAskPurposeV1::Folder);
  // An ask has an answer exactly when it succeeded: the cases reject success without one and
  // cancellation with one. The text with a NUL passes its length of 3 to std::string, which would
  // otherwise stop at the NUL and hold a valid "a". Empty content is fine for write_file, but
  // edit_file needs a passage to find.
  const StepCase cases[] = {
      {"list depth 1", list(1), kAccepted},
      {"list depth 3", list(3), kAccepted},
      {"list depth 0", list(0), kInvalid},
      {"list depth 4", list(4), kInvalid},
      {"list of a relative path", evidenced(step(sk::List{"work", {}})), kInvalid},
      {"read_file offset 1", read_file(1, {}), kAccepted},
      {"read_file offset 0", read_file(0, {}), kInvalid},
      {"read_file limit 2,000", read_file({}, 2000), kAccepted},
      {"read_file limit 2,001", read_file({}, 2001), kInvalid},
      {"read_file limit 0", read_file({}, 0), kInvalid},
      {"run_command timeout 600", command(600), kAccepted},
      {"run_command timeout 601", command(601), kInvalid},
      {"run_command timeout 0", command(0), kInvalid},
      {"run_command with a line feed", step(sk::RunCommand{dir, "a\nb", {}, {}}, S::Running), kInvalid},
      {"search_files glob of 257 bytes",
       evidenced(step(sk::SearchFiles{dir, "TODO", repeat("*", 257), false})), kInvalid},
      {"write_file with a NUL", step(sk::WriteFile{dir + "\\a", std::string("a\0b", 3), {}}, S::Running), kInvalid},
      {"empty write_file", step(sk::WriteFile{dir + "\\a", "", {}}, S::Running), kAccepted},
      {"write_file of 65,537 bytes", step(sk::WriteFile{dir + "\\a", repeat("w", 65537), {}}, S::Running), kInvalid},
      {"edit_file without a passage", step(sk::EditFile{dir + "\\a", "", "x", {}, {}}, S::Running), kInvalid},
      {"ask with 8 options", step(ask(eight), S::Running), kAccepted},
      {"ask with 9 options", step(ask(nine), S::Running), kInvalid},
      {"ask with two equal options", step(ask({"Yes", "Yes"}), S::Running), kInvalid},
      {"succeeded ask with an answer", step(ask({"Yes", "No"}, "Yes")), kAccepted},
      {"succeeded ask without an answer", step(ask({"Yes", "No"})), kInvalid},
      {"cancelled ask with an answer", step(ask({"Yes", "No"}, "Yes"), S::Cancelled), kInvalid},
      {"folder ask without a local record", step(folder_ask, S::Running), kInvalid},
      {"folder ask with its folder",
       with(step(folder_ask, S::Running), [&](auto& s) { s.local = WorkLocalStepV1{}; s.local->folder = dir; }), kAccepted},
      {"context ask with its source",
       with(step(ask({"Allow", "Not now"}, {}, WorkAskPurposeV1::Context), S::Running),
            [](auto& s) { std::get<sk::Ask>(s.kind).consent = personal::WorkContextConsentSource::Tabs; }),
       kAccepted},
      {"question ask with a consent source",
       with(step(ask({"Allow", "Not now"}), S::Running),
            [](auto& s) { std::get<sk::Ask>(s.kind).consent = personal::WorkContextConsentSource::Tabs; }),
       kInvalid},
      {"question ask with a folder",
       with(step(ask({}), S::Running), [&](auto& s) { s.local = WorkLocalStepV1{}; s.local->folder = dir; }), kInvalid},
      {"call with a line feed in its verb",
       step(sk::Call{{"github", "gh.issue", "iss\nue", {}, {}, {}, {}}}), kInvalid},
      {"call with an http url",
       step(sk::Call{{"github", "gh.issue", "issue", "#12", {}, 3, "http://example.com/"}}), kInvalid},
      {"running call", step(sk::Call{{"github", "gh.issue", "issue", {}, {}, {}, {}}}, S::Running), kInvalid},
  };
  run(cases);
}

// Decision and status have to agree. A declined confirm may end as cancelled or failed but not
// succeeded, and an undecided one passes while running but not once it has failed. AllowedForRun
// also needs run_option, which is accepted for an edit and refused for a purchase.
TEST(StepFact, DecisionsFinishAndArtifacts) {
  using C = WorkConfirmCategoryV1;
  using D = WorkConfirmDecisionV1;
  // The decision has three states: approved, declined and, when empty, undecided. Only an approved
  // write may have succeeded, and a declined one fits a cancelled step.
  const auto write = [](std::optional<bool> decision, S status) {
    return step(sk::WriteFile{"C:\\w\\a.txt", "text", decision}, status);
  };
  // Sends no followups, so the title alone decides the result.
  const auto title = [](std::string t) { return step(finish({}, std::move(t))); };
  const auto artifacts = [](std::size_t n, bool twice = false) {
    // Copies n and twice into the change, which runs only after artifacts has returned.
    return [=](WorkStepFact& s) {
      for (std::size_t i = 0; i < n; ++i) s.artifacts.push_back(ids::WorkArtifactId::generate());
      // Repeats the first id after the n fresh ones, so artifacts(2, true) gives three entries
      // with one duplicate. It needs n to be at least 1, since front() on an empty vector is
      // undefined.
      if (twice) s.artifacts.push_back(s.artifacts.front());
    };
  };
  // A title has at most five words and 48 characters, counted as characters: 48 two-byte letters
  // pass as one word of 96 bytes. Up to three followups are allowed and they must differ.
  // Artifacts belong to a succeeded publish, up to 64 without repeats; a command that carries one
  // is rejected.
  const StepCase cases[] = {
      {"succeeded write_file approved", evidenced(write(true, S::Succeeded)), kAccepted},
      {"succeeded write_file declined", evidenced(write(false, S::Succeeded)), kInvalid},
      {"succeeded write_file undecided", evidenced(write({}, S::Succeeded)), kInvalid},
      {"cancelled write_file declined", write(false, S::Cancelled), kAccepted},
      {"failed command with evidence", evidenced(step(sk::RunCommand{"C:\\w", "make", {}, true}, S::Failed)),
       kAccepted},
      {"running command with evidence", evidenced(step(sk::RunCommand{"C:\\w", "make", {}, true}, S::Running)),
       kInvalid},
      {"confirm run_option on an edit", step(confirm(C::Edit, true, D::AllowedForRun)), kAccepted},
      {"confirm run_option on a purchase", step(confirm(C::Purchase, true, {}), S::Running), kInvalid},
      {"confirm allowed_for_run without run_option", step(confirm(C::Save, false, D::AllowedForRun)), kInvalid},
      {"succeeded confirm declined", step(confirm(C::Communication, false, D::Declined)), kInvalid},
      {"cancelled confirm declined", step(confirm(C::Communication, false, D::Declined), S::Cancelled), kAccepted},
      {"failed confirm declined", step(confirm(C::Communication, false, D::Declined), S::Failed), kAccepted},
      {"failed confirm undecided", step(confirm(C::Communication, false, {}), S::Failed), kInvalid},
      {"running confirm undecided", step(confirm(C::Communication, false, {}), S::Running), kAccepted},
      {"confirm on an upper-case site",
       with(step(confirm(C::Save, false, D::Approved)), [](auto& s) {
         // Set after building, as the helper always uses the lower-case site.
         std::get<sk::Confirm>(s.kind).confirm.site = "Chat.example.com";
       }),
       kInvalid},
      {"confirm with 13 facts",
       with(step(confirm(C::Save, false, D::Approved)), [](auto& s) {
         std::get<sk::Confirm>(s.kind).confirm.facts.assign(13, {"To", "Ann"});
       }),
       kInvalid},
      {"finish with three followups", step(finish({"a", "b", "c"})), kAccepted},
      {"finish with four followups and a bad title", step(finish({"a", "b", "c", "d"}, " x")), kInvalid},
      {"finish with equal followups", step(finish({"a", "a"})), kInvalid},
      {"cancelled finish", step(finish({}), S::Cancelled), kInvalid},
      {"title of two words", title("Flight prices"), kAccepted},
      {"title with a leading space", title(" Flight prices"), kInvalid},
      {"title with a trailing no-break space", title("Flight prices\xC2\xA0"), kInvalid},
      {"title of six words", title("a b c d e f"), kInvalid},
      // 48 characters in five words: 4 × 9 letters, 4 spaces and 8 more letters.
      {"title of 48 characters", title("abcdefghi abcdefghi abcdefghi abcdefghi abcdefgh"), kAccepted},
      {"title of 49 characters", title("abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi"), kInvalid},
      {"title of 48 two-byte characters", title(repeat("\xC3\xA9", 48)), kAccepted},
      {"title with a tab", title("Flight\tprices"), kInvalid},
      {"succeeded publish with artifacts", with(step(sk::Publish{}), artifacts(2)), kAccepted},
      {"failed publish", with(step(sk::Publish{}, S::Failed), artifacts(1)), kInvalid},
      {"command with an artifact",
       with(evidenced(step(sk::RunCommand{"C:\\w", "make", {}, true})), artifacts(1)), kInvalid},
      {"64 artifacts", with(step(sk::Publish{}), artifacts(64)), kAccepted},
      {"65 artifacts", with(step(sk::Publish{}), artifacts(65)), kInvalid},
      {"one artifact twice", with(step(sk::Publish{}), artifacts(2, true)), kInvalid},
  };
  run(cases);
}

// A running or unknown command may already have acted, so it is unconfirmed; a failed one is
// settled. A file change counts only once approved, because nothing is written before the
// decision. A read counts only when it has a goal, and only until it is measured. A plain read or
// a question changes nothing and never counts here.
TEST(StepFact, AnOutcomeIsUnconfirmedOnlyWhileSomethingMayHaveHappenedUnseen) {
  WorkStepMeasurementsV1 settled;
  // This settled revision is what turns the page task below from unconfirmed to confirmed; goal
  // and status stay the same.
  settled.settled_revision = *WorkRevision::from_value(4);
  // A separate case type, as the expected result is a bool and not a WorkCheck. These steps do not
  // go through check_step_fact, so they need no usage or evidence to serve here.
  const struct {
    const char* name;
    WorkStepFact step;
    bool unconfirmed;
  } cases[] = {
      {"a pending command", step(sk::RunCommand{"/p", "make", {}, {}}, S::Running), true},
      {"a command of unknown outcome", step(sk::RunCommand{"/p", "make", {}, {}}, S::OutcomeUnknown), true},
      {"a failed command", step(sk::RunCommand{"/p", "make", {}, {}}, S::Failed), false},
      {"a pending block edit", step(sk::EditBlock{"01J9ZQ0000000000000000RES1", "3"}, S::Running), true},
      {"an approved file change", step(sk::WriteFile{"/p/a", "x", true}, S::Running), true},
      {"an undecided file change", step(sk::WriteFile{"/p/a", "x", {}}, S::Running), false},
      {"a page task not yet measured", step(read("Find the fares"), S::Running), true},
      {"a page task measured", with(step(read("Find the fares"), S::Running), [&](auto& s) { s.measurements = settled; }),
       false},
      {"a plain read", step(read(), S::Running), false},
      {"a pending question", step(ask({}), S::Running), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_step_outcome_unconfirmed(c.step), c.unconfirmed) << c.name;
}

// A page title and a command's output follow different rules. The title must not be empty, holds
// at most 512 bytes and takes no tab. The output may be empty, since a command can print nothing,
// and may hold tabs and line feeds up to 16,384 bytes.
TEST(StepFact, ObservedTextsKeepToTheirBytesAndControls) {
  EXPECT_EQ(check_page_title_text("Inbox (3)"), kAccepted);
  EXPECT_EQ(check_page_title_text(""), kInvalid);
  EXPECT_EQ(check_page_title_text(repeat("x", 512)), kAccepted);
  EXPECT_EQ(check_page_title_text(repeat("x", 513)), kInvalid);
  EXPECT_EQ(check_page_title_text("Inbox\t3"), kInvalid);
  EXPECT_EQ(check_page_title_text("Inbox \xC2\x85"), kInvalid);  // U+0085, a C1 control
  EXPECT_EQ(check_command_output_text(""), kAccepted);
  EXPECT_EQ(check_command_output_text("a\tb\nc"), kAccepted);
  // A carriage return is refused even though line feeds are allowed, so output with CR LF line
  // ends does not pass as it stands.
  EXPECT_EQ(check_command_output_text("a\rb"), kInvalid);
  EXPECT_EQ(check_command_output_text("\x7F"), kInvalid);
  EXPECT_EQ(check_command_output_text(repeat("x", 16384)), kAccepted);
  EXPECT_EQ(check_command_output_text(repeat("x", 16385)), kInvalid);
  // The byte FF cannot occur in UTF-8, so this fails on encoding, not on length or control
  // characters.
  EXPECT_EQ(check_command_output_text("\xFF"), kInvalid);
}

// The words of a title are split at any run of Unicode white space, not just at ASCII spaces, and
// five is the most allowed.
TEST(StepFact, FinishTitleWordsAreUnicodeWhiteSpaceRuns) {
  EXPECT_EQ(check_finish_title("one\xE3\x80\x80two three four five"), kAccepted);      // ideographic space
  // This case proves that the ideographic space separates words. If it did not, "one" and "two"
  // would count as one word, the total would be five, and the title would be accepted.
  EXPECT_EQ(check_finish_title("one\xE3\x80\x80two three four five six"), kInvalid);
  // An empty title is a fault, whereas a finish step with no title at all is accepted.
  EXPECT_EQ(check_finish_title(""), kInvalid);
}

}  // namespace
