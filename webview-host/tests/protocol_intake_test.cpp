// The custom-protocol intake and the page bridge on the fake web view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_cells.hpp"
#include "host_fixture.hpp"
#include "nomvel/webview_host/bounded_text.hpp"
#include "nomvel/webview_host/protocol_intake.hpp"

namespace protocol_intake_test {

using namespace nomvel::webview_host;
namespace wv = nomvel::platform::webview2;

// One call of the protocol handler, kept so that a test can answer it when it chooses. Storing it
// answers nothing: the request keeps its permit until `responder.respond` runs or the watchdog
// ends it.
struct Seen {
  std::string view_id;
  ProtocolRequestRecord record;
  ProtocolResponder responder;
};

// Builds `count` lines of the form "X-H0: vvv". With (100, 700) the values alone come to 70,000
// bytes while each field stays small, so a test can exceed the total without exceeding the bound
// of one field.
std::string headers_text(std::size_t count, std::size_t value_bytes) {
  std::string text;
  for (std::size_t at = 0; at < count; ++at) text += "X-H" + std::to_string(at) + ": " + std::string(value_bytes, 'v') + "\n";
  return text;
}

class Intake : public host_fixture::HostTest {
 public:
  std::vector<Seen> seen;
  host_fixture::View view;
  SharedProtocolGate gate;

  void SetUp() override {
    HostTest::SetUp();
    view = make_view(0);
    auto handler = std::make_shared<const CustomProtocolHandler>(
        [this](std::string_view id, ProtocolRequestRecord record, ProtocolResponder responder) {
          // The handler only records. Tests rely on this to hold requests open and to choose the
          // order of the answers.
          seen.push_back(Seen{std::string(id), std::move(record), responder});
        });
    auto table = build_custom_protocol_table(*view.gates, {{"nomvel-preview", handler}});
    // Taken before the table is moved into the registration, so that tests can count the permits
    // of this protocol afterwards.
    gate = table[0].gate;
    ASSERT_TRUE(register_custom_protocols(*view.webview, environment, "https", "view-7", view.container,
                                          std::move(table)));
  }

  void send(std::string uri, std::string headers = {}, std::optional<std::string> body = std::nullopt) {
    // The body and the header text go out as given, so a case can send text that breaks the rules.
    // Callers run the world to idle before they look at `seen`.
    world.page_request(*view.webview, wv::WebResourceRequest{std::move(uri), "POST", std::move(body), std::move(headers)},
                       wv::WebResourceContext::FETCH);
  }
  // Needs at least one served request, since it reads the last element of the list.
  int last_status() { return world.served(*view.webview).back().status; }
};

TEST_F(Intake, ARequestReachesItsHandlerAtItsOwnAddressAndGetsTheHandlersBytes) {
  send("https://nomvel-preview.localhost/x?q=1", "Accept: text/html\n", "ping");
  world.run_until_idle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].view_id, "view-7");
  EXPECT_EQ(seen[0].record.uri, "nomvel-preview://localhost/x?q=1");
  EXPECT_EQ(seen[0].record.method, "POST");
  ASSERT_EQ(seen[0].record.headers.size(), 1u);
  EXPECT_EQ(seen[0].record.headers[0].value, "text/html");
  EXPECT_EQ(seen[0].record.body, "ping");
  seen[0].responder.respond(ProtocolResponse{200, {{"Content-Type", "text/plain"}}, "pong"});
  world.run_until_idle();
  EXPECT_EQ(last_status(), 200);
  EXPECT_EQ(world.served(*view.webview).back().body, "pong");
  // The answer gives the permit back. One kept here would take a slot from the gate for good.
  EXPECT_EQ(outstanding(gate), 0u);
}

// A worker of the page asks the protocol as its document does; a view without source kinds on its filters hears
// only its documents.
TEST_F(Intake, AWorkersRequestReachesTheHandlerWhereTheViewFiltersBySource) {
  for (const auto source : {wv::WebResourceRequestSourceKinds::SHARED_WORKER,
                            wv::WebResourceRequestSourceKinds::SERVICE_WORKER}) {
    world.page_request(*view.webview, "https://nomvel-preview.localhost/worker", wv::WebResourceContext::FETCH, "GET",
                       source);
  }
  world.run_until_idle();
  ASSERT_EQ(seen.size(), 2u);
  for (auto& request : seen) {
    EXPECT_EQ(request.record.uri, "nomvel-preview://localhost/worker");
    request.responder.respond(ProtocolResponse{200, {}, {}});
  }
  world.run_until_idle();

  // Withheld before the second view is made and its protocols are registered. The service worker's
  // request below then stays away from the handler while the page's request still arrives.
  world.withhold(wv::fake::Interface::WebView_22);
  auto plain = make_view(0);
  // A list of the test's own, separate from `plain.gates`, which is why the test closes it itself
  // at the end.
  ProtocolGateList gates;
  auto handler = std::make_shared<const CustomProtocolHandler>(
      [this](std::string_view id, ProtocolRequestRecord record, ProtocolResponder responder) {
        seen.push_back(Seen{std::string(id), std::move(record), responder});
      });
  ASSERT_TRUE(register_custom_protocols(*plain.webview, environment, "https", "view-8", plain.container,
                                        build_custom_protocol_table(gates, {{"nomvel-preview", handler}})));
  // Drops the two answered worker requests, so that the count below speaks for the second view
  // alone.
  seen.clear();
  world.page_request(*plain.webview, "https://nomvel-preview.localhost/worker", wv::WebResourceContext::FETCH, "GET",
                     wv::WebResourceRequestSourceKinds::SERVICE_WORKER);
  world.page_request(*plain.webview, "https://nomvel-preview.localhost/page", wv::WebResourceContext::FETCH);
  world.run_until_idle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].record.uri, "nomvel-preview://localhost/page");
  seen[0].responder.respond(ProtocolResponse{200, {}, {}});
  world.run_until_idle();
  close_webview_gates(gates);
}

TEST_F(Intake, OversizedOrMalformedRequestsAre400WithoutAHandlerAndGiveTheirPermitBack) {
  struct Case {
    const char* name;
    std::string uri;
    std::string headers;
    std::optional<std::string> body;
    // 0 stands for a request that is accepted: the handler must see it, and the test then answers
    // 204 itself. Any other value is the status the page must get without the handler being
    // called.
    int status;
  };
  const std::string uri = "https://nomvel-preview.localhost/";
  // Counts and sizes come in pairs around a bound: 128 and 129 headers, 65,536 and 65,537 body
  // bytes, 8,192 and 8,193 URI units. The URI is padded to its full length: the base has 33
  // characters, so 8,159 more make 8,192.
  const Case cases[] = {
      {"128 headers", uri, headers_text(128, 8), std::nullopt, 0},
      {"129 headers", uri, headers_text(129, 8), std::nullopt, 400},
      {"a value of 16,385 bytes", uri, "X-Big: " + std::string(16'385, 'v') + "\n", std::nullopt, 400},
      {"100 headers of 700 bytes", uri, headers_text(100, 700), std::nullopt, 400},
      {"a body of 65,536 bytes", uri, {}, std::string(65'536, 'b'), 0},
      {"a body of 65,537 bytes", uri, {}, std::string(65'537, 'b'), 400},
      {"a URI of 8,193 units", uri + std::string(8'193 - uri.size(), 'u'), {}, std::nullopt, 400},
      {"a URI of 8,192 units", uri + std::string(8'192 - uri.size(), 'u'), {}, std::nullopt, 0},
      {"a header name with a space", uri, "X Space: 1\n", std::nullopt, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    send(c.uri, c.headers, c.body);
    world.run_until_idle();
    if (c.status == 0) {
      ASSERT_EQ(seen.size(), 1u);
      seen[0].responder.respond(ProtocolResponse{204, {}, {}});
      world.run_until_idle();
      EXPECT_EQ(last_status(), 204);
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(last_status(), c.status);
      EXPECT_TRUE(world.served(*view.webview).back().body.empty());
    }
    // Checked after accepted and refused cases alike. All cases share one gate, so a permit lost
    // in one would also narrow it for those that follow.
    EXPECT_EQ(outstanding(gate), 0u);
  }
}

TEST_F(Intake, TheRefusalNamesThePartThatWasTooLarge) {
  struct Case {
    std::string headers;
    std::string method;
    const char* what;
  };
  // A name or a value that is too long by itself is reported as "header field". Too many fields
  // and too many bytes in total share "header aggregate": 129 one-byte values fail by their
  // number, 100 values of 700 bytes by their sum.
  const Case cases[] = {
      {"X-Big: " + std::string(16'385, 'v') + "\n", "GET", "header field"},
      {std::string(1'025, 'N') + ": v\n", "GET", "header field"},
      {headers_text(129, 1), "GET", "header aggregate"},
      {headers_text(100, 700), "GET", "header aggregate"},
      {{}, std::string(65, 'M'), "method"},
  };
  for (const Case& c : cases) {
    // Calls the reader directly, without a view, because the page sees just a bare 400 and the
    // reason is found in the returned error alone.
    const auto read = read_protocol_request_record(wv::WebResourceRequest{"", c.method, std::nullopt, c.headers},
                                                   "https://p.localhost/", "https", "p");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), std::string("custom protocol request exceeded the ") + c.what + " allocation limit");
  }

  // A stream that reports more than it was asked for.
  struct Overreporting final : RequestBodyStream {
    // Claims one byte more than a chunk, reports success and writes nothing. The reader has to
    // check the count before using it, or it would take bytes from beyond the chunk.
    wv::Hr Read(char*, std::uint32_t, std::uint32_t* read) override {
      *read = kRequestBodyChunk + 1;
      return wv::S_OK;
    }
  } overreporting;
  EXPECT_EQ(read_request_body(overreporting).error().what, "body chunk");
}

TEST_F(Intake, ARequestBehindAQueuedOneOfItsKeyWaitsItsTurn) {
  // These 32 take every permit of the gate, so "first" has to wait in the queue.
  for (int at = 0; at < 32; ++at) send("https://nomvel-preview.localhost/held" + std::to_string(at));
  send("https://nomvel-preview.localhost/first");
  world.run_until_idle();
  ASSERT_EQ(seen.size(), 32u);
  {
    // Permits come free while the queue cannot be drained: the first request still waits.
    auto queue = host_cells::admission_queue().try_borrow_mut();
    // Both answers free a permit, but the borrowed queue keeps "first" from being admitted. That
    // leaves 30 outstanding, a state where the gate has room and a request still waits.
    seen[0].responder.respond(ProtocolResponse{200, {}, {}});
    seen[1].responder.respond(ProtocolResponse{200, {}, {}});
  }
  EXPECT_EQ(outstanding(gate), 30u);
  // The gate would admit this one at once. It must line up behind "first" all the same, or later
  // requests would overtake earlier ones; the handler then sees "first" as entry 32 and "second"
  // as entry 33.
  send("https://nomvel-preview.localhost/second");
  world.run_until_idle();
  ASSERT_EQ(seen.size(), 34u);
  EXPECT_EQ(seen[32].record.uri, "nomvel-preview://localhost/first");
  EXPECT_EQ(seen[33].record.uri, "nomvel-preview://localhost/second");
  // The first two were answered above. Their second answer finds no pending entry and is
  // discarded, so the loop needn't skip them.
  for (auto& request : seen) request.responder.respond(ProtocolResponse{200, {}, {}});
  world.run_until_idle();
}

TEST(CustomProtocolUri, MatchingIsByteExactAndCaseSensitive) {
  struct Case {
    const char* uri;
    bool matches;
  };
  // The name must be followed directly by a dot and at least one more character. What follows the
  // dot is free, so "nomvel-preview.a" matches while "nomvel-previewx.a" and a bare
  // "nomvel-preview." don't.
  const Case cases[] = {
      {"https://nomvel-preview.localhost/x", true},
      {"https://nomvel-preview.a", true},
      {"https://nomvel-previewx.a", false},
      {"https://nomvel-preview.", false},
      {"https://Nomvel-preview.localhost/", false},
      {"HTTPS://nomvel-preview.localhost/", false},
      {"http://nomvel-preview.localhost/", false},
      {"https:/nomvel-preview.localhost/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_custom_protocol_uri(c.uri, "https", "nomvel-preview"), c.matches) << c.uri;
  // The rewrite reaches into the query too: the address given to `next` changes in the same way as
  // the one at the front.
  EXPECT_EQ(rewrite_custom_protocol_uri("https://p.localhost/a?next=https://p.localhost/b", "https", "p"),
            "p://localhost/a?next=p://localhost/b");
}

// ---------------------------------------------------------------------------------------------------------------
// The page bridge.

class Bridge : public host_fixture::HostTest {
 public:
  std::vector<ProtocolRequestRecord> messages;
  host_fixture::View view;
  void SetUp() override {
    HostTest::SetUp();
    view = make_view(0);
    auto handler = std::make_shared<const BridgeMessageHandler>(
        [this](ProtocolRequestRecord message) { messages.push_back(std::move(message)); });
    ASSERT_TRUE(install_page_bridge(*view.webview, world.loop(), handler));
    // Added after the bridge, so that the test can tell from the two scripts' order that the
    // bridge's comes first.
    ASSERT_TRUE(add_document_script_and_wait(*view.webview, world.loop(), "window.own = 1;"));
  }
};

TEST_F(Bridge, TheScriptComesFirstAndStringsWithinTheirBoundsReachTheHandler) {
  const auto scripts = world.document_scripts(*view.webview);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], kBridgeScript);
  ASSERT_EQ(view.webview->Navigate("https://page.test/app"), wv::S_OK);
  world.run_until_idle();

  std::string wide;
  // The euro sign takes three bytes in UTF-8, so this is 90,000 bytes in 30,000 characters. It is
  // dropped, which shows that the bound of 65,536 counts bytes and not characters.
  for (int at = 0; at < 30'000; ++at) wide += "\u20AC";
  world.post_web_message(*view.webview, std::string(65'536, 'a'));
  world.post_web_message(*view.webview, std::string(65'537, 'a'));
  world.post_web_message(*view.webview, wide);
  // A number and an object are dropped whatever their size, because the bridge passes on strings
  // alone.
  world.post_web_message(*view.webview, 42);
  world.post_web_message(*view.webview, nlohmann::json{{"a", 1}});
  world.run_until_idle();
  ASSERT_EQ(messages.size(), 1u);
  // The record carries the address of the page that posted. Method and headers stay empty, as a
  // message has neither.
  EXPECT_EQ(messages[0].uri, "https://page.test/app");
  EXPECT_EQ(messages[0].body.size(), 65'536u);
  EXPECT_TRUE(messages[0].method.empty());
  EXPECT_TRUE(messages[0].headers.empty());
}

TEST_F(Bridge, AMessageFromAnAddressOverItsBoundIsDropped) {
  const std::string base = "https://page.test/";
  // The base has 18 characters, so 8,175 more make 8,193, one over the bound. The message itself
  // is short: the address alone decides.
  ASSERT_EQ(view.webview->Navigate(base + std::string(8'193 - base.size(), 'a')), wv::S_OK);
  world.run_until_idle();
  world.post_web_message(*view.webview, "hello");
  world.run_until_idle();
  EXPECT_TRUE(messages.empty());
  // The same view with an address one character shorter. The message now arrives, so the earlier
  // drop hasn't shut the bridge.
  ASSERT_EQ(view.webview->Navigate(base + std::string(8'192 - base.size(), 'a')), wv::S_OK);
  world.run_until_idle();
  world.post_web_message(*view.webview, "hello");
  world.run_until_idle();
  EXPECT_EQ(messages.size(), 1u);
}

}  // namespace protocol_intake_test
