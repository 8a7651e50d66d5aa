// The dispatcher of a profile's Work requests and the authoring commands it applies once each.
#include "nomvel/store/hub/work_requests.hpp"

#include <algorithm>
#include <utility>

#include "hub/work_rows.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/store/queries.hpp"

namespace nomvel::store {

// Carries one typed Work request to the store function that answers it and wraps the answer as a
// WorkStoreReply. The entry point at the end of the file visits the request's kind with Dispatch,
// whose overloads all work on the caller's connection. An authoring command takes a longer path:
// its receipt is looked up first, and when there is none its intent becomes a plain create, edit
// or delete request that goes through the same entry point again. The change and its receipt are
// separate writes, so the caller's transaction has to commit or drop them together.
WorkStoreReply::WorkStoreReply() = default;
WorkStoreReply::WorkStoreReply(const WorkStoreReply&) = default;
WorkStoreReply::WorkStoreReply(WorkStoreReply&&) noexcept = default;
WorkStoreReply& WorkStoreReply::operator=(const WorkStoreReply&) = default;
WorkStoreReply& WorkStoreReply::operator=(WorkStoreReply&&) noexcept = default;
WorkStoreReply::~WorkStoreReply() = default;

namespace work_request_dispatch {

namespace work = core::work;
namespace request = core::work::store::request;
using core::work::store::WorkStoreRequest;
using namespace work_rows;

// The bound also limits how far back a repeat is recognised: once a receipt has been evicted, a
// resend of its command finds nothing and is applied as a new one.
constexpr WorkReceiptTable kReceipts = NOMVEL_WORK_RECEIPT_TABLE("work_authoring_commands", kWorkAuthoringReceiptsMax);
// The sequence is worked out inside the insert itself: with 5, 6 and 7 stored the new row gets 8,
// and in an empty table it gets 1.
constexpr std::string_view kInsertReceiptSql =
    "INSERT INTO work_authoring_commands(command_id, request_digest, body, sequence) VALUES (?1, ?2, ?3, "
    NOMVEL_WORK_RECEIPT_NEXT_SEQUENCE("work_authoring_commands") ")";

// Lets each overload return its store function's own result type: a refusal passes through
// unchanged, and a value is moved into the reply.
template <class T>
WorkStoreResult<WorkStoreReply> reply(WorkStoreResult<T> result) {
  if (!result) return std::unexpected(result.error());
  return WorkStoreReply(std::move(*result));
}

WorkStoreResult<WorkStoreReply> run_command(Connection& connection, const WorkRunCaller& caller,
                                            const WorkRunCommand& command) {
  return reply(apply_work_runtime_command(connection, caller, command));
}

// The request an intent becomes when it is applied for the first time; always the person's.
WorkStoreResult<core::work::store::WorkStoreRequestKind> inner_request(const work::WorkAuthoringIntent& intent) {
  namespace ai = work::authoring_intent;
  // A new id is minted on every call, so building the request twice for one create would make two
  // Works. That is why the receipt is looked up before this function is called.
  if (const auto* create = std::get_if<ai::Create>(&intent)) {
    return request::CreateWork{work::ids::WorkId::generate(), create->objective, work::WorkAuthor::User};
  }
  if (const auto* edit = std::get_if<ai::Edit>(&intent)) {
    // An edit that cannot become an event is refused here, before anything has been written.
    NOMVEL_WORK_TRY(event, refusal_or(work::user_edit_to_event(edit->edit)));
    return request::WorkEvent{edit->work, edit->expected_revision, std::move(*event), work::WorkAuthor::User};
  }
  // Only Delete may be left at this point, because std::get throws on any other alternative. A new
  // kind of intent needs its own branch above.
  const auto& del = std::get<ai::Delete>(intent);
  return request::DeleteWork{del.work, del.expected_revision};
}

// The pointer refers into the intent and is good only while the intent lives. A create gives null,
// since its Work has no id until the command is applied.
const work::ids::WorkId* intent_work(const work::WorkAuthoringIntent& intent) {
  namespace ai = work::authoring_intent;
  if (const auto* edit = std::get_if<ai::Edit>(&intent)) return &edit->work;
  if (const auto* del = std::get_if<ai::Delete>(&intent)) return &del->work;
  return nullptr;
}

WorkStoreResult<WorkStoreReply> apply_authoring(Connection& connection, const WorkRunCaller& caller,
                                                const request::Author& author) {
  // 1-2. The command's text and its digest; the text alone decides whether a repeat is the same command.
  auto text = work::work_command_text(author.intent);
  if (!text) return std::unexpected(WorkStoreRefusal::Capacity);
  const std::string command_text = author.command.to_string();

  // 3-4. A replay is answered from its receipt, whatever has become of the Work since.
  auto stored = read_authoring_receipt(connection, command_text);
  if (!stored) return std::unexpected(work_read_refusal(stored.error()));
  if (*stored) {
    const auto& digest = (*stored)->request_digest;
    // The same command id with a different text is a Conflict, and nothing is applied.
    if (!std::ranges::equal(digest, text->digest)) return std::unexpected(WorkStoreRefusal::Conflict);
    NOMVEL_WORK_TRY(receipt, decode_authoring_receipt_body((*stored)->body));
    // The body repeats the command id it was stored under, so a row whose body names another
    // command is refused instead of being returned as this one's answer.
    if (receipt->command != author.command) return std::unexpected(WorkStoreRefusal::Invalid);
    // Edit and Delete name their Work, so the receipt must name the same one. For a create there
    // is nothing to compare, and the receipt is how the caller learns the id minted the first
    // time.
    if (const auto* work = intent_work(author.intent); work && receipt->work != *work) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    // False marks a replay: the receipt still holds the revision of the first application, even if
    // the Work has moved on.
    return WorkStoreReply(WorkAuthoringOutcome{std::move(*receipt), false});
  }

  // 5-6. The first application: the inner request, checked as any request is, in this same transaction.
  NOMVEL_WORK_TRY(kind, inner_request(author.intent));
  const WorkStoreRequest inner(work::store::WorkModelOrigin::RunLoop, std::move(*kind));
  if (const auto check = work::store::validate_work_record(inner); !check) {
    return std::unexpected(work_store_refusal(check));
  }
  // This goes back through the dispatcher, but only one level deep, because inner_request never
  // yields another Author request. Dispatch keeps a reference to inner, which therefore has to
  // stay a named local for the whole call.
  NOMVEL_WORK_TRY(applied, apply_work_authoring_command(connection, caller, inner));

  // 7. The receipt names what was applied.
  work::authoring::WorkAuthoringReceipt receipt;
  receipt.command = author.command;
  if (const auto* snapshot = std::get_if<work::WorkSnapshot>(&applied->value)) {
    receipt.work = snapshot->id;
    receipt.applied_revision = snapshot->revision;
  } else if (const auto* deleted = std::get_if<WorkDeletionNotice>(&applied->value);
             deleted && std::holds_alternative<work::authoring_intent::Delete>(author.intent)) {
    receipt.work = deleted->work;
    // A deletion leaves no snapshot to take a revision from, so the one the command expected is
    // recorded: a delete expecting revision 7 stores 7. The std::get cannot throw, as the
    // condition above has already tested the alternative.
    receipt.applied_revision = std::get<work::authoring_intent::Delete>(author.intent).expected_revision;
    receipt.deleted = true;
  } else {
    // By now the inner request has been applied, so this refusal, like those below it, leaves the
    // change in the open transaction for the caller to roll back.
    return std::unexpected(WorkStoreRefusal::Invalid);
  }

  // 8-9. Stored beside the digest; the inner answer itself is not returned.
  NOMVEL_WORK_TRY(body, encode_authoring_receipt_body(receipt));
  // Room is made before the insert, so the table does not pass its bound even for a moment. With a
  // bound of 100 and 100 receipts stored, one is dropped and the new one brings the count back to
  // 100.
  NOMVEL_WORK_TRY(room, make_room_for_receipt(connection, kReceipts));
  const Param params[] = {command_text, std::span<const std::uint8_t>(text->digest), *body};
  NOMVEL_WORK_TRY(inserted, work_rows::execute(connection, kInsertReceiptSql, params));
  return WorkStoreReply(WorkAuthoringOutcome{std::move(receipt), true});
}

// Holds references only and is built for a single visit. The full request is kept beside the
// visited alternative because some overloads also need its origin.
struct Dispatch {
  Connection& connection;
  const WorkRunCaller& caller;
  const WorkStoreRequest& request;

  WorkStoreResult<WorkStoreReply> operator()(const request::Environment& r) const {
    return reply(apply_work_environment_call(connection, caller.profile, r.call, r.admission));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::Author& r) const {
    return apply_authoring(connection, caller, r);
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::UpdateExecution& r) const {
    // The request carries no expected revision, so the current one is read and passed on. The
    // settlement is thus matched to the Work as it stands now, not to what the sender last saw.
    NOMVEL_WORK_TRY(document, load_work_document(connection, caller.profile, r.work));
    return reply(settle_finished_agent_step(connection, caller, request.origin(), r.work, document->revision,
                                            r.execution, r.attempt));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::Projection& r) const {
    return reply(load_work_snapshot(connection, caller.profile, r.work, caller.session));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::AcknowledgeInterruption& r) const {
    const std::optional<work::context::WorkContextDisclosureV1> none;
    const work::runtime::WorkRuntimeIntent intent = work::runtime::intent::AcknowledgeInterruption{r.execution};
    // The last field is true only here; Execute and Start pass false, which lets the run command
    // tell this route from an intent sent through Execute.
    return run_command(connection, caller, {r.work, r.expected, r.command, none, intent, true});
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::Execute& r) const {
    const std::optional<work::context::WorkContextDisclosureV1> none;
    return run_command(connection, caller, {r.work, r.expected, r.command, none, r.intent, false});
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::Start& r) const {
    const std::optional<work::context::WorkContextDisclosureV1> context = r.disclosure;
    return run_command(connection, caller, {r.work, r.expected, r.command, context, r.intent, false});
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::Runtime& r) const {
    return reply(apply_work_settlement(connection, caller, request.origin(), r.work, r.expected, r.settlement));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::DeleteWork& r) const {
    NOMVEL_WORK_TRY(deleted, delete_work(connection, caller.profile, r.work, r.expected));
    // Wrapped by hand so that the reply holds a WorkDeletionNotice, the alternative
    // apply_authoring looks for when it fills in a delete's receipt.
    return WorkStoreReply(WorkDeletionNotice{*deleted});
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::CreateWork& r) const {
    return reply(create_work(connection, caller.profile, r.work, r.objective, r.author, caller.clock));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::ReadWork& r) const {
    return reply(read_work(connection, caller.profile, r.work));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::WorkEvent& r) const {
    return reply(edit_work(connection, caller.profile, r.work, r.expected, r.event, r.author, caller.clock));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::PlanHistory& r) const {
    return reply(list_work_plan_revisions(connection, caller.profile, r.work));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::Plan& r) const {
    return reply(read_work_plan_revision(connection, caller.profile, r.work, r.plan_revision));
  }
  WorkStoreResult<WorkStoreReply> operator()(const request::List& r) const {
    return reply(list_works_page(connection, r.after, r.limit));
  }
  // Record media, personal requests, access settings, context lookups and evidence are served by the actor itself.
  template <class Other>
  WorkStoreResult<WorkStoreReply> operator()(const Other&) const {
    // An exact overload wins over this template, so only kinds without one arrive here. A newly
    // added kind therefore compiles without an overload and is refused at run time.
    return std::unexpected(WorkStoreRefusal::Invalid);
  }
};

}  // namespace work_request_dispatch

WorkStoreResult<WorkStoreReply> apply_work_authoring_command(Connection& connection, const WorkRunCaller& caller,
                                                             const core::work::store::WorkStoreRequest& request) {
  // An Author request passes through here twice, once as itself and once as its inner request, so
  // any step added at this point would run twice for it.
  return std::visit(work_request_dispatch::Dispatch{connection, caller, request}, request.kind());
}

}  // namespace nomvel::store
