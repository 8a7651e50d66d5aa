/*
 * Defines the JSON form of the Work protocol and the few functions around it. A call's text first
 * meets the size gate, a call is one of the WorkCallV1 variants, and its answer is a WorkReplyV1
 * variant wrapped with a profile in a WorkResponseV1. Failures travel the same way, as the Error
 * variant, so a receiver handles one response shape. None of the descriptions here asks for
 * unknown keys to be ignored. Special members, comparisons and the reply variant's members are
 * also compiled here, once, for other code to link against.
 */
#include "nomvel/ipc/work.hpp"

#include <utility>

#include "module_paths.hpp"
#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work {

NOMVEL_JSON_TYPE(WorkFailureV1) {
  using F = WorkFailureV1;
  // The strings are the C++ spellings and rename_all turns them into the JSON ones:
  // ProfileUnavailable becomes "profile_unavailable". This chain is not a switch, so the compiler
  // will not point out an enumerator that was added without a value line.
  static const auto& decl =
      json::enumeration<F>(modules::kWork, "WorkFailureV1",
                           " Closed failure of Work calls and answers; it carries no native, server or page text.")
          .rename_all(json::Rename::SnakeCase)
          .value(F::Invalid, "Invalid")
          .value(F::Capacity, "Capacity")
          .value(F::Conflict, "Conflict")
          .value(F::NotFound, "NotFound")
          .value(F::ProfileUnavailable, "ProfileUnavailable")
          .value(F::Unavailable, "Unavailable")
          .value(F::Shutdown, "Shutdown")
          .value(F::OutcomeUnknown, "OutcomeUnknown")
          .value(F::ReviewRequired, "ReviewRequired")
          .build();
  return decl;
}

// ---- Calls ------------------------------------------------------------------------------------------------------

namespace query_kind {
NOMVEL_JSON_TYPE(WorkQueryKindV1) {
  // The tag sits in the same object as the variant's own keys, so a history query reads
  // {"kind":"plan_history","work":...}, and no variant may have a field called "kind" itself.
  // Names such as Plan and Projection also exist in work_reply; here they resolve to the
  // query_kind structs because the description stands inside that namespace, and moving it out
  // would break or change that lookup.
  static const auto& decl =
      json::tagged_union<WorkQueryKindV1>(modules::kWork, "WorkQueryKindV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Projection>("Projection", {},
                               json::fields<Projection>().field("work", &Projection::work, json::required))
          .variant<List>("List", {},
                         json::fields<List>()
                             .field("after", &List::after, json::required)
                             .field("limit", &List::limit, json::required))
          .variant<PlanHistory>("PlanHistory", {},
                                json::fields<PlanHistory>().field("work", &PlanHistory::work, json::required))
          .variant<Plan>("Plan", {},
                         json::fields<Plan>()
                             .field("work", &Plan::work, json::required)
                             .field("revision", &Plan::revision, json::required))
          .variant<Evidence>("Evidence", {},
                             json::fields<Evidence>()
                                 .field("work", &Evidence::work, json::required)
                                 .field("link", &Evidence::link, json::required))
          .build();
  return decl;
}
}  // namespace query_kind

NOMVEL_JSON_TYPE(WorkQueryV1) {
  using Q = WorkQueryV1;
  static const auto& decl = json::record<Q>(modules::kWork, "WorkQueryV1", " A read of Work facts.")
                                .field("version", &Q::version, json::required)
                                .field("query", &Q::query, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkAuthoringCommandV1) {
  using C = WorkAuthoringCommandV1;
  // Unlike WorkCommandV1, this record has no work or expected_revision key at its top level, so
  // the two command kinds cannot stand in for each other.
  static const auto& decl =
      json::record<C>(modules::kWork, "WorkAuthoringCommandV1",
                      " Profile-scoped authoring command; its identity survives lost replies and restarts.")
          .field("version", &C::version, json::required)
          .field("command", &C::command, json::required)
          .field("intent", &C::intent, json::required)
          .build();
  return decl;
}

// The special members are declared in the class and defaulted here, which makes them
// user-provided: WorkCommandV1 is no aggregate and cannot be filled with a braced list of its
// members. A new member is picked up by all of them without an edit, but the JSON record below
// needs its own line for it.
WorkCommandV1::WorkCommandV1() = default;
WorkCommandV1::WorkCommandV1(const WorkCommandV1&) = default;
// Being noexcept lets std::vector move elements when it grows instead of copying them. The promise
// is binding: if a member's move did throw, the program would terminate.
WorkCommandV1::WorkCommandV1(WorkCommandV1&&) noexcept = default;
WorkCommandV1& WorkCommandV1::operator=(const WorkCommandV1&) = default;
WorkCommandV1& WorkCommandV1::operator=(WorkCommandV1&&) noexcept = default;
WorkCommandV1::~WorkCommandV1() = default;
// Compares member by member in declaration order and stops at the first difference, so two
// commands alike except for expected_revision are not equal.
bool operator==(const WorkCommandV1&, const WorkCommandV1&) = default;

NOMVEL_JSON_TYPE(WorkCommandV1) {
  using C = WorkCommandV1;
  static const auto& decl =
      json::record<C>(modules::kWork, "WorkCommandV1",
                      " Runtime command stamped with the Work revision the sender saw; a retry repeats both.")
          .field("version", &C::version, json::required)
          .field("work", &C::work, json::required)
          .field("expected_revision", &C::expected_revision, json::required)
          .field("command", &C::command, json::required)
          .field("intent", &C::intent, json::required)
          .build();
  return decl;
}

namespace work_call {
// Query wraps its payload under "request", while Author and Execute use "command"; the tag decides
// which of these keys is required. An authoring call thus starts {"kind":"author","command":...}.
NOMVEL_JSON_TYPE(WorkCallV1) {
  static const auto& decl =
      json::tagged_union<WorkCallV1>(modules::kWork, "WorkCallV1", " One durable document operation on Work.",
                                     json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Environment>("Environment", {},
                                json::fields<Environment>()
                                    .field("version", &Environment::version, json::required)
                                    .field("request", &Environment::request, json::required))
          .variant<Query>("Query", {}, json::fields<Query>().field("request", &Query::request, json::required))
          .variant<Author>("Author", {}, json::fields<Author>().field("command", &Author::command, json::required))
          .variant<Execute>("Execute", {},
                            json::fields<Execute>().field("command", &Execute::command, json::required))
          .build();
  return decl;
}
}  // namespace work_call

// ---- Replies ----------------------------------------------------------------------------------------------------

namespace work_reply {

// The replies that hold a projection, an execution specification or a plan compare here once rather than in every
// caller.
bool operator==(const PublicReadAdmitted&, const PublicReadAdmitted&) = default;
bool operator==(const Environment&, const Environment&) = default;
bool operator==(const ApprovalDraft&, const ApprovalDraft&) = default;
bool operator==(const Projection&, const Projection&) = default;
bool operator==(const ExecutionApplied&, const ExecutionApplied&) = default;
bool operator==(const Plan&, const Plan&) = default;

// The projection, the evidence preview and the snapshot are held boxed: described, and written, as the plain records.
NOMVEL_JSON_TYPE(WorkReplyV1) {
  // boxed() applies to the field added just before it, so it must stay directly behind that field:
  // in PublicReadAdmitted it marks projection, not receipt or replayed. A failure takes the last
  // variant and reads {"kind":"error","error":"not_found"}, with the outer name from this rename
  // rule and the inner one from WorkFailureV1. A new alternative needs its own variant entry here.
  static const auto& decl =
      json::tagged_union<WorkReplyV1>(modules::kWork, "WorkReplyV1", " The reply of a call, or its failure.",
                                      json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<PublicReadAdmitted>("PublicReadAdmitted", {},
                                       json::fields<PublicReadAdmitted>()
                                           .field("projection", &PublicReadAdmitted::projection, json::required)
                                           .boxed()
                                           .field("receipt", &PublicReadAdmitted::receipt, json::required)
                                           .field("replayed", &PublicReadAdmitted::replayed, json::required))
          .variant<Environment>("Environment", {},
                                json::fields<Environment>().field("reply", &Environment::reply, json::required))
          .variant<ApprovalDraft>("ApprovalDraft", {},
                                  json::fields<ApprovalDraft>()
                                      .field("work", &ApprovalDraft::work, json::required)
                                      .field("expected_revision", &ApprovalDraft::expected_revision, json::required)
                                      .field("spec", &ApprovalDraft::spec, json::required))
          .variant<AccountGrantDraft>("AccountGrantDraft", {},
                                      json::fields<AccountGrantDraft>()
                                          .field("work", &AccountGrantDraft::work, json::required)
                                          .field("grant", &AccountGrantDraft::grant, json::required))
          .variant<Projection>("Projection", {},
                               json::fields<Projection>()
                                   .field("projection", &Projection::projection, json::required)
                                   .boxed())
          .variant<AuthoringApplied>(
              "AuthoringApplied", {},
              json::fields<AuthoringApplied>().field("receipt", &AuthoringApplied::receipt, json::required))
          .variant<ExecutionApplied>("ExecutionApplied", {},
                                     json::fields<ExecutionApplied>()
                                         .field("projection", &ExecutionApplied::projection, json::required)
                                         .boxed()
                                         .field("receipt", &ExecutionApplied::receipt, json::required))
          .variant<Evidence>(
              "Evidence", {},
              json::fields<Evidence>().field("evidence", &Evidence::evidence, json::required).boxed())
          .variant<Snapshot>(
              "Snapshot", {},
              json::fields<Snapshot>().field("snapshot", &Snapshot::snapshot, json::required).boxed())
          .variant<Plan>("Plan", {}, json::fields<Plan>().field("plan", &Plan::plan, json::required))
          .variant<PlanHistory>(
              "PlanHistory", {},
              json::fields<PlanHistory>().field("revisions", &PlanHistory::revisions, json::required))
          .variant<Page>("Page", {},
                         json::fields<Page>()
                             .field("works", &Page::works, json::required)
                             .field("next", &Page::next, json::required))
          .variant<Error>("Error", {}, json::fields<Error>().field("error", &Error::error, json::required))
          .build();
  return decl;
}

}  // namespace work_reply

WorkResponseV1::WorkResponseV1() = default;
// In the initialisers the name inside the parentheses is the parameter, which hides the member of
// the same name, so each argument is moved into its member. Both arguments are taken by value: a
// caller passing a temporary pays for no copy. The version is not a parameter and is left to its
// declaration in the class.
WorkResponseV1::WorkResponseV1(std::string profile, WorkReplyV1 reply)
    : profile(std::move(profile)), reply(std::move(reply)) {}
WorkResponseV1::WorkResponseV1(const WorkResponseV1&) = default;
WorkResponseV1::WorkResponseV1(WorkResponseV1&&) noexcept = default;
WorkResponseV1& WorkResponseV1::operator=(const WorkResponseV1&) = default;
WorkResponseV1& WorkResponseV1::operator=(WorkResponseV1&&) noexcept = default;
WorkResponseV1::~WorkResponseV1() = default;
bool operator==(const WorkResponseV1&, const WorkResponseV1&) = default;

NOMVEL_JSON_TYPE(WorkResponseV1) {
  using R = WorkResponseV1;
  static const auto& decl = json::record<R>(modules::kWork, "WorkResponseV1", " The answer to one Work call.")
                                .field("version", &R::version, json::required)
                                .field("profile", &R::profile, json::required)
                                .field("reply", &R::reply, json::required)
                                .build();
  return decl;
}

// ---- Transport --------------------------------------------------------------------------------------------------

std::expected<void, WorkFailureV1> work_call_size_gate(std::string_view call_text) {
  // Only the length is looked at: an oversized call costs no parsing, whatever it holds.
  if (call_text.size() > kWorkCallMaxBytes) return std::unexpected(WorkFailureV1::Capacity);
  // The limit is inclusive: a text of exactly kWorkCallMaxBytes passes and one byte more gives
  // Capacity. Bytes are counted, not characters, so an "é" in UTF-8 counts as two. An empty text
  // passes as well, so success says nothing about whether the text is a valid call.
  return {};
}

// Turns a bare failure, such as the Capacity from the size gate, into an ordinary response. The
// Error struct converts to the reply variant, so the receiver finds the failure under "reply"
// beside the profile it was given.
WorkResponseV1 work_failure_response(std::string profile, WorkFailureV1 failure) {
  return WorkResponseV1(std::move(profile), work_reply::Error{failure});
}

}  // namespace nomvel::ipc::work

// Emits the members of the reply's variant base in this object file. It stands at global scope
// because an explicit instantiation must appear in a namespace that encloses its template, and
// nomvel::ipc::work does not enclose nomvel::base. The program may hold only one such definition
// for this type. It names the Union alias, so a changed list of alternatives is followed without
// an edit.
template class nomvel::base::OutOfLineVariant<nomvel::ipc::work::WorkReplyV1::Union>;
