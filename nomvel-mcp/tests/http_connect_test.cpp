// Remote servers against the loopback stand-in playing both the MCP server and its authorization server: the
// address rule, the handshake over JSON and event-stream answers, the probe, discovery in its order with its log
// lines, the issuer rule and the token's refresh on the manual clock.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "mcp_test_support.hpp"
#include "mcp_within.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/mcp/http_connect.hpp"
#include "nomvel/mcp/oauth.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::mcp {
namespace {

using json = nlohmann::json;
using http::testing::Script;
using http::testing::SeenRequest;
using mcp_test_support::run_task;
using namespace std::chrono_literals;

// Builds a scripted HTTP answer. An empty body adds no body piece at all, and any status other
// than 200 gets the same plain reason text.
Script answer_of(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Script script;
  script.status = status;
  script.reason = status == 200 ? "OK" : "Status";
  script.headers = std::move(headers);
  if (!body.empty()) script.body.emplace_back(std::move(body));
  return script;
}

// One remote MCP server with its authorization server on the same origin; what it answers is set per test.
struct Remote {
  // Chooses how an MCP result is carried: as one JSON body, as an event stream that ends, or as an
  // event stream that delivers the whole answer and then stays open.
  enum class Framing { Json, Events, EventsHeldOpen };
  Framing framing = Framing::Json;
  // GET answers by target; every other GET is 404.
  std::map<std::string, Script> documents;
  // Answers a POST to the MCP endpoint before the normal MCP answer when it gives a script.
  std::function<std::optional<Script>(const SeenRequest&, const json&)> intercept;
  // Token requests are refused unless a test sets another answer, so a refresh that no test
  // planned for cannot succeed unnoticed.
  Script token_answer = answer_of(400);
  std::string path = "/mcp";

  std::unique_ptr<http::testing::StandInServer> server;

  // On TLS the server is "https://mcp.test", reached by routing that name to the stand-in.
  std::optional<http::testing::TestCertificates> tls;

  // The callback keeps a pointer to this object, so a Remote must stay where it was built; its
  // mutex member already rules out copying and moving. The certificates are made before the server
  // because its constructor takes them.
  explicit Remote(bool on_tls = false) {
    const auto answering = [this](const SeenRequest& seen) { return answer(seen); };
    if (on_tls) tls = http::testing::make_test_certificates({"mcp.test", "auth.test"});
    server = tls ? std::make_unique<http::testing::StandInServer>(answering, *tls)
                 : std::make_unique<http::testing::StandInServer>(answering);
  }
  std::string url() const { return origin() + path; }
  // On plain HTTP this is the loopback server's own URL, whose port is known only at run time.
  // That is why the expected texts in the tests carry an "{origin}" mark to be filled in.
  std::string origin() const { return tls ? "https://mcp.test" : server->url(""); }
  // Routes every client of a connect to this server; the OAuth client's check passes the stand-in's address only
  // when `oauth_may_reach` says so.
  std::function<void(http::HttpClient&, bool)> routing(bool oauth_may_reach) const {
    // Reads the certificate authority from `tls`, so it may be used only on a Remote built with
    // TLS. The returned function holds `this` and must not outlive the object. The last argument
    // is true only for the OAuth client and only when the test allows it, so other clients get no
    // exemption.
    return [this, oauth_may_reach](http::HttpClient& client, bool oauth) {
      http::testing::route_to_stand_in(client, *server, {"mcp.test", "auth.test"}, tls->ca_pem, oauth && oauth_may_reach);
    };
  }

  // Picks the answer in a fixed order: scripted documents for GET, then the token endpoint, then
  // the test's intercept, then the normal MCP answer. Token requests are taken out before the JSON
  // parse because their body is a form, and so they never reach the intercept.
  Script answer(const SeenRequest& seen) {
    const std::lock_guard lock(mutex);
    if (seen.method == "GET") {
      const auto found = documents.find(seen.target);
      return found == documents.end() ? answer_of(404) : found->second;
    }
    if (seen.target == "/token") return token_answer;
    // Parsing without exceptions turns a body that is not JSON, such as an empty one, into a
    // discarded value, which is not an object and so gets the 202 below unless the intercept
    // answers first.
    const json message = json::parse(seen.body, nullptr, false);
    if (intercept) {
      if (auto scripted = intercept(seen, message)) return *scripted;
    }
    // Only messages with an id get a result. Notifications and the request that ends the session
    // are just accepted.
    if (!message.is_object() || !message.contains("id")) return answer_of(202);
    // A request with an id but an unknown method is answered with an empty result, not with an
    // error.
    json result = json::object();
    if (message.value("method", "") == "initialize") {
      result = {{"protocolVersion", "2025-11-25"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "remote"}, {"title", "Remote Tools"}, {"version", "1"}}}};
    } else if (message.value("method", "") == "tools/list") {
      result = {{"tools", json::array({{{"name", "search"}}, {{"name", "fetch"}}})}};
    }
    const std::string text = json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump();
    if (framing == Framing::Json) return answer_of(200, text, {{"content-type", "application/json"}, {"mcp-session-id", "s-1"}});
    Script events = answer_of(200, {}, {{"content-type", "text/event-stream"}, {"mcp-session-id", "s-1"}});
    events.framing = http::testing::BodyFraming::Chunked;
    // The stream opens with a comment line and ends its lines with CRLF, so the client has to skip
    // the one and accept the other. Sending it in pieces makes it join fields that arrive apart.
    const std::string stream = ": warming up\r\nevent: message\r\ndata: " + text + "\r\n\r\n";
    events.body = http::testing::pieces_of(stream, 7);
    // The stall begins after the last byte of the answer, so the client holds a complete event
    // while the response body itself has not ended.
    if (framing == Framing::EventsHeldOpen) events.stall_after = stream.size();
    return events;
  }

  std::vector<SeenRequest> requests() const { return server->requests(); }
  // Keeps the order of arrival and any repeats, which the discovery test depends on when it
  // compares whole lists.
  std::vector<std::string> get_targets() const {
    std::vector<std::string> out;
    for (const auto& seen : requests()) {
      if (seen.method == "GET") out.push_back(seen.target);
    }
    return out;
  }
  // Held for the whole of `answer`, so requests are answered one at a time. The tests fill in the
  // scripted fields without it, which works because they do so before they connect.
  std::mutex mutex;
};

// Holds what a connect needs from its surroundings: the loop, a thread for blocking work, a clock
// the test sets by hand and the collected log lines.
struct Harness {
  asio::io_context io;
  asio::thread_pool pool{1};
  platform::ManualClock clock;
  std::vector<std::string> log;

  // The input points at this harness's clock and its log callback captures the harness, so the
  // harness must outlive every connect made from it. Tests change single fields, such as the time
  // limits, on the returned value.
  McpHttpConnect input(std::string url, McpHttpAuth auth) {
    McpHttpConnect in;
    in.url = std::move(url);
    in.auth = std::move(auth);
    in.timeout = 5s;
    in.blocking = pool.get_executor();
    in.clock = &clock;
    in.log = [this](std::string_view line) { log.emplace_back(line); };
    in.probe_limit = 2s;
    return in;
  }
  std::expected<McpServerSummary, HttpConnectFailure> connect(McpHttpConnect in) {
    auto opened = run_task(io, connect_http_with_limit(std::move(in)));
    // An opened session is closed at once, so the summary handed back has a connection that can no
    // longer be used. Tests that go on to list tools connect directly instead.
    if (opened) run_task(io, close_mcp_session(*opened->connection, 500ms));
    return opened;
  }
  // Compares whole lines, so a test must give the complete text and not just a part of it.
  bool logged(std::string_view line) const { return std::ranges::find(log, line) != log.end(); }
  void set_now(std::int64_t seconds) {
    clock.set_wall_now(platform::Clock::wall_time_point{std::chrono::seconds(seconds)});
  }
};

// With empty text nothing is written, so the slot stays as it was created. This is how the tests
// stand for a server without a stored record.
std::shared_ptr<PreviewOAuthSlot> slot_with(std::string_view text) {
  auto slot = std::make_shared<PreviewOAuthSlot>();
  if (!text.empty()) static_cast<void>(slot->write(text));
  return slot;
}

// A failed read gives an empty string, so a slot that was cleared compares equal to "".
std::string slot_text(const std::shared_ptr<PreviewOAuthSlot>& slot) {
  auto text = slot->read();
  return text ? text->str() : "";
}

// The token has no lifetime, so it never counts as due for a refresh, and the record names no
// issuer, so the changed-issuer rule has nothing to compare. Tests of discovery use it to keep
// both rules out of the way.
const std::string kTokenNoExpiry =
    R"({"client_id":"c1","token_response":{"access_token":"at-1","token_type":"bearer"}})";

TEST(HttpConnect, RefusalsWithoutARequest) {
  Harness harness;
  Remote remote;
  struct Case {
    std::string url;
    McpHttpAuth auth;
    HttpConnectFailure failure;
  };
  // The first three rows are refused for their address: plain HTTP to a public name, plain HTTP to
  // a private address, and user information in the URL. The last two have a good address but an
  // empty slot or a record that does not parse, which calls for a sign-in.
  const Case cases[] = {
      {"http://example.com/mcp", McpBearerToken{"t"}, HttpConnectFailure::Unreachable},
      {"http://10.0.0.1:" + std::to_string(remote.server->port()) + "/mcp", {}, HttpConnectFailure::Unreachable},
      {"https://user@example.com/mcp", {}, HttpConnectFailure::Unreachable},
      {remote.url(), slot_with(""), HttpConnectFailure::NeedsSignIn},
      {remote.url(), slot_with("not a record"), HttpConnectFailure::NeedsSignIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto opened = harness.connect(harness.input(c.url, c.auth));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.failure);
  }
  // Only the last two rows point at this server, so this shows that a missing or unreadable record
  // stops the connect before discovery sends anything.
  EXPECT_TRUE(remote.requests().empty());
}

TEST(HttpConnect, HandshakeOverJsonAndEventStreamAnswers) {
  // A stream held open after its answer does not hold back the next request's.
  for (const auto framing : {Remote::Framing::Json, Remote::Framing::Events, Remote::Framing::EventsHeldOpen}) {
    Harness harness;
    Remote remote;
    remote.framing = framing;
    // Connects without the harness's helper because that would close the session, and the listing
    // below needs it open.
    auto opened = run_task(harness.io, connect_http_with_limit(harness.input(remote.url(), McpBearerToken{"t"})));
    ASSERT_TRUE(opened);
    EXPECT_EQ(mcp_shown_server_name(*opened), "Remote Tools");
    // A client that waited for the held-open stream to end would run into this limit and fail here
    // instead of hanging the test. The outer result tells whether the limit held, the inner one
    // whether the listing worked.
    auto listed = run_task(harness.io, detail::run_within(list_mcp_tools(*opened->connection), 5s));
    ASSERT_TRUE(listed) << "the listing's answer was held back";
    auto& tools = *listed;
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 2U);
    EXPECT_EQ((*tools)[1].name, "fetch");
    run_task(harness.io, close_mcp_session(*opened->connection, 1s));
    const auto seen = remote.requests();
    ASSERT_EQ(seen.size(), 4U);  // initialize, initialized, tools/list, the session's end
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].values("user-agent"), std::vector<std::string>{"Nomvel/0.1.0"});
      EXPECT_EQ(seen[i].values("authorization"), std::vector<std::string>{"Bearer t"});
      // The session id is handed out in the answer to "initialize", so the first request cannot
      // carry it and each later one must, exactly once.
      EXPECT_EQ(seen[i].values("mcp-session-id").size(), i == 0 ? 0U : 1U);
    }
    EXPECT_EQ(seen[0].values("accept"), std::vector<std::string>{"application/json, text/event-stream"});
    // Closing the session is itself a request, and it too carries the bearer and the session id
    // checked above.
    EXPECT_EQ(seen[3].method, "DELETE");
  }
}

TEST(HttpConnect, AnswerBodiesAreBounded) {
  Harness harness;
  Remote remote;
  remote.intercept = [](const SeenRequest&, const json& message) -> std::optional<Script> {
    if (message.value("method", "") != "initialize") return std::nullopt;
    Script big = answer_of(200, {}, {{"content-type", "text/event-stream"}});
    // The event is the limit plus 8 bytes: 6 for "data: " and 2 for the line feeds. The body goes
    // just past the bound, and the connect must give up instead of collecting it.
    big.body = http::testing::pieces_of("data: " + std::string(kMaxMcpHttpBodyBytes, 'x') + "\n\n", 1 << 16);
    return big;
  };
  const auto opened = harness.connect(harness.input(remote.url(), {}));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), HttpConnectFailure::Unreachable);
}

TEST(HttpConnect, AFailedBearerHandshakeIsProbed) {
  struct Case {
    int status;
    std::chrono::milliseconds pause;
    HttpConnectFailure failure;
  };
  // A handshake that fails with 500 says nothing about the token, so the probe's status decides.
  // 401 means a sign-in is needed, and 403 leaves the server unreachable. In the third row the 401
  // comes after 3 s, past the probe's limit, and so does not count.
  for (const Case& c : {Case{401, 0ms, HttpConnectFailure::NeedsSignIn}, Case{403, 0ms, HttpConnectFailure::Unreachable},
                        Case{401, 3s, HttpConnectFailure::Unreachable}}) {
    SCOPED_TRACE(c.status);
    Harness harness;
    Remote remote;
    // Tells the two requests apart by method: "initialize" fails with 500, and whatever else is
    // posted is taken for the probe.
    remote.intercept = [&](const SeenRequest&, const json& message) -> std::optional<Script> {
      if (message.value("method", "") == "initialize") return answer_of(500);
      Script probe = answer_of(c.status);
      probe.head_pause = c.pause;
      return probe;
    };
    auto in = harness.input(remote.url(), McpBearerToken{"t"});
    // Must stay below the 3 s pause of the last row and well below the 5 s of the whole connect,
    // so that the probe's own limit is the one that runs out.
    in.probe_limit = 500ms;
    const auto opened = harness.connect(std::move(in));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.failure);
    const auto seen = remote.requests();
    // One handshake and one probe: neither is tried again, even when the probe gets no answer in
    // time.
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1].body, kMcpProbeBody);
    EXPECT_EQ(seen[1].body.size(), 40U);
    EXPECT_EQ(seen[1].values("authorization"), std::vector<std::string>{"Bearer t"});
    EXPECT_EQ(seen[1].values("accept"), std::vector<std::string>{"application/json, text/event-stream"});
    EXPECT_EQ(seen[1].values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen[1].values("user-agent"), std::vector<std::string>{"Nomvel/0.1.0"});
  }
}

TEST(HttpConnect, DiscoveryTriesItsCandidatesInOrder) {
  struct Case {
    std::string server_path;
    std::string metadata;  // the protected-resource document at its root well-known name; empty for none
    std::vector<std::string> targets;
  };
  const std::string root_prm = "/.well-known/oauth-protected-resource";
  const std::vector<std::string> root_as{"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"};
  // Every row asks the endpoint itself first, then the resource metadata names, then the
  // authorization server names. In the first row the trailing slash is dropped before the path is
  // joined to them. In the second the tenant is trimmed, listed twice but looked up once, and the
  // empty entry adds nothing. The root names can come up twice, once for the named server and once
  // for the server's own origin.
  const Case cases[] = {
      {"/v1/mcp/", "",
       {"/v1/mcp/", root_prm + "/v1/mcp", "/v1/mcp" + root_prm, root_prm, root_as[0], root_as[1]}},
      {"/", R"({"authorization_servers":[" {origin}/tenant ","{origin}/tenant",""]})",
       {"/", root_prm, "/.well-known/oauth-authorization-server/tenant", "/.well-known/openid-configuration/tenant",
        "/tenant/.well-known/openid-configuration", "/.well-known/oauth-authorization-server", root_as[0], root_as[1]}},
      {"/", R"({"authorization_server":"{origin}"})", {"/", root_prm, root_as[0], root_as[1], root_as[0], root_as[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_path);
    Harness harness;
    Remote remote;
    remote.path = c.server_path;
    // The challenge has no pointer to metadata, so discovery has to go through the well-known
    // names. Only the first row asks for this path; the other rows get a 404 from their endpoint.
    remote.documents["/v1/mcp/"] = answer_of(401, {}, {{"www-authenticate", "Bearer error=\"invalid_token\""}});
    if (!c.metadata.empty()) {
      std::string document = c.metadata;
      // Searching from the start each time ends because the origin that is put in does not contain
      // the mark, whose length is the 8.
      for (auto at = document.find("{origin}"); at != std::string::npos; at = document.find("{origin}")) {
        document.replace(at, 8, remote.origin());
      }
      remote.documents[root_prm] = answer_of(200, document);
    }
    const auto opened = harness.connect(harness.input(remote.url(), slot_with(kTokenNoExpiry)));
    // Finding no authorization server document is not a failure: the endpoints fall back to
    // defaults, and the stored token is still good to use.
    ASSERT_TRUE(opened);
    EXPECT_EQ(remote.get_targets(), c.targets);
    EXPECT_TRUE(harness.logged("falling back to legacy OAuth endpoints derived from the base URL"));
    for (const auto& seen : remote.requests()) {
      // The token goes only to the MCP endpoint. The GET requests of discovery must carry neither
      // it nor the program's user agent, which is checked below.
      if (seen.method != "GET") {
        EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer at-1"});
        continue;
      }
      EXPECT_EQ(seen.values("mcp-protocol-version"), std::vector<std::string>{"2024-11-05"}) << seen.target;
      EXPECT_TRUE(seen.values("authorization").empty());
      EXPECT_TRUE(seen.values("user-agent").empty());
    }
  }
}

TEST(HttpConnect, ChallengePointersAreFollowedOnlyOnTheServersOrigin) {
  struct Case {
    std::string challenge;  // "{origin}" stands for the server's origin
    std::string line;
    bool followed;
  };
  // Only a pointer to the server's own origin is followed. The second row has a loopback address
  // too but another port, which makes it another origin. The last two are no URL and an empty
  // value; each is logged in its own way and then passed over.
  const Case cases[] = {
      {R"(Bearer resource_metadata="{origin}/meta", scope="files:read offline")",
       "WWW-Authenticate challenge contains scope: files:read offline", true},
      {R"(Bearer resource_metadata="http://127.0.0.1:1/meta")",
       "rejecting resource metadata URL `http://127.0.0.1:1/meta`: not same-origin with `{origin}/mcp` and not an "
       "allowed metadata host",
       false},
      {R"(Bearer resource_metadata="::")", "failed to parse resource metadata value `::` as URL: invalid URL", false},
      {R"(Bearer resource_metadata="")", "ignoring empty resource_metadata value", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    Harness harness;
    Remote remote;
    const auto with_origin = [&](std::string text) {
      for (auto at = text.find("{origin}"); at != std::string::npos; at = text.find("{origin}")) {
        text.replace(at, 8, remote.origin());
      }
      return text;
    };
    remote.documents["/mcp"] = answer_of(401, {}, {{"www-authenticate", with_origin(c.challenge)}});
    // The document names no authorization server, so following the pointer changes nothing in the
    // outcome and shows only in the list of requested targets.
    remote.documents["/meta"] = answer_of(200, R"({"resource":"x"})");
    const auto opened = harness.connect(harness.input(remote.url(), slot_with(kTokenNoExpiry)));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(harness.logged(with_origin(c.line)));
    const auto targets = remote.get_targets();
    EXPECT_EQ(std::ranges::find(targets, "/meta") != targets.end(), c.followed);
  }

  // A metadata document naming another issuer than the one it was looked up for ends in a sign-in.
  Harness harness;
  Remote remote;
  // The document is found under this server's origin but names another issuer. Unlike a missing
  // document, which lets the connect go on, this stops it although the stored token has not
  // expired.
  remote.documents["/.well-known/oauth-authorization-server"] =
      answer_of(200, R"({"issuer":"https://elsewhere.example","token_endpoint":"https://elsewhere.example/t"})");
  const auto opened = harness.connect(harness.input(remote.url(), slot_with(kTokenNoExpiry)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), HttpConnectFailure::NeedsSignIn);
}

TEST(HttpConnect, AChangedIssuerDropsTheTokens) {
  struct Case {
    std::string client_id;
    std::string record_issuer;  // empty: none
    bool metadata_issuer;
    std::string left;           // the slot's text afterwards; "same" for untouched
    std::string line;
  };
  // Tokens are dropped only when both issuers are known and differ. A client id that is an https
  // URL with a path survives the change, while a plain id, or a URL with only the root path, is
  // cleared with the rest. With either issuer missing there is nothing to compare, so the slot
  // stays as it was.
  const Case cases[] = {
      {"https://app.example/client.json", "https://a.example", true,
       R"({"client_id":"https://app.example/client.json","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":"{origin}"})",
       "authorization server issuer changed; discarding tokens but keeping portable CIMD client ID"},
      {"c1", "https://a.example", true, "",
       "authorization server issuer changed; clearing stored credentials bound to the previous issuer"},
      {"https://app.example/", "https://a.example", true, "",
       "authorization server issuer changed; clearing stored credentials bound to the previous issuer"},
      {"c1", "", true, "same", ""},
      {"c1", "https://a.example", false, "same", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_id + " " + c.record_issuer);
    Harness harness;
    Remote remote;
    json document = {{"token_endpoint", remote.origin() + "/token"}};
    if (c.metadata_issuer) document["issuer"] = remote.origin();
    remote.documents["/.well-known/oauth-authorization-server"] = answer_of(200, document.dump());
    // The token has a time of receipt but no lifetime, so no refresh can rewrite the slot and blur
    // what the issuer rule did to it.
    json record = {{"client_id", c.client_id},
                   {"token_response", {{"access_token", "at-1"}, {"token_type", "bearer"}}},
                   {"granted_scopes", json::array({"s"})},
                   {"token_received_at", 5}};
    if (!c.record_issuer.empty()) record["issuer"] = c.record_issuer;
    auto slot = slot_with(record.dump());
    // Read back through the slot, so that "untouched" compares two texts that came out the same
    // way.
    const std::string before = slot_text(slot);
    const auto opened = harness.connect(harness.input(remote.url(), slot));
    std::string left = c.left == "same" ? before : c.left;
    if (const auto at = left.find("{origin}"); at != std::string::npos) left.replace(at, 8, remote.origin());
    EXPECT_EQ(slot_text(slot), left);
    // An empty log line marks the rows where the record is kept, and there the connect must also
    // succeed with the old token.
    if (c.line.empty()) {
      EXPECT_TRUE(opened);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), HttpConnectFailure::NeedsSignIn);
      EXPECT_TRUE(harness.logged(c.line));
    }
  }
}

// A slot whose record changes client between the first read and the re-read under the refresh lock.
class SwitchingSlot final : public OAuthSecretSlot {
 public:
  // Texts for successive reads; the last one repeats. With two texts, the first read gives the
  // first and each later read the second. The list must not be empty, because the index is capped
  // at its size minus one.
  std::vector<std::string> texts;
  std::size_t reads = 0;
  std::expected<platform::SecretText, KeychainError> read() override {
    return platform::SecretText(texts[std::min(reads++, texts.size() - 1)]);
  }
  // Writes and removals report success but change nothing, so what a read returns depends only on
  // how many reads came before.
  std::expected<void, KeychainError> write(std::string_view) override { return {}; }
  std::expected<void, KeychainError> remove() override { return {}; }
};

// The token was received at 1000 and lives 3600 seconds, so it runs out at 4600. Without `expiry`
// the lifetime is left out and no end can be worked out.
std::string expiring_record(std::string_view client, bool refresh_token, bool expiry = true) {
  json token = {{"access_token", "old"}, {"token_type", "bearer"}};
  if (expiry) token["expires_in"] = 3600;
  if (refresh_token) token["refresh_token"] = "rt-1";
  return json{{"client_id", client}, {"token_response", token}, {"token_received_at", 1000}, {"issuer", nullptr}}.dump();
}

TEST(HttpConnect, TokensAreRefreshedAtTheirMargin) {
  struct Case {
    std::int64_t now;
    bool expiry;
    bool refreshed;
  };
  // The token runs out at 4600. At 4570 exactly 30 seconds are left and it is still used; at 4571
  // only 29 are left and it is refreshed. A clock standing before the time of receipt causes no
  // refresh, and without a lifetime even a very late time does not.
  for (const Case& c : {Case{4570, true, false}, Case{4571, true, true}, Case{999, true, false},
                        Case{999'999, false, false}}) {
    SCOPED_TRACE(c.now);
    Harness harness;
    harness.set_now(c.now);
    Remote remote;
    remote.documents["/mcp"] = answer_of(401, {}, {{"www-authenticate", "Bearer scope=\"tools\""}});
    remote.documents["/.well-known/oauth-authorization-server"] = answer_of(
        200, json{{"issuer", remote.origin()}, {"token_endpoint", remote.origin() + "/token"}}.dump());
    // The answer spells the type "Bearer" and brings no new refresh token. The record checked
    // below must hold "bearer" in lower case and keep the old refresh token, or the next refresh
    // would have nothing to send.
    remote.token_answer = answer_of(200, R"({"access_token":"new","token_type":"Bearer","expires_in":60})",
                                    {{"content-type", "application/json"}});
    auto slot = slot_with(expiring_record("c1", true, c.expiry));
    const auto opened = harness.connect(harness.input(remote.url(), slot));
    ASSERT_TRUE(opened);
    std::vector<SeenRequest> grants;
    std::vector<std::string> bearers;
    for (const auto& seen : remote.requests()) {
      if (seen.target == "/token") grants.push_back(seen);
      if (seen.method == "POST" && seen.target == "/mcp") bearers.push_back(seen.values("authorization").at(0));
    }
    ASSERT_EQ(grants.size(), c.refreshed ? 1U : 0U);
    // The first POST to the endpoint already has to carry the new token, so the refresh comes
    // before the handshake and not after a refusal.
    EXPECT_EQ(bearers.front(), c.refreshed ? "Bearer new" : "Bearer old");
    if (!c.refreshed) continue;
    // The search stops at "resource=" because the value after it contains the server's port, which
    // differs from run to run.
    EXPECT_NE(grants[0].body.find("grant_type=refresh_token&refresh_token=rt-1&client_id=c1&resource="),
              std::string::npos);
    EXPECT_TRUE(grants[0].values("user-agent").empty());
    // The scopes come from the challenge, the time of receipt from the manual clock and the issuer
    // from the metadata document. The old record had a null issuer and no scopes.
    EXPECT_EQ(slot_text(slot),
              R"({"client_id":"c1","token_response":{"access_token":"new","token_type":"bearer","expires_in":60,"refresh_token":"rt-1"},"granted_scopes":["tools"],"token_received_at":4571,"issuer":")" +
                  remote.origin() + "\"}");
  }
}

TEST(HttpConnect, AnUnusableRefreshNeedsASignIn) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    int grant_status;
  };
  // In the first row there is nothing to refresh with, and in the second the server rejects the
  // grant. In the third the grant would succeed, but the re-read finds c2 where c1 was read
  // before, so the refresh is given up.
  const Case cases[] = {
      {"no refresh token", {expiring_record("c1", false)}, 200},
      {"rejected", {expiring_record("c1", true)}, 400},
      {"client changed", {expiring_record("c1", true), expiring_record("c2", true)}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    // Far past the 4600 at which the token runs out, so none of the rows can get by with the
    // stored token.
    harness.set_now(10'000);
    Remote remote;
    remote.token_answer = answer_of(c.grant_status, R"({"access_token":"new","token_type":"bearer"})");
    auto slot = std::make_shared<SwitchingSlot>();
    slot->texts = c.texts;
    const auto opened = harness.connect(harness.input(remote.url(), slot));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), HttpConnectFailure::NeedsSignIn);
    // The expired token must not be tried anyway: no request at all is posted to the MCP endpoint.
    for (const auto& seen : remote.requests()) EXPECT_FALSE(seen.method == "POST" && seen.target == "/mcp");
  }
}

TEST(HttpConnect, TwoConnectionsAtOnceRefreshOnce) {
  Harness harness;
  harness.set_now(10'000);
  Remote remote;
  remote.token_answer = answer_of(200, R"({"access_token":"new","token_type":"bearer","expires_in":600})");
  // The pause keeps the first grant open while the second connection arrives at its own refresh,
  // so the two really overlap and the second has to wait.
  remote.token_answer.head_pause = 200ms;
  // Both connections share this slot. The one that waits finds the new token there on its re-read;
  // it lives 600 seconds and the manual clock stands still, so no second grant is needed.
  auto slot = slot_with(expiring_record("c1", true));
  int opened = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(harness.io, connect_http_with_limit(harness.input(remote.url(), slot)),
                   [&](std::exception_ptr, std::expected<McpServerSummary, HttpConnectFailure> result) {
                     if (result) ++opened;
                   });
  }
  // Runs until both connects have finished, so the counter captured by reference is final and
  // still alive when it is read.
  harness.io.run();
  EXPECT_EQ(opened, 2);
  std::size_t grants = 0;
  for (const auto& seen : remote.requests()) grants += seen.target == "/token" ? 1 : 0;
  EXPECT_EQ(grants, 1U);
}

TEST(HttpConnect, TheCallersLimitCoversDiscovery) {
  Harness harness;
  Remote remote;
  Script slow = answer_of(404);
  // The very first discovery request is held for 3 s against a limit of 300 ms, so the time runs
  // out before any MCP message is sent. The failure must be the timeout and not a sign-in.
  slow.head_pause = 3s;
  remote.documents["/mcp"] = slow;
  auto in = harness.input(remote.url(), slot_with(kTokenNoExpiry));
  in.timeout = 300ms;
  const auto opened = harness.connect(std::move(in));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), HttpConnectFailure::TimedOut);
}

TEST(HttpConnect, OffLoopbackTheOAuthClientRefusesLoopbackAndDowngrades) {
  {
    // The server's name resolves to the stand-in's loopback address, which the OAuth client of a server that is not
    // itself on loopback refuses: discovery breaks off and nothing reaches the MCP endpoint.
    Harness harness;
    Remote remote(true);
    ASSERT_TRUE(remote.tls);
    auto in = harness.input(remote.url(), slot_with(kTokenNoExpiry));
    // Passing false leaves the OAuth client's address check in force for the loopback address
    // behind the name.
    in.prepare_client = remote.routing(false);
    const auto opened = harness.connect(std::move(in));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), HttpConnectFailure::NeedsSignIn);
    EXPECT_TRUE(harness.logged("rejecting every resolved address of `mcp.test` for OAuth requests"));
    EXPECT_TRUE(remote.requests().empty());
  }
  // A pointer from the https server to plain http is not followed.
  Harness harness;
  Remote remote(true);
  remote.documents["/mcp"] =
      answer_of(401, {}, {{"www-authenticate", R"(Bearer resource_metadata="http://mcp.test/meta")"}});
  auto in = harness.input(remote.url(), slot_with(kTokenNoExpiry));
  // This time the address check is lifted, so discovery reaches the server and the scheme of the
  // pointer is the only reason left to refuse it.
  in.prepare_client = remote.routing(true);
  const auto opened = harness.connect(std::move(in));
  // Refusing the pointer does not end the connect: discovery goes on without it and the stored
  // token is used.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(harness.logged(
      "rejecting resource metadata URL `http://mcp.test/meta`: downgrades `https://mcp.test/mcp` from https"));
  for (const auto& seen : remote.requests()) EXPECT_NE(seen.target, "/meta");
}

TEST(HttpConnect, OAuthAddressSafety) {
  struct Case {
    std::string_view address;
    bool server_on_loopback;
    bool allowed;
  };
  // A loopback address is allowed only when the MCP server is itself on loopback. Private,
  // link-local and unspecified addresses are refused even then. An IPv6 address that wraps a
  // private IPv4 one is refused like the address inside it, and public addresses pass.
  const Case cases[] = {
      {"93.184.216.34", false, true}, {"127.0.0.1", false, false}, {"127.0.0.1", true, true},
      {"::1", true, true},            {"::1", false, false},       {"10.1.2.3", true, false},
      {"172.16.0.9", true, false},    {"192.168.1.1", true, false}, {"169.254.169.254", true, false},
      {"0.0.0.0", true, false},       {"::", true, false},         {"fe80::1", true, false},
      {"fd00::1", true, false},       {"::ffff:10.0.0.1", true, false}, {"2606:4700::1111", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_oauth_address_allowed(asio::ip::make_address(c.address), c.server_on_loopback), c.allowed)
        << c.address << " " << c.server_on_loopback;
  }

  // An authorization server named by a private address is skipped with its line; discovery goes on to the root.
  Harness harness;
  Remote remote;
  // For the endpoint path "/mcp" this is the first well-known name that discovery tries, so the
  // refused address is met early and the root names are still to come.
  remote.documents["/.well-known/oauth-protected-resource/mcp"] =
      answer_of(200, R"({"authorization_servers":["http://10.0.0.7/"]})");
  const auto opened = harness.connect(harness.input(remote.url(), slot_with(kTokenNoExpiry)));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(harness.logged("rejecting authorization server metadata URL `http://10.0.0.7/`"));
}

}  // namespace
}  // namespace nomvel::mcp

namespace nomvel::mcp {
namespace {

TEST(HttpConnect, AChecksLaunchReachesTheRemoteServer) {
  Harness harness;
  Remote remote;
  McpLimits limits;
  limits.open = 5s;
  // Goes through the same entry point as the checks of local servers, to show that an HTTP launch
  // ends in the same kind of record.
  const auto ready = run_task(harness.io, connect_mcp_server("P1", "remote", McpHttpLaunch{remote.url(), McpBearerToken{"t"}}, limits));
  EXPECT_EQ(ready.record.outcome, ipc::work::connections::WorkServerOutcomeV1::Ready);
  EXPECT_EQ(ready.record.server_name, "Remote Tools");
  ASSERT_TRUE(ready.tools);
  EXPECT_EQ(ready.tools->size(), 2U);

  // An OAuth server whose record has no slot to live in needs a sign-in, and nothing is sent.
  const std::size_t sent = remote.requests().size();
  const auto sign_in = run_task(
      harness.io, connect_mcp_server("P1", "remote", McpHttpLaunch{remote.url(), OAuthCredentialHandle{"P1", "remote"}}, limits));
  EXPECT_EQ(sign_in.record.outcome, ipc::work::connections::WorkServerOutcomeV1::SignIn);
  // Compares with the count taken before the call, because the first check has already left its
  // requests on this server.
  EXPECT_EQ(remote.requests().size(), sent);
}

}  // namespace
}  // namespace nomvel::mcp

namespace nomvel::mcp {
namespace {

TEST(HttpConnect, DiscoveryAloneGivesTheEndpointsTheSignInNeeds) {
  // The first round serves a metadata document with every endpoint, the second serves none and
  // must arrive at default paths on the server's origin.
  for (const bool documented : {true, false}) {
    SCOPED_TRACE(documented);
    Harness harness;
    Remote remote;
    const std::string o = remote.origin();
    if (documented) {
      remote.documents["/.well-known/oauth-authorization-server"] = answer_of(
          200, json{{"issuer", o}, {"authorization_endpoint", o + "/a"}, {"token_endpoint", o + "/t"},
                    {"registration_endpoint", o + "/r"}, {"authorization_response_iss_parameter_supported", true}}
                   .dump());
    }
    remote.documents["/mcp"] = answer_of(401, {}, {{"www-authenticate", "Bearer scope=\"read write\""}});
    // Discovery runs with no credentials at all, as it must when the endpoints are needed to
    // obtain the first token.
    const auto found = run_task(harness.io, discover_oauth_metadata(harness.input(remote.url(), {})));
    ASSERT_TRUE(found);
    // Without a document the issuer stays empty and is not filled in from the origin, although the
    // endpoints are.
    EXPECT_EQ(found->issuer, documented ? std::optional(o) : std::nullopt);
    EXPECT_EQ(found->authorization_endpoint, o + (documented ? "/a" : "/authorize"));
    EXPECT_EQ(found->token_endpoint, o + (documented ? "/t" : "/token"));
    EXPECT_EQ(found->registration_endpoint, o + (documented ? "/r" : "/register"));
    EXPECT_EQ(found->iss_parameter_supported, documented);
    // The scopes come from the challenge and not from the document, so both rounds give the same
    // two, split at the space.
    EXPECT_EQ(found->challenge_scopes, (std::vector<std::string>{"read", "write"}));
  }
}

}  // namespace
}  // namespace nomvel::mcp

namespace nomvel::mcp {
namespace {

TEST(HttpConnect, AFailedOAuthHandshakeNeedsASignInWithoutAProbe) {
  Harness harness;
  Remote remote;
  // Every message posted to the endpoint gets 403. For a bearer token that status from a probe
  // means an unreachable server, but with an OAuth record the failed handshake itself leads to a
  // sign-in.
  remote.intercept = [](const SeenRequest&, const json&) -> std::optional<Script> { return answer_of(403); };
  const auto opened = harness.connect(harness.input(remote.url(), slot_with(kTokenNoExpiry)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), HttpConnectFailure::NeedsSignIn);
  std::size_t posts = 0;
  for (const auto& seen : remote.requests()) posts += seen.method == "POST" ? 1 : 0;
  // The single POST is "initialize". A probe would be a second one, as in the bearer test, and the
  // token needs no refresh that could add another.
  EXPECT_EQ(posts, 1U);
}

}  // namespace
}  // namespace nomvel::mcp
