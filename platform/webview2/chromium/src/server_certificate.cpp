/*
 * Turns an https address into a host and port, connects to it with a time bound, runs a TLS client
 * handshake and returns the peer's leaf certificate as PEM text. read_server_certificate_pem
 * drives the whole path: it parses first, then blocks SIGPIPE, then opens the socket and builds
 * the OpenSSL objects on it. Each step that fails ends the call with nullopt, and the scoped
 * owners release what was already acquired. Nothing is shared between calls except the calling
 * thread's signal mask, which is put back at the end.
 */
#include "server_certificate.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

namespace nomvel::platform::webview2::chromium {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";

// A server that closes first must not end the program: while the handshake runs, a broken connection's SIGPIPE is
// held back on this thread and taken before the thread's own mask comes back.
class HeldPipeSignal {
 public:
  HeldPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~HeldPipeSignal() {
    // A zero timeout makes sigtimedwait a poll: it takes a pending SIGPIPE or fails at once. The
    // loop must run before the old mask returns, since unblocking with the signal still pending
    // would deliver it.
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  // A copy would restore the mask a second time, from its own destructor.
  HeldPipeSignal(const HeldPipeSignal&) = delete;
  HeldPipeSignal& operator=(const HeldPipeSignal&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t before_{};
};

struct SocketCloser {
  // -1 means no socket is held, so a failed connect_within can be stored here and nothing is
  // closed.
  int fd = -1;
  ~SocketCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected socket to the endpoint within the limit, or -1.
int connect_within(const TlsEndpoint& endpoint, std::chrono::milliseconds limit) {
  addrinfo hints{};
  // Both IPv4 and IPv6 results are accepted, and the loop below tries them in the resolver's order
  // until one connects.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    // Non-blocking from the start, so that connect returns at once and the wait can be limited by
    // poll.
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      // poll reports the socket writable after a refused connection too, so SO_ERROR has to be
      // read to tell success from failure. errno is tested first, before another call can change
      // it.
      if (errno != EINPROGRESS || ::poll(&wait, 1, static_cast<int>(limit.count())) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        continue;
      }
    }
    // The handshake itself runs blocking, each read and write within the limit.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 µs.
    timeval bound{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return fd;
  }
  return -1;
}

// inet_pton returns 1 only for a well-formed numeric address, so a host name fails both tests.
bool is_address_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 || ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace

std::optional<TlsEndpoint> tls_endpoint_of(std::string_view url) {
  // The comparison is case-sensitive and covers the whole prefix.
  if (!url.starts_with(kHttpsPrefix)) return std::nullopt;
  std::string_view authority = url.substr(kHttpsPrefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  TlsEndpoint endpoint{{}, "443"};
  std::string_view port;
  // An IPv6 host contains colons itself, so the brackets decide where it ends. For "[::1]:8443"
  // the host is "::1" and the rest ":8443"; anything but a colon after the bracket is refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole authority as host.
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // The length and digit tests come before std::stoul, which therefore can neither throw nor
  // overflow. "99999" passes both and is refused by the range test.
  if (endpoint.host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      (!port.empty() && std::stoul(std::string(port)) > 65'535)) {
    return std::nullopt;
  }
  if (!port.empty()) endpoint.port = std::string(port);
  return endpoint;
}

std::optional<std::string> read_server_certificate_pem(std::string_view url, std::chrono::milliseconds limit) {
  const auto endpoint = tls_endpoint_of(url);
  if (!endpoint) return std::nullopt;
  // Declared before the socket and the session, so it is destroyed after them and SIGPIPE stays
  // blocked during their cleanup.
  const HeldPipeSignal held;
  SocketCloser socket{connect_within(*endpoint, limit)};
  if (socket.fd < 0) return std::nullopt;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
  if (!context) return std::nullopt;
  // Only the certificate is wanted: whatever it is, the handshake goes on far enough to show it.
  ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&::SSL_free)> session(::SSL_new(context.get()), &::SSL_free);
  // SSL_set_fd does not take over the descriptor: SocketCloser still closes it, after the session
  // declared later has been freed.
  if (!session || ::SSL_set_fd(session.get(), socket.fd) != 1) return std::nullopt;
  // The server name extension carries host names only, not numeric addresses.
  if (!is_address_literal(endpoint->host)) ::SSL_set_tlsext_host_name(session.get(), endpoint->host.c_str());
  if (::SSL_connect(session.get()) != 1) return std::nullopt;
  // The get1 form returns a reference of its own, which the unique_ptr must release.
  std::unique_ptr<X509, decltype(&::X509_free)> leaf(::SSL_get1_peer_certificate(session.get()), &::X509_free);
  static_cast<void>(::SSL_shutdown(session.get()));
  if (!leaf) return std::nullopt;
  std::unique_ptr<BIO, decltype(&::BIO_free)> out(::BIO_new(::BIO_s_mem()), &::BIO_free);
  if (!out || ::PEM_write_bio_X509(out.get(), leaf.get()) != 1) return std::nullopt;
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  if (length <= 0 || text == nullptr) return std::nullopt;
  // The bytes belong to the memory BIO, so they are copied out before it is freed on return.
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace nomvel::platform::webview2::chromium
