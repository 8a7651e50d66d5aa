/*
 * Checks the HTTP client end to end against scripted local servers. Most cases run twice, over
 * plain HTTP and over TLS, through a fixture that hides the difference in server, routing and URL.
 * A typical case starts a server, builds a client on the test's own context, runs one send to its
 * end, and compares both what the client reported and what the server saw. The remaining tests
 * cover refused requests, certificate trust, address checks and name resolution, where the number
 * of opened connections shows whether a refusal came in time.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "http_test_support.hpp"

namespace nomvel::http {
namespace client_test {

using namespace std::chrono_literals;
using test_support::collect;
using test_support::Collected;
using test_support::get;
using test_support::provider_hosts;
using test_support::run_to_end;
using testing::BodyFraming;
using testing::BodyPiece;
using testing::Script;
using testing::StandInServer;
using test_support::scripted;

// Made once and shared, so the authority a client trusts in one call is the one that signed the
// leaf a server loaded in another.
const testing::TestCertificates& certificates() {
  static const auto made = testing::make_test_certificates(provider_hosts());
  return *made;
}

// Allows plain HTTP, which half of the fixture's runs need. The connect and request limits bound a
// hanging case; only the gap between reads varies by test.
ClientOptions plain_and_tls(std::chrono::milliseconds gap = 0ms) {
  ClientOptions options;
  options.user_agent = "Nomvel-Test/1";
  options.connect_limit = 5'000ms;
  options.request_limit = 20'000ms;
  options.read_gap_limit = gap;
  options.schemes = AllowedSchemes::HttpAndHttps;
  return options;
}

// A server and a client that reaches it: over plain HTTP at its loopback address, or over TLS at a provider's host
// name, routed there and trusting the test authority.
struct Wire {
  bool tls = false;
};

class Served : public ::testing::TestWithParam<Wire> {
 protected:
  // The constructor that takes a list of scripts has no TLS form, so the TLS branch repeats its
  // rule as a callback: scripts go out in order and the last one repeats.
  std::unique_ptr<StandInServer> serve(std::vector<Script> scripts) {
    if (!GetParam().tls) return std::make_unique<StandInServer>(std::move(scripts));
    return std::make_unique<StandInServer>(
        [scripts = std::move(scripts), next = std::size_t{0}](const testing::SeenRequest&) mutable {
          return scripts.at(std::min(next++, scripts.size() - 1));
        },
        certificates());
  }
  // Only the TLS run needs routing, because its URLs carry a provider's real host name. The plain
  // run already addresses the loopback port directly.
  std::unique_ptr<HttpClient> client_for(const StandInServer& server, ClientOptions options) {
    auto client = HttpClient::create(io.get_executor(), std::move(options));
    if (GetParam().tls) testing::route_to_stand_in(*client, server, provider_hosts(), certificates().ca_pem);
    return client;
  }
  std::string url_of(const StandInServer& server, std::string_view path) const {
    return GetParam().tls ? "https://api.openai.com" + std::string(path) : server.url(path);
  }

  // Drives the client only; the server runs its own context on its own thread. It is a fixture
  // member so that it outlives the clients created in a test body.
  asio::io_context io;
};

// Builds the expected header list. Order and repeats are kept, because the tests compare whole
// lists.
std::vector<ResponseField> fields(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<ResponseField> out;
  for (const auto& [name, value] : list) out.push_back({name, value});
  return out;
}

TEST_P(Served, HeadAndBodyArriveAsScripted) {
  // Bytes that no decoder would leave alone: a gzip stream's header and deflate data.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
                         25);
  // One scripted answer and what the client must report for it. A body failure may come with a
  // status, headers and part of the body, since the send itself has succeeded by then.
  struct Case {
    const char* name;
    Script script;
    int status;
    std::vector<ResponseField> headers;
    std::string body;
    std::optional<std::vector<std::string>> chunks;  // when the chunk boundaries matter
    std::optional<FailureKind> body_failure;
  };
  const std::string event_stream = "data: one\n\ndata: two\n\n";
  std::vector<BodyPiece> split_line{{"da"}, {"ta: one\n"}, {"\ndata: t"}, {"wo\n\n"}};
  // The pauses keep the writes apart on the wire, so each piece can be expected as a chunk of its
  // own.
  for (BodyPiece& piece : split_line) piece.pause = 20ms;
  // Sends every byte as its own chunk. Only the joined body is compared, as neighbouring bytes may
  // arrive together.
  std::vector<BodyPiece> single_bytes = testing::pieces_of(event_stream, 1);
  for (BodyPiece& piece : single_bytes) piece.pause = 2ms;
  // The expected headers list the script's fields first and the framing field last, in the order
  // the server writes them.
  const Case cases[] = {
      {"repeated fields stay in order",
       scripted(201, {{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"X-Odd", "a  b\tc"}, {"Set-Cookie", "b=2"}},
        {{"ok"}}, BodyFraming::ContentLength),
       201,
       fields({{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"X-Odd", "a  b\tc"}, {"Set-Cookie", "b=2"},
               {"Content-Length", "2"}}),
       "ok",
       std::nullopt,
       std::nullopt},
      {"a line without a name is no field",
       scripted(200, {{"X-One", "1"}, {"", "nameless"}}, {{"ok"}}, BodyFraming::ContentLength),
       200,
       fields({{"X-One", "1"}, {"Content-Length", "2"}}),
       "ok",
       std::nullopt,
       std::nullopt},
      {"a redirect is answered, not followed",
       scripted(302, {{"Location", "/elsewhere"}}, {}, BodyFraming::ContentLength),
       302,
       fields({{"Location", "/elsewhere"}, {"Content-Length", "0"}}),
       "",
       std::nullopt,
       std::nullopt},
      {"a gzip body arrives compressed",
       scripted(200, {{"Content-Encoding", "gzip"}}, {{gzip}}, BodyFraming::ContentLength),
       200,
       fields({{"Content-Encoding", "gzip"}, {"Content-Length", "25"}}),
       gzip,
       std::nullopt,
       std::nullopt},
      {"single bytes arrive in order",
       scripted(200, {}, single_bytes, BodyFraming::Chunked),
       200,
       fields({{"Transfer-Encoding", "chunked"}}),
       event_stream,
       std::nullopt,
       std::nullopt},
      {"pieces splitting lines arrive as sent",
       scripted(200, {}, split_line, BodyFraming::Chunked),
       200,
       fields({{"Transfer-Encoding", "chunked"}}),
       event_stream,
       std::vector<std::string>{"da", "ta: one\n", "\ndata: t", "wo\n\n"},
       std::nullopt},
      {"a cut mid-body fails as transport after the chunks delivered",
       [] {
         Script cut = scripted(200, {}, {{"first "}, {"second", 30ms}}, BodyFraming::ContentLength);
         // The body is 6 + 6 = 12 bytes, which Content-Length announces. A cut at 9 lets through
         // "first " and the 3 bytes "sec", then closes the connection.
         cut.cut_after = 9;
         return cut;
       }(),
       200,
       fields({{"Content-Length", "12"}}),
       "first sec",
       std::nullopt,
       FailureKind::Transport},
      {"a stalled body ends by the read-gap limit",
       [] {
         Script stalled = scripted(200, {}, {{"partial"}, {" rest", 10ms}}, BodyFraming::ContentLength);
         // Equals the length of "partial", so the first piece goes out whole and " rest" never
         // follows. The server then stays silent with the connection open, and only the client's
         // limit can end the read.
         stalled.stall_after = 7;
         return stalled;
       }(),
       200,
       fields({{"Content-Length", "12"}}),
       "partial",
       std::nullopt,
       FailureKind::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts its script list and its request count from zero.
    const auto server = serve({c.script});
    // The gap ends the stalled case; it is long enough that a handshake on a loaded machine is not taken for one.
    const auto client = client_for(*server, plain_and_tls(1'500ms));
    const Collected got = run_to_end(io, collect(*client, get(url_of(*server, "/v1/answer"))));
    // Stops here on a failed send, because the checks below need a response.
    ASSERT_FALSE(got.send_failure) << failure_kind_name(got.send_failure->kind);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers, c.headers);
    // The URL is unchanged for the redirect case too, since the request sets no redirect policy.
    EXPECT_EQ(got.final_url, url_of(*server, "/v1/answer"));
    EXPECT_EQ(got.body(), c.body);
    if (c.chunks) EXPECT_EQ(got.chunks, *c.chunks);
    // Holds for every case: an empty chunk must never reach the reader.
    for (const std::string& chunk : got.chunks) EXPECT_FALSE(chunk.empty());
    // Compares optionals, so a failure that was not expected and an expected one that did not
    // happen both fail the check.
    EXPECT_EQ(got.body_failure.transform([](Failure f) { return f.kind; }), c.body_failure);
    // One request even after a cut or a stall: the client must not resend by itself.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

// A head that stops short must fail the send as a transport error rather than yield a response
// with some of its fields. The cuts fall on both sides of each boundary in the head.
TEST_P(Served, AHeadThatBreaksOffFailsTheSend) {
  // "HTTP/1.1 200 OK\r\n" is 17 bytes, then "X-One: 1\r\n" and "Content-Length: 2\r\n"; the head ends at 48.
  const struct {
    const char* name;
    std::optional<std::size_t> cut;  // none: no head at all
  } cases[] = {
      {"no head", std::nullopt}, {"inside the status line", 9}, {"after the status line", 17},
      {"inside a field", 22},    {"after the fields", 46},      {"inside the blank line", 47},
  };
  // At 22 the head ends after "X-One", 5 bytes into the first field. At 46 every field is complete
  // but the blank line is missing, and at 47 only its first byte is there. The last two matter
  // most, because all the fields have arrived and yet the head is not finished.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = scripted(200, {{"X-One", "1"}}, {{"ok"}});
    if (c.cut) {
      script.head_cut_after = *c.cut;
    } else {
      script.close_before_head = true;
    }
    // The single script repeats for every request, so a client that tried again would meet the
    // same broken head.
    const auto server = serve({script});
    const auto client = client_for(*server, plain_and_tls());
    const Collected got = run_to_end(io, collect(*client, get(url_of(*server, "/v1/answer"))));
    EXPECT_EQ(got.send_failure.transform([](Failure f) { return f.kind; }), FailureKind::Transport)
        << "answered " << got.status << " with " << got.headers.size() << " fields";
  }
}

TEST_P(Served, RedirectsAreFollowedOnlyAsThePolicySays) {
  const Script hop = scripted(302, {{"Location", "/next"}}, {}, BodyFraming::ContentLength);
  const Script done = scripted(200, {}, {{"landed"}}, BodyFraming::ContentLength);
  // The visited list must already hold the starting URL at the first redirect: sizes 1 and 2 are
  // let through, and the third redirect arrives with size 3 and is refused.
  const auto two_hops = [](std::span<const std::string> visited, std::string_view) { return visited.size() <= 2; };
  // The request count shows how many hops were taken: the first request plus one for each redirect
  // followed.
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    RedirectPolicy policy;
    int status;
    std::size_t requests;
  };
  // In the second case the fourth script is never reached, because the third 302 becomes the
  // answer. A null policy hands back the first 302.
  const Case cases[] = {
      {"two hops land on the answer", {hop, hop, done}, two_hops, 200, 3},
      {"a third hop is answered as it came", {hop, hop, hop, done}, two_hops, 302, 3},
      {"no policy follows nothing", {hop, done}, nullptr, 302, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = serve(c.scripts);
    const auto client = client_for(*server, plain_and_tls());
    Request request = get(url_of(*server, "/start"));
    // The third member marks X-Key as secret. X-Plain lacks the mark and shows that ordinary
    // fields do travel with a redirect.
    request.headers = {{"X-Key", "secret", true}, {"X-Plain", "kept"}};
    request.redirects = c.policy;
    const Collected got = run_to_end(io, collect(*client, std::move(request)));
    ASSERT_FALSE(got.send_failure);
    EXPECT_EQ(got.status, c.status);
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), c.requests);
    // The final URL is the address that gave the reported answer, so after a refused hop it is the
    // last one requested, not the target of the refused redirect.
    EXPECT_EQ(got.final_url, url_of(*server, c.requests == 1 ? "/start" : "/next"));
    // Starts at 1 because the first request may carry the secret. With a single request the loop
    // has nothing to check.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].target, "/next");
      // A secret meant for the first request never travels with a hop.
      EXPECT_TRUE(seen[i].values("X-Key").empty());
      EXPECT_EQ(seen[i].values("X-Plain"), std::vector<std::string>{"kept"});
    }
  }
}

// The server keeps a connection open after an answer with Content-Length, so the number of
// connections depends on the client alone. Three sends open three connections when idle ones are
// not kept and share one when they may wait 60 seconds.
TEST_P(Served, AnIdleLimitOfZeroConnectsForEverySend) {
  for (const auto [idle, connections] : {std::pair{0s, std::size_t{3}}, std::pair{60s, std::size_t{1}}}) {
    SCOPED_TRACE(idle.count());
    const auto server = serve({scripted(200, {}, {{"x"}}, BodyFraming::ContentLength)});
    ClientOptions options = plain_and_tls();
    options.idle_connection_limit = idle;
    // One client serves all three sends; a new client each time would have no earlier connection
    // to reuse.
    const auto client = client_for(*server, options);
    for (int i = 0; i < 3; ++i) {
      const Collected got = run_to_end(io, collect(*client, get(url_of(*server, "/again"))));
      EXPECT_EQ(got.body(), "x");
    }
    EXPECT_EQ(server->connections_opened(), connections);
  }
}

// Checks the request as the server received it: method, target with its query, body, and the
// caller's fields in their given order, including one with an empty value.
TEST_P(Served, TheRequestGoesOutInTheGivenOrder) {
  const auto server = serve({scripted(200, {}, {}, BodyFraming::ContentLength)});
  const auto client = client_for(*server, plain_and_tls());
  Request request;
  request.method = "POST";
  request.url = url_of(*server, "/v1/chat/completions?x=1");
  request.headers = {{"content-type", "application/json"},
                     {"accept", "text/event-stream"},
                     {"x-api-key", "k-123", true},
                     {"anthropic-version", "2023-06-01"},
                     {"x-empty", ""}};
  request.body = R"({"a":1})";
  const Collected got = run_to_end(io, collect(*client, std::move(request)));
  ASSERT_FALSE(got.send_failure);
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // Comparing the whole list also rules out a second User-Agent field.
  EXPECT_EQ(seen[0].values("user-agent"), std::vector<std::string>{"Nomvel-Test/1"});
  EXPECT_TRUE(seen[0].values("expect").empty());
  // No compression is asked for on the caller's behalf, in keeping with bodies being delivered
  // undecoded.
  EXPECT_TRUE(seen[0].values("accept-encoding").empty());
  std::vector<std::string> custom;
  for (const auto& [name, value] : seen[0].headers)
    if (name != "Host" && name != "User-Agent" && name != "Content-Length") custom.push_back(name + "=" + value);
  EXPECT_EQ(custom, (std::vector<std::string>{"content-type=application/json", "accept=text/event-stream",
                                              "x-api-key=k-123", "anthropic-version=2023-06-01", "x-empty="}));
}

// Runs every test of the fixture twice and names the runs, so a failure shows at once whether it
// belongs to the plain or the TLS path.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Served, ::testing::Values(Wire{false}, Wire{true}),
                         [](const auto& info) { return info.param.tls ? "Tls" : "Plain"; });

// The server is there to be left alone. Most cases use its real port, so a request that slipped
// through would connect and be counted.
TEST(Refusals, ASendThatMayNotGoFailsBeforeAnyConnection) {
  asio::io_context io;
  StandInServer server({scripted(200, {}, {{"x"}}, BodyFraming::ContentLength)});
  struct Case {
    const char* name;
    AllowedSchemes schemes;
    std::string url;
    std::vector<HeaderField> headers;
    FailureKind kind;
  };
  // Written out unchecked, the value with a line break would become a second header line, and the
  // name "a:b" would be read as the field "a" with the value "b: 1".
  const Case cases[] = {
      {"http on an https-only client", AllowedSchemes::HttpsOnly, server.url("/"), {}, FailureKind::SchemeRefused},
      {"another scheme", AllowedSchemes::HttpAndHttps, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", {},
       FailureKind::SchemeRefused},
      {"no URL at all", AllowedSchemes::HttpAndHttps, "not a url", {}, FailureKind::InvalidRequest},
      {"a field value with a line break", AllowedSchemes::HttpAndHttps, server.url("/"),
       {{"x-api-key", "k\r\nX-Injected: 1", true}}, FailureKind::InvalidRequest},
      {"a field name with a colon", AllowedSchemes::HttpAndHttps, server.url("/"), {{"a:b", "1"}},
       FailureKind::InvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.schemes = c.schemes;
    const auto client = HttpClient::create(io.get_executor(), options);
    Request request = get(c.url);
    request.headers = c.headers;
    const Collected got = run_to_end(io, collect(*client, std::move(request)));
    ASSERT_TRUE(got.send_failure);
    EXPECT_EQ(got.send_failure->kind, c.kind);
  }
  // Checked once after all cases, so it covers their sum: not one of them may have connected.
  EXPECT_EQ(server.connections_opened(), 0u);
}

// The client must accept a server only if its certificate chains to a trusted authority and also
// names the requested host. Both servers are reached under the same provider name through routing,
// so only the certificates and the trust differ.
TEST(Tls, AProviderHostIsTrustedOnlyThroughItsChain) {
  asio::io_context io;
  const auto other_name = testing::make_test_certificates({"elsewhere.example"});
  ASSERT_TRUE(other_name);
  const auto answer = [](const testing::SeenRequest&) { return scripted(200, {}, {{"hello"}}); };
  StandInServer right(answer, certificates());
  StandInServer wrong_name(answer, *other_name);
  struct Case {
    const char* name;
    // A reference, because the table only points at the two servers above; they must outlive it.
    const StandInServer& server;
    std::string ca;
    std::optional<FailureKind> failure;
  };
  const Case cases[] = {
      {"the test authority and the provider's name", right, certificates().ca_pem, std::nullopt},
      {"the system's authorities only", right, "", FailureKind::Transport},
      {"a leaf for another name", wrong_name, other_name->ca_pem, FailureKind::Transport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = HttpClient::create(io.get_executor(), plain_and_tls());
    testing::route_to_stand_in(*client, c.server, provider_hosts(), c.ca);
    const Collected got = run_to_end(io, collect(*client, get("https://api.anthropic.com/v1/messages")));
    EXPECT_EQ(got.send_failure.transform([](Failure f) { return f.kind; }), c.failure);
    if (!c.failure) EXPECT_EQ(got.body(), "hello");
  }
}

// The address check applies to where a name leads, not to the name. Routing sends a public host
// name to the loopback address, which the check refuses unless the routing exempts its own address
// and port.
TEST(AddressCheck, ANameRoutedToARefusedAddressIsNeverConnected) {
  asio::io_context io;
  const auto answer = [](const testing::SeenRequest&) { return scripted(200, {}, {{"public"}}); };
  struct Case {
    const char* name;
    bool check;
    bool exempt;
    std::optional<FailureKind> failure;
    std::size_t connections;
  };
  // The connection count matters as much as the failure: 0 shows that the refusal came before the
  // server was contacted, not after the connection was made.
  const Case cases[] = {
      {"the check refuses the loopback address", true, false, FailureKind::AddressRefused, 0},
      {"the test routing's own address is let through", true, true, std::nullopt, 1},
      {"without the check the routed name connects", false, false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that each case counts its connections from zero.
    StandInServer server(answer, certificates());
    ClientOptions options = plain_and_tls();
    // Refuses loopback addresses only. Cases without the flag leave the option unset, so nothing
    // is checked.
    if (c.check) options.connect_address_check = [](const asio::ip::address& at) { return !at.is_loopback(); };
    const auto client = HttpClient::create(io.get_executor(), options);
    testing::route_to_stand_in(*client, server, provider_hosts(), certificates().ca_pem, c.exempt);
    const Collected got = run_to_end(io, collect(*client, get("https://api.openai.com/v1/responses")));
    EXPECT_EQ(got.send_failure.transform([](Failure f) { return f.kind; }), c.failure);
    EXPECT_EQ(server.connections_opened(), c.connections);
  }
}

// With a name resolver, every hop's name is resolved by it and connected only where it answered: nothing routes
// these names, so a connection reaches the stand-in only through the pinned answer. Address literals are not asked.
TEST(NameResolution, EachHopIsResolvedByTheClientAndConnectedWhereItsAnswerWasPinned) {
  // Two different provider names, so that the redirect changes host and the second hop needs a
  // lookup and a connection of its own.
  asio::io_context io;
  const std::string first = provider_hosts().at(0);
  const std::string second = provider_hosts().at(1);
  // The asked list holds the names the resolver must be given, in order; the connection count
  // shows how many hops reached the server.
  struct Case {
    const char* name;
    bool answers;
    bool literal;
    std::optional<FailureKind> failure;
    std::vector<std::string> asked;
    std::size_t connections;
  };
  // When the resolver has no answer, the send ends at the first name with no connection. With a
  // literal first address only the redirect's host is asked for, yet both hops connect.
  const Case cases[] = {
      {"the resolver answers nothing", false, false, FailureKind::AddressRefused, {first}, 0},
      {"both hops follow the pinned answers", true, false, std::nullopt, {first, second}, 2},
      {"an address literal is not resolved", true, true, std::nullopt, {second}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is known only once the server exists, but the callback passed to its constructor
    // needs it for the Location field. Capturing by reference works because the value is read when
    // a request arrives, after it has been set below.
    std::uint16_t port = 0;
    StandInServer server(
        [&](const testing::SeenRequest& request) {
          if (request.target == "/start") {
            return scripted(302, {{"Location", "https://" + second + ":" + std::to_string(port) + "/end"}}, {});
          }
          return scripted(200, {}, {{"pinned"}});
        },
        certificates());
    port = server.port();
    std::vector<std::string> asked;
    ClientOptions options = plain_and_tls();
    options.name_resolver =
        [&](const std::string& host) -> asio::awaitable<std::optional<std::vector<asio::ip::address>>> {
      asked.push_back(host);
      // An empty optional means the name has no answer, and the client must refuse the hop rather
      // than look the name up some other way.
      if (!c.answers) co_return std::nullopt;
      co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
    };
    const auto client = HttpClient::create(io.get_executor(), options);
    testing::route_to_stand_in(*client, server, {}, certificates().ca_pem, false, true);
    Request request =
        get("https://" + (c.literal ? std::string("127.0.0.1") : first) + ":" + std::to_string(port) + "/start");
    // Follows every redirect. A request without a policy would stop at the 302 and never resolve
    // the second name.
    request.redirects = [](std::span<const std::string>, std::string_view) { return true; };
    const Collected got = run_to_end(io, collect(*client, std::move(request)));
    EXPECT_EQ(got.send_failure.transform([](Failure f) { return f.kind; }), c.failure);
    if (!c.failure) EXPECT_EQ(got.body(), "pinned");
    // An exact comparison, so a name asked twice or a literal passed to the resolver fails the
    // test as well.
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(server.connections_opened(), c.connections);
  }
}

}  // namespace client_test
}  // namespace nomvel::http
