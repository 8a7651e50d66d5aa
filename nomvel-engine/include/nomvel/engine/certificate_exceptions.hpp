#pragma once
// Certificate exceptions on the engine host: when the person chooses to continue past a refused server certificate,
// the choice is remembered in the view's profile for the site the view shows and the very certificate it failed
// with, so that a different certificate for the same site is refused again. A request that no longer matches what
// the view shows (another site, no certificate error, a retired view, a registration that ended) remembers nothing
// and is dropped without a word.

#include <memory>
#include <string>

#include "nomvel/core/certificates.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;
struct ViewHandlerState;

// One profile's exceptions behind a borrow flag, shared with whoever reads them.
using SharedCertificateExceptions = std::shared_ptr<BorrowCell<core::CertificateExceptionList>>;

// The profile's list, made empty at its first use.
SharedCertificateExceptions profile_certificate_exceptions(EngineHost& host, const ViewKey& profile);

// The task's payload: the view, the address the person chose to continue to, and the registration it was asked
// under.
struct CertificateExceptionRequest {
  ViewKey view;
  std::string url;
  ViewLiveFlag liveness;
};

// The task body (UI thread, with the host).
void remember_certificate_exception_task(EngineHost& host, const CertificateExceptionRequest& request);

// The view's certificate routing notes that the view's current document failed with `certificate`; false when the
// view has no current document or its record is borrowed.
bool note_certificate_error(ViewHandlerState& state, const core::CertificateDigest& certificate);

}  // namespace nomvel::engine
