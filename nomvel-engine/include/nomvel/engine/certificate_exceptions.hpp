#pragma once
// Certificate exceptions on the engine host: when the person chooses to continue past a refused server certificate,
// the choice is remembered in the view's profile for the site the view shows and the very certificate it failed
// with, so that a different certificate for the same site is refused again. A request that no longer matches what
// the view shows (another site, no certificate error, a retired view, a registration that ended) remembers nothing
// and is dropped without a word.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/certificates.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class ServerCertificateErrorDetectedEventArgs;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

class EngineHost;
struct ViewConstructionTables;
struct ViewHandlerState;

// One profile's exceptions behind a borrow flag, shared with whoever reads them.
using SharedCertificateExceptions = std::shared_ptr<BorrowCell<core::CertificateExceptionList>>;

// The profile's list, made empty at its first use.
SharedCertificateExceptions profile_certificate_exceptions(EngineHost& host, const ViewKey& profile);
SharedCertificateExceptions profile_certificate_exceptions(ViewConstructionTables& tables, const ViewKey& profile);

// The task's payload: the view, the address the person chose to continue to, and the registration it was asked
// under.
struct CertificateExceptionRequest {
  ViewKey view;
  std::string url;
  ViewLiveFlag liveness;
};

// The task body (UI thread, with the host).
void remember_certificate_exception_task(EngineHost& host, const CertificateExceptionRequest& request);

// The view's certificate routing notes that the view's current document failed with `certificate` (at an address of
// `site`); false when the view has no current document or its record is borrowed.
bool note_certificate_error(ViewHandlerState& state, const core::CertificateDigest& certificate,
                            std::optional<core::SiteKey> site = std::nullopt);

// The small code a certificate error is kept under: the error statuses 0 to 5 give 4, 2, 0, 4, 3 and 1 (an unknown
// status and a client certificate's fault are both 4, "other"), and any other status 4.
std::uint8_t certificate_status_code(platform::webview2::WebErrorStatus status);

// The fingerprint of a certificate in PEM form: SHA-256 of the DER bytes its first block holds; none for text that
// is not one block of base64 within its markers, or longer than `kCertificatePemBound`.
inline constexpr std::size_t kCertificatePemBound = 65'536;
std::optional<core::CertificateDigest> certificate_fingerprint_of_pem(std::string_view pem);

// The view's certificate routing (its ServerCertificateErrorDetected handler over the profile's list). Every error is
// cancelled first. An error of an https page whose host may keep an exception has the server's certificate
// fingerprinted: with an exception in the list for the page's site and that fingerprint the request is let through;
// otherwise the fingerprint is noted as the error of the view's current document, which the person's choice to
// continue then remembers. A list in use, an address that is too long or unreadable, or a certificate that cannot
// be read leaves the request cancelled. The address of every refused https page is noted for the view's latest
// navigation (`ViewHandlerState::refused_certificate_address`). Only a failure to cancel is answered as an error.
platform::webview2::Hr route_certificate_error(ViewHandlerState& state,
                                               BorrowCell<core::CertificateExceptionList>& exceptions,
                                               platform::webview2::ServerCertificateErrorDetectedEventArgs& args);

}  // namespace nomvel::engine
