/*
 * Decides from a request alone whether it may go on to the store. The sender is weighed first,
 * then the content: validate_work_record looks at the origin, and KindShape hands each nested
 * intent, disclosure or settlement to its own check. The answer is a WorkCheck, with kAccepted as
 * the passing value. The origin is settled when a request is constructed and kept by copies, so
 * the later checks can rely on it. The three visitors have no catch-all overload, so a new
 * alternative needs a rule here before the code compiles. Helpers read the Work or the execution
 * out of a request or settlement.
 */
#include "nomvel/core/work/store_gate.hpp"

#include <concepts>

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/routines.hpp"

#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/environment_checks.hpp"
#include "nomvel/core/work/search.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/core/work/store_reply.hpp"
#include "nomvel/core/work/store_request_work.hpp"

namespace nomvel::core::work::store {

namespace {

namespace intent = runtime::intent;

// Approving, reviewing, starting an agent under a grant and deciding a held step are the person's own acts: the
// grant or the decision is the approval, so no one else may send them in the person's name. Answering a step's ask
// is one too, since the asks include consents (working in the person's session, reading a folder, using a
// connection, reading context, taking screenshots, opening an address); and a steer is a message the person sent.
bool is_person_only(const runtime::WorkRuntimeIntent& i) {
  // Reading a public page, editing an artifact, cancelling and acknowledging an interruption are
  // left out, so a model origin may send those. Unlike the visitors below, this list does not stop
  // the build when an intent is added: a new one counts as open to every origin until it is named
  // here.
  return std::holds_alternative<intent::ApproveStep>(i) || std::holds_alternative<intent::ReviewArtifact>(i) ||
         std::holds_alternative<intent::Approve>(i) || std::holds_alternative<intent::BeginAgent>(i) ||
         std::holds_alternative<intent::AnswerStep>(i) || std::holds_alternative<intent::Steer>(i);
}

// Every request here that carries a grant starts a new run, where retired origin grants are refused.
WorkCheck new_run_grant_is_valid(const runtime::WorkAgentGrantV1& grant) {
  // The form is checked before the admission question is put, so a malformed grant gets the form
  // check's refusal.
  NOMVEL_WORK_CHECK(runtime::check_agent_grant(grant));
  return runtime::admit_agent_grant(grant, runtime::WorkRunAdmission::NewRun);
}

// Checks the spec as a whole and then each agent node's grant. Nodes with another capability have
// no grant to admit and are passed over.
WorkCheck new_run_spec_is_valid(const runtime::WorkExecutionSpec& spec) {
  NOMVEL_WORK_CHECK(runtime::check_execution_spec(spec));
  for (const auto& node : spec.nodes) {
    if (const auto* agent = std::get_if<runtime::capability::Agent>(&node.capability)) {
      // One refused grant refuses the whole spec, however many other nodes are in order.
      NOMVEL_WORK_CHECK(runtime::admit_agent_grant(agent->grant, runtime::WorkRunAdmission::NewRun));
    }
  }
  return kAccepted;
}

// Shared by every settlement that carries artifacts. An empty list is accepted, and a list of
// exactly kRuntimeOutputsMax objects still fits.
WorkCheck objects_are_valid(const std::vector<artifact::WorkArtifactV1>& objects) {
  // The count comes first, so an overlong list costs one comparison and none of its objects is
  // read.
  if (objects.size() > kRuntimeOutputsMax) return kCapacity;
  for (const auto& object : objects) NOMVEL_WORK_CHECK(validate_work_canvas_object(object));
  return kAccepted;
}

// A step carries a search record or a file record, or neither, but not both. Having both is
// refused before either is examined.
WorkCheck attachments_are_valid(const std::optional<runtime::WorkProviderSearchRecordV1>& search,
                                const std::optional<runtime::WorkFileRecordV1>& file) {
  if (search && file) return kInvalid;
  if (search) return search::work_provider_search_record_is_valid(search->evidence);
  if (file) return check_file_evidence(file->file);
  return kAccepted;
}

// The common tail of StepRecorded and StepSettled. A page is the third possible attachment, and
// those two overloads deal with it before calling this.
WorkCheck outputs_with_attachments(const std::vector<artifact::WorkArtifactV1>& objects,
                                   const std::optional<runtime::WorkProviderSearchRecordV1>& search,
                                   const std::optional<runtime::WorkFileRecordV1>& file) {
  NOMVEL_WORK_CHECK(objects_are_valid(objects));
  return attachments_are_valid(search, file);
}

// The rules for an intent sent through request::Execute. Who sent it plays no part here, since
// request_origin_is_valid has already run; the intents accepted outright carry nothing that this
// visitor bounds.
struct ExecuteShape {
  WorkCheck operator()(const intent::ReadPublic& i) const { return search::public_read_is_valid(i.scope, i.limits); }
  WorkCheck operator()(const intent::ReviewArtifact&) const { return kAccepted; }
  WorkCheck operator()(const intent::EditArtifact& i) const {
    // Bounded before the data is read, so an oversized source list never reaches the field checks.
    if (i.evidence.size() > kEditSourcesMax) return kCapacity;
    // The validator returns more than a verdict; only its check is needed here.
    return validate_work_object_fields(i.data, i.evidence.size(), false).check;
  }
  WorkCheck operator()(const intent::Approve& i) const { return new_run_spec_is_valid(i.spec); }
  WorkCheck operator()(const intent::Cancel&) const { return kAccepted; }
  WorkCheck operator()(const intent::AcknowledgeInterruption&) const { return kAccepted; }
  // Beginning an agent needs both a grant fit for a new run and limits within bounds.
  // start_is_valid applies the same pair, so a change to one belongs in the other too.
  WorkCheck operator()(const intent::BeginAgent& i) const {
    NOMVEL_WORK_CHECK(new_run_grant_is_valid(i.grant));
    return runtime::check_execution_limits(i.limits);
  }
  WorkCheck operator()(const intent::AnswerStep& i) const { return check_text_limit(i.answer, kStepAnswerBytes); }
  WorkCheck operator()(const intent::Steer& i) const { return check_text_limit(i.text, kSteerMessageBytes); }
  WorkCheck operator()(const intent::ApproveStep&) const { return kAccepted; }
};

WorkCheck execute_is_valid(const runtime::WorkRuntimeIntent& runtime_intent) {
  return std::visit(ExecuteShape{}, runtime_intent);
}

// The disclosure's purpose decides which intent may follow it.
WorkCheck start_is_valid(const request::Start& start) {
  // The disclosure and the intent arrive as separate fields, so they are matched here before the
  // content of either is accepted.
  const auto& d = start.disclosure;
  if (d.purpose == context::WorkContextPurpose::PublicRead) {
    // get_if gives null when the intent is of another type, so a PublicRead disclosure paired with
    // BeginAgent ends as kInvalid and not as an exception.
    const auto* read = std::get_if<intent::ReadPublic>(&start.intent);
    if (!read) return kInvalid;
    // A public read goes to the open web: nothing the person wrote or browsed may travel with it.
    if (context::discloses_private_context(d)) return kInvalid;
    NOMVEL_WORK_CHECK(context::disclosure_is_valid(d));
    return search::public_read_is_valid(read->scope, read->limits);
  }
  if (d.purpose == context::WorkContextPurpose::Agent) {
    const auto* begin = std::get_if<intent::BeginAgent>(&start.intent);
    if (!begin) return kInvalid;
    NOMVEL_WORK_CHECK(context::disclosure_is_valid(d));
    // The same demands that ExecuteShape makes of BeginAgent, so neither route to an agent run is
    // looser than the other.
    NOMVEL_WORK_CHECK(new_run_grant_is_valid(begin->grant));
    return runtime::check_execution_limits(begin->limits);
  }
  // Any other purpose starts nothing, including a number that names no enumerator.
  return kInvalid;
}

// The texts and bounds of a settlement; whether it fits the stored run is the store's to check.
struct SettlementShape {
  WorkCheck operator()(const settlement::ReadDisclosure&) const { return kAccepted; }
  WorkCheck operator()(const settlement::ReadTitle& s) const { return check_label_text(s.title); }
  // This settlement wraps an ordinary settled attempt, so its artifacts sit one level deeper than
  // those of AttemptSettled. The search evidence and the artifacts must both pass.
  WorkCheck operator()(const settlement::SearchAttemptSettled& s) const {
    NOMVEL_WORK_CHECK(search::work_provider_search_record_is_valid(s.search.evidence));
    return objects_are_valid(s.settled.artifacts);
  }
  WorkCheck operator()(const settlement::AttemptStarted&) const { return kAccepted; }
  WorkCheck operator()(const settlement::DelegatedAttemptStarted&) const { return kAccepted; }
  WorkCheck operator()(const settlement::AttemptSettled& s) const { return objects_are_valid(s.artifacts); }
  WorkCheck operator()(const settlement::CancelSettled&) const { return kAccepted; }
  WorkCheck operator()(const settlement::StepRecorded& s) const {
    NOMVEL_WORK_CHECK(runtime::check_step_fact(s.step));
    if (s.page) {
      // A page goes only with a step of kind Read and rules out the other two attachments. A page
      // with a file is refused here; a search with a file and no page is refused in
      // attachments_are_valid.
      if (s.search || s.file || !std::holds_alternative<runtime::step_kind::Read>(s.step.kind)) return kInvalid;
      NOMVEL_WORK_CHECK(runtime::check_page_evidence(s.page->page));
    }
    // When there is a page, search and file are known to be empty by now, so only the artifacts
    // remain to be checked.
    return outputs_with_attachments(s.artifacts, s.search, s.file);
  }
  WorkCheck operator()(const settlement::CommandOutput& s) const { return check_output_text(s.text); }
  WorkCheck operator()(const settlement::CommandSettled& s) const { return check_command_evidence(s.record.command); }
  WorkCheck operator()(const settlement::StepSettled& s) const {
    // A missing note is fine; a present one is held to its byte limit.
    if (s.note) NOMVEL_WORK_CHECK(check_text_limit(*s.note, kRuntimeNoteBytes));
    if (s.page) {
      // The settlement names its evidence separately from the page it carries, and the two ids
      // must agree. No step kind is looked at here, unlike in StepRecorded.
      if (s.search || s.file || s.evidence != s.page->id) return kInvalid;
      NOMVEL_WORK_CHECK(runtime::check_page_evidence(s.page->page));
    }
    return outputs_with_attachments(s.artifacts, s.search, s.file);
  }
  WorkCheck operator()(const settlement::LimitsRaised& s) const { return runtime::check_execution_limits(s.limits); }
  WorkCheck operator()(const settlement::PartRecorded& s) const { return parts::part_fact_is_valid(s.part); }
  WorkCheck operator()(const settlement::InputRecorded& s) const { return parts::input_fact_is_valid(s.input); }
};

WorkCheck settlement_is_valid(const WorkRunSettlement& s) { return std::visit(SettlementShape{}, s); }

// The outermost visitor, with one overload for each kind of request. Kinds that wrap a payload
// pass it to the checks above or to the module that owns it.
struct KindShape {
  WorkCheck operator()(const request::StoreRecordMedia& r) const {
    NOMVEL_WORK_CHECK(record_media_ref_is_valid(r.ref));
    // An empty picture and an oversized one share the answer kCapacity. A picture of exactly
    // kRecordMediaBytesMax bytes is accepted.
    return r.picture.empty() || r.picture.size() > kRecordMediaBytesMax ? kCapacity : kAccepted;
  }
  WorkCheck operator()(const request::ReadRecordMedia& r) const {
    // The reference's form is judged before its Work is compared, so a malformed one gets that
    // verdict and not kNotFound.
    NOMVEL_WORK_CHECK(record_media_ref_is_valid(r.ref));
    // A reference into another Work than the one it is read through is never served.
    return r.ref.work == r.work ? kAccepted : kNotFound;
  }
  WorkCheck operator()(const request::Personal& r) const { return personal::personal_request_is_valid(r.request); }
  // An answer or an allowance names the site it is for.
  WorkCheck operator()(const request::SiteAccess& r) const {
    // With neither a host nor an access the request passes; an access without a host is refused. A
    // host without an access passes when its text does.
    if (!r.host) return r.access ? kInvalid : kAccepted;
    return is_plain_lowercase_host(*r.host);
  }
  WorkCheck operator()(const request::ScreenshotSites& r) const {
    // The same pairing as SiteAccess, with an origin in place of the host: allow may not be set
    // without one.
    if (!r.origin) return r.allow ? kInvalid : kAccepted;
    return is_valid_source_url_text(*r.origin);
  }
  WorkCheck operator()(const request::ContextLookup& r) const {
    // Each key is held to the limit by itself, so a short second key does not make up for a long
    // first one.
    NOMVEL_WORK_CHECK(check_text_limit(r.keys[0], kContextLookupKeyBytes));
    return check_text_limit(r.keys[1], kContextLookupKeyBytes);
  }
  WorkCheck operator()(const request::Environment& r) const { return environment::environment_call_is_valid(r.call); }
  WorkCheck operator()(const request::Author& r) const { return author_request_is_valid(r.intent); }
  WorkCheck operator()(const request::Execute& r) const { return execute_is_valid(r.intent); }
  WorkCheck operator()(const request::Start& r) const { return start_is_valid(r); }
  WorkCheck operator()(const request::Runtime& r) const { return settlement_is_valid(r.settlement); }
  WorkCheck operator()(const request::CreateWork& r) const { return check_text_limit(r.objective, kObjectiveBytes); }
  WorkCheck operator()(const request::WorkEvent& r) const { return check_work_event(r.event); }
  WorkCheck operator()(const request::List& r) const {
    // Both ends are included: 0 is refused, while 1 and kListLimitMax pass.
    return r.limit >= 1 && r.limit <= kListLimitMax ? kAccepted : kInvalid;
  }
  WorkCheck operator()(const request::MediaByReceipt& r) const {
    // The id and the digest are tested for form only; whether they belong to a stored receipt is
    // not decided here.
    if (!is_request_id_text(r.request_id) || !is_hex_digest(r.digest)) return kInvalid;
    // An oversized request is kInvalid here, whereas an oversized picture in StoreRecordMedia is
    // kCapacity.
    return r.request.empty() || r.request.size() > kMediaReceiptRequestBytes ? kInvalid : kAccepted;
  }
  // Queries and the requests the store serves by identifier and revision alone: their rows are checked there.
  // Each is named, so that a kind added later cannot pass unchecked by default.
  WorkCheck operator()(const request::Evidence&) const { return kAccepted; }
  WorkCheck operator()(const request::UpdateExecution&) const { return kAccepted; }
  WorkCheck operator()(const request::Projection&) const { return kAccepted; }
  WorkCheck operator()(const request::AcknowledgeInterruption&) const { return kAccepted; }
  WorkCheck operator()(const request::DeleteWork&) const { return kAccepted; }
  WorkCheck operator()(const request::ReadWork&) const { return kAccepted; }
  WorkCheck operator()(const request::PlanHistory&) const { return kAccepted; }
  WorkCheck operator()(const request::Plan&) const { return kAccepted; }
};

WorkCheck kind_is_valid(const WorkStoreRequestKind& kind) { return std::visit(KindShape{}, kind); }

}  // namespace

namespace {
// A number cast into the model-side enumeration falls to the run loop, never to the person.
WorkRequestOrigin model_origin(WorkModelOrigin origin) {
  switch (origin) {
    case WorkModelOrigin::StepExecution: return WorkRequestOrigin::StepExecution;
    case WorkModelOrigin::PersonalTools: return WorkRequestOrigin::PersonalTools;
    // Leaves the switch for the return that unknown numbers also reach. Without a default label, a
    // compiler can warn when a new enumerator is not handled.
    case WorkModelOrigin::RunLoop: break;
  }
  return WorkRequestOrigin::RunLoop;
}
}  // namespace

// The origin passes through model_origin, which has no path to Person, so no argument to this
// constructor can produce a person's request.
WorkStoreRequest::WorkStoreRequest(WorkModelOrigin origin, WorkStoreRequestKind kind)
    : origin_(model_origin(origin)), kind_(std::move(kind)) {}

// The type of the stamp picks this overload and its value is not used. Of the constructors here,
// this is the one that sets the person's origin.
WorkStoreRequest::WorkStoreRequest(PersonStamp, WorkStoreRequestKind kind)
    : origin_(WorkRequestOrigin::Person), kind_(std::move(kind)) {}

// A caller that names no origin is treated as the run loop, so leaving it out never grants the
// person's rights.
WorkStoreRequest::WorkStoreRequest(WorkStoreRequestKind kind)
    : WorkStoreRequest(WorkModelOrigin::RunLoop, std::move(kind)) {}
// Copying, moving and assigning carry the origin along with the kind, so a copy of a person's
// request still counts as the person's.
WorkStoreRequest::WorkStoreRequest(const WorkStoreRequest&) = default;
WorkStoreRequest::WorkStoreRequest(WorkStoreRequest&&) noexcept = default;
WorkStoreRequest& WorkStoreRequest::operator=(const WorkStoreRequest&) = default;
WorkStoreRequest& WorkStoreRequest::operator=(WorkStoreRequest&&) noexcept = default;
WorkStoreRequest::~WorkStoreRequest() = default;
// Written out: Clang 19 fails on a defaulted comparison defined outside the class. Every member takes part.
bool operator==(const WorkStoreRequest& a, const WorkStoreRequest& b) {
  return a.origin_ == b.origin_ && a.kind_ == b.kind_;
}

// Works on a copy and leaves this request as it was. An admission already present is replaced; a
// request of any other kind comes back as an unchanged copy.
WorkStoreRequest WorkStoreRequest::with_environment_admission(environment::WorkEnvironmentAdmission admission) const {
  WorkStoreRequest stamped = *this;
  if (auto* environment = std::get_if<request::Environment>(&stamped.kind_)) environment->admission = admission;
  return stamped;
}

// Finds the Work a request is about, or nothing for kinds that have none.
std::optional<ids::WorkId> work_store_request_work(const WorkStoreRequest& request) {
  return std::visit(
      []<class Kind>(const Kind& kind) -> std::optional<ids::WorkId> {
        // Decided at compile time by whether the kind has a member called work that converts to a
        // WorkId. A new kind with such a member is picked up without a change here; one that names
        // it differently yields nullopt without any error.
        if constexpr (requires {
                        { kind.work } -> std::convertible_to<ids::WorkId>;
                      }) {
          return kind.work;
        } else {
          return std::nullopt;
        }
      },
      request.kind());
}

// The person passes at once; every other origin is tested against the acts kept for the person.
// For example, start_is_valid takes only ReadPublic or BeginAgent, and BeginAgent is refused here,
// so a model origin can start nothing but a public read.
WorkCheck request_origin_is_valid(const WorkStoreRequest& r) {
  if (r.origin() == WorkRequestOrigin::Person) return kAccepted;
  if (const auto* execute = std::get_if<request::Execute>(&r.kind()); execute && is_person_only(execute->intent)) {
    return kInvalid;
  }
  if (const auto* start = std::get_if<request::Start>(&r.kind()); start && is_person_only(start->intent)) {
    return kInvalid;
  }
  // Reading a consent is anyone's; recording one is the person's.
  if (const auto* personal = std::get_if<request::Personal>(&r.kind())) {
    // A consent request without a decision is the reading case and passes for every origin.
    const auto* consent = std::get_if<personal::personal_request::ContextConsent>(&personal->request);
    if (consent && consent->decision) return kInvalid;
  }
  return kAccepted;
}

// The entry point that joins both halves. The origin comes first, so a run loop request to begin
// an agent is refused for its sender before its grant or limits are read.
WorkCheck validate_work_record(const WorkStoreRequest& request) {
  NOMVEL_WORK_CHECK(request_origin_is_valid(request));
  return kind_is_valid(request.kind());
}

}  // namespace nomvel::core::work::store

// Explicit instantiations place the wrapper's members for these three unions in this object file.
// Code that sees only their declarations links against them, so a union dropped from this list can
// surface as a link error elsewhere.
template class nomvel::base::OutOfLineVariant<nomvel::core::work::WorkRunSettlement::Union>;
template class nomvel::base::OutOfLineVariant<nomvel::core::work::store::WorkStoreReply::Union>;
template class nomvel::base::OutOfLineVariant<nomvel::core::work::store::WorkStoreRequestKind::Union>;

namespace nomvel::core::work {

// Gives the execution a settlement belongs to, whichever alternative it holds.
ids::WorkExecutionId execution_of(const WorkRunSettlement& settlement) {
  return std::visit(
      [](const auto& fact) {
        // The wrapped search settlement keeps its execution in the inner settled value. The branch
        // not taken is discarded for each type, so neither has to compile for the others; a new
        // settlement without an execution member fails to build here.
        if constexpr (std::is_same_v<std::decay_t<decltype(fact)>, settlement::SearchAttemptSettled>) {
          return fact.settled.execution;
        } else {
          return fact.execution;
        }
      },
      settlement);
}

}  // namespace nomvel::core::work
