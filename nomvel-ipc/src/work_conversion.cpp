/*
 * Translates between the calls the front end sends and the store's own requests and replies.
 * Inbound, `to_core` checks the caller, the contract version and the command before it takes the
 * call apart, then validates the finished store request. Outbound, `work_reply_from_core` maps
 * each store reply to its front-end form and turns refusals into failure codes. Both directions
 * visit variants with one lambda per alternative and move the contents across, so the source is
 * spent afterwards. The command checks are also offered on their own, for a command and for an
 * operation that carries one.
 */
#include "nomvel/ipc/work_conversion.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace nomvel::ipc {

namespace {

namespace core_work = ::nomvel::core::work;
namespace runtime = ::nomvel::core::work::runtime;
namespace store = ::nomvel::core::work::store;

// Joins several lambdas into one overload set for `std::visit`. Since each lambda here names its
// alternative, adding an alternative to a variant stops the build until it is handled.
template <class... F>
struct ConversionVisitor : F... {
  using F::operator()...;
};

// Looks for the flag in the two intents that bring agent grants: directly in `BeginAgent`, and in
// every node of the spec under `Approve`. One flagged agent among many nodes is enough for true. A
// new intent that carries a grant has to be added here, or its claim goes unnoticed.
bool claims_no_usage_charge(const runtime::WorkRuntimeIntent& intent) {
  if (const auto* begin = std::get_if<runtime::intent::BeginAgent>(&intent)) return begin->grant.no_usage_charge;
  if (const auto* approve = std::get_if<runtime::intent::Approve>(&intent)) {
    return std::any_of(approve->spec.nodes.begin(), approve->spec.nodes.end(), [](const auto& node) {
      // Nodes with another capability give a null pointer here and count as making no claim.
      const auto* agent = std::get_if<runtime::capability::Agent>(&node.capability);
      return agent && agent->grant.no_usage_charge;
    });
  }
  return false;
}

// Takes the query by value so that the lambdas can move its parts out. Each lambda spells out the
// variant as its return type, because `std::visit` needs the same type from all of them.
store::WorkStoreRequestKind query_request(work::WorkQueryKindV1 query) {
  namespace query_kind = work::query_kind;
  return std::visit(ConversionVisitor{
                        [](query_kind::Projection& q) -> store::WorkStoreRequestKind {
                          return store::request::Projection{std::move(q.work)};
                        },
                        [](query_kind::List& q) -> store::WorkStoreRequestKind {
                          return store::request::List{std::move(q.after), q.limit};
                        },
                        [](query_kind::PlanHistory& q) -> store::WorkStoreRequestKind {
                          return store::request::PlanHistory{std::move(q.work)};
                        },
                        [](query_kind::Plan& q) -> store::WorkStoreRequestKind {
                          return store::request::Plan{std::move(q.work), std::move(q.revision)};
                        },
                        [](query_kind::Evidence& q) -> store::WorkStoreRequestKind {
                          return store::request::Evidence{std::move(q.work), std::move(q.link)};
                        },
                    },
                    query);
}

work::WorkFailureV1 failure_of(core_work::WorkRefusal refusal) {
  using core_work::WorkRefusal;
  using work::WorkFailureV1;
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new refusal.
  switch (refusal) {
    case WorkRefusal::Invalid:
      return WorkFailureV1::Invalid;
    case WorkRefusal::Capacity:
      return WorkFailureV1::Capacity;
    case WorkRefusal::Conflict:
      return WorkFailureV1::Conflict;
    case WorkRefusal::NotFound:
      return WorkFailureV1::NotFound;
    case WorkRefusal::ProfileUnavailable:
      return WorkFailureV1::ProfileUnavailable;
    case WorkRefusal::Unavailable:
      return WorkFailureV1::Unavailable;
    case WorkRefusal::Shutdown:
      return WorkFailureV1::Shutdown;
    case WorkRefusal::OutcomeUnknown:
      return WorkFailureV1::OutcomeUnknown;
    case WorkRefusal::ReviewRequired:
      return WorkFailureV1::ReviewRequired;
  }
  // Reached only by a value that matches none of the cases above; it is reported as invalid.
  return WorkFailureV1::Invalid;
}

}  // namespace

namespace work {

// A wrong contract version and a claim of no usage charge give the same `Invalid`, so the caller
// cannot tell which one it was.
std::expected<void, WorkFailureV1> work_command_check(const WorkCommandV1& command) {
  if (command.version != kWorkContractVersion || claims_no_usage_charge(command.intent)) {
    return std::unexpected(WorkFailureV1::Invalid);
  }
  return {};
}

// Only `ReadPublic` and `Run` have their command checked; any other operation passes without a
// look at its contents.
std::expected<void, WorkFailureV1> work_operation_command_check(const WorkOperationV1& operation) {
  if (const auto* read = std::get_if<operation::ReadPublic>(&operation)) return work_command_check(read->command);
  if (const auto* run = std::get_if<operation::Run>(&operation)) return work_command_check(run->command);
  return {};
}

}  // namespace work

std::expected<store::WorkStoreRequest, core_work::WorkRefusal> WorkCallConversion::to_core(
    const FrontEndInvocation& invocation, work::WorkCallV1 call) {
  using Refused = std::unexpected<core_work::WorkRefusal>;
  if (!platform::host::read_invoke_caller(invocation.context())) return Refused(core_work::WorkRefusal::Invalid);
  // Each kind of call keeps its version in a different place, so it is fetched by alternative. The
  // lambdas take const references: the call has to stay whole until the checks are done.
  const auto version = std::visit(ConversionVisitor{
                                      [](const work::work_call::Environment& c) { return c.version; },
                                      [](const work::work_call::Query& c) { return c.request.version; },
                                      [](const work::work_call::Author& c) { return c.command.version; },
                                      [](const work::work_call::Execute& c) { return c.command.version; },
                                  },
                                  call);
  if (version != work::kWorkContractVersion) return Refused(core_work::WorkRefusal::Invalid);
  if (const auto* execute = std::get_if<work::work_call::Execute>(&call)) {
    // The version is already known to match by now, so what this adds for an execute call is the
    // refusal of a no-usage-charge claim.
    if (!work::work_command_check(execute->command)) return Refused(core_work::WorkRefusal::Invalid);
  }
  // From here on the call is emptied by moves. Any check that needs its contents belongs above
  // this line or has to work on the finished request.
  store::WorkStoreRequestKind kind = std::visit(
      ConversionVisitor{
          [](work::work_call::Environment& c) -> store::WorkStoreRequestKind {
            // The admission is the shell's to stamp from its own tables; the call carries none.
            return store::request::Environment{std::move(c.request), {}};
          },
          [](work::work_call::Query& c) { return query_request(std::move(c.request.query)); },
          [](work::work_call::Author& c) -> store::WorkStoreRequestKind {
            return store::request::Author{std::move(c.command.command), std::move(c.command.intent)};
          },
          [](work::work_call::Execute& c) -> store::WorkStoreRequestKind {
            // Unlike authoring, execution also passes on the work and the revision the caller
            // expects.
            return store::request::Execute{std::move(c.command.command), std::move(c.command.work),
                                           std::move(c.command.expected_revision), std::move(c.command.intent)};
          },
      },
      call);
  // Every request made here gets the person stamp, whichever kind of call it came from; nothing in
  // the call selects it.
  store::WorkStoreRequest request(store::WorkStoreRequest::PersonStamp{}, std::move(kind));
  // Validates the whole request as the store would see it. Its refusal is passed on unchanged,
  // whereas the checks above answer `Invalid`.
  if (const auto check = store::validate_work_record(request); !check) return Refused(check.refusal());
  return request;
}

// Most replies move straight into the type of the same name. `AttemptStarted`, `Recorded` and
// `Deleted` have no front-end form and come out as an `Invalid` error. A refusal becomes an error
// with the matching code, so `NotFound` stays `NotFound`.
work::WorkReplyV1 work_reply_from_core(store::WorkStoreReply reply) {
  namespace out = work::work_reply;
  namespace in = store::reply;
  return std::visit(
      ConversionVisitor{
          [](in::PublicReadAdmitted& r) -> work::WorkReplyV1 {
            return out::PublicReadAdmitted{std::move(r.projection), std::move(r.receipt), r.replayed};
          },
          [](in::Environment& r) -> work::WorkReplyV1 { return out::Environment{std::move(r.reply)}; },
          [](in::Projection& r) -> work::WorkReplyV1 { return out::Projection{std::move(r.projection)}; },
          [](in::AuthoringApplied& r) -> work::WorkReplyV1 { return out::AuthoringApplied{std::move(r.receipt)}; },
          [](in::ExecutionApplied& r) -> work::WorkReplyV1 {
            return out::ExecutionApplied{std::move(r.projection), std::move(r.receipt)};
          },
          [](in::Evidence& r) -> work::WorkReplyV1 { return out::Evidence{std::move(r.evidence)}; },
          [](in::Snapshot& r) -> work::WorkReplyV1 { return out::Snapshot{std::move(r.snapshot)}; },
          [](in::Plan& r) -> work::WorkReplyV1 { return out::Plan{std::move(r.plan)}; },
          [](in::PlanHistory& r) -> work::WorkReplyV1 { return out::PlanHistory{std::move(r.revisions)}; },
          [](in::Page& r) -> work::WorkReplyV1 { return out::Page{std::move(r.works), std::move(r.next)}; },
          [](in::AttemptStarted&) -> work::WorkReplyV1 { return out::Error{work::WorkFailureV1::Invalid}; },
          [](in::Recorded&) -> work::WorkReplyV1 { return out::Error{work::WorkFailureV1::Invalid}; },
          [](in::Deleted&) -> work::WorkReplyV1 { return out::Error{work::WorkFailureV1::Invalid}; },
          [](in::Refused& r) -> work::WorkReplyV1 { return out::Error{failure_of(r.refusal)}; },
      },
      reply);
}

}  // namespace nomvel::ipc
