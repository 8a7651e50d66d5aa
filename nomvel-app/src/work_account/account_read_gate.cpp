/*
 * Passes account page reads through a gate that checks each request against its grant and each
 * page against the request and the page before it. A mismatch closes the gate, and a gate that
 * isn't open answers with its state without reaching the reader.
 */
#include "nomvel/app/work_account/account_read_gate.hpp"

#include "nomvel/app/work_runtime/run_adapters.hpp"

namespace nomvel::app::work_account {

AccountReadAnswer gate_account_read(AccountReadGate& gate, const AccountPageRequest& request) {
  if (gate.state_ != kAccountGateOpen) return std::unexpected(gate.state_);
  if (request.grant != gate.grant_ || request.flags != 0 || request.kind != kAccountRequestKind) {
    return gate.close(kAccountGateMismatch);
  }
  // The first request pins its head; later ones may differ in fields such as `further`, but not in
  // these three.
  if (gate.first_ && (gate.first_->request != request.request || gate.first_->second != request.second ||
                      gate.first_->grant != request.grant)) {
    return gate.close(kAccountGateMismatch);
  }
  gate.first_ = AccountReadGate::RequestHead{request.request, request.second, request.grant};
  AccountReadAnswer page = gate.reader_->read_page(request);
  if (!page) {
    // Lower error codes are passed on with the gate left open, so the read can be tried again.
    if (page.error() >= kAccountGateWrongPage) return gate.close(page.error());
    return page;
  }
  if (page->origin != gate.origin_ || page->kind != kAccountPageKind || page->session != gate.session_) {
    return gate.close(kAccountGateWrongPage);
  }
  if (page->echo_request != request.request || page->echo_second != request.second ||
      page->echo_grant != request.grant || page->echo_further != request.further) {
    return gate.close(kAccountGateMismatch);
  }
  // The sequence may stay or rise but not fall, and within one generation the content must be
  // identical. `last_` moves on only after a page passes every check.
  if (gate.last_ && (page->sequence < gate.last_->sequence ||
                     (page->generation == gate.last_->generation && page->content != gate.last_->content))) {
    return gate.close(kAccountGateMismatch);
  }
  gate.last_ = *page;
  return page;
}

std::expected<AccountPageRecord, std::uint8_t> GatedAccountPageReader::read_page(const AccountPageRequest& request) {
  auto gate = [this](const AccountPageRequest& r) { return gate_account_read(*gate_, r); };
  return work_runtime::account_gate_step(gate, request);
}

}  // namespace nomvel::app::work_account
