/*
 * Maps Chromium's network error names to WebErrorStatus by exact, case-sensitive lookup, with
 * UNKNOWN for a name the table lacks.
 */
#include "nomvel/platform/webview2/net_errors.hpp"

#include <array>
#include <utility>

namespace nomvel::platform::webview2 {

WebErrorStatus web_error_status_of(std::string_view net_error) {
  // Both spellings are accepted: "net::ERR_TIMED_OUT" and "ERR_TIMED_OUT" give TIMEOUT.
  if (net_error.starts_with("net::")) net_error.remove_prefix(5);
  using enum WebErrorStatus;
  // The size must equal the number of rows. A larger one would pad the array with empty names, and
  // an empty input would then match a padded row instead of reaching UNKNOWN.
  static constexpr std::array<std::pair<std::string_view, WebErrorStatus>, 16> kTable{{
      {"ERR_CERT_DATE_INVALID", CERTIFICATE_EXPIRED},
      {"ERR_CERT_AUTHORITY_INVALID", CERTIFICATE_IS_INVALID},
      {"ERR_CERT_INVALID", CERTIFICATE_IS_INVALID},
      {"ERR_CERT_COMMON_NAME_INVALID", CERTIFICATE_COMMON_NAME_IS_INCORRECT},
      {"ERR_CERT_REVOKED", CERTIFICATE_REVOKED},
      {"ERR_INTERNET_DISCONNECTED", DISCONNECTED},
      {"ERR_NAME_NOT_RESOLVED", HOST_NAME_NOT_RESOLVED},
      {"ERR_ADDRESS_UNREACHABLE", SERVER_UNREACHABLE},
      {"ERR_CONNECTION_REFUSED", CANNOT_CONNECT},
      {"ERR_CONNECTION_FAILED", CANNOT_CONNECT},
      {"ERR_CONNECTION_RESET", CONNECTION_RESET},
      {"ERR_TIMED_OUT", TIMEOUT},
      {"ERR_CONNECTION_TIMED_OUT", TIMEOUT},
      {"ERR_BAD_SSL_CLIENT_AUTH_CERT", CLIENT_CERTIFICATE_CONTAINS_ERRORS},
      {"ERR_ABORTED", OPERATION_CANCELED},
      {"ERR_CONNECTION_ABORTED", CONNECTION_ABORTED},
  }};
  for (const auto& [name, status] : kTable) {
    if (name == net_error) return status;
  }
  return UNKNOWN;
}

}  // namespace nomvel::platform::webview2
