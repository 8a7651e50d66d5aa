#pragma once
// The loopback stand-in for model providers and other servers the client talks to: HTTP/1.1 on 127.0.0.1, plain or
// TLS, answering each request by a script (status, exact header fields, the body in chosen pieces with pauses, its
// framing, and the faults: a cut, a stall, a close before the head). It records every request and counts the
// connections it saw open and close. Its thread and io_context are its own.
//
// The certificates are made when a test asks for them: a test certificate authority and leaf certificates for the
// host names given, so that a client routed here with `route_to_stand_in` checks a real host name against a real
// chain without the test touching the network or the system's trust store.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/http/client.hpp"

namespace nomvel::http::testing {

struct BodyPiece {
  BodyPiece(std::string piece, std::chrono::milliseconds wait = std::chrono::milliseconds(0))
      : bytes(std::move(piece)), pause(wait) {}
  std::string bytes;
  // How long the server waits before it writes this piece.
  std::chrono::milliseconds pause{0};
};

enum class BodyFraming : std::uint8_t {
  ContentLength,  // a Content-Length field with the body's whole size
  Chunked,        // Transfer-Encoding: chunked, one chunk per piece
  AsScripted,     // no framing field added: the script's own fields say what they say
};

struct Script {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyPiece> body;
  BodyFraming framing = BodyFraming::ContentLength;
  // Waited before the head is written.
  std::chrono::milliseconds head_pause{0};
  // The connection is closed after this many body bytes were written (the framing still promised them all).
  std::optional<std::size_t> cut_after;
  // After this many body bytes nothing more is written; the connection stays open until the client closes it.
  std::optional<std::size_t> stall_after;
  // The connection is closed as soon as the request was read: no head at all.
  bool close_before_head = false;
  // The connection is closed after this many bytes of the head: a head that breaks off.
  std::optional<std::size_t> head_cut_after;
};

// One body of `size` bytes in pieces of `piece` bytes (the last may be shorter).
std::vector<BodyPiece> pieces_of(std::string_view body, std::size_t piece);

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Every value of a field, in order; names compare ASCII case-insensitively.
  std::vector<std::string> values(std::string_view name) const;
};

// The test's certificate authority and a leaf for some host names, made with OpenSSL when asked for.
struct TestCertificates {
  std::string ca_pem;
  std::string leaf_pem;
  std::string leaf_key_pem;
};
// A fresh authority and a leaf certificate whose subject names are `hosts` (and 127.0.0.1); empty when OpenSSL fails.
std::optional<TestCertificates> make_test_certificates(const std::vector<std::string>& hosts);

class StandInServer {
 public:
  // Each request takes the next script; the last one answers every request after it.
  explicit StandInServer(std::vector<Script> scripts);
  // The script is chosen from the request.
  explicit StandInServer(std::function<Script(const SeenRequest&)> answer);
  // TLS with the given leaf (its chain's authority is what a routed client trusts).
  StandInServer(std::function<Script(const SeenRequest&)> answer, const TestCertificates& tls);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;
  std::vector<SeenRequest> requests() const;
  std::size_t connections_opened() const { return opened_.load(); }
  std::size_t connections_closed() const { return closed_.load(); }
  // Waits (up to `limit`) until `count` connections have closed; false when they did not.
  bool wait_closed(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Loop;
  friend struct Loop;
  void start(const TestCertificates* tls);
  void record(SeenRequest request);
  Script script_for(const SeenRequest& request);

  std::function<Script(const SeenRequest&)> answer_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<SeenRequest> seen_;
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> closed_{0};
  std::unique_ptr<Loop> loop_;
};

// Sends `client`'s requests for these hosts' port 443 to the stand-in, trusting `ca_pem` (empty: the system's
// authorities only) instead of the system's. With `exempt_address`, the stand-in's own address passes the client's
// connect-address check. A client with a name resolver of its own has it replaced by one that answers the loopback
// address for every name, unless `keep_resolver` (a test of that resolver).
void route_to_stand_in(HttpClient& client, const StandInServer& server, const std::vector<std::string>& hosts,
                       std::string ca_pem, bool exempt_address = false, bool keep_resolver = false);

}  // namespace nomvel::http::testing
