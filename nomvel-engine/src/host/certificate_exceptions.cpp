#include "nomvel/engine/certificate_exceptions.hpp"

#include <optional>

#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

SharedCertificateExceptions profile_certificate_exceptions(EngineHost& host, const ViewKey& profile) {
  SharedCertificateExceptions& list = host.view_tables().certificate_exceptions[profile];
  if (!list) list = std::make_shared<BorrowCell<core::CertificateExceptionList>>();
  return list;
}

bool note_certificate_error(ViewHandlerState& state, const core::CertificateDigest& certificate) {
  if (!state.cell) return false;
  const auto document = current_document_epoch(*state.cell);
  if (!document) return false;
  auto error = state.certificate_error.try_borrow_mut();
  if (!error) return false;
  *error = ViewCertificateError{*document, certificate};
  return true;
}

void remember_certificate_exception_task(EngineHost& host, const CertificateExceptionRequest& request) {
  // 1. A registration that ended asks for nothing any more.
  if (!flag_reads_live(request.liveness)) return;
  // 2. and 3. Only an https address with a host, for a view the host knows the profile of.
  const auto requested = url::parse(request.url);
  if (!requested || !core::is_https_url_with_host(*requested)) return;
  ViewTaskHost& tasks = host.view_tasks();
  const auto profile = tasks.view_profiles.find(request.view);
  if (profile == tasks.view_profiles.end()) return;
  // 4. The view's record, unless someone is changing it.
  const auto found = tasks.views.find(request.view);
  if (found == tasks.views.end() || !found->second.native.handler_state || !found->second.native.cell) return;
  ViewHandlerState& state = *found->second.native.handler_state;
  auto error = state.certificate_error.try_borrow();
  if (!error) return;
  // 5. The view shows a page and is not retired.
  ViewCell& cell = *found->second.native.cell;
  if (cell.locked([](const ViewCellState& locked) { return locked.retired; })) return;
  const auto committed = committed_document_url(cell);
  if (!committed) return;
  const auto shown = url::parse(committed->url);
  if (!shown) return;
  // 6. The same site (scheme, host and port) as the address asked for.
  const auto shown_site = core::site_key_of_url(*shown);
  const auto requested_site = core::site_key_of_url(*requested);
  if (!shown_site || !requested_site || *shown_site != *requested_site) return;
  // 7. The page the view shows is the one that failed its certificate.
  if (!error->has_value() || (*error)->document != current_document_epoch(cell)) return;
  // 8. Only hosts of the local network keep an exception.
  const auto exception = core::certificate_exception_for_url(*shown, (*error)->certificate);
  if (!exception) return;
  // 9. Remembered in the profile's list, unless it is being read.
  const SharedCertificateExceptions list = profile_certificate_exceptions(host, profile->second);
  auto exceptions = list->try_borrow_mut();
  if (!exceptions) return;
  core::add_certificate_exception(*exceptions, *exception);
}

}  // namespace nomvel::engine
