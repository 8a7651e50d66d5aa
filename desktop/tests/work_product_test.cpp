// The Work product commands in a real host, invoked as the program does, on the manual clock: the activity poll, the
// draft edit and the context preview, each reading its Work from the store the test plays, and the bound on an
// operation's input. The collectors and the preview are fakes that record what they are asked.

#include "nomvel/desktop/work_product.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/work_submission.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/document_objects.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "work_read_rig.hpp"

namespace work_product_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using ipc::work::WorkFailureV1;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using work_read_rig::held_work;
using work_read_rig::kOtherProfile;
using work_read_rig::kProfile;
using work_read_rig::kWork;
using work_read_rig::work_id;
using Before = work_read_rig::WorkReadRig::Before;
namespace ids = core::work::ids;
namespace rt = core::work::runtime;
namespace cx = core::work::context;

// The command table holds a plain function pointer, which can capture nothing, so the wrapper
// finds its shell through the rig's static current pointer. ManualTimer as template argument ties
// the command's waits to t.advance.
asio::awaitable<CommandAnswer> manual_activity(const CommandCall& call) {
  return work_activity_command<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}
asio::awaitable<CommandAnswer> manual_edit(const CommandCall& call) {
  return work_edit_draft_command<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}
asio::awaitable<CommandAnswer> manual_preview(const CommandCall& call) {
  return work_context_preview_command<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

// Splices rest in verbatim behind the profile and closes the object, so rest has to begin with a
// comma and hold complete members. A rest of ,"work":"X" gives an object with expectedProfile and
// work.
std::string profile_and(std::string_view rest, std::string_view profile = kProfile) {
  return R"({"expectedProfile":")" + std::string(profile) + "\"" + std::string(rest) + "}";
}

// ---- work_activity ----------------------------------------------------------------------------------------------

class RecordingCollectors final : public WorkActivityCollectors {
 public:
  // Records the Work's id here and not in collect_work_pages, so the length of seen counts how
  // often a read Work reached the collectors.
  std::vector<ipc::work::WorkSignalV1> collect_work_signals(const rt::WorkRuntimeProjection& work) override {
    seen.push_back(work.work.id);
    return signals;
  }
  std::expected<std::vector<ipc::work::WorkPageV1>, WorkFailureV1> collect_work_pages(
      const rt::WorkRuntimeProjection&) override {
    return pages;
  }
  std::vector<ids::WorkId> seen;
  // One default entry in each list makes a successful answer differ from a refusal, whose lists
  // are empty.
  std::vector<ipc::work::WorkSignalV1> signals{ipc::work::WorkSignalV1{}};
  std::expected<std::vector<ipc::work::WorkPageV1>, WorkFailureV1> pages{std::vector{ipc::work::WorkPageV1{}}};
};

// The collectors are managed under their interface type, not as RecordingCollectors, because the
// state is registered by the exact shared_ptr type it is given. The member's initializer has run
// by the time the constructor body uses it.
struct Activity : work_read_rig::WorkReadRig {
  Activity() : WorkReadRig("work_activity", &manual_activity) {
    host.state().manage(std::shared_ptr<WorkActivityCollectors>(collectors));
  }
  std::shared_ptr<RecordingCollectors> collectors = std::make_shared<RecordingCollectors>();
};

// Builds the expected answer from the same lists the fake hands out. With an error the lists stay
// at their empty default, and c.pages is not dereferenced, which matters because in the failing
// page case it holds an error and no value.
InvokeAnswer activity_answer(std::optional<WorkFailureV1> error, const RecordingCollectors& c,
                             std::string_view profile = kProfile) {
  ipc::work::WorkActivityResponseV1 out;
  out.profile = std::string(profile);
  out.work = work_id();
  if (!error) {
    out.signals = c.signals;
    out.pages = *c.pages;
  }
  out.error = error;
  return {true, json::write(out)};
}

TEST(WorkActivityCommand, TheWorkIsReadFirstAndEveryRefusalAnswersBothListsEmpty) {
  // What the played store does with the read. NotAsked means the command must refuse before
  // anything is queued for the store.
  enum class Store { NotAsked, Held, Other, NotSnapshot, Fails, Busy };
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string_view profile;
    Before before;
    Store store;
    std::optional<WorkFailureV1> error;
    bool pages_fail = false;
  };
  const Case cases[] = {
      {"main", "main", kProfile, Before::Nothing, Store::Held, std::nullopt},
      {"the panel", "panel", kProfile, Before::Nothing, Store::NotAsked, WorkFailureV1::Unavailable},
      {"once the shutdown began", "main", kProfile, Before::ShutdownBegun, Store::NotAsked,
       WorkFailureV1::Unavailable},
      {"a profile in lower case", "main", "01hzx3k5q8m4n7p2r9s6t1v0wy", Before::Nothing, Store::NotAsked,
       WorkFailureV1::Invalid},
      {"a store that stays busy", "browser-2", kProfile, Before::Nothing, Store::Busy, WorkFailureV1::Capacity},
      {"a failure reply", "main", kProfile, Before::Nothing, Store::Fails, WorkFailureV1::NotFound},
      {"a Work of another profile", "main", kProfile, Before::Nothing, Store::Other,
       WorkFailureV1::ProfileUnavailable},
      {"a reply that is no Work", "main", kProfile, Before::Nothing, Store::NotSnapshot, WorkFailureV1::Invalid},
      {"a failing page collection", "main", kProfile, Before::Nothing, Store::Held, WorkFailureV1::Conflict, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Activity t;
    t.set_up(c.before);
    // The signals are still set, so this case shows that a failure of the pages also drops the
    // signals already collected from the answer.
    if (c.pages_fail) t.collectors->pages = std::unexpected(WorkFailureV1::Conflict);
    t.invoke(c.label, profile_and(R"(,"work":")" + std::string(kWork) + "\"", c.profile));
    switch (c.store) {
      case Store::NotAsked: EXPECT_EQ(t.shell.queued(), 0u); break;
      case Store::Held: t.answer_read(); break;
      case Store::Other: t.answer_read(held_work(kOtherProfile)); break;
      case Store::NotSnapshot:
        // A well-formed reply of the wrong kind: the store answers with a page where the command
        // asked for a Work, and that comes back as invalid.
        t.answer_next(store::work_call_answer::Authored{core::work::store::reply::Page{}});
        break;
      case Store::Fails: t.answer_next(store::work_call_answer::Failure{store::kWorkCallNotFound}); break;
      case Store::Busy:
        // Asked again while the pauses stay within 3 s, then the last refusal is the answer.
        for (int asked = 0; asked < 20 && t.host.answers().empty(); ++asked) {
          t.refuse_next(1);
          // 400 ms is the longest pause between two tries, so one step covers whichever pause is
          // running. The limit of 20 rounds ends the loop if no answer comes; the schedule gives
          // up after 15 refusals.
          t.advance(400ms);
        }
        break;
    }
    // The profile is compared as it was sent, so the lower case one must come back unchanged even
    // though it was refused.
    EXPECT_EQ(t.host.answers(), std::vector{activity_answer(c.error, *t.collectors, c.profile)});
    // The collectors run once when the Work was read and belongs to the profile, the failing page
    // collection included, and not at all after a refusal.
    EXPECT_EQ(t.collectors->seen.size(), c.store == Store::Held ? 1u : 0u);
  }
  Activity t;
  t.invoke("main", profile_and(R"(,"work":")" + std::string(kWork) + "\""));
  // The store takes the read and gives no reply, so the answer has to come from the time limit on
  // the read, with both lists empty.
  t.hold_read();
  EXPECT_EQ(t.host.answers(), std::vector{activity_answer(WorkFailureV1::Unavailable, *t.collectors)});
}

// ---- work_edit_draft --------------------------------------------------------------------------------------------

const ids::WorkCommandId kCommand(core::Ulid{0x0197'0000'0000'0000, 9});
// These ids share their first half and differ in the last number, so they compare unequal.
// kExtraction has the artifact id type, which lets it serve both as an evidence source and as an
// artifact that does not match kArtifact.
const ids::WorkExecutionId kExecution(core::Ulid{0x0197'0000'0000'0000, 10});
const ids::WorkArtifactId kArtifact(core::Ulid{0x0197'0000'0000'0000, 11});
const ids::WorkArtifactId kExtraction(core::Ulid{0x0197'0000'0000'0000, 12});
const core::work::WorkRevision kRevision = *core::work::WorkRevision::from_value(5);

// Everything but the body is fixed, so the bodies "agent", "person" and "elsewhere" tell which
// stored draft an edit started from, and comparing whole drafts shows that the other fields were
// kept.
core::work::WorkDraftData draft(std::string body) {
  core::work::WorkDraftData d;
  d.destination = core::work::WorkDraftDestinationV1::Email;
  d.to = "ana@example.com";
  d.subject = "Dinner";
  d.body = std::move(body);
  return d;
}

// A Work at revision 5 with one execution holding the artifact as the agent wrote it, and, when asked, the person's
// earlier edit of it.
rt::WorkRuntimeProjection draft_work(bool with_revision = true,
                                     core::work::WorkArtifactDataV1 data = core::work::WorkArtifactDataV1(draft("agent"))) {
  auto work = held_work();
  work.work.revision = kRevision;
  rt::WorkExecutionFact execution;
  execution.id = kExecution;
  core::work::artifact::WorkArtifactV1 artifact;
  artifact.id = kArtifact;
  artifact.execution = kExecution;
  artifact.data = std::move(data);
  // Source 0 belongs to the agent's artifact, while the person's edit below carries sources 1 and
  // 2. The evidence in the resulting call therefore shows which of the two was taken.
  artifact.evidence = {{kExtraction, 0}};
  execution.artifacts.push_back(std::move(artifact));
  if (with_revision) {
    rt::WorkArtifactUserState other;  // another artifact's edit comes first and is passed over
    other.artifact = kExtraction;
    other.edited_data = core::work::WorkArtifactDataV1(draft("elsewhere"));
    execution.user_artifacts.push_back(std::move(other));
    rt::WorkArtifactUserState reviewed;  // a review without data is passed over too
    reviewed.artifact = kArtifact;
    execution.user_artifacts.push_back(std::move(reviewed));
    rt::WorkArtifactUserState edited;
    edited.artifact = kArtifact;
    edited.edited_data = core::work::WorkArtifactDataV1(draft("person"));
    edited.evidence = {{kExtraction, 1}, {kExtraction, 2}};
    execution.user_artifacts.push_back(std::move(edited));
  }
  work.executions.push_back(std::move(execution));
  return work;
}

// The defaults match draft_work: same Work, revision 5, same execution and artifact. A test varies
// one part at a time to reach one refusal.
DraftEdit edit_of(std::string body, core::work::WorkRevision revision = kRevision) {
  return DraftEdit{work_id(), revision, kCommand, kExecution, kArtifact, std::move(body)};
}

TEST(WorkEditDraft, TheCallChangesOnlyTheBodyOfTheDataTheEditStartsFrom) {
  // From the person's first edit that carries data, with its evidence.
  const auto call = draft_edit_call(draft_work(), edit_of("Seven works."));
  // The call is dereferenced next, so a refusal has to end the test here.
  ASSERT_TRUE(call);
  // Comparing the written text pins the field names, their order and the revision being a string.
  // The evidence lists sources 1 and 2, so it came from the edit with data and not from the
  // artifact or the two entries passed over.
  EXPECT_EQ(json::write(*call),
            R"({"kind":"execute","command":{"version":1,"work":"01HZX3K5Q8M4N7P2R9S6T1V0W1","expected_revision":"5",)"
            R"("command":")" + kCommand.to_string() + R"(","intent":{"kind":"edit_artifact","execution":")" +
                kExecution.to_string() + R"(","artifact":")" + kArtifact.to_string() +
                R"(","data":{"kind":"draft","destination":"email","to":"ana@example.com","subject":"Dinner",)"
                R"("body":"Seven works."},"evidence":[{"extraction_id":")" +
                kExtraction.to_string() + R"(","source_id":1},{"extraction_id":")" + kExtraction.to_string() +
                R"(","source_id":2}]}}})");
  // Without an edit, from the artifact itself.
  const auto first = draft_edit_call(draft_work(false), edit_of("Seven works."));
  ASSERT_TRUE(first);
  // std::get throws when the call or the intent is of another kind, so these lines also check that
  // the edit became an execute call with an edit_artifact intent.
  const auto& intent = std::get<core::work::runtime::intent::EditArtifact>(
      std::get<ipc::work::work_call::Execute>(*first).command.intent);
  EXPECT_EQ(intent.evidence, (std::vector<core::work::WorkEvidenceLink>{{kExtraction, 0}}));
  // Whole drafts are compared: destination, recipient and subject come from the agent's draft, and
  // the new body replaces "agent".
  EXPECT_EQ(std::get<core::work::WorkDraftData>(intent.data), draft("Seven works."));

  struct Refused {
    std::string_view name;
    rt::WorkRuntimeProjection work;
    DraftEdit edit;
    WorkFailureV1 error;
  };
  auto no_execution = draft_work();
  no_execution.executions.front().id = ids::WorkExecutionId(core::Ulid{1, 1});
  // Built without the person's edits, so once the artifact's id is changed nothing in the
  // execution refers to kArtifact any more.
  auto no_artifact = draft_work(false);
  no_artifact.executions.front().artifacts.front().id = kExtraction;
  core::work::WorkDocumentData document;
  document.paragraphs = {"A document"};
  // Each row departs from a valid edit in one respect. For the first, the edit expects revision 4
  // while the Work stands at 5, which is a conflict and not a missing object.
  const Refused refused[] = {
      {"a revision one behind", draft_work(), edit_of("x", *core::work::WorkRevision::from_value(4)),
       WorkFailureV1::Conflict},
      {"a missing execution", no_execution, edit_of("x"), WorkFailureV1::NotFound},
      {"a missing artifact", no_artifact, edit_of("x"), WorkFailureV1::NotFound},
      {"a document artifact", draft_work(false, core::work::WorkArtifactDataV1(document)), edit_of("x"),
       WorkFailureV1::Invalid},
      {"a body the object check refuses", draft_work(), edit_of(""), WorkFailureV1::Invalid},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(draft_edit_call(r.work, r.edit), std::unexpected(r.error));
  }
}

// The body passes through json_string_literal because it may hold characters that need escaping;
// the revision is sent as a string, not a number. A revision of "4" makes the edit one behind
// draft_work.
std::string edit_body(std::string_view body, std::string_view revision = "5", std::string_view profile = kProfile) {
  return profile_and(R"(,"work":")" + std::string(kWork) + R"(","expectedRevision":")" + std::string(revision) +
                         R"(","command":")" + kCommand.to_string() + R"(","execution":")" + kExecution.to_string() +
                         R"(","artifact":")" + kArtifact.to_string() + R"(","body":)" +
                         platform::host::json_string_literal(body),
                     profile);
}
// A refusal is still an answer with true in its first field: the failure travels inside the
// response, next to the profile as it was sent.
InvokeAnswer edit_error(WorkFailureV1 failure, std::string_view profile = kProfile) {
  return {true, json::write(ipc::work::work_failure_response(std::string(profile), failure))};
}

TEST(WorkEditDraft, TheCommandRefusesBeforeTheReadWithInvalidAndHandsTheEditToTheWorkCall) {
  // Four-byte characters: 16,000 bytes are 4,000 characters, the most a draft's body holds.
  std::string longest;
  // 4,000 rounds of four bytes reach the byte bound and the character bound together, so the
  // accepted case sits exactly on both.
  for (int i = 0; i < 4'000; ++i) longest += "\xF0\x9D\x90\x80";
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string body;
    Before before;
    bool reads;
  };
  const std::string too_long = longest + "a";
  const Case cases[] = {
      {"the panel", "panel", edit_body("x"), Before::Nothing, false},
      {"once the shutdown began", "main", edit_body("x"), Before::ShutdownBegun, false},
      {"a body of 16,001 bytes", "main", edit_body(too_long), Before::Nothing, false},
      {"a profile in lower case", "main", edit_body("x", "5", "01hzx3k5q8m4n7p2r9s6t1v0wy"), Before::Nothing, false},
      {"a body of 16,000 bytes", "main", edit_body(longest), Before::Nothing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_read_rig::WorkReadRig t("work_edit_draft", &manual_edit);
    t.set_up(c.before);
    t.invoke(c.label, c.body);
    // One queued request means the input passed the checks and the command went on to read the
    // Work; a refused input must leave the store untouched.
    EXPECT_EQ(t.shell.queued(), c.reads ? 1u : 0u);
    if (!c.reads) {
      const bool lower = c.name == "a profile in lower case";
      // Here the panel and the shutdown are answered with invalid too, where work_activity and the
      // preview say unavailable.
      EXPECT_EQ(t.host.answers(),
                std::vector{edit_error(WorkFailureV1::Invalid, lower ? "01hzx3k5q8m4n7p2r9s6t1v0wy" : kProfile)});
    }
  }

  // A revision one behind: "conflict", and no Work call follows the read.
  {
    // The input itself is valid, so the mismatch can show only after the read: the edit carries 4
    // and the Work that comes back is at 5.
    work_read_rig::WorkReadRig t("work_edit_draft", &manual_edit);
    t.invoke("main", edit_body("x", "4"));
    t.answer_read(draft_work());
    EXPECT_EQ(t.shell.queued(), 0u);
    EXPECT_EQ(t.host.answers(), std::vector{edit_error(WorkFailureV1::Conflict)});
  }

  // The edit goes to the store as the person's execute call, and the store's answer is the command's.
  work_read_rig::WorkReadRig t("work_edit_draft", &manual_edit);
  t.invoke("browser-2", edit_body("Seven works."));
  t.answer_read(draft_work());
  // answer_read has consumed the read, so the envelope taken here is the command's second request,
  // the one that changes the Work.
  auto [envelope, payload] = t.take_envelope();
  ASSERT_TRUE(payload && payload->requester);
  EXPECT_EQ(envelope->sender(), app::WorkRequestSender::FrontEndBridge);
  EXPECT_EQ(payload->request.origin(), core::work::store::WorkRequestOrigin::Person);
  const auto* execute = std::get_if<core::work::store::request::Execute>(&payload->request.kind());
  ASSERT_NE(execute, nullptr);
  // The revision the caller expected goes along to the store, so the store can still refuse if the
  // Work changes between the read and this call.
  EXPECT_EQ(execute->expected, kRevision);
  const auto& intent = std::get<core::work::runtime::intent::EditArtifact>(execute->intent);
  EXPECT_EQ(std::get<core::work::WorkDraftData>(intent.data).body, "Seven works.");
  app::WorkStoreReplyContext context;
  // The test answers through the requester the command put in the payload, as a store would. The
  // cast to a reference throws if that requester is not an answer sink. A mismatch from the store
  // is reported as a conflict, the same code as a revision found stale after the read.
  dynamic_cast<WorkStoreAnswerSink&>(*payload->requester)
      .answered(store::work_call_answer::Failure{store::kWorkCallMismatch}, context);
  // The answer was handed in from outside the coroutine, so the pending work has to run before the
  // command's own answer can be seen.
  t.settle();
  EXPECT_EQ(t.host.answers(), std::vector{edit_error(WorkFailureV1::Conflict)});
  // The guard names the label that invoked the command, so a call from browser-2 is not booked on
  // main.
  EXPECT_EQ(t.guard->holders(), std::set<std::string>{"browser-2"});
}

// ---- work_context_preview ---------------------------------------------------------------------------------------

class ScriptedPreviews final : public WorkContextPreviews {
 public:
  // Answers at once when a script is set. Otherwise the sender is kept in held, so it outlives the
  // call and the request stays open with no reply, which is what the time limit test needs.
  void preview_work_context(core::ids::ProfileId, cx::WorkContextPurpose, cx::WorkContextSelectionV1 selection,
                            base::ReplySender<WorkContextPreviewOutcome> reply) override {
    asked.push_back(std::move(selection));
    if (answer) static_cast<void>(reply.send(*answer));
    else held.push_back(std::move(reply));
  }
  // Two levels: an empty optional means no reply at all, while a set one holds an outcome that may
  // itself be a failure.
  std::optional<WorkContextPreviewOutcome> answer;
  std::vector<cx::WorkContextSelectionV1> asked;
  std::vector<base::ReplySender<WorkContextPreviewOutcome>> held;
};

struct Preview : work_read_rig::WorkReadRig {
  Preview() : WorkReadRig("work_context_preview", &manual_preview) {
    host.state().manage(std::shared_ptr<WorkContextPreviews>(previews));
  }
  std::shared_ptr<ScriptedPreviews> previews = std::make_shared<ScriptedPreviews>();
};

// The token is escaped because the cases send a control character in it; the element is written as
// it is and must already be a valid id.
std::string item(std::string_view element, std::string_view token) {
  return R"({"element":")" + std::string(element) + R"(","revision":)" + platform::host::json_string_literal(token) + "}";
}
// The 23 fixed characters and a three-digit number make the 26 characters of a ULID, from 100
// upward. Each call starts again at 100, so two calls joined by a comma repeat the first element.
std::string items(int n, std::string_view token = "r1") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += item("01HZX3K5Q8M4N7P2R9S6T1V" + std::to_string(100 + i), token);
  }
  return out;
}
// tabs and blocks are the consents that can stand in for items: with an empty list the selection
// is refused unless it asks for something else.
std::string preview_body(std::string_view items_json, bool tabs = false, bool blocks = false,
                         std::string_view profile = kProfile) {
  return profile_and(R"(,"purpose":"planning","selection":{"environment":"01HZX3K5Q8M4N7P2R9S6T1V0E1","items":[)" + std::string(items_json) + R"(],"tabs":)" +
                         (tabs ? "true" : "false") + R"(,"blocks":)" + (blocks ? "true" : "false") + "}",
                     profile);
}
// Unlike the activity and edit answers, a preview refusal carries no profile.
InvokeAnswer preview_refused(WorkFailureV1 error) {
  return {true, json::write(ipc::work::WorkContextPreviewV1(ipc::work::context_preview::Refused{error}))};
}

TEST(WorkContextPreview, TheSelectionIsCheckedBeforeThePreviewWhichHasTenSeconds) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view label = "main";
    Before before = Before::Nothing;
    std::optional<WorkFailureV1> error;
  };
  // The limits are tested from both sides: 16 items and 128 bytes pass, 17 and 129 do not. The
  // token with U+0085 is far below the length limit, so its refusal is due to the character.
  const Case cases[] = {
      {"17 items", preview_body(items(17)), "main", Before::Nothing, WorkFailureV1::Invalid},
      {"16 items", preview_body(items(16)), "main", Before::Nothing, std::nullopt},
      {"a token of 129 bytes", preview_body(items(1, std::string(129, 'r'))), "main", Before::Nothing,
       WorkFailureV1::Invalid},
      {"a token of 128 bytes", preview_body(items(1, std::string(128, 'r'))), "main", Before::Nothing, std::nullopt},
      {"a token holding U+0085", preview_body(items(1, "r\u0085")), "main", Before::Nothing, WorkFailureV1::Invalid},
      {"one element twice", preview_body(items(1) + "," + items(1)), "main", Before::Nothing, WorkFailureV1::Invalid},
      {"no items without consent", preview_body(""), "main", Before::Nothing, WorkFailureV1::Invalid},
      {"no items with the tabs", preview_body("", true), "main", Before::Nothing, std::nullopt},
      {"the panel", preview_body(items(1)), "panel", Before::Nothing, WorkFailureV1::Unavailable},
      {"once the shutdown began", preview_body(items(1)), "main", Before::ShutdownBegun, WorkFailureV1::Unavailable},
      {"a profile in lower case", preview_body(items(1), false, false, "01hzx3k5q8m4n7p2r9s6t1v0wy"), "main",
       Before::Nothing, WorkFailureV1::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preview t;
    t.set_up(c.before);
    // The fake fails with a code that none of the checks gives. An answer of NotFound therefore
    // proves that the selection passed and the preview was asked, while the other codes come from
    // the command itself.
    t.previews->answer = std::unexpected(WorkFailureV1::NotFound);
    t.invoke(c.label, c.body);
    t.settle();
    // A refused selection must not reach the preview at all, which the answer alone would not
    // show.
    EXPECT_EQ(t.previews->asked.size(), c.error ? 0u : 1u);
    EXPECT_EQ(t.host.answers(), std::vector{preview_refused(c.error.value_or(WorkFailureV1::NotFound))});
  }

  // A disclosure is admitted as it is; a preview with no result in 10 s is "unavailable".
  Preview t;
  t.previews->answer = cx::WorkContextDisclosureV1{};
  t.invoke("main", preview_body(items(2)));
  t.settle();
  EXPECT_EQ(t.host.answers(), (std::vector{InvokeAnswer{true, json::write(ipc::work::WorkContextPreviewV1(
                                                                  ipc::work::context_preview::Admitted{}))}}));
  // No answer is scripted, so the fake holds the reply and the command can end only by its time
  // limit.
  Preview slow;
  slow.invoke("main", preview_body(items(2)));
  // 9,990 ms leaves the command waiting; 20 ms more makes 10,010 ms, just past the limit of 10 s.
  slow.advance(9'990ms);
  EXPECT_TRUE(slow.host.answers().empty());
  slow.advance(20ms);
  EXPECT_EQ(slow.host.answers(), std::vector{preview_refused(WorkFailureV1::Unavailable)});
}

// ---- work_operation and work_operation_status --------------------------------------------------------------------

asio::awaitable<CommandAnswer> manual_operation(const CommandCall& call) {
  return work_operation_command<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}
asio::awaitable<CommandAnswer> manual_status(const CommandCall& call) {
  return work_operation_status_command<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

// A plan whose context carries one token of `filler` bytes: its written input is longer by the frame around it.
std::string plan_input(std::size_t filler) {
  ipc::work::operation::Plan plan;
  plan.request.work = work_id();
  cx::WorkContextSelectionV1 context;
  context.items.push_back({ids::WorkElementId(core::Ulid{1, 2}), std::string(filler, 'a')});
  plan.request.context = std::move(context);
  return json::write(ipc::work::WorkOperationV1(std::move(plan)));
}
// The input is inserted as a JSON value, not as a quoted string. The operation id is kCommand in
// each call, so repeated calls in one test count as the same operation.
std::string operation_body(std::string_view input, std::string_view profile = kProfile) {
  return profile_and(R"(,"operation":")" + kCommand.to_string() + R"(","input":)" + std::string(input), profile);
}
std::string status_body(bool acknowledge) {
  return profile_and(R"(,"work":")" + std::string(kWork) + R"(","operation":")" + kCommand.to_string() +
                     R"(","acknowledge":)" + (acknowledge ? "true" : "false"));
}
InvokeAnswer operation_answer(ipc::work::WorkOperationStateV1 state, std::string_view profile = kProfile) {
  return {true, json::write(ipc::work::WorkOperationResponseV1(std::string(profile), kCommand, std::move(state)))};
}
InvokeAnswer operation_refused(WorkFailureV1 error, std::string_view profile = kProfile) {
  return operation_answer(ipc::work::operation_state::Refused{error}, profile);
}

// The default argument is evaluated anew for each rig, so tests do not share operations unless
// they pass a registry. Passing one lets a second host, set up for the status command, see what
// the first admitted.
struct Operations : work_read_rig::WorkReadRig {
  explicit Operations(std::string_view command = "work_operation",
                      std::shared_ptr<WorkOperationRegistry> shared = std::make_shared<WorkOperationRegistry>())
      : WorkReadRig(command, command == "work_operation" ? &manual_operation : &manual_status),
        registry(std::move(shared)) {
    host.state().manage(registry);
    // Marks the registry ready before the test invokes anything. A shared registry receives this
    // once from each rig.
    registry->set_ready();
  }
  std::shared_ptr<WorkOperationRegistry> registry;
};

TEST(WorkOperationCommand, AnInputPastItsBoundIsCapacityBeforeTheProductViewAndTheProfileIsAnsweredAsSent) {
  struct Case {
    std::string_view name;
    std::size_t filler;
    std::string_view profile;
    WorkFailureV1 error;
  };
  // The profile "abc" is refused in both rows, so the first row shows the order of the checks:
  // size comes before the profile. Its filler alone has the length of the bound, and the JSON
  // around it pushes the input past it.
  const Case cases[] = {
      {"an input past 262,144 bytes", kMaxWorkOperationInputBytes, "abc", WorkFailureV1::Capacity},
      {"a short input with a refused profile", 10, "abc", WorkFailureV1::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operations t;
    t.invoke("main", operation_body(plan_input(c.filler), c.profile));
    EXPECT_EQ(t.shell.queued(), 0u);
    EXPECT_EQ(t.host.answers(), std::vector{operation_refused(c.error, c.profile)});
  }
}

TEST(WorkOperationCommand, TheWorkIsConfirmedThenTheRegistryAnswersAReplayWithoutASecondRun) {
  namespace state = ipc::work::operation_state;
  Operations t;
  t.invoke("main", operation_body(plan_input(4)));
  EXPECT_TRUE(t.host.answers().empty()) << "the Work is read first";
  t.answer_read();
  // Pending is answered as soon as the operation is admitted, before its task has run; settle
  // below lets the task end.
  EXPECT_EQ(t.host.answers(), std::vector{operation_answer(state::Pending{work_id()})});
  // The desktop does not run plans: the task refuses at once, and a replay answers that state.
  t.settle();
  t.host.clear();
  // The same id with the same input is a replay, even from another label. It still reads the Work
  // first and then gets the stored end state, not a new Pending.
  t.invoke("browser-2", operation_body(plan_input(4)));
  t.answer_read();
  const InvokeAnswer ended = operation_refused(WorkFailureV1::Unavailable);
  EXPECT_EQ(t.host.answers(), std::vector{ended});
  t.host.clear();
  // One byte more of filler under the same operation id is no replay but a different input, so the
  // registry reports a conflict.
  t.invoke("main", operation_body(plan_input(5)));
  t.answer_read();
  EXPECT_EQ(t.host.answers(), std::vector{operation_refused(WorkFailureV1::Conflict)});
  // A Work the store does not hold for the profile starts nothing.
  t.host.clear();
  // The registry already knows this id and input, yet the answer is the failed read: ownership of
  // the Work is confirmed before the stored state is looked up.
  t.invoke("main", operation_body(plan_input(4)));
  t.answer_read(held_work(kOtherProfile));
  EXPECT_EQ(t.host.answers(), std::vector{operation_refused(WorkFailureV1::ProfileUnavailable)});

  // The status: a finished operation is answered once when acknowledged, then it is unknown.
  Operations status("work_operation_status", t.registry);
  // The order of the rows matters. Asking without acknowledging leaves the state in place, the
  // first acknowledgement returns it and removes it, and the second finds nothing.
  for (const auto& [acknowledge, answer] : {std::pair{false, ended}, std::pair{true, ended},
                                            std::pair{true, operation_answer(state::Unknown{})}}) {
    status.host.clear();
    status.invoke("main", status_body(acknowledge));
    status.answer_read();
    EXPECT_EQ(status.host.answers(), std::vector{answer});
  }
  status.host.clear();
  // The panel is refused before the read, so no answer_read follows here.
  status.invoke("panel", status_body(false));
  EXPECT_EQ(status.host.answers(), std::vector{operation_refused(WorkFailureV1::Unavailable)});
}

// ---- The projection read ---------------------------------------------------------------------------------------

// The Work read every operation command starts with, seen through work_operation_status: the store the test plays
// refuses, stalls, fails or answers for another profile, and what the read made of it is the status's refusal. A
// read that came through answers the registry's state of an operation nobody admitted.
TEST(WorkProjectionRead, EachWayTheReadEndsIsItsCodeAndABusyStoreIsAskedAgainWithItsLine) {
  enum class Store { NotAsked, AlwaysBusy, BusyTwice, Silent, Fails, OtherProfile };
  struct Case {
    std::string_view name;
    Store store;
    std::optional<WorkFailureV1> error;  // none: the read came through
    std::vector<std::string> lines;
    std::string_view profile = kProfile;
    Before before = Before::Nothing;
  };
  // A line is expected in the cases where the store refused for capacity, and it gives the sum of
  // the pauses: 25 + 50 = 75 ms for two refusals. Failed or silent reads without such a refusal
  // log nothing.
  const Case cases[] = {
      {"once the shutdown began", Store::NotAsked, WorkFailureV1::Shutdown, {}, kProfile, Before::ShutdownBegun},
      {"a profile in lower case", Store::NotAsked, WorkFailureV1::Invalid, {}, "01hzx3k5q8m4n7p2r9s6t1v0wy"},
      {"a store always at capacity", Store::AlwaysBusy, WorkFailureV1::Capacity,
       {"work: phase=call call=projection refused=Capacity waited_ms=4375"}},
      {"accepted on the third try", Store::BusyTwice, std::nullopt, {"work: phase=call call=projection waited_ms=75"}},
      {"no reply within 8 s", Store::Silent, WorkFailureV1::Unavailable, {}},
      {"a failed reply", Store::Fails, WorkFailureV1::NotFound, {}},
      {"a reply for another profile", Store::OtherProfile, WorkFailureV1::ProfileUnavailable, {}},
  };
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink is global to the process and the lambda refers to the two locals above. The lock
  // covers lines being written from a thread other than the test's.
  base::install_work_diagnostic_sink([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(mutex);
      lines.clear();
    }
    // A fresh registry for each case, so a read that comes through finds no operation and answers
    // Unknown.
    Operations t("work_operation_status");
    t.set_up(c.before);
    t.invoke("main", profile_and(R"(,"work":")" + std::string(kWork) + R"(","operation":")" + kCommand.to_string() +
                                     R"(","acknowledge":false)",
                                 c.profile));
    int tries = 0;
    // Advances by exactly the expected pause. If the command waited longer, the next try would not
    // yet be queued and the check at the top of the loop would fail.
    const auto refuse_busy_then_pause = [&](std::chrono::milliseconds pause) {
      ++tries;
      t.refuse_next(app::kWorkShellFull);
      t.advance(pause);
    };
    switch (c.store) {
      case Store::NotAsked: EXPECT_EQ(t.shell.queued(), 0u); break;
      case Store::AlwaysBusy: {
        // 25, 50, 100, 200 ms, then 400 ms while the pauses slept come to at most 3 whole seconds.
        std::chrono::milliseconds pause = 25ms;
        // Four growing pauses make 375 ms. Nine of 400 ms bring that to 3,975 ms, still 3 whole
        // seconds, so a tenth follows and the total is 4,375 ms, the figure in the expected line.
        for (int i = 0; i < 14; ++i) {
          ASSERT_EQ(t.shell.queued(), 1u);
          refuse_busy_then_pause(pause);
          pause = std::min(pause * 2, std::chrono::milliseconds(400));
        }
        ASSERT_EQ(t.shell.queued(), 1u);
        // The fifteenth refusal is final. Advancing 1 s, longer than any pause, would bring out a
        // further try if one were scheduled.
        t.refuse_next(app::kWorkShellFull);
        ++tries;
        t.advance(1s);
        EXPECT_EQ(t.shell.queued(), 0u);
        EXPECT_EQ(tries, 15);
        break;
      }
      case Store::BusyTwice:
        refuse_busy_then_pause(25ms);
        refuse_busy_then_pause(50ms);
        t.answer_read();
        break;
      case Store::Silent: t.hold_read(); break;
      case Store::Fails:
        // Here the refusal is a reply the store authored, where the activity test uses a Failure;
        // both have to end as NotFound.
        t.answer_next(store::work_call_answer::Authored{
            core::work::store::reply::Refused{core::work::WorkRefusal::NotFound}});
        break;
      case Store::OtherProfile: t.answer_read(held_work(kOtherProfile)); break;
    }
    const InvokeAnswer expected = c.error ? operation_refused(*c.error, c.profile)
                                          : operation_answer(ipc::work::operation_state::Unknown{});
    EXPECT_EQ(t.host.answers(), std::vector{expected});
    const std::lock_guard lock(mutex);
    EXPECT_EQ(lines, c.lines);
  }
  base::install_work_diagnostic_sink(nullptr);
}

}  // namespace work_product_test
