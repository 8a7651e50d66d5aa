/*
 * Runs hand-built store requests through `validate_work_record` and compares each verdict with the
 * one its table row expects: accepted, invalid, over capacity or not found. Small builders make
 * well-formed values, and a test breaks one property of such a value at a time, so a refusal
 * points at a single rule. `expect_cases` wraps each row's kind into a request, stamped with the
 * person's origin unless a model-side origin is passed, and validates it. The ids at namespace
 * scope are generated once and shared by the rows. Requests are judged on their own content, with
 * no store set up and no order between tests.
 */
#include "nomvel/core/work/store_gate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "work/repeat.hpp"
#include "work/valid_grant.hpp"

namespace nomvel::ipc {
// Stands in for the front-end contract's conversion of the person's Work calls, the one place that may stamp the
// person's origin.
class WorkCallConversion {
 public:
  // The `PersonStamp` tag selects the constructor that records the person. It takes no origin
  // argument, so a caller cannot pass some other origin through here by mistake.
  static core::work::store::WorkStoreRequest from_person(core::work::store::WorkStoreRequestKind kind) {
    return {core::work::store::WorkStoreRequest::PersonStamp{}, std::move(kind)};
  }
};
}  // namespace nomvel::ipc

namespace nomvel::core::work::store {
namespace work_store_gate_test {

// Nothing but the conversion above can name the person as a request's origin.
static_assert(!std::is_constructible_v<WorkStoreRequest, WorkRequestOrigin, WorkStoreRequestKind>);
// Keeps the assertion above honest: with the same kind type accepted here, the refusal there can
// come only from the type of the origin argument.
static_assert(std::is_constructible_v<WorkStoreRequest, WorkModelOrigin, WorkStoreRequestKind>);

using testing_util::repeat;
using O = WorkModelOrigin;
namespace ri = runtime::intent;
namespace st = settlement;
namespace pr = personal::personal_request;
using search::WorkSearchProvider;

// Two characters repeated 32 times, so 64 hexadecimal digits.
const std::string kDigest = repeat("ab", 32);

// Leaves `work` at its default, so two separate calls agree on it. The "read media" row depends on
// this: it takes the Work from one call and the reference from another, and a differing Work would
// yield `kNotFound`.
WorkRecordMediaRefV1 media_ref() {
  WorkRecordMediaRefV1 ref;
  ref.source = repeat("0f", 32);
  ref.digest = repeat("0f", 32);
  ref.width = 160;
  ref.height = 120;
  return ref;
}

// The evidence has to fit its provider. "2, search unlike its provider" changes nothing but
// `response_id`, and the record is refused, so keep that id in step with `provider` when editing.
runtime::WorkProviderSearchRecordV1 browser_search() {
  runtime::WorkProviderSearchRecordV1 r;
  auto& e = r.evidence;
  e.provider = WorkSearchProvider::Browser;
  e.model = "brave";
  e.response_model = "brave";
  e.response_id = "zb_1";
  e.search_call_id = "zq_1";
  e.citations = {{"https://a.example/", "A", 0, 0, "first"}};
  return r;
}

// A plan whose one step cites source 1, backed by two links.
artifact::WorkArtifactV1 plan_object() {
  WorkPlanStepV1 step;
  step.title = "Book the hotel";
  step.source = 1;
  WorkPlanData plan;
  plan.steps = {step};
  artifact::WorkArtifactV1 a;
  a.output = "itinerary";
  a.title = "Lisbon in May";
  a.data = plan;
  // One id serves both links, which then differ by their number alone. The step's `source` of 1
  // needs links behind it: the same plan data with an empty link list is refused in
  // `ExecuteByIntent`.
  const auto extraction = ids::WorkArtifactId::generate();
  a.evidence = {{extraction, 1}, {extraction, 2}};
  return a;
}

// Differs from `plan_object` in the title alone, so a refusal cannot be blamed on the plan or its
// links.
artifact::WorkArtifactV1 untitled_object() {
  auto a = plan_object();
  a.title = "";
  return a;
}

// Numbers the links 1 to n under one shared id, so no two are equal; n of 0 gives an empty list.
// The cast narrows to 16 bits, which is ample for the sizes used here, 65 at most.
std::vector<WorkEvidenceLink> links(std::size_t n) {
  const auto extraction = ids::WorkArtifactId::generate();
  std::vector<WorkEvidenceLink> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({extraction, static_cast<std::uint16_t>(i + 1)});
  return out;
}

// Each call generates a new element id, so two items are distinct even with the same title and
// digest. The 10 bytes are what `disclosure` counts in its total.
context::WorkContextItemV1 context_item(context::WorkContextVisibility visibility) {
  context::WorkContextItemV1 item;
  item.element = ids::WorkElementId::generate();
  item.title = "Search results";
  item.revision = "r1";
  item.digest = kDigest;
  item.bytes = 10;
  item.visibility = visibility;
  return item;
}

// `total_bytes` has to equal the sum over the items: one item of 10 bytes gives 10, and a total of
// 11 is refused as a bad disclosure. A test that adds an item must raise the total as well.
context::WorkContextDisclosureV1 disclosure(context::WorkContextPurpose purpose) {
  context::WorkContextDisclosureV1 d;
  d.purpose = purpose;
  d.items = {context_item(context::WorkContextVisibility::Public)};
  d.total_bytes = 10;
  return d;
}

// Filled by position, so the order of the values matters. `kLimits` suits agent runs, plan nodes
// and raised limits, but is too much for a public read, which answers it with `kCapacity`;
// `kReadLimits` is the budget a public read accepts.
constexpr runtime::WorkExecutionLimits kLimits{4000, 1'000'000, 30, 900, 2};
constexpr runtime::WorkExecutionLimits kReadLimits{147'456, 100'000, 1, 180, 1};

// Scope and limits are kept together in one intent; the over-budget rows take `.scope` from here
// and pair it with `kLimits`, so the budget is the sole difference.
ri::ReadPublic public_read() {
  return {{WorkSearchProvider::OpenAi, "gpt-5.6-luna", "train times to Lyon"}, kReadLimits};
}

// Returned by value, so a test can alter the model or the accounts of its own copy without
// touching other rows.
runtime::WorkAgentGrantV1 grant() { return testing_util::plain_grant(); }

// Limits appear twice, once for the whole run and once on its single node. Tests rely on there
// being exactly one node: they clear the list to get an invalid spec, or swap the capability at
// index 0.
runtime::WorkExecutionSpec spec() {
  runtime::WorkExecutionSpec s;
  s.limits = kLimits;
  s.nodes = {{ids::WorkPlanNodeId::generate(), std::nullopt, runtime::capability::Synthesize{}, kLimits}};
  return s;
}

// A succeeded step has to report its usage: the same step with `usage` reset is refused as
// "settled without usage". `read_recorded` starts from this step too and replaces its kind.
runtime::WorkStepFact turn_step() {
  runtime::WorkStepFact s;
  s.id = ids::WorkStepId::generate();
  s.turn = 1;
  s.kind = runtime::step_kind::Turn{};
  s.status = runtime::WorkStepStatus::Succeeded;
  s.usage = runtime::WorkUsage{10, 0, 1, runtime::WorkUsageAccounting::Exact};
  return s;
}

// Holds an exit code and no signal, since a command ends in one of the two ways. `bytes` is 5
// while `text` has 3 characters, and the record is still accepted, so the gate does not tie the
// count to the text's length.
WorkCommandEvidenceV1 command_evidence() {
  return {.cwd = "C:\\proj",
          .command = "cargo test",
          .exit = 0,
          .signal = std::nullopt,
          .elapsed_ms = 120,
          .bytes = 5,
          .digest = kDigest,
          .text = "ok\n",
          .truncated = false};
}

// Describes a directory, so `text` lists its entries, one to a line. The before and after digests
// and the line range stay unset.
WorkFileEvidenceV1 file_evidence() {
  return {.path = "C:\\proj\\src",
          .name = "src",
          .kind = WorkFileKindV1::Directory,
          .bytes = 0,
          .digest = "",
          .text = "main.rs\nlib.rs",
          .truncated = false,
          .before_digest = std::nullopt,
          .after_digest = std::nullopt,
          .lines = std::nullopt};
}

// The title is the parameter because the rows probe its length: "Stay" passes and 25 characters
// are refused.
parts::WorkPartFactV1 planned_part(std::string title) {
  parts::WorkPartFactV1 p;
  p.id = ids::WorkPartId::generate();
  p.title = std::move(title);
  p.goal = "Find a flat near the river";
  p.state = parts::WorkPartStateV1::Planned;
  return p;
}

// Generated once during static initialisation and different in each run, so no expectation may
// depend on their actual value, only on whether two ids are the same.
const ids::WorkId kWork = ids::WorkId::generate();
const ids::WorkCommandId kCommand = ids::WorkCommandId::generate();

// Wraps an intent with the shared command and Work ids and a default revision, so rows differ by
// intent alone.
request::Execute execute(runtime::WorkRuntimeIntent intent) {
  return {kCommand, kWork, WorkRevision(), std::move(intent)};
}

// Unlike `execute`, also carries a disclosure, whose purpose is checked against the intent. Both
// arguments are taken by value and moved into the request.
request::Start start(context::WorkContextDisclosureV1 disclosure, runtime::WorkRuntimeIntent intent) {
  return {kCommand, kWork, WorkRevision(), std::move(disclosure), std::move(intent)};
}

// Shares its name with the `runtime` namespace. That works because a name in front of `::` is
// looked up without regard to functions, so `runtime::WorkStepFact` still finds the namespace
// while `runtime(...)` calls this.
request::Runtime runtime(WorkRunSettlement settlement) { return {kWork, WorkRevision(), std::move(settlement)}; }

// The settlements below all name these ids, and file and page records repeat `kAttempt`, so a
// record belongs to the same attempt as the settlement that carries it.
const ids::WorkExecutionId kExecution = ids::WorkExecutionId::generate();
const ids::WorkAttemptId kAttempt = ids::WorkAttemptId::generate();
const ids::WorkStepId kStep = ids::WorkStepId::generate();

// Search and file can both be passed, though the gate refuses the two together; the builder does
// not prevent it because a row tests just that. A page is not a parameter: `read_recorded` assigns
// it afterwards.
st::StepRecorded recorded(runtime::WorkStepFact step, std::vector<artifact::WorkArtifactV1> objects,
                          std::optional<runtime::WorkProviderSearchRecordV1> search = std::nullopt,
                          std::optional<WorkFileEvidenceV1> file = std::nullopt) {
  std::optional<runtime::WorkFileRecordV1> record;
  // Bare evidence is wrapped into a record with a new artifact id and the shared attempt. Without
  // evidence `record` stays empty, which means the step has no file.
  if (file) record = runtime::WorkFileRecordV1{ids::WorkArtifactId::generate(), {}, kAttempt, *file};
  return {kExecution, kAttempt, std::move(step), std::move(objects), std::move(search), std::move(record),
          std::nullopt};
}

// A read step with the record of the page it showed.
st::StepRecorded read_recorded(std::string url,
                               std::optional<runtime::WorkProviderSearchRecordV1> search = std::nullopt) {
  // Status and usage come from the turn step, so the result is a complete settled step before its
  // kind is changed. The address in the step's kind is fixed; `url` goes into the page record, so
  // a plain http row varies what the record says.
  runtime::WorkStepFact step = turn_step();
  step.kind = runtime::step_kind::Read{"https://docs.example/pricing", {}, {}};
  const ids::WorkArtifactId id = ids::WorkArtifactId::generate();
  // The step's evidence and the page record must carry the same id, so it is generated once and
  // used for both. Set it before `step` is moved from below.
  step.evidence = id;
  st::StepRecorded made = recorded(std::move(step), {}, std::move(search));
  made.page = runtime::WorkPageRecordV1{id, {}, kAttempt, {std::move(url), "Plans", "Pricing", false, 7}};
  return made;
}

// Settles a step by its id instead of carrying a whole step fact as `recorded` does. Members not
// assigned here, such as `evidence` and `page`, keep their defaults until `settled_read` fills
// them in.
st::StepSettled settled_step(std::optional<std::string> note, std::vector<artifact::WorkArtifactV1> objects,
                             std::optional<runtime::WorkProviderSearchRecordV1> search = std::nullopt,
                             std::optional<WorkFileEvidenceV1> file = std::nullopt) {
  st::StepSettled s;
  s.execution = kExecution;
  s.attempt = kAttempt;
  s.step = kStep;
  s.artifacts = std::move(objects);
  s.search = std::move(search);
  if (file) s.file = runtime::WorkFileRecordV1{ids::WorkArtifactId::generate(), {}, kAttempt, *file};
  s.note = std::move(note);
  return s;
}

// A read step settled with the record of the page it showed, the record its evidence or not.
st::StepSettled settled_read(std::string url, bool cited) {
  st::StepSettled s = settled_step("Plans", {});
  const ids::WorkArtifactId id = ids::WorkArtifactId::generate();
  // With `cited` false the evidence is a second new id: well formed, but not that of the page. The
  // gate must then refuse because the two disagree, not because an id is absent.
  s.evidence = cited ? id : ids::WorkArtifactId::generate();
  s.page = runtime::WorkPageRecordV1{id, {}, kAttempt, {std::move(url), "Plans", "Pricing", false, 7}};
  return s;
}

// Used both on its own and inside `SearchAttemptSettled`, so the object rules can be tested in
// either place.
st::AttemptSettled attempt_settled(std::vector<artifact::WorkArtifactV1> objects) {
  st::AttemptSettled s;
  s.execution = kExecution;
  s.attempt = kAttempt;
  s.artifacts = std::move(objects);
  return s;
}

// The limit is the value under test: 32 is accepted and 33 refused.
environment::WorkEnvironmentCall list_environments(std::uint16_t limit) {
  return environment::call::List{core::ids::SpaceId::generate(), std::nullopt, limit};
}

// Built member by member so that it reads the same whatever else an edit names.
WorkAuthoringIntent objective_edit(std::string objective) {
  authoring_intent::Edit edit;
  edit.edit = user_edit::SetObjective{std::move(objective)};
  return edit;
}

// `name` is printed when the verdict differs, so it should tell rows of one table apart. The kind
// is held without an origin, which lets one table be run under several origins.
struct GateCase {
  const char* name;
  WorkStoreRequestKind kind;
  WorkCheck expected;
};

WorkStoreRequest from_person(WorkStoreRequestKind kind) { return ipc::WorkCallConversion::from_person(std::move(kind)); }

// From the person unless a model-side origin is named.
void expect_cases(const std::vector<GateCase>& cases, std::optional<O> origin = std::nullopt) {
  for (const auto& c : cases) {
    // Copies `c.kind` instead of moving it, because the table is const and may be run again for
    // another origin. Validation uses `EXPECT_EQ`, so one wrong row does not hide the rows after
    // it.
    const WorkStoreRequest r = origin ? WorkStoreRequest(*origin, c.kind) : from_person(c.kind);
    EXPECT_EQ(validate_work_record(r), c.expected) << c.name;
  }
}

// Each invalid request breaks only what the kind's own check looks at, so its refusal shows that check ran.
TEST(StoreGate, EveryKindReachesItsCheck) {
  // Zero width makes the reference itself wrong. The read row takes its Work from this same
  // reference, so the Work matches and the verdict is `kInvalid`, not `kNotFound`.
  auto bad_ref = media_ref();
  bad_ref.width = 0;
  auto bad_step = turn_step();
  bad_step.usage.reset();
  auto bad_disclosure = disclosure(context::WorkContextPurpose::Agent);
  // One more than the 10 bytes of its single item, so the sum no longer agrees.
  bad_disclosure.total_bytes = 11;
  // A hundred equal bytes are not a readable image, yet the row is accepted: the gate looks at the
  // reference and the size, and does not decode the content.
  const std::vector<std::uint8_t> png(100, 0x89);

  // Several pairs sit on either side of a bound: an objective of 8192 bytes passes and 8193 fails,
  // a request id of 16 bytes passes and 15 fails, a digest of 64 digits passes and 63 fails. The
  // site rows show that an answer needs a site: no host is fine for listing, but not together with
  // a decision.
  expect_cases({
      {"store media", request::StoreRecordMedia{media_ref(), png}, kAccepted},
      {"store media, bad reference", request::StoreRecordMedia{bad_ref, png}, kInvalid},
      {"read media", request::ReadRecordMedia{media_ref().work, {}, media_ref()}, kAccepted},
      {"read media, bad reference", request::ReadRecordMedia{bad_ref.work, {}, bad_ref}, kInvalid},
      {"read media through another Work", request::ReadRecordMedia{ids::WorkId::generate(), {}, media_ref()},
       kNotFound},
      {"personal", request::Personal{pr::ListMemories{std::nullopt, 20, std::nullopt}}, kAccepted},
      {"personal, page 501", request::Personal{pr::ListMemories{std::nullopt, 501, std::nullopt}}, kInvalid},
      {"site access, all", request::SiteAccess{std::nullopt}, kAccepted},
      {"site access, host", request::SiteAccess{"mail.example.com"}, kAccepted},
      {"site access, upper case", request::SiteAccess{"Mail.example.com"}, kInvalid},
      {"site access, an answer for no site", request::SiteAccess{std::nullopt, WorkSiteAccessV1::Never}, kInvalid},
      {"screenshot sites, all", request::ScreenshotSites{std::nullopt}, kAccepted},
      {"screenshot sites, origin", request::ScreenshotSites{"https://example.com"}, kAccepted},
      {"screenshot sites, with a path", request::ScreenshotSites{"https://example.com/a"}, kInvalid},
      {"screenshot sites, allowing no origin", request::ScreenshotSites{std::nullopt, true}, kInvalid},
      {"context lookup", request::ContextLookup{{"notes", "trip"}}, kAccepted},
      {"context lookup, 129-byte key", request::ContextLookup{{"notes", repeat("k", 129)}}, kInvalid},
      {"environment", request::Environment{list_environments(32), {}}, kAccepted},
      {"environment, list 33", request::Environment{list_environments(33), {}}, kInvalid},
      {"author create", request::Author{kCommand, authoring_intent::Create{"Plan a trip"}}, kAccepted},
      {"author create, 8193 bytes", request::Author{kCommand, authoring_intent::Create{repeat("o", 8193)}}, kInvalid},
      {"author edit", request::Author{kCommand, objective_edit("Plan a trip")}, kAccepted},
      {"author edit, blank objective", request::Author{kCommand, objective_edit(" ")}, kInvalid},
      {"author delete", request::Author{kCommand, authoring_intent::Delete{}}, kAccepted},
      {"evidence", request::Evidence{kWork, {ids::WorkArtifactId::generate(), 0}}, kAccepted},
      {"update execution",
       request::UpdateExecution{kWork, ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate()}, kAccepted},
      {"projection", request::Projection{kWork}, kAccepted},
      {"acknowledge interruption", request::AcknowledgeInterruption{kCommand, kWork, WorkRevision(), ids::WorkExecutionId::generate()},
       kAccepted},
      {"execute steer", execute(ri::Steer{ids::WorkExecutionId::generate(), "Prefer trains"}), kAccepted},
      {"execute steer, blank", execute(ri::Steer{ids::WorkExecutionId::generate(), ""}), kInvalid},
      {"start agent", start(disclosure(context::WorkContextPurpose::Agent), ri::BeginAgent{grant(), kLimits}),
       kAccepted},
      {"start agent, bad disclosure", start(bad_disclosure, ri::BeginAgent{grant(), kLimits}), kInvalid},
      {"runtime step", runtime(recorded(turn_step(), {plan_object()})), kAccepted},
      {"runtime step, settled without usage", runtime(recorded(bad_step, {})), kInvalid},
      {"delete work", request::DeleteWork{kWork, WorkRevision()}, kAccepted},
      {"create work", request::CreateWork{kWork, repeat("o", 8192), WorkAuthor::User}, kAccepted},
      {"create work, 8193 bytes", request::CreateWork{kWork, repeat("o", 8193), WorkAuthor::User}, kInvalid},
      {"read work", request::ReadWork{kWork}, kAccepted},
      {"work event", request::WorkEvent{kWork, WorkRevision(), work_event::EditObjective{"Plan a trip"}, WorkAuthor::User}, kAccepted},
      {"work event, blank objective", request::WorkEvent{kWork, WorkRevision(), work_event::EditObjective{""}, WorkAuthor::User}, kInvalid},
      {"plan history", request::PlanHistory{kWork}, kAccepted},
      {"plan", request::Plan{kWork, WorkRevision()}, kAccepted},
      {"list", request::List{std::nullopt, 20}, kAccepted},
      {"list 0", request::List{std::nullopt, 0}, kInvalid},
      {"media by receipt", request::MediaByReceipt{repeat("r", 16), "{}", repeat("a", 64)}, kAccepted},
      {"media by receipt, 15-byte request id", request::MediaByReceipt{repeat("r", 15), "{}", repeat("a", 64)},
       kInvalid},
      {"media by receipt, no request text", request::MediaByReceipt{repeat("r", 16), "", repeat("a", 64)}, kInvalid},
      {"media by receipt, request text over 524,288 bytes",
       request::MediaByReceipt{repeat("r", 16), repeat("q", 524'289), repeat("a", 64)}, kInvalid},
      {"media by receipt, 63-digit digest", request::MediaByReceipt{repeat("r", 16), "{}", repeat("a", 63)},
       kInvalid},
  });
}

// Covers the intents one by one, sent as the person so that origin cannot cause a refusal.
TEST(StoreGate, ExecuteByIntent) {
  auto bad_spec = spec();
  bad_spec.nodes.clear();
  auto bad_grant = grant();
  // Changes the model alone, so the refusal comes from the grant's own check on which model it
  // names.
  bad_grant.model = "gpt-4o";
  // `auto` drops the const of `kLimits`, so this is a copy that can be changed.
  auto zero_limits = kLimits;
  zero_limits.operations = 0;
  WorkPlanData empty_plan;  // no steps: only a plan under construction may be empty
  const auto execution = ids::WorkExecutionId::generate();
  const auto artifact = ids::WorkArtifactId::generate();
  const auto step = ids::WorkStepId::generate();

  // The two empty-plan rows fix the order of checks. With 64 links the data is reached and the
  // verdict is `kInvalid`; with 65 the link count is refused first and the verdict is `kCapacity`.
  // Swapping those checks would turn the second verdict into `kInvalid`.
  expect_cases({
      {"read public", execute(public_read()), kAccepted},
      {"read public, two operations", execute(ri::ReadPublic{public_read().scope, kLimits}), kCapacity},
      {"review artifact", execute(ri::ReviewArtifact{execution, artifact}), kAccepted},
      {"edit artifact", execute(ri::EditArtifact{execution, artifact, plan_object().data, links(2)}), kAccepted},
      {"edit artifact, citing a missing source", execute(ri::EditArtifact{execution, artifact, plan_object().data, {}}),
       kInvalid},
      {"edit artifact, empty plan", execute(ri::EditArtifact{execution, artifact, empty_plan, links(64)}), kInvalid},
      {"edit artifact, 65 sources before the data",
       execute(ri::EditArtifact{execution, artifact, empty_plan, links(65)}), kCapacity},
      {"approve", execute(ri::Approve{spec()}), kAccepted},
      {"approve, no nodes", execute(ri::Approve{bad_spec}), kInvalid},
      {"cancel", execute(ri::Cancel{execution, std::nullopt}), kAccepted},
      {"acknowledge interruption", execute(ri::AcknowledgeInterruption{execution}), kAccepted},
      {"begin agent", execute(ri::BeginAgent{grant(), kLimits}), kAccepted},
      {"begin agent, bad grant", execute(ri::BeginAgent{bad_grant, kLimits}), kInvalid},
      {"begin agent, zero operations", execute(ri::BeginAgent{grant(), zero_limits}), kInvalid},
      {"answer step, 8192 bytes", execute(ri::AnswerStep{execution, step, repeat("a", 8192)}), kAccepted},
      {"answer step, 8193 bytes", execute(ri::AnswerStep{execution, step, repeat("a", 8193)}), kInvalid},
      {"steer, 8193 bytes", execute(ri::Steer{execution, repeat("s", 8193)}), kInvalid},
      {"approve step", execute(ri::ApproveStep{execution, step, true, false}), kAccepted},
  });
}

// A purpose admits a particular intent: a public read goes with `ReadPublic`, an agent start with
// `BeginAgent`. A mismatch is invalid even when both halves are well formed.
TEST(StoreGate, StartPurposeDecidesTheIntent) {
  using P = context::WorkContextPurpose;
  // Builds a valid disclosure for the purpose and applies one change to it, so a row's name and
  // its change say what is being tested.
  const auto with = [](P purpose, std::function<void(context::WorkContextDisclosureV1&)> change) {
    auto d = disclosure(purpose);
    change(d);
    return d;
  };
  // Changes nothing, so the agent row that uses it fails on the pairing of purpose and intent
  // alone.
  const auto keep = [](auto&) {};
  // Index 0 exists because `disclosure` puts in exactly one item. The byte count is untouched, so
  // the total still agrees.
  const auto private_item = [](auto& d) { d.items[0].visibility = context::WorkContextVisibility::Private; };
  const auto one_tab = [](auto& d) {
    d.tabs = std::vector<context::WorkContextTabV1>{{"Inbox", "mail.example.com", "/", false}};
  };
  // A list that is present but empty, as opposed to no list. A public read accepts it, so the rule
  // is about tabs being listed, not about the field being set.
  const auto no_tabs = [](auto& d) { d.tabs = std::vector<context::WorkContextTabV1>{}; };
  const auto blocks = [](auto& d) { d.blocks = true; };
  const auto begin = ri::BeginAgent{grant(), kLimits};

  // The private item and the tab that a public read refuses are accepted together for an agent, so
  // those are limits of the purpose and not of disclosures in general. A budget too large for the
  // read still gives `kCapacity`, which shows that the intent's own limits are checked on a start
  // as well.
  expect_cases({
      {"public read", start(disclosure(P::PublicRead), public_read()), kAccepted},
      {"public read with an empty tab list", start(with(P::PublicRead, no_tabs), public_read()), kAccepted},
      {"public read with a private item", start(with(P::PublicRead, private_item), public_read()), kInvalid},
      {"public read listing a tab", start(with(P::PublicRead, one_tab), public_read()), kInvalid},
      {"public read allowing blocks", start(with(P::PublicRead, blocks), public_read()), kInvalid},
      {"public read, bad disclosure",
       start(with(P::PublicRead, [](auto& d) { d.version = 2; }), public_read()), kInvalid},
      {"public read over its budget",
       start(disclosure(P::PublicRead), ri::ReadPublic{public_read().scope, kLimits}), kCapacity},
      {"public read purpose, begin agent", start(disclosure(P::PublicRead), begin), kInvalid},
      {"agent with a private item and a tab",
       start(with(P::Agent, [&](auto& d) { private_item(d), one_tab(d); }), begin), kAccepted},
      {"agent purpose, read public", start(with(P::Agent, keep), public_read()), kInvalid},
      {"planning purpose", start(disclosure(P::Planning), begin), kInvalid},
  });
}

// Row names begin with a number for the settlement kind, 0 to 13, so a failure can be placed at
// once.
TEST(StoreGate, RuntimeBySubKind) {
  auto signalled = command_evidence();
  signalled.signal = 9;  // an exit code as well: a command ends one way
  auto bad_file = file_evidence();
  bad_file.name = "";
  // One object copied 65 times, one past the 64 that are accepted. The same list serves an attempt
  // and a step, so both are held to that bound.
  const std::vector<artifact::WorkArtifactV1> objects65(65, plan_object());
  auto bad_search = browser_search();
  bad_search.evidence.response_id = "resp_1";
  const auto node = ids::WorkPlanNodeId::generate();
  // Status and ids are fixed and the evidence varies, so an exit code beside a signal is the sole
  // reason for the refusal.
  const auto command = [&](WorkCommandEvidenceV1 evidence) {
    return st::CommandSettled{kExecution, kAttempt, kStep, runtime::WorkStepStatus::Succeeded,
                              {ids::WorkArtifactId::generate(), node, kAttempt, std::move(evidence)}};
  };
  // The label alone varies; a blank one is refused.
  const auto input = [](std::string label) {
    return st::InputRecorded{kExecution, kAttempt, {parts::WorkInputKindV1::Skill, std::move(label), std::nullopt,
                                                    "trip"}};
  };

  // Search, file and page exclude one another in the combinations tried here, for a recorded step
  // as for a settled one. Control characters depend on the field: a tab is refused in a title but
  // accepted in command output, where "line\n\tindented" is 14 bytes, the count passed with it. A
  // missing note is accepted, while one of 513 bytes is not.
  expect_cases({
      {"0", runtime(st::ReadDisclosure{kExecution, kAttempt, kStep}), kAccepted},
      {"1, title", runtime(st::ReadTitle{kExecution, kAttempt, kStep, "Project README"}), kAccepted},
      {"1, title with a tab", runtime(st::ReadTitle{kExecution, kAttempt, kStep, "a\tb"}), kInvalid},
      {"2, search with objects", runtime(st::SearchAttemptSettled{attempt_settled({plan_object()}), browser_search()}),
       kAccepted},
      {"2, search unlike its provider", runtime(st::SearchAttemptSettled{attempt_settled({}), bad_search}), kInvalid},
      {"2, untitled object", runtime(st::SearchAttemptSettled{attempt_settled({untitled_object()}), browser_search()}),
       kInvalid},
      {"3", runtime(st::AttemptStarted{kExecution, kAttempt, node}), kAccepted},
      {"4", runtime(st::DelegatedAttemptStarted{kExecution, kAttempt, node, ids::WorkAttemptId::generate()}),
       kAccepted},
      {"5, 64 objects", runtime(attempt_settled(std::vector(64, plan_object()))), kAccepted},
      {"5, 65 objects", runtime(attempt_settled(objects65)), kCapacity},
      {"6", runtime(st::CancelSettled{kExecution}), kAccepted},
      {"7, with a search", runtime(recorded(turn_step(), {}, browser_search())), kAccepted},
      {"7, with a file", runtime(recorded(turn_step(), {}, std::nullopt, file_evidence())), kAccepted},
      {"7, both attachments", runtime(recorded(turn_step(), {}, browser_search(), file_evidence())), kInvalid},
      {"7, bad file evidence", runtime(recorded(turn_step(), {}, std::nullopt, bad_file)), kInvalid},
      {"7, a read with its page", runtime(read_recorded("https://docs.example/pricing")), kAccepted},
      {"7, a page read over plain http", runtime(read_recorded("http://docs.example/")), kInvalid},
      {"7, a page and a search", runtime(read_recorded("https://docs.example/pricing", browser_search())), kInvalid},
      {"7, a page on a turn", runtime([] {
         // Starts from a page read that is accepted and changes the kind, so what is refused is a
         // page attached to a step that is not a read.
         auto made = read_recorded("https://docs.example/pricing");
         made.step.kind = runtime::step_kind::Turn{};
         return made;
       }()),
       kInvalid},
      {"8, output", runtime(st::CommandOutput{kExecution, kAttempt, kStep, "line\n\tindented", 14}), kAccepted},
      {"8, 16385 bytes", runtime(st::CommandOutput{kExecution, kAttempt, kStep, repeat("o", 16385), 16385}), kInvalid},
      {"9, command", runtime(command(command_evidence())), kAccepted},
      {"9, exit and signal", runtime(command(signalled)), kInvalid},
      {"10, no note", runtime(settled_step(std::nullopt, {plan_object()}, std::nullopt, file_evidence())), kAccepted},
      {"10, 513-byte note", runtime(settled_step(repeat("n", 513), {})), kInvalid},
      {"10, both attachments", runtime(settled_step("Done", {}, browser_search(), file_evidence())), kInvalid},
      {"10, 65 objects", runtime(settled_step("Done", objects65)), kCapacity},
      {"10, a read with its page", runtime(settled_read("https://docs.example/pricing", true)), kAccepted},
      {"10, a page that is not its evidence", runtime(settled_read("https://docs.example/pricing", false)), kInvalid},
      {"10, a page read over plain http", runtime(settled_read("http://docs.example/", true)), kInvalid},
      {"10, a page and a search", runtime([] {
         // `settled_read` takes no search, so it is added afterwards to a settlement that is valid
         // without it.
         auto made = settled_read("https://docs.example/pricing", true);
         made.search = browser_search();
         return made;
       }()),
       kInvalid},
      {"11, limits", runtime(st::LimitsRaised{kExecution, kAttempt, kLimits}), kAccepted},
      {"11, five workers", runtime(st::LimitsRaised{kExecution, kAttempt, {4000, 1'000'000, 30, 900, 5}}), kInvalid},
      {"12, part", runtime(st::PartRecorded{kExecution, kAttempt, planned_part("Stay")}), kAccepted},
      {"12, 25-character title", runtime(st::PartRecorded{kExecution, kAttempt, planned_part(repeat("t", 25))}),
       kInvalid},
      {"13, input", runtime(input("Trip planner")), kAccepted},
      {"13, blank label", runtime(input(" ")), kInvalid},
  });
}

// Tests both ends of two ranges: 1 to 65,536 media bytes, and 1 to 32 entries in a list, where the
// 0 end is covered by the first test. A media size outside its range is `kCapacity`, whereas a
// list limit outside its range is `kInvalid`.
TEST(StoreGate, RecordMediaAndListBounds) {
  auto bad_ref = media_ref();
  // With no bytes as well, this reference breaks two rules at once. The expected `kInvalid` shows
  // that the reference is checked before the size, which would have given `kCapacity`.
  bad_ref.height = 241;
  const auto bytes = [](std::size_t n) { return std::vector<std::uint8_t>(n, 0x50); };
  expect_cases({
      {"1 byte", request::StoreRecordMedia{media_ref(), bytes(1)}, kAccepted},
      {"65536 bytes", request::StoreRecordMedia{media_ref(), bytes(65'536)}, kAccepted},
      {"no bytes", request::StoreRecordMedia{media_ref(), {}}, kCapacity},
      {"65537 bytes", request::StoreRecordMedia{media_ref(), bytes(65'537)}, kCapacity},
      {"reference before size", request::StoreRecordMedia{bad_ref, {}}, kInvalid},
      {"list 1", request::List{std::nullopt, 1}, kAccepted},
      {"list 32", request::List{kWork, 32}, kAccepted},
      {"list 33", request::List{std::nullopt, 33}, kInvalid},
  });
}

// What only the person may decide cannot come from the run loop, the step execution or a tool, however well formed.
TEST(StoreGate, PersonOnlyIntentsNeedThePerson) {
  const auto execution = ids::WorkExecutionId::generate();
  const auto step = ids::WorkStepId::generate();
  // Each request is well formed; the same rows are expected to pass for the person further down.
  // When adding a row here, make sure it is valid in every other respect.
  const std::vector<GateCase> person_only = {
      {"approve step", execute(ri::ApproveStep{execution, step, true, true}), kInvalid},
      {"review artifact", execute(ri::ReviewArtifact{execution, ids::WorkArtifactId::generate()}), kInvalid},
      {"approve", execute(ri::Approve{spec()}), kInvalid},
      {"begin agent", execute(ri::BeginAgent{grant(), kLimits}), kInvalid},
      {"start an agent",
       start(disclosure(context::WorkContextPurpose::Agent), ri::BeginAgent{grant(), kLimits}), kInvalid},
      {"record a consent",
       request::Personal{pr::ContextConsent{kWork, personal::WorkContextConsentSource::History, true}}, kInvalid},
      // An answer may grant one of the agent's asks (a folder, a connection, the person's session); a steer is the
      // person's own message.
      {"answer step", execute(ri::AnswerStep{execution, step, "Yes"}), kInvalid},
      {"steer", execute(ri::Steer{execution, "Prefer trains"}), kInvalid},
  };
  // The counterpart that keeps the rule narrow. The consent requests differ by their last value:
  // `true` records a decision and needs the person, while no value just reads the consent and is
  // open to the model side.
  const std::vector<GateCase> anyone = {
      {"cancel", execute(ri::Cancel{execution, std::nullopt}), kAccepted},
      {"read public", execute(public_read()), kAccepted},
      {"acknowledge interruption", execute(ri::AcknowledgeInterruption{execution}), kAccepted},
      {"start a public read", start(disclosure(context::WorkContextPurpose::PublicRead), public_read()),
       kAccepted},
      {"read a consent",
       request::Personal{pr::ContextConsent{kWork, personal::WorkContextConsentSource::Tabs, std::nullopt}}, kAccepted},
      {"remember",
       request::Personal{pr::Remember{"01J9ZQ0000000000000000MEM1", "Prefers trains", personal::WorkMemoryKindV1::Fact,
                                      std::nullopt, std::nullopt}},
       kAccepted},
  };
  for (const O origin : {O::RunLoop, O::StepExecution, O::PersonalTools}) {
    // The same row names come up under each origin, so the trace adds the origin's number to a
    // failure message.
    SCOPED_TRACE(static_cast<int>(origin));
    expect_cases(person_only, origin);
    expect_cases(anyone, origin);
  }
  // A request built without an origin counts as coming from the run loop, so forgetting to name
  // one leads to a refusal here and does not grant the person's rights.
  EXPECT_EQ(validate_work_record(WorkStoreRequest(execute(ri::Approve{spec()}))), kInvalid) << "unsaid origin";
  EXPECT_EQ(WorkStoreRequest(execute(ri::Approve{spec()})).origin(), WorkRequestOrigin::RunLoop);
  // A number cast into the model-side origins never reads as the person.
  const WorkStoreRequest cast(static_cast<O>(3), execute(ri::Approve{spec()}));
  EXPECT_EQ(cast.origin(), WorkRequestOrigin::RunLoop);
  EXPECT_EQ(validate_work_record(cast), kInvalid);
  // Runs the refused rows again as the person, now expecting acceptance. This proves that the
  // refusals above came from the origin and not from some flaw in the requests.
  std::vector<GateCase> person = person_only;
  for (auto& c : person) c.expected = kAccepted;
  expect_cases(person);
  // A consent of `false` is still a decision, since the optional holds a value; the person may
  // record a refusal as well as a permission.
  EXPECT_EQ(from_person(request::Personal{pr::ContextConsent{kWork, {}, false}}).origin(), WorkRequestOrigin::Person);
  EXPECT_EQ(validate_work_record(from_person(request::Personal{pr::ContextConsent{kWork, {}, false}})), kAccepted);
}

// Origin grants are retired: every request that starts a run refuses a grant carrying `accounts`, even the person's.
TEST(StoreGate, NewRunsRefuseRetiredOriginGrants) {
  auto retired = grant();
  retired.accounts = {{"https://mail.example", "acct1", std::nullopt, 3}};
  ASSERT_EQ(runtime::check_agent_grant(retired), kAccepted);  // so only the new-run admission can refuse it
  // The good spec is finished before it is copied, so the two share their node id and limits and
  // differ in the grant's accounts alone.
  auto agent_spec = spec();
  agent_spec.nodes[0].capability = runtime::capability::Agent{grant()};
  auto retired_spec = agent_spec;
  retired_spec.nodes[0].capability = runtime::capability::Agent{retired};
  // The spec's own check accepts the grant, so a refusal in the approve row must come from the
  // gate. `ASSERT_EQ` stops the test here if that no longer holds, because the rows below would
  // then prove nothing.
  ASSERT_EQ(runtime::check_execution_spec(retired_spec), kAccepted);
  const auto disclosed = disclosure(context::WorkContextPurpose::Agent);
  // Each way to start a run appears twice, with and without accounts. The accepted twin shows that
  // the request is otherwise in order, and a new way to start a run needs its own pair here.
  expect_cases({
      {"begin agent", execute(ri::BeginAgent{grant(), kLimits}), kAccepted},
      {"begin agent, accounts", execute(ri::BeginAgent{retired, kLimits}), kInvalid},
      {"start an agent", start(disclosed, ri::BeginAgent{grant(), kLimits}), kAccepted},
      {"start an agent, accounts", start(disclosed, ri::BeginAgent{retired, kLimits}), kInvalid},
      {"approve an agent node", execute(ri::Approve{agent_spec}), kAccepted},
      {"approve an agent node, accounts", execute(ri::Approve{retired_spec}), kInvalid},
  });
}

}  // namespace
}  // namespace nomvel::core::work::store
