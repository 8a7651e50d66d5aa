// The Work document command's own check before the client admits it.
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {

WorkDocumentAdmission submit_work_document_command(StoreClient& client,
                                                   const core::work::store::WorkStoreRequest& request,
                                                   std::optional<CommandWork>& serve) {
  // A refused record returns here with its refusal code as the admission byte, the same byte that
  // otherwise carries Accepted. The client is not called and `serve` stays as the caller passed
  // it.
  const core::work::WorkCheck check = core::work::store::validate_work_record(request);
  if (!check) return WorkDocumentAdmission{static_cast<std::uint8_t>(check.refusal())};
  return client.submit_work_document(static_cast<std::uint8_t>(WorkDocumentAdmission::Accepted), serve);
}

}  // namespace nomvel::store
