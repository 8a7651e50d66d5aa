#pragma once
// The conversion of the person's Work calls into the Work store's requests, and of the store's answers back into the
// contract's replies. A call is refused before Work sees it when it carries another format version or asserts the
// trusted pricing fact (`no_usage_charge`), which the native side resolves alone; what passes is stamped as the
// person's request and then meets the store's own record checks.

#include <expected>
#include <utility>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/core/work/store_reply.hpp"
#include "nomvel/ipc/front_end_invocation.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_operations.hpp"

namespace nomvel::ipc {

namespace work {

// The rules of a runtime command the front-end sends, on whichever road it comes (a call's `execute`, an operation's
// `read_public` or `run`): `version` 1, and no `begin_agent` grant, nor any `agent` node of an `approve`'s execution
// specification, with `no_usage_charge` set. `Invalid` otherwise.
std::expected<void, WorkFailureV1> work_command_check(const WorkCommandV1& command);

// `work_command_check` of the command an operation carries (`read_public`, `run`); the other operations carry none.
// A refused operation is answered `refused` with the failure and never runs.
std::expected<void, WorkFailureV1> work_operation_command_check(const WorkOperationV1& operation);

}  // namespace work

// The one place that stamps a request as the person's own, and only for a call that came in by the front-end's
// command path: it takes the invocation that the typed-command dispatcher alone makes, so code without one (the
// model side, a tool) cannot produce a person-origin request at all.
class WorkCallConversion {
 public:
  // The calling web view must pass the host's caller check (`Invalid` otherwise); then the version of the record that
  // carries one (`environment` itself, the record inside `query`, `author` and `execute`), then `work_command_check`
  // of an `execute`; then the call rewritten into the store's request of the same meaning, which must pass
  // `validate_work_record`, whose refusal is passed back unchanged.
  static std::expected<core::work::store::WorkStoreRequest, core::work::WorkRefusal> to_core(
      const FrontEndInvocation& invocation, work::WorkCallV1 call);
};

inline std::expected<core::work::store::WorkStoreRequest, core::work::WorkRefusal> work_call_to_core(
    const FrontEndInvocation& invocation, work::WorkCallV1 call) {
  return WorkCallConversion::to_core(invocation, std::move(call));
}

// Each store answer the contract has a reply for becomes that reply; a refusal becomes `error` with its kind; an
// answer only the native host acts on becomes `error` `invalid`.
work::WorkReplyV1 work_reply_from_core(core::work::store::WorkStoreReply reply);

}  // namespace nomvel::ipc
