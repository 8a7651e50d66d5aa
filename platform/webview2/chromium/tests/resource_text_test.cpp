// The texts the browser layer's request filters build and read: filter matching, Fetch patterns, made-up hosts, the
// request a handler sees and the fulfilment of a response.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../src/resources.hpp"

namespace resource_text_test {

using nlohmann::json;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;

TEST(FilterMatches, StarIsAnyRunAndEverythingElseItself) {
  struct Case {
    std::string_view pattern;
    std::string_view uri;
    bool matches;
  };
  // In the last two rows each star could end at any of many a's. A matcher that retried every
  // split would go through a great many combinations before giving up on the final row, which
  // holds no b.
  const Case cases[] = {
      {"http://nomvel-preview.localhost/*", "http://nomvel-preview.localhost/a/b.png", true},
      {"http://nomvel-preview.localhost/*", "http://nomvel-preview.localhost.example/", false},
      {"*", "", true},
      {"*.png", "http://a/b.png?x", false},
      {"*.png*", "http://a/b.png?x", true},
      {"http://a/?x", "http://a/?x", true},  // '?' is itself, not any one character
      {"http://a/?x", "http://a/bx", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_matches(c.pattern, c.uri), c.matches) << c.pattern << " " << c.uri;
}

TEST(FetchPattern, ContextsNameTheirResourceTypeAndTheProtocolsWildcardsAreEscaped) {
  struct Case {
    WebResourceContext context;
    // ALL has no name to send, so its row also skips the way back from name to context.
    const char* type;  // null: no resourceType
  };
  const Case cases[] = {
      {WebResourceContext::ALL, nullptr},          {WebResourceContext::DOCUMENT, "Document"},
      {WebResourceContext::STYLESHEET, "Stylesheet"}, {WebResourceContext::IMAGE, "Image"},
      {WebResourceContext::MEDIA, "Media"},        {WebResourceContext::FONT, "Font"},
      {WebResourceContext::SCRIPT, "Script"},      {WebResourceContext::XML_HTTP_REQUEST, "XHR"},
      {WebResourceContext::FETCH, "Fetch"},        {WebResourceContext::PING, "Ping"},
  };
  for (const Case& c : cases) {
    const json pattern = fetch_pattern_of("http://a/*", c.context);
    // A missing key reads as the empty default here, so it shows as a failed check and not as an
    // exception.
    EXPECT_EQ(pattern.value("urlPattern", ""), "http://a/*");
    EXPECT_EQ(pattern.value("requestStage", ""), "Request");
    EXPECT_EQ(pattern.contains("resourceType"), c.type != nullptr);
    if (c.type != nullptr) {
      EXPECT_EQ(pattern.value("resourceType", ""), c.type);
      EXPECT_EQ(context_of_resource_type(c.type), c.context);
    }
  }
  EXPECT_EQ(fetch_pattern_of("http://a/?q=\\*", WebResourceContext::ALL).value("urlPattern", ""), "http://a/\\?q=\\\\*");
  EXPECT_EQ(context_of_resource_type("Preflight"), WebResourceContext::OTHER);
}

TEST(FilterCovers, ScriptedRequestsAreRaisedForEitherKind) {
  struct Case {
    WebResourceContext filter;
    WebResourceContext request;
    bool covers;
  };
  // The first two rows check the pairing in both directions; the last shows that it does not widen
  // a FETCH filter to other kinds.
  const Case cases[] = {
      {WebResourceContext::FETCH, WebResourceContext::XML_HTTP_REQUEST, true},
      {WebResourceContext::XML_HTTP_REQUEST, WebResourceContext::FETCH, true},
      {WebResourceContext::ALL, WebResourceContext::PING, true},
      {WebResourceContext::IMAGE, WebResourceContext::SCRIPT, false},
      {WebResourceContext::FETCH, WebResourceContext::IMAGE, false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_covers(c.filter, c.request), c.covers);
}

TEST(MadeUpHost, OnlyNamesUnderLocalhostOverTheWebSchemes) {
  struct Case {
    std::string_view url;
    bool made_up;
  };
  const Case cases[] = {
      {"http://nomvel-preview.localhost/", true},
      {"https://nomvel-preview.localhost/a", true},
      {"http://Nomvel-Media.LOCALHOST:8123/x", true},
      {"http://localhost/", false},  // loopback itself: the test server's second site
      {"http://127.0.0.1/", false},
      {"http://nomvel-preview.localhost.example/", false},
      // The browser reaches the host after the user part: its requests fail closed like any other of the name's.
      {"http://user@nomvel-preview.localhost/", true},
      {"http://u:p@nomvel-preview.localhost:8123/x", true},
      {"http://nomvel-preview.localhost@example.com/", false},
      {"http://example.com/?to=u@nomvel-preview.localhost", false},
      {"ws://nomvel-preview.localhost/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(on_made_up_host(c.url), c.made_up) << c.url;
}

TEST(PausedRequest, TheHandlerSeesAddressMethodHeadersAndTheWholeBody) {
  // "aGVsbG8g" + "d29ybGQ=" is "hello " + "world"; a body in entries wins over the text.
  const json event = json::parse(R"({"requestId":"r1","resourceType":"Fetch","request":{
      "url":"http://a/p","urlFragment":"#f","method":"POST","headers":{"Content-Type":"text/plain"},
      "postData":"ignored","postDataEntries":[{"bytes":"aGVsbG8g"},{"bytes":"d29ybGQ="}]}})");
  const WebResourceRequest request = request_of_paused(event);
  EXPECT_EQ(request.uri, "http://a/p#f");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers, "Content-Type: text/plain\n");
  // Each entry is decoded from base64 separately and the bytes are joined in order, 6 + 5 = 11
  // here.
  EXPECT_EQ(request.content, "hello world");
  const WebResourceRequest get = request_of_paused(json::parse(R"({"request":{"url":"http://a/","method":"GET"}})"));
  // No body is nullopt, which a handler can tell from an empty one.
  EXPECT_FALSE(get.content.has_value());
}

TEST(PausedRequest, ADocumentWithoutItsDestinationGetsTheOneItsFrameGives) {
  const json bare = json::parse(R"({"request":{"url":"http://a/","method":"POST","headers":{"Accept":"*/*"}}})");
  // The second argument alone supplies the value, as this event carries no resource type; the new
  // line follows the existing headers.
  EXPECT_EQ(request_of_paused(bare, "document").headers, "Accept: */*\nSec-Fetch-Dest: document\n");
  EXPECT_EQ(request_of_paused(bare, "iframe").headers, "Accept: */*\nSec-Fetch-Dest: iframe\n");
  EXPECT_EQ(request_of_paused(bare).headers, "Accept: */*\n") << "not a document";
  // The lower-case name checks that the header is found whatever its case; an exact comparison
  // would add a second line.
  const json named = json::parse(R"({"request":{"url":"http://a/","headers":{"sec-fetch-dest":"embed"}}})");
  EXPECT_EQ(request_of_paused(named, "document").headers, "sec-fetch-dest: embed\n") << "the browser's own wins";
}

TEST(Fulfilment, SendsExactlyTheStatusReasonHeadersAndBody) {
  const WebResourceResponse blocked{403, "Blocked", "Cache-Control: no-store\r\nContent-Length: 0", std::nullopt};
  // One prepared response answers many requests: only the request id differs.
  for (const char* id : {"r1", "r2"}) {
    // Whole objects are compared, so an extra key fails too. The header text is split at CRLF into
    // an ordered array, and the absent body is sent as an empty string.
    EXPECT_EQ(fulfil_params(id, blocked), json::parse(std::string(R"({"requestId":")") + id + R"(",
        "responseCode":403,"responsePhrase":"Blocked",
        "responseHeaders":[{"name":"Cache-Control","value":"no-store"},{"name":"Content-Length","value":"0"}],
        "body":""})"));
  }
  // The four bytes 89 50 4E 47 encode to "iVBORw==", the padding standing for the two bytes
  // missing from the second group of three.
  const json png = fulfil_params("r3", WebResourceResponse{200, "", "Content-Type: image/png", std::string("\x89PNG", 4)});
  EXPECT_EQ(png.value("body", ""), "iVBORw==");
  // An empty reason leaves the key out altogether; reading it with a default of "" could not tell
  // that from an empty phrase.
  EXPECT_FALSE(png.contains("responsePhrase"));
}

}  // namespace resource_text_test
