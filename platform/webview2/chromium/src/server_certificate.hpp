#pragma once
// The certificate a server presents, as a certificate error's handler reads it. The browser's protocol names the
// error but not the certificate (nor can it be asked for one while the request waits on the decision), so the layer
// asks the server itself: one TLS handshake of its own to the address's host and port, without any check of what
// it is shown, and the leaf certificate taken in PEM form. Bounded in time: a server that does not answer within the
// limit gives none.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::platform::webview2::chromium {

// The host (without brackets) and port of an https address; none for any other address.
struct TlsEndpoint {
  std::string host;
  std::string port;
  friend bool operator==(const TlsEndpoint&, const TlsEndpoint&) = default;
};
std::optional<TlsEndpoint> tls_endpoint_of(std::string_view url);

// The PEM text of the certificate the server at `url` presents, or none.
std::optional<std::string> read_server_certificate_pem(std::string_view url, std::chrono::milliseconds limit);

}  // namespace nomvel::platform::webview2::chromium
