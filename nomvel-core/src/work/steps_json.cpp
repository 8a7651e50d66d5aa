/*
 * Declares how work steps and the types they are built from are read from JSON and written to it.
 * The declarations tie JSON names to C++ fields or values, and the larger types draw on the
 * smaller: a step fact holds a step kind, which may hold a confirm, and its measurements may hold
 * a page outcome. Measurements are read in one shape and written in another, so that older records
 * still load. Only the shape is dealt with here; limits and rules between members are applied by
 * check_step_fact, which this code doesn't call.
 */
#include "nomvel/core/work/steps_json.hpp"

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::runtime {

namespace {

// The shape measurements are read in: the written members, with `cost_basis` optional beside the flag that older
// records carried in its place.
struct MeasurementsWire {
  std::optional<WorkRevision> settled_revision;
  std::optional<WorkPageOutcomeV1> outcome;
  std::optional<WorkPageHandoffKindV1> resolved_handoff;
  std::optional<WorkPageImageDisclosureV1> image_disclosure;
  // The zeros are only starting values: the declaration marks the times, counts and cost as
  // required, so a record that leaves one out is refused and not read as 0.
  std::uint32_t wall_millis = 0;
  std::uint16_t decision_calls = 0;
  std::uint16_t emulation_calls = 0;
  std::uint16_t planner_calls = 0;
  std::uint16_t native_actions = 0;
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  // With neither this nor `cost_exact` present, the cost is taken as Reserved, so an unknown cost
  // isn't passed off as exact.
  std::optional<WorkCostBasis> cost_basis;
  std::optional<bool> cost_exact;
};

// Named as older records' readers named it, which their failure texts show.
NOMVEL_JSON_TYPE(MeasurementsWire) {
  using Wire = MeasurementsWire;
  // Both cost members are optional, so records with either one, both or neither can be read;
  // measurements_from_wire settles which counts. The other names have to equal those in the
  // written form of WorkStepMeasurementsV1 below, or the program couldn't read back what it
  // writes.
  static const auto& decl = json::record<Wire>(modules::kWorkRuntime, "Wire")
                                .field("settled_revision", &Wire::settled_revision, json::omit_when_none)
                                .field("outcome", &Wire::outcome, json::omit_when_none)
                                .field("resolved_handoff", &Wire::resolved_handoff, json::omit_when_none)
                                .field("image_disclosure", &Wire::image_disclosure, json::omit_when_none)
                                .field("wall_millis", &Wire::wall_millis, json::required)
                                .field("decision_calls", &Wire::decision_calls, json::required)
                                .field("emulation_calls", &Wire::emulation_calls, json::required)
                                .field("planner_calls", &Wire::planner_calls, json::required)
                                .field("native_actions", &Wire::native_actions, json::required)
                                .field("model_tokens", &Wire::model_tokens, json::required)
                                .field("cost_micro_usd", &Wire::cost_micro_usd, json::required)
                                .field("cost_basis", &Wire::cost_basis, json::omit_when_none)
                                .field("cost_exact", &Wire::cost_exact, json::omit_when_none)
                                .build();
  return decl;
}

// A record without `cost_basis` knows its cost exactly only when it said so; the flag is not kept.
WorkStepMeasurementsV1 measurements_from_wire(MeasurementsWire&& w) {
  // Members are carried over one by one. A member added to the written shape needs a place in the
  // wire struct, in its declaration and in this function; if only this copy is left out, the value
  // is read and then silently lost.
  WorkStepMeasurementsV1 m;
  m.settled_revision = w.settled_revision;
  m.outcome = std::move(w.outcome);
  m.resolved_handoff = w.resolved_handoff;
  m.image_disclosure = w.image_disclosure;
  m.wall_millis = w.wall_millis;
  m.decision_calls = w.decision_calls;
  m.emulation_calls = w.emulation_calls;
  m.planner_calls = w.planner_calls;
  m.native_actions = w.native_actions;
  m.model_tokens = w.model_tokens;
  m.cost_micro_usd = w.cost_micro_usd;
  // `cost_basis` wins whenever it is present, so priced beside a true cost_exact stays Priced.
  // Without it, a true cost_exact gives Exact, while false or absent gives Reserved. Priced can't
  // come from the flag, which has no way to say it.
  m.cost_basis = w.cost_basis.value_or(w.cost_exact.value_or(false) ? WorkCostBasis::Exact : WorkCostBasis::Reserved);
  return m;
}

}  // namespace

// The snake case rule turns the quoted names into the JSON text, so Priced is stored as "priced".
// The quoted names are therefore part of the record format, and changing one leaves stored records
// with a word that no longer matches, even if the C++ enumerator stays the same.
NOMVEL_JSON_TYPE(WorkCostBasis) {
  // A function-local static is built on the first call, once even with several threads, and later
  // calls return the same object. The reference therefore stays usable after the call, as with the
  // other declarations here.
  static const auto& decl =
      json::enumeration<WorkCostBasis>(modules::kWorkRuntime, "WorkCostBasis",
                                       " How exactly a measured cost is known, weakest call first.")
          .rename_all(json::Rename::SnakeCase)
          .value(WorkCostBasis::Exact, "Exact", " Every settled call reported its exact provider cost.")
          .value(WorkCostBasis::Priced, "Priced",
                 " Exact tokens, and at least one cost priced from the browser's own model catalogue.")
          .value(WorkCostBasis::Reserved, "Reserved",
                 " At least one call charged its reservation ceiling or was still in flight.")
          .build();
  return decl;
}

// Reaches a record through the `stage` of a Refused outcome. A stage added to the enum needs its
// own line here, since the JSON names come from these quoted words and not from the C++ type.
NOMVEL_JSON_TYPE(WorkPageFailureStageV1) {
  using S = WorkPageFailureStageV1;
  static const auto& decl = json::enumeration<S>(modules::kWorkRuntime, "WorkPageFailureStageV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(S::Admission, "Admission")
                                .value(S::Observation, "Observation")
                                .value(S::Action, "Action")
                                .value(S::Navigation, "Navigation")
                                .value(S::Extraction, "Extraction")
                                .value(S::Provider, "Provider")
                                .value(S::Storage, "Storage")
                                .value(S::Runtime, "Runtime")
                                .build();
  return decl;
}

// SignInAndCheck is a value of its own, stored as "sign_in_and_check", so a wall that asks for
// both is one kind and not a list of two.
NOMVEL_JSON_TYPE(WorkPageHandoffKindV1) {
  using H = WorkPageHandoffKindV1;
  static const auto& decl = json::enumeration<H>(modules::kWorkRuntime, "WorkPageHandoffKindV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(H::SignIn, "SignIn")
                                .value(H::Check, "Check")
                                .value(H::SignInAndCheck, "SignInAndCheck")
                                .build();
  return decl;
}

// Stored as "public_isolated" or "site_consent". There is no value for no disclosure; that case is
// an absent `image_disclosure` in the measurements.
NOMVEL_JSON_TYPE(WorkPageImageDisclosureV1) {
  using D = WorkPageImageDisclosureV1;
  static const auto& decl =
      json::enumeration<D>(modules::kWorkRuntime, "WorkPageImageDisclosureV1",
                           " Conservative provenance after model-image dispatch, including unknown\n transmission. It "
                           "never grants account entry, effects or later disclosure.")
          .rename_all(json::Rename::SnakeCase)
          .value(D::PublicIsolated, "PublicIsolated", " Native fresh-isolated public proof authorized the exact image.")
          .value(D::SiteConsent, "SiteConsent", " An exact site screenshot consent authorized the exact image.")
          .build();
  return decl;
}

namespace page_outcome {
// An outcome is an object whose `kind` member names the alternative. A completed page gives
// {"kind":"completed"}; a refusal at navigation gives {"kind":"refused","stage":"navigation"}.
// Refused is the one alternative with a member, and `stage` is required, so a refusal without it
// can't be read.
NOMVEL_JSON_TYPE(WorkPageOutcomeV1) {
  static const auto& decl =
      json::tagged_union<WorkPageOutcomeV1>(modules::kWorkRuntime, "WorkPageOutcomeV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Completed>("Completed")
          .unit<Incomplete>("Incomplete")
          .unit<NeedsSignIn>("NeedsSignIn")
          .unit<NeedsCheck>("NeedsCheck")
          .unit<NeedsApproval>("NeedsApproval")
          .unit<NeedsInteraction>("NeedsInteraction")
          .unit<TooManySteps>("TooManySteps")
          .unit<Redirected>("Redirected")
          .variant<Refused>("Refused", {}, json::fields<Refused>().field("stage", &Refused::stage, json::required))
          .unit<SiteError>("SiteError")
          .unit<Cancelled>("Cancelled")
          .unit<OutcomeUnknown>("OutcomeUnknown")
          .build();
  return decl;
}
}  // namespace page_outcome

// Measurements change form when an older record is read and saved: one with a true cost_exact and
// no basis comes back with cost_basis "exact" and without the flag. Saving it again changes
// nothing more, since the basis is now there and decides.
NOMVEL_JSON_TYPE(WorkStepMeasurementsV1) {
  using M = WorkStepMeasurementsV1;
  // This is the form that is written. `cost_basis` is required here although the wire shape leaves
  // it optional, because measurements_from_wire fills in a basis even when the record had none.
  static const auto& written =
      json::record<M>(modules::kWorkRuntime, "WorkStepMeasurementsV1",
                      " Closed counts for one browser step: durations, call counts and exact\n accounting beside the "
                      "conservative ceiling in `usage`. Never page, model\n or provider text.")
          .field("settled_revision", &M::settled_revision, json::omit_when_none,
                 " Work revision assigned by Store when this page step settled. Never an\n adapter clock or claim; "
                 "absent on older or unfinished records.")
          .field("outcome", &M::outcome, json::omit_when_none,
                 " Closed page outcome, independent of explanatory text. Absent on older steps.")
          .field("resolved_handoff", &M::resolved_handoff, json::omit_when_none,
                 " A wall verified clear before the same retained task resumed.")
          .field("image_disclosure", &M::image_disclosure, json::omit_when_none,
                 " Sticky model-image disclosure provenance, absent on older/text-only steps.")
          .field("wall_millis", &M::wall_millis, json::required,
                 " Wall time from the step's resource launch to its settled outcome.")
          .field("decision_calls", &M::decision_calls, json::required,
                 " Typed decision calls answered by the recommended backend.")
          .field("emulation_calls", &M::emulation_calls, json::required,
                 " Typed decision calls answered by the LLM emulation.")
          .field("planner_calls", &M::planner_calls, json::required,
                 " Page-model calls, including focused generation and extraction.")
          .field("native_actions", &M::native_actions, json::required, " Native actions the page agent started.")
          .field("model_tokens", &M::model_tokens, json::required, " Tokens charged by settled provider calls.")
          .field("cost_micro_usd", &M::cost_micro_usd, json::required, " Micro-USD charged by settled provider calls.")
          .field("cost_basis", &M::cost_basis, json::required, " How exactly `cost_micro_usd` is known.")
          .build();
  // Joins the two shapes: text is read as MeasurementsWire and passed to measurements_from_wire,
  // while `written` serves for writing. A member added to `written` alone would go into records
  // without the reading side knowing of it.
  static const auto& decl = json::read_through<M, MeasurementsWire>(written, json_type(json::Tag<MeasurementsWire>{}),
                                                                    &measurements_from_wire);
  return decl;
}

// Both members are required, but their text is unchecked at this level; check_confirm holds each
// to kConfirmLineBytes and caps how many facts there are.
NOMVEL_JSON_TYPE(WorkConfirmFactV1) {
  using F = WorkConfirmFactV1;
  static const auto& decl = json::record<F>(modules::kWorkRuntime, "WorkConfirmFactV1")
                                .field("label", &F::label, json::required)
                                .field("value", &F::value, json::required)
                                .build();
  return decl;
}

// Empty and false members are left out on writing. An undecided confirm with no text, page, facts,
// other sites or run offer therefore has just `site`, `category`, `headline` and `action`.
NOMVEL_JSON_TYPE(WorkConfirmV1) {
  using C = WorkConfirmV1;
  // A missing `decision` means that none has been recorded. check_step_fact accepts that only
  // while the step is running or once it was cancelled.
  static const auto& decl = json::record<C>(modules::kWorkRuntime, "WorkConfirmV1")
                                .field("site", &C::site, json::required)
                                .field("category", &C::category, json::required)
                                .field("headline", &C::headline, json::required,
                                       " The question the person is asked, from a fixed template and page text.")
                                .field("action", &C::action, json::required,
                                       " The page action the step would perform, in words (such as press Send).")
                                .field("text", &C::text, json::omit_when_none,
                                       " The exact text the step would send or save, as the page holds it.")
                                .field("facts", &C::facts, json::omit_when_empty)
                                .field("page", &C::page, json::omit_when_none,
                                       " The page step whose captured frame shows the page as it stands.")
                                .field("provenance", &C::provenance, json::omit_when_empty,
                                       " The other sites whose page text is part of `text`.")
                                .field("run_option", &C::run_option, json::omit_when_false,
                                       " The step offers to allow edits on this site for the rest of the run.")
                                .field("decision", &C::decision, json::omit_when_none)
                                .build();
  return decl;
}

namespace step_kind {
// The tag is the snake case form of each quoted name, such as "edit_block" or "search_files".
// Those are the same words step_kind_name returns, but from a separate table that isn't tied to
// this one, so a renamed or added kind has to be entered in both. Here the alternatives are bound
// by type, while the table goes by position in the variant.
NOMVEL_JSON_TYPE(WorkStepKindV1) {
  // An absent value is written differently from kind to kind. An undecided delete is
  // {"kind":"delete_file","path":"a","decision":null}, while an undecided write has no `decision`
  // member at all. Both mean that no answer exists yet, but the choice shapes the stored text, so
  // evening it out changes the format. Lists differ too: an ask has to have `options` even when it
  // offers none, while a finish drops empty `followups`. EditFile's C++ field is `new_` because
  // `new` is a keyword; the JSON name is plain `new`.
  static const auto& decl =
      json::tagged_union<WorkStepKindV1>(modules::kWorkRuntime, "WorkStepKindV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Turn>("Turn", " One model turn; `note` on the step is what the agent said.")
          .variant<Search>("Search", {}, json::fields<Search>().field("query", &Search::query, json::required))
          .variant<Read>("Read", {},
                         json::fields<Read>()
                             .field("url", &Read::url, json::required)
                             .field("collection", &Read::collection, json::omit_when_none)
                             .field("goal", &Read::goal, json::omit_when_none,
                                    " A page task: the agent works toward this goal on the url's site.")
                             .field("verbatim", &Read::verbatim, json::omit_when_none,
                                    " Words a page task types or posts exactly as written, line breaks\n included; "
                                    "the goal stays a short instruction."))
          .variant<Discover>("Discover", {},
                             json::fields<Discover>()
                                 .field("query", &Discover::query, json::required)
                                 .field("collection", &Discover::collection, json::omit_when_none))
          .variant<EditBlock>("EditBlock", " A revision-checked edit of an admitted owned block.",
                              json::fields<EditBlock>()
                                  .field("resource", &EditBlock::resource, json::required)
                                  .field("expected_revision", &EditBlock::expected_revision, json::required))
          .unit<Publish>("Publish", " Objects the agent placed on the canvas from this turn.")
          .variant<Ask>("Ask", {},
                        json::fields<Ask>()
                            .field("prompt", &Ask::prompt, json::required)
                            .field("options", &Ask::options, json::required)
                            .field("answer", &Ask::answer, json::omit_when_none)
                            .field("purpose", &Ask::purpose, json::omit_when_none,
                                   " Why it asks, so the question shows where it belongs.")
                            .field("consent", &Ask::consent, json::omit_when_none,
                                   " A context question's source; the person's answer records their\n decision "
                                   "for the Work.")
                            .field("choice", &Ask::choice, json::omit_when_none,
                                   " The option the person picked, by its place; absent for a typed\n answer."))
          .variant<Steer>("Steer",
                          " A message the person sent while the agent ran; the agent reads it at\n its next turn.",
                          json::fields<Steer>().field("text", &Steer::text, json::required))
          .variant<List>("List", " Directory listing inside a granted folder.",
                         json::fields<List>()
                             .field("path", &List::path, json::required)
                             .field("depth", &List::depth, json::null_when_none))
          .variant<ReadFile>("ReadFile", {},
                             json::fields<ReadFile>()
                                 .field("path", &ReadFile::path, json::required)
                                 .field("offset", &ReadFile::offset, json::null_when_none)
                                 .field("limit", &ReadFile::limit, json::null_when_none))
          .variant<SearchFiles>("SearchFiles", {},
                                json::fields<SearchFiles>()
                                    .field("path", &SearchFiles::path, json::required)
                                    .field("query", &SearchFiles::query, json::required)
                                    .field("glob", &SearchFiles::glob, json::null_when_none)
                                    .field("regex", &SearchFiles::regex, json::null_when_none))
          .variant<WriteFile>("WriteFile", " A proposed whole-file write; `decision` is the person's answer.",
                              json::fields<WriteFile>()
                                  .field("path", &WriteFile::path, json::required)
                                  .field("content", &WriteFile::content, json::required)
                                  .field("decision", &WriteFile::decision, json::omit_when_none))
          .variant<EditFile>("EditFile", " A proposed replacement of one exact passage.",
                             json::fields<EditFile>()
                                 .field("path", &EditFile::path, json::required)
                                 .field("old", &EditFile::old, json::required)
                                 .field("new", &EditFile::new_, json::required)
                                 .field("replacements", &EditFile::replacements, json::omit_when_empty)
                                 .field("decision", &EditFile::decision, json::omit_when_none))
          .variant<MoveFile>("MoveFile", {},
                             json::fields<MoveFile>()
                                 .field("from", &MoveFile::from, json::required)
                                 .field("to", &MoveFile::to, json::required)
                                 .field("decision", &MoveFile::decision, json::null_when_none))
          .variant<DeleteFile>("DeleteFile", {},
                               json::fields<DeleteFile>()
                                   .field("path", &DeleteFile::path, json::required)
                                   .field("decision", &DeleteFile::decision, json::null_when_none))
          .variant<RunCommand>("RunCommand", {},
                               json::fields<RunCommand>()
                                   .field("cwd", &RunCommand::cwd, json::required)
                                   .field("command", &RunCommand::command, json::required)
                                   .field("timeout_secs", &RunCommand::timeout_secs, json::null_when_none)
                                   .field("decision", &RunCommand::decision, json::null_when_none))
          .variant<Finish>("Finish", {},
                           json::fields<Finish>()
                               .field("followups", &Finish::followups, json::omit_when_empty,
                                      " Up to three short next requests the person may choose.")
                               .field("title", &Finish::title, json::omit_when_none,
                                      " The work's name, given by its first run: a short noun phrase."))
          .variant<Confirm>(
              "Confirm",
              " A step on a site that commits something for the person, held until they\n decide. "
              "Every field is the native side's own reading of the page, never the\n model's words; "
              "the step's status is the receipt once it settles.",
              json::fields<Confirm>().field("confirm", &Confirm::confirm, json::required).described_boxed())
          .variant<Call>("Call",
                         " A call to an installed tool or connected service, settled as it is\n recorded; the note is "
                         "its row for people.",
                         json::fields<Call>().field("call", &Call::call, json::required).described_boxed())
          .build();
  return decl;
}
}  // namespace step_kind

// A step's `kind` is an object with a `kind` member of its own, so a listing step holds
// "kind":{"kind":"list","path":"a","depth":null}. The outer one is the field, the inner one the
// tag of the union.
NOMVEL_JSON_TYPE(WorkStepFact) {
  using S = WorkStepFact;
  // The four required members are always written; the others appear only when they hold something.
  // Which of them may appear depends on the kind and the status: a succeeded search must have
  // `usage`, a running one must not, and `artifacts` needs a succeeded step. Parsing a record
  // doesn't apply those rules, so they can be relied on only after check_step_fact has accepted
  // it.
  static const auto& decl =
      json::record<S>(modules::kWorkRuntime, "WorkStepFact")
          .field("id", &S::id, json::required)
          .field("turn", &S::turn, json::required)
          .field("kind", &S::kind, json::required)
          .field("status", &S::status, json::required)
          .field("usage", &S::usage, json::omit_when_none,
                 " Present once a model or browser step settled; turn-local steps carry none.")
          .field("artifacts", &S::artifacts, json::omit_when_empty)
          .field("evidence", &S::evidence, json::omit_when_none, " Provider search record produced by this step.")
          .field("note", &S::note, json::omit_when_none,
                 " A short line for people: what the agent said or what this step found.")
          .field("measurements", &S::measurements, json::omit_when_none,
                 " Browser measurements; a running read may carry conservative image\n disclosure provenance before "
                 "its final measurements settle.")
          .field("local", &S::local, json::omit_when_none)
          .described_boxed()
          .field("account", &S::account, json::omit_when_none,
                 " A page opened in the person's own session on its site.")
          .described_boxed()
          .field("part", &S::part, json::omit_when_none, " The part of a lead run this step works for.")
          .field("model_fault", &S::model_fault, json::omit_when_none,
                 " Why a model turn failed, in closed words the person can act on.")
          .build();
  return decl;
}

}  // namespace nomvel::core::work::runtime

// This explicit instantiation has the members of OutOfLineVariant for the step union generated in
// this translation unit. It stands at global scope because the language wants it in a namespace
// that encloses the template's own, and nomvel::core::work::runtime doesn't enclose nomvel::base.
// A program may hold just one such definition for this type.
template class nomvel::base::OutOfLineVariant<nomvel::core::work::runtime::WorkStepKindV1::Union>;
