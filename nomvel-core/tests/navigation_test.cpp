#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/core/navigation.hpp"

namespace navigation_test {

using namespace nomvel::core;
using nomvel::url::Url;

// Empty when the text does not parse, so a caller either asserts the result first or passes a text
// known to be valid.
std::optional<Url> parsed(std::string_view text) { return nomvel::url::parse(text); }

std::string href_or_none(const std::optional<Url>& url) { return url ? std::string(url->href()) : "<none>"; }

// "http://example.com/" followed by "a"s, `total` bytes in all.
std::string http_url_of_size(std::size_t total) {
  // The head is 19 bytes, and a smaller total would wrap around in the unsigned subtraction below.
  // Parsing removes nothing from this URL, so its href is as long as the text.
  const std::string head = "http://example.com/";
  return head + std::string(total - head.size(), 'a');
}

const std::string kExtensionId = "abcdefghijklmnopabcdefghijklmnop";  // 32 letters a-p

// An https URL text of `total` bytes (at least 20) that loads "https://example.com/": its "./" segments fall away in
// parsing, so only the bound on the text refuses it.
std::string shrinking_url_text(std::size_t total) {
  std::string text = "https://example.com/";
  while (text.size() + 2 <= total) text += "./";
  // An odd remainder is filled with one more dot, which parsing drops as well. For 8,193 bytes
  // that is the 20 of the address, 4,086 pairs and this dot.
  if (text.size() < total) text += '.';
  return text;
}

TEST(PublicWebUrl, Accepts) {
  // The scheme may be in capitals because parsing lowers it; the part after "about:" keeps its
  // case, so "about:BLANK" is refused in the next test. 8,192 bytes is the longest URL accepted.
  for (const std::string& text : {
           std::string("about:blank"), std::string("ABOUT:blank"), std::string("http://localhost:8080/"),
           std::string("http://192.168.0.1/"), std::string("https://[::1]/x"), std::string("HTTPS://Example.COM"),
           http_url_of_size(8192),
       }) {
    EXPECT_TRUE(is_public_web_url(text)) << text;
  }
}

TEST(PublicWebUrl, Refuses) {
  // Plain localhost is accepted above, yet asset.localhost, ipc.localhost and the two nomvel hosts
  // are refused under http or https. Credentials refuse a URL even when the user name is empty,
  // and about:blank may carry neither a query nor a fragment.
  for (const std::string& text : {
           std::string("about:blank#x"), std::string("about:blank?x"), std::string("about:BLANK"),
           std::string("about:srcdoc"), std::string("http://user@example.com/"),
           std::string("http://user:pw@example.com/"), std::string("http://:pw@example.com/"),
           http_url_of_size(8193), std::string("ftp://example.com/"), std::string("file:///etc/passwd"),
           std::string("data:text/html,x"), std::string("not a url"), std::string(""),
           std::string("http://asset.localhost/"), std::string("https://ipc.localhost/x"),
           std::string("http://nomvel-app.localhost/"), std::string("https://nomvel-onboarding.localhost/"),
       }) {
    EXPECT_FALSE(is_public_web_url(text)) << text;
  }
}

TEST(PublicWebUrl, TextFormTrimsOnlyWhenParsingForUse) {
  // The plain text rule parses as the URL parser does (which drops surrounding C0 controls and spaces) ...
  EXPECT_TRUE(is_public_web_url_text(" https://example.com/ "));
  // ... the parsing form also trims Unicode white space and insists on http(s), and bounds the raw text.
  EXPECT_EQ(href_or_none(parse_public_web_url_text("\u3000https://example.com\u00A0")), "https://example.com/");
  EXPECT_FALSE(parse_public_web_url_text("about:blank"));
  EXPECT_FALSE(parse_public_web_url_text(" " + http_url_of_size(8192)));  // 8,193 bytes before trimming
}

TEST(ExtensionUrls, IdIsExactly32LettersAToP) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"chrome-extension://" + kExtensionId + "/popup.html", kExtensionId},
      {"chrome-extension://" + kExtensionId, kExtensionId},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", std::nullopt},  // "q"
      {"chrome-extension://" + kExtensionId.substr(1) + "/", std::nullopt},    // 31
      {"chrome-extension://" + kExtensionId + "a/", std::nullopt},              // 33
      {"chrome-extension://" + kExtensionId + ":8080/", std::nullopt},         // port
      {"chrome-extension://u@" + kExtensionId + "/", std::nullopt},            // user name
      {"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/", std::nullopt},  // non-special hosts keep their case
      {"https://" + kExtensionId + "/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = parsed(c.text);
    // Each text has to parse, so a missing id comes from the id rule and not from the URL parser.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(extension_id_of_url(*url), c.id) << c.text;
    // The https row has no extension id but passes as an ordinary web address; for the other rows
    // the answer follows the id.
    EXPECT_EQ(is_public_web_or_extension_url_text(c.text), c.id.has_value() || c.text.starts_with("https:"))
        << c.text;
  }
}

TEST(ExtensionUrls, TheIdentifierTextIsExactly32LettersAToP) {
  EXPECT_EQ(parse_extension_id(kExtensionId), kExtensionId);
  // One letter short, one too many, a letter past "p", capitals and nothing at all: capitals are
  // refused, not lowered.
  const std::string refused[] = {kExtensionId.substr(1), kExtensionId + "a", "abcdefghijklmnopabcdefghijklmnoq",
                                 "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", ""};
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_extension_id(text)) << text;
  }
}

TEST(CustomSchemes, Validity) {
  // Digits, plus, hyphen and dot are fine after the first letter, and 64 characters is the longest
  // name.
  for (const std::string& scheme : {std::string("mailto"), std::string("web+app"), std::string("x-y.z9"),
                                    std::string("zoommtg"), std::string(64, 'a')}) {
    EXPECT_TRUE(is_valid_custom_scheme(scheme)) << scheme;
  }
  // Some of these are well-formed scheme names and are still refused: ms-settings, javascript,
  // vbscript and the names that begin with nomvel. The others break the form with a capital, an
  // underscore, a wrong first character, or a length of 0 or 65.
  for (const std::string& scheme :
       {std::string("Web"), std::string("1ab"), std::string("+ab"), std::string("ms-settings"), std::string("nomvel-x"),
        std::string("nomvel"), std::string("nomvelapp"), std::string("javascript"), std::string("vbscript"),
        std::string("nomvel-app"), std::string("a_b"), std::string(""), std::string(65, 'a')}) {
    EXPECT_FALSE(is_valid_custom_scheme(scheme)) << scheme;
  }
}

TEST(CustomSchemes, BoundedUrls) {
  struct Case {
    std::string text;
    std::string href;  // empty when refused
  };
  const Case cases[] = {
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"MAILTO:someone@example.com", "mailto:someone@example.com"},
      {"zoommtg://zoom.us/join?confno=1", "zoommtg://zoom.us/join?confno=1"},
      {"ftp://example.com/", ""},
      {"foo://user@host/", ""},
      {"foo://:secret@host/", ""},
      {"NOMVEL-media:x", ""},
      {"javascript:alert(1)", ""},
      {std::string(65, 'a') + ":x", ""},
      {"mailto:" + std::string(8192 - 7, 'a'), "mailto:" + std::string(8192 - 7, 'a')},
      {"mailto:" + std::string(8193 - 7, 'a'), ""},
      {"no scheme", ""},
  };
  for (const auto& c : cases) {
    const auto url = parse_bounded_url(c.text);
    EXPECT_EQ(url ? std::string(url->href()) : std::string(), c.href) << c.text;
  }
}

TEST(CustomSchemes, ReservedSchemeUrls) {
  for (const char* text : {"about:blank", "data:text/html,x", "blob:https://example.com/1", "JavaScript:void(0)",
                           "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "nomvel-media:x", "file:///etc"}) {
    EXPECT_TRUE(is_reserved_scheme_url(text)) << text;
  }
  // Text that does not parse has no scheme to be reserved, so the answer is false.
  for (const char* text : {"mailto:a@b.test", "zoommtg://x", "not a url", ""}) {
    EXPECT_FALSE(is_reserved_scheme_url(text)) << text;
  }
  // The 6 is the length of "data:,", making 8,193 bytes. Over the bound the answer is false even
  // for a data URL, so false alone does not show that a scheme is usable.
  EXPECT_FALSE(is_reserved_scheme_url("data:," + std::string(8193 - 6, 'a')));
}

TEST(LocalDocumentUrls, DataBlobBlankAndSrcdoc) {
  // Here about:blank may have a query and a fragment, which is_public_web_url refuses.
  for (const char* text : {"data:text/plain,x", "blob:https://example.com/1b4f", "about:blank", "about:blank?x#y",
                           "about:srcdoc", "ABOUT:srcdoc"}) {
    EXPECT_TRUE(is_local_document_url(text)) << text;
  }
  // "data" has no colon and so no scheme, and "about:BLANK" fails because the path is compared
  // with its case.
  for (const char* text : {"about:config", "about:blank/x", "about:BLANK", "https://example.com/", "data", ""}) {
    EXPECT_FALSE(is_local_document_url(text)) << text;
  }
  EXPECT_FALSE(is_local_document_url("data:," + std::string(8193 - 6, 'a')));
}

TEST(SiteOrigins, ParseSiteOriginText) {
  using Kind = SiteOriginError::Kind;
  struct Case {
    std::string text;
    std::expected<std::string, SiteOriginError> expected;
  };
  // Sets the kind alone and leaves the sizes at their defaults. The TooLong row spells its error
  // out because that one also carries the actual length and the limit.
  const auto fail = [](Kind k) { return std::unexpected(SiteOriginError{k}); };
  // NotCanonical means that the text names a web origin but is not spelled the way that origin is
  // written: a trailing slash, a capital, the default port or a host not in its xn-- form. The
  // function refuses such text instead of correcting it.
  const Case cases[] = {
      {"https://example.com", "https://example.com"},
      {"http://example.com:8080", "http://example.com:8080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://xn--bcher-kva.de", "https://xn--bcher-kva.de"},
      {"https://example.com/", fail(Kind::NotCanonical)},
      {"https://Example.com", fail(Kind::NotCanonical)},
      {"https://example.com:443", fail(Kind::NotCanonical)},
      {"https://bücher.de", fail(Kind::NotCanonical)},
      {"", fail(Kind::Empty)},
      {"ftp://example.com", fail(Kind::NotWeb)},
      {"about:blank", fail(Kind::NotWeb)},
      {"https://user@example.com", fail(Kind::NotWeb)},
      {"https://ipc.localhost", fail(Kind::NotWeb)},
      {"example.com", fail(Kind::Unparsable)},
      {"https://exa mple.com", fail(Kind::Unparsable)},
      // 513 bytes that would not even parse: the bound comes first.
      {std::string(513, ' '), std::unexpected(SiteOriginError{Kind::TooLong, 513, 512})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_site_origin_text(c.text), c.expected) << c.text;
}

TEST(SiteOrigins, OriginOfUrl) {
  EXPECT_EQ(site_origin_of_url(*parsed("https://a.example:8443/x?y#z")), "https://a.example:8443");
  // error() may be called only on a result that holds one, so these lines rely on the refusal
  // having happened.
  EXPECT_EQ(site_origin_of_url(*parsed("mailto:x@example.com")).error(), SiteOriginError{SiteOriginError::Kind::NotWeb});
  // An origin over 512 bytes: a 510-byte host.
  const std::string host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(63, 'd') + "." + std::string(63, 'e') + "." + std::string(63, 'f') + "." +
                           std::string(63, 'g') + "." + std::string(62, 'h');
  // Seven labels of 63, one of 62 and seven dots: 441 + 62 + 7 = 510. No label goes over the 63
  // bytes that DNS allows.
  ASSERT_EQ(host.size(), 510u);
  EXPECT_EQ(site_origin_of_url(*parsed("https://" + host + "/")).error(),
            (SiteOriginError{SiteOriginError::Kind::TooLong, 518, 512}));
}

TEST(SiteOrigins, CanonicalWebOriginOfUrlText) {
  struct Case {
    std::string text;
    std::optional<std::string> origin;
  };
  // Credentials are dropped here, whereas parse_site_origin_text refuses them. Default ports go
  // too: 443 for https and 80 for http. The 8,192-byte bound applies to the whole text, so the
  // last row is refused although its origin would be short.
  const Case cases[] = {
      {"https://login.test", "https://login.test"},
      {"https://login.test/", "https://login.test"},
      {"HTTPS://Login.TEST:443/a?b#c", "https://login.test"},
      {"http://login.test:8080/x", "http://login.test:8080"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://user:pw@login.test/", "https://login.test"},
      {"ftp://login.test/", std::nullopt},
      {"chrome-extension://" + kExtensionId + "/", std::nullopt},
      {"about:blank", std::nullopt},
      {"login.test", std::nullopt},
      {"", std::nullopt},
      {http_url_of_size(8192), "http://example.com"},
      {http_url_of_size(8193), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_web_origin(c.text), c.origin) << c.text.substr(0, 80);
}

TEST(AddressText, NavigationUrlFromText) {
  const std::string ext = "chrome-extension://" + kExtensionId + "/options.html";
  struct Case {
    std::string text;
    std::string href;  // "<none>" when nothing is loaded
  };
  const Case cases[] = {
      {"", "about:blank"},
      {" \t\u00A0\u3000 ", "about:blank"},
      {"example.com/a", "http://example.com/a"},
      {"Example.COM:8080/a?b#c", "http://example.com:8080/a?b#c"},
      {"localhost", "http://localhost/"},
      {"localhost:3000/app", "http://localhost:3000/app"},
      {"192.168.1.10", "http://192.168.1.10/"},
      {"[::1]:8080", "http://[::1]:8080/"},
      {"bücher.de", "http://xn--bcher-kva.de/"},
      {"  https://example.com/x  ", "https://example.com/x"},
      {"about:blank", "about:blank"},
      {ext, ext},
      {"two words", "https://duckduckgo.com/?q=two+words"},
      {"what is 1+1?", "https://duckduckgo.com/?q=what+is+1%2B1%3F"},
      {"see https://example.com/x.", "https://duckduckgo.com/?q=see+https%3A%2F%2Fexample.com%2Fx."},
      {"a.b", "https://duckduckgo.com/?q=a.b"},                   // a one-letter last label is no host
      {"me@example.com", "https://duckduckgo.com/?q=me%40example.com"},
      {"printer", "https://duckduckgo.com/?q=printer"},
      {"C:\\dir", "<none>"},
      {"c:/dir/file.txt", "<none>"},
      {"./a", "<none>"},
      {"../a", "<none>"},
      {"~/notes", "<none>"},
      {"/etc/hosts", "<none>"},
      {"mailto:someone@example.com", "<none>"},
      {"see foo://x", "<none>"},
      {"see http://user@example.com/ now", "<none>"},     // embeds a URL with credentials
      {"javascript:alert(1)", "<none>"},
      {"file:///etc/passwd", "<none>"},
      {"http://asset.localhost/index.html", "<none>"},
      {"https://user:pw@example.com/", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_none(navigation_url_from_text(c.text)), c.href) << c.text;
}

TEST(AddressText, SearchVerdictAndInterpretation) {
  EXPECT_TRUE(address_text_is_search("two words"));
  EXPECT_FALSE(address_text_is_search("example.com"));
  // False covers three outcomes: text that loads as an address, blank text, and text that is
  // refused. It does not promise that there is something to load.
  EXPECT_FALSE(address_text_is_search("   "));
  EXPECT_FALSE(address_text_is_search("see foo://x"));
  const auto target = interpret_address_text("example.com");
  EXPECT_EQ(target.kind, AddressTarget::Kind::Navigate);
  EXPECT_EQ(interpret_address_text("./a").kind, AddressTarget::Kind::Nothing);
  EXPECT_FALSE(interpret_address_text("./a").url);
}

TEST(AddressText, BoundAt8192BytesOnceTrimmed) {
  // Guards the helper: with a wrong length, the checks on the bound below would prove nothing.
  ASSERT_EQ(shrinking_url_text(8193).size(), 8193u);
  EXPECT_EQ(href_or_none(navigation_url_from_text(shrinking_url_text(8192))), "https://example.com/");
  // 8,197 bytes as typed, but the two spaces and the three-byte U+3000 are trimmed before
  // measuring. parse_public_web_url_text measures first and would refuse it.
  EXPECT_EQ(href_or_none(navigation_url_from_text("  " + shrinking_url_text(8192) + "\u3000")),
            "https://example.com/");
  EXPECT_EQ(href_or_none(navigation_url_from_text(shrinking_url_text(8193))), "<none>");
  EXPECT_EQ(interpret_address_text(shrinking_url_text(8193)).kind, AddressTarget::Kind::Nothing);
  // The bound is applied when the AddressText is made, so text that is too long never becomes one.
  EXPECT_FALSE(AddressText::from(shrinking_url_text(8193)));
  EXPECT_EQ(AddressText::from(" a b ")->text(), "a b");
}

// The search gate reads every URL embedded in the text; several in one word are each read up to the next one.
TEST(AddressText, EmbeddedUrlsInOneWordAreEachChecked) {
  struct Case {
    std::string text;
    bool searched;
  };
  // In the third row the outer address would pass by itself, but the one in its query carries a
  // user name, and that refuses the whole text. The fifth hides such a URL as the fourth of five
  // in one word, so stopping after the first few would miss it.
  const Case cases[] = {
      {"see https://a.example/?u=https://b.example/x", true},
      {"see https://a.example/?u=https://b.example/x, https://c.example/.", true},
      {"see https://a.example/?u=http://user@b.example/", false},
      {"see https://a.example/?u=ftp://b.example/", false},
      {"x/http://a/http://a/http://a/http://user@b/http://a", false},
      {"see http://asset.localhost/,https://a.example/", false},
  };
  // The verdict and the function that builds the URL have to agree, or a text announced as a
  // search would lead nowhere.
  for (const auto& c : cases) {
    EXPECT_EQ(query_search_url(c.text).has_value(), c.searched) << c.text;
    EXPECT_EQ(address_text_is_search(c.text), c.searched) << c.text;
  }
}

// An ill-formed byte reads as the U+FFFD the URL parser makes of it, so it neither ends an embedded URL nor refuses
// the text by itself.
TEST(AddressText, IllFormedBytesReadAsReplacementCharacters) {
  for (const std::string text : {"a http://user\xFF@example.com/", "a http://user\uFFFD@example.com/"}) {
    EXPECT_EQ(href_or_none(query_search_url(text)), "<none>") << text;
    EXPECT_EQ(href_or_none(navigation_url_from_text(text)), "<none>") << text;
  }
  // The stray byte goes out as %EF%BF%BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(href_or_none(query_search_url("a http://example.com/\xFF b")),
            "https://duckduckgo.com/?q=a+http%3A%2F%2Fexample.com%2F%EF%BF%BD+b");
}

TEST(SearchUrls, GateAndEncoding) {
  struct Case {
    std::string query;
    std::string href;
  };
  // A whole web address and about:blank are searched for as words here, while
  // navigation_url_from_text loads them. The refusals for paths, other schemes and embedded URLs
  // are the same.
  const Case cases[] = {
      {"  cats & dogs ", "https://duckduckgo.com/?q=cats+%26+dogs"},
      {"naïve café", "https://duckduckgo.com/?q=na%C3%AFve+caf%C3%A9"},
      {"https://example.com/a", "https://duckduckgo.com/?q=https%3A%2F%2Fexample.com%2Fa"},
      {"about:blank", "https://duckduckgo.com/?q=about%3Ablank"},
      {"", "<none>"},
      {"./secret", "<none>"},
      {"file:///etc/passwd", "<none>"},
      {"look at ftp://x/y", "<none>"},
      {"mailto:a@example.com", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_none(query_search_url(c.query)), c.href) << c.query;
  // Form encoding leaves "*", "-", "." and "_" alone and escapes the rest of these, including "~".
  EXPECT_EQ(href_or_none(duckduckgo_search_url("~*-._!'()")), "https://duckduckgo.com/?q=%7E*-._%21%27%28%29");
  // A search URL over 8,192 bytes is not public web and is not given.
  EXPECT_FALSE(duckduckgo_search_url(std::string(8192, 'a')));
}

TEST(Settings, SettingUrlText) {
  struct Case {
    std::string text;
    std::string href;
  };
  // A bare public host gets https, unlike in the address bar. One with port 8080, a .local name,
  // an IP address or localhost gets http. Words are refused, since a setting has no search to fall
  // back on.
  const Case cases[] = {
      {"example.com", "https://example.com/"},
      {" example.com/start ", "https://example.com/start"},
      {"example.com:8080", "http://example.com:8080/"},
      {"http://example.com", "http://example.com/"},  // a typed scheme is kept
      {"nas.local", "http://nas.local/"},
      {"192.168.1.1", "http://192.168.1.1/"},
      {"localhost:3000", "http://localhost:3000/"},
      {"word", "<none>"},
      {"two words", "<none>"},
      {"about:blank", "<none>"},
      {"chrome-extension://" + kExtensionId + "/", "<none>"},
      {"", "<none>"},
      {shrinking_url_text(8192), "https://example.com/"},
      {shrinking_url_text(8193), "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_none(parse_setting_url_text(c.text)), c.href) << c.text;
}

TEST(Settings, HttpsUpgrade) {
  struct Case {
    std::string url;
    std::string href;
  };
  // The upgrade is for http URLs with a dotted public name, no port and no credentials. Each
  // refused row breaks one of these conditions, and an https URL gives nothing because there is
  // nothing to upgrade.
  const Case cases[] = {
      {"http://example.com/a?b#c", "https://example.com/a?b#c"},
      {"http://www.example.co.uk/", "https://www.example.co.uk/"},
      {"http://192.168.0.1/", "<none>"},
      {"http://8.8.8.8/", "<none>"},
      {"http://[2001:db8::1]/", "<none>"},
      {"http://example.com:8080/", "<none>"},
      {"http://printer/", "<none>"},
      {"http://nas.local/", "<none>"},
      {"http://app.localhost/", "<none>"},
      {"http://user@example.com/", "<none>"},
      {"https://example.com/", "<none>"},
      {"ws://example.com/", "<none>"},
  };
  for (const auto& c : cases) {
    const auto url = parsed(c.url);
    // Without this, a row that failed to parse could not be told from one that the upgrade
    // refused.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(href_or_none(upgrade_to_https_url(*url)), c.href) << c.url;
  }
  // The upgraded form must stay within the bound: "https" adds one byte.
  EXPECT_FALSE(upgrade_to_https_url(*parsed(http_url_of_size(8192))));
  // 8,191 bytes become exactly 8,192, which is still accepted.
  EXPECT_TRUE(upgrade_to_https_url(*parsed(http_url_of_size(8191))));
}

TEST(ExtensionStoreUrl, NamesOnlyTheStoresDetailPages) {
  const std::string id(32, 'a');
  // The two hosts use different paths: the older has "/webstore/detail/", the newer "/detail/",
  // and swapping them is refused. The name before the id may be left out on the newer host.
  const std::string older = "https://" + std::string(kExtensionStoreOlderHost);
  const std::string newer = "https://" + std::string(kExtensionStoreNewerHost);
  const struct {
    std::string address;
    bool names_id;
  } cases[] = {
      {older + "/webstore/detail/name/" + id, true},
      {newer + "/detail/name/" + id, true},
      {newer + "/detail/" + id, true},
      {newer + "/detail/" + std::string(31, 'a') + "p", true},
      {"http://" + std::string(kExtensionStoreNewerHost) + "/detail/" + id, false},
      {newer + "/detail/" + std::string(31, 'a') + "q", false},
      {newer + ":8443/detail/" + id, false},
      {newer + ":443/detail/" + id, false},
      {"https://user@" + std::string(kExtensionStoreNewerHost) + "/detail/" + id, false},
      {older + "/detail/name/" + id, false},
      {newer + "/webstore/detail/name/" + id, false},
      {newer + "/detail/" + std::string(33, 'a'), false},
      {"https://example.com/detail/" + id, false},
      {newer + "/detail/" + id + std::string(4'096, 'a'), false},
  };
  for (const auto& c : cases) {
    // The expected id is cut from the last 32 bytes of the address, so a row marked true has to
    // end with its id.
    EXPECT_EQ(extension_id_of_store_url(c.address), c.names_id ? std::optional(c.address.substr(c.address.size() - 32))
                                                               : std::nullopt)
        << c.address;
  }
}

}  // namespace
