#include "nomvel/engine/certificate_exceptions.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "nomvel/core/downloads.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/bounded_text.hpp"

namespace nomvel::engine {

SharedCertificateExceptions profile_certificate_exceptions(EngineHost& host, const ViewKey& profile) {
  return profile_certificate_exceptions(host.view_construction(), profile);
}

SharedCertificateExceptions profile_certificate_exceptions(ViewConstructionTables& tables, const ViewKey& profile) {
  SharedCertificateExceptions& list = tables.certificate_exceptions[profile];
  if (!list) list = std::make_shared<BorrowCell<core::CertificateExceptionList>>();
  return list;
}

std::optional<core::CertificateDigest> certificate_fingerprint_of_pem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  if (pem.size() > kCertificatePemBound) return std::nullopt;
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::string_view body = pem.substr(begin + kBegin.size());
  const auto end = body.find(kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view text = body.substr(0, end);
  std::string der(text.size(), '\0');
  std::size_t length = 0;
  const char* stopped = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), text.data(), text.size(), " \t\r\n",
                        &length, &stopped, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      stopped != text.data() + text.size() || length == 0) {
    return std::nullopt;
  }
  der.resize(length);
  const core::work::Sha256Digest digest = core::work::sha256_digest(der);
  core::CertificateDigest fingerprint{};
  std::copy(digest.begin(), digest.end(), fingerprint.begin());
  return fingerprint;
}

namespace certificate_exceptions {

// The refused address is kept for the view's latest navigation, whatever the host: the failure report names it.
void note_refused_address(ViewHandlerState& state, const std::string& address) {
  if (!state.cell) return;
  const auto navigation = view_liveness_epoch(*state.cell);
  if (!navigation) return;
  if (auto noted = state.refused_certificate_address.try_borrow_mut())
    *noted = RefusedCertificateAddress{*navigation, address};
}

// A certificate of `site` got through: the view's record of an error on that site is settled.
void mark_certificate_accepted(ViewHandlerState& state, const core::SiteKey& site) {
  auto error = state.certificate_error.try_borrow_mut();
  if (error && error->has_value() && (*error)->site == site) (*error)->accepted = true;
}

// Whether the error gets through; false leaves it cancelled.
bool let_certificate_through(ViewHandlerState& state, BorrowCell<core::CertificateExceptionList>& exceptions,
                             platform::webview2::ServerCertificateErrorDetectedEventArgs& args, const url::Url& page,
                             const std::string& address) {
  const auto site = core::site_key_of_url(page);
  // Only such hosts keep exceptions: no other server is asked for its certificate.
  if (!site || !core::is_valid_certificate_exception_host(site->host)) return false;
  const auto pem = args.get_ServerCertificatePem();
  const auto fingerprint = pem ? certificate_fingerprint_of_pem(*pem) : std::nullopt;
  if (!fingerprint) return false;
  bool remembered = false;
  {
    const auto list = exceptions.try_borrow();
    if (!list) return false;
    remembered = core::has_certificate_exception(*list, site->scheme, site->host, site->port, *fingerprint);
  }
  if (remembered) {
    mark_certificate_accepted(state, *site);
    return true;
  }
  if (note_certificate_error(state, *fingerprint, *site)) {
    const auto status = args.get_ErrorStatus();
    if (auto error = state.certificate_error.try_borrow_mut(); error && error->has_value()) {
      (*error)->uri = address;
      (*error)->status = certificate_status_code(status.value_or(platform::webview2::WebErrorStatus::UNKNOWN));
    }
  }
  return false;
}

}  // namespace certificate_exceptions

platform::webview2::Hr route_certificate_error(ViewHandlerState& state,
                                               BorrowCell<core::CertificateExceptionList>& exceptions,
                                               platform::webview2::ServerCertificateErrorDetectedEventArgs& args) {
  namespace wv = platform::webview2;
  if (const wv::Hr hr = args.put_Action(wv::ServerCertificateErrorAction::CANCEL); hr.failed()) return hr;
  const auto uri = args.get_RequestUri();
  if (!uri) return wv::S_OK;
  const auto bounded = webview_host::read_bounded_webview_text(*uri, webview_host::kRequestUriBound);
  const auto page = bounded ? url::parse(*bounded) : std::nullopt;
  if (!page || !core::is_https_url_with_host(*page)) return wv::S_OK;
  if (certificate_exceptions::let_certificate_through(state, exceptions, args, *page, *bounded))
    return args.put_Action(wv::ServerCertificateErrorAction::ALWAYS_ALLOW);
  certificate_exceptions::note_refused_address(state, *bounded);
  return wv::S_OK;
}

std::uint8_t certificate_status_code(platform::webview2::WebErrorStatus status) {
  static constexpr std::uint8_t kCodes[] = {4, 2, 0, 4, 3, 1};
  const auto index = static_cast<std::size_t>(status);
  return index < std::size(kCodes) ? kCodes[index] : 4;
}

bool note_certificate_error(ViewHandlerState& state, const core::CertificateDigest& certificate,
                            std::optional<core::SiteKey> site) {
  if (!state.cell) return false;
  const auto document = current_document_epoch(*state.cell);
  if (!document) return false;
  auto error = state.certificate_error.try_borrow_mut();
  if (!error) return false;
  *error = ViewCertificateError{*document, certificate, std::move(site)};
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
  // 5. A view that is not retired, with a certificate error noted that no remembered exception settled since.
  ViewCell& cell = *found->second.native.cell;
  if (cell.locked([](const ViewCellState& locked) { return locked.retired; })) return;
  const auto requested_site = core::site_key_of_url(*requested);
  if (!requested_site || !error->has_value() || (*error)->accepted) return;
  const ViewCertificateError& failed = **error;
  // 6. and 7. The page that failed its certificate is what the view shows, on the site asked for: either its error
  // page committed at the failed address, or it ended without a page of its own, the view went back to the page
  // before and no navigation began since, and the address it failed at is on that site.
  bool shows_failure = false;
  if (const auto committed = committed_document_url(cell); committed && committed->epoch == failed.document) {
    const auto shown = url::parse(committed->url);
    const auto shown_site = shown ? core::site_key_of_url(*shown) : std::nullopt;
    shows_failure = shown_site && *shown_site == *requested_site;
  } else {
    shows_failure = failed.site && *failed.site == *requested_site && view_liveness_epoch(cell) == failed.document;
  }
  if (!shows_failure) return;
  // 8. Only hosts of the local network keep an exception.
  const auto exception = core::certificate_exception_for_url(*requested, failed.certificate);
  if (!exception) return;
  // 9. Remembered in the profile's list, unless it is being read.
  const SharedCertificateExceptions list = profile_certificate_exceptions(host, profile->second);
  auto exceptions = list->try_borrow_mut();
  if (!exceptions) return;
  core::add_certificate_exception(*exceptions, *exception);
}

}  // namespace nomvel::engine
