// The tab projection and its parts as the chrome receives them: every key in table order with absent values as
// null, the tagged forms, the failure builder's rules, the raster check and the ordering of revisions.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/tab.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::tab_records_test {

using refusal_text::read_argument_back;

// Sets four texts and leaves the rest at the record's own defaults: web content, nothing loading,
// every optional part empty. Tests that start from it rely on those defaults, so changing one in
// TabView shows up in the expected texts below.
TabView quiet_tab() {
  TabView tab;
  tab.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  tab.projection_revision = "0000000000000000000000000000002a";
  tab.title = "Example";
  tab.url = "https://example.com/";
  return tab;
}

// The whole text is compared, so a renamed, moved or dropped key fails. Reading is looser than
// writing: the two objects further down leave out keys that the writer puts in, and are still
// accepted.
TEST(TabView, NothingPendingWritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(json::write(quiet_tab()),
            R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","projection_revision":"0000000000000000000000000000002a",)"
            R"("title":"Example","url":"https://example.com/","content":"web","loading":false,"page_request":null,)"
            R"("page_request_serial":null,"availability":null,"failure":null,"certificate_exception":false,)"
            R"("can_go_back":false,"can_go_forward":false,"icon":null,"capture":null,"zoom":null,"audio":null})");
  // Read back without `content` (and without the keys that may be absent), the tab shows a web page.
  const auto read =
      json::read<TabView>(R"({"id":"i","projection_revision":"r","title":"t","url":null,"content":"settings",)"
                          R"("loading":true,"can_go_back":true,"can_go_forward":false,"icon":null})",
                          json::front_end);
  // An assertion, because the next line dereferences the result and that needs a value.
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->content, TabContentView::Settings);
  // The object above names `settings`, which shows that the key is honoured; this one drops
  // `content` alone and must fall back to the web page.
  const auto bare = json::read<TabView>(
      R"({"id":"i","projection_revision":"r","title":"t","url":null,"loading":true,"can_go_back":true,)"
      R"("can_go_forward":false,"icon":null})",
      json::front_end);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->content, TabContentView::Web);
  // A key left out of the text ends up as the same empty optional that a written null stands for.
  EXPECT_EQ(bare->page_request, std::nullopt);
}

// Built from a bare TabView instead of quiet_tab(), so the defaults of two more members are
// covered: an unset revision is written as 32 zeros, an unset url as null.
TEST(TabView, ASettingsPageWritesEveryKeyFromUrlToAudio) {
  TabView settings;
  settings.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  settings.title = "Settings";
  settings.content = TabContentView::Settings;
  EXPECT_EQ(json::write(settings),
            R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","projection_revision":"00000000000000000000000000000000",)"
            R"("title":"Settings","url":null,"content":"settings","loading":false,"page_request":null,)"
            R"("page_request_serial":null,"availability":null,"failure":null,"certificate_exception":false,)"
            R"("can_go_back":false,"can_go_forward":false,"icon":null,"capture":null,"zoom":null,"audio":null})");
}

// The title goes in as raw bytes and is looked for as JSON text, then read back to the same bytes,
// so an escape the writer makes must also be one the reader undoes.
TEST(TabView, TitlesAreEscapedOnlyWhereJsonMustBe) {
  struct TitleCase {
    const char* title;
    const char* written;
  };
  static constexpr TitleCase cases[] = {
      {"Say \"hi\"", R"("Say \"hi\"")"},
      {"C:\\Temp", R"("C:\\Temp")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\tcr\rff\fbs\b", R"("tab\tcr\rff\fbs\b")"},
      {"bell\x01 unit\x1f", R"("bell\u0001 unit\u001f")"},
      {"a/b </script>", R"("a/b </script>")"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
       "\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1\""},
      {"DEL\x7f stays", "\"DEL\x7f stays\""},
  };
  for (const auto& c : cases) {
    auto tab = quiet_tab();
    tab.title = c.title;
    const std::string text = json::write(tab);
    // The key in front and the comma behind pin both ends of the value, so an unescaped quote or
    // trailing text can't slip through as a partial match.
    EXPECT_NE(text.find(std::string(R"("title":)") + c.written + ","), std::string::npos) << text;
    const auto back = json::read<TabView>(text, json::front_end);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->title, c.title);
  }
}

// The tag comes first, under `state` for availability and under `kind` for page requests, followed
// by the alternative's own fields. An alternative without fields writes the tag alone.
TEST(TabView, TaggedPartsAndTheirKeyOrder) {
  EXPECT_EQ(json::write(TabAvailability{tab_availability::Sleeping{}}), R"({"state":"sleeping"})");
  EXPECT_EQ(json::write(TabAvailability{tab_availability::WaitingForCapacity{"https://a.example/"}}),
            R"({"state":"waiting_for_capacity","url":"https://a.example/"})");
  EXPECT_EQ(json::write(TabAvailability{tab_availability::BlockedByCapacity{"u"}}),
            R"({"state":"blocked_by_capacity","url":"u"})");
  // Values are given by position: request, host, then insecure, proxy and retry. Reordering the
  // struct's members would change the meaning of this line without a compile error, because the
  // three flags share a type.
  EXPECT_EQ(
      json::write(PageRequestView{page_request_view::HttpAuth{7, "proxy.example:8080", true, true, false}}),
      R"({"kind":"http_auth","request":7,"host":"proxy.example:8080","insecure":true,"proxy":true,"retry":false})");
  EXPECT_EQ(json::write(PageRequestView{page_request_view::Unresponsive{}}), R"({"kind":"unresponsive"})");
  // Empty optionals inside a tagged part are written as null in their place, not left out, so
  // `site` still stands before `scheme`.
  EXPECT_EQ(json::write(PageRequestView{page_request_view::ExternalApp{std::nullopt, "mailto", std::nullopt}}),
            R"({"kind":"external_app","site":null,"scheme":"mailto","app":null})");

  auto tab = quiet_tab();
  tab.page_request = page_request_view::SavePassword{3, "example.com"};
  // A separate member from the offer number inside the request: assigning page_request doesn't set
  // it, so both have to be filled in.
  tab.page_request_serial = 3;
  tab.icon = IconRef{"https://example.com", "9"};
  tab.zoom = 110;
  tab.audio = TabAudioView{true, false};
  tab.capture = MediaCaptureView{"n1", CaptureDeviceStateView::Active, CaptureDeviceStateView::Muted};
  const auto text = json::write(tab);
  EXPECT_NE(text.find(R"("page_request":{"kind":"save_password","offer":3,"site":"example.com"},)"
                      R"("page_request_serial":3,)"),
            std::string::npos)
      << text;
  // The parts were assigned in another order than they are written in. The two closing braces at
  // the end of the pattern belong to the audio object and the tab, which makes `audio` the tab's
  // last key.
  EXPECT_NE(text.find(R"("icon":{"origin":"https://example.com","revision":"9"},"capture":{"navigation_id":"n1",)"
                      R"("camera":"active","microphone":"muted"},"zoom":110,"audio":{"muted":true,"can_mute":false}})"),
            std::string::npos)
      << text;
  const auto back = json::read<TabView>(text, json::front_end);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing whole records also covers the fields that the two searches above don't look at.
  EXPECT_EQ(*back, tab);
}

// The middle members are what the caller asks for and `json` is what the builder makes of it; the
// two may differ. Plain pointers and optionals of enums keep the table constexpr.
struct FailureCase {
  const char* what;
  TabFailureReason reason;
  std::optional<TabCertificateProblem> certificate;
  std::optional<TabBlockReason> blocked;
  bool can_continue;
  const char* json;
};

// The builder overrides arguments that contradict each other. The first two rows both ask for
// can_continue, but Revoked gets false where Expired keeps true. The third passes a certificate
// problem and a block along with HostNotFound, and both come out as null.
TEST(TabFailure, TheBuilderKeepsItsPartsConsistent) {
  static constexpr FailureCase cases[] = {
      {"a revoked certificate can never be passed", TabFailureReason::Insecure, TabCertificateProblem::Revoked,
       std::nullopt, true,
       R"({"url":"u","reason":"insecure","certificate":"revoked","can_continue":false,"on_own_network":true,)"
       R"("blocked":null,"covers_page":false})"},
      {"an expired one can", TabFailureReason::Insecure, TabCertificateProblem::Expired, std::nullopt, true,
       R"({"url":"u","reason":"insecure","certificate":"expired","can_continue":true,"on_own_network":true,)"
       R"("blocked":null,"covers_page":false})"},
      {"neither a certificate nor a block", TabFailureReason::HostNotFound, TabCertificateProblem::Untrusted,
       TabBlockReason::Badware, false,
       R"({"url":"u","reason":"host_not_found","certificate":null,"can_continue":false,"on_own_network":true,)"
       R"("blocked":null,"covers_page":false})"},
      {"a blocked page", TabFailureReason::Blocked, std::nullopt, TabBlockReason::FilterLists, true,
       R"({"url":"u","reason":"blocked","certificate":null,"can_continue":true,"on_own_network":true,)"
       R"("blocked":"filter_lists","covers_page":false})"},
  };
  for (const auto& c : cases) {
    // The last two arguments are on_own_network and covers_page. They are the same in every row
    // but differ from each other, so swapping them would show in the text.
    EXPECT_EQ(json::write(tab_failure("u", c.reason, c.certificate, c.blocked, c.can_continue, true, false)), c.json)
        << c.what;
  }
}

// The raster is a std::string because the long texts are put together at run time; the table using
// it is therefore const, not constexpr.
struct RasterCase {
  const char* what;
  std::string rgba;
  bool valid;
};

TEST(FaviconEntry, OnlyCanonicalRastersOf4096Bytes) {
  // 4,096 bytes are 1,365 groups of three and one byte over. The groups take 5,460 characters and
  // the last byte takes two more plus two pad signs: 5,462 times A and "==", 5,464 characters in
  // all.
  const std::string canonical = std::string(5462, 'A') + "==";  // 4,096 zero bytes
  // The 4,097 and 4,098 byte rows are also 5,464 characters long, so the text's length alone can't
  // decide; the padding has to be looked at. In the pad bits row, B is the value 1 and sets one of
  // the four bits that no byte uses. A lenient decoder would still return 4,096 zero bytes, giving
  // one raster two spellings.
  const RasterCase cases[] = {
      {"canonical", canonical, true},
      {"5,463 characters", canonical.substr(1), false},
      {"5,465 characters", "A" + canonical, false},
      {"4,097 bytes", std::string(5463, 'A') + "=", false},
      {"4,098 bytes", std::string(5464, 'A'), false},
      {"non-zero pad bits", std::string(5461, 'A') + "B==", false},
      {"not base64", std::string(5462, '*') + "==", false},
  };
  for (const auto& c : cases) {
    const auto entry = favicon_entry("https://example.com", "1", c.rgba);
    EXPECT_EQ(entry.has_value(), c.valid) << c.what;
    // A refused raster yields an empty optional, which must not be dereferenced. An accepted one
    // is carried into the JSON exactly as it was given.
    if (entry) {
      EXPECT_EQ(json::write(*entry), R"({"origin":"https://example.com","revision":"1","rgba":")" + c.rgba + R"("})");
    }
  }
  // A view without icons writes an empty list, not null.
  const FaviconsView panel{IconSurface::Panel, "01ARZ3NDEKTSV4RRFFQ69G5FAV", {}};
  EXPECT_EQ(json::write(panel), R"({"surface":"panel","profile_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","entries":[]})");
  EXPECT_EQ(favicons_view_label(IconSurface::Panel), "panel");
  // Having no label is a regular answer here, so callers must handle the empty optional.
  EXPECT_EQ(favicons_view_label(IconSurface::Chrome), std::nullopt);
}

// The names match by exact spelling, so neither a capital letter nor camel case is accepted. The
// refusal lists every accepted name in order, which means that a new variant also changes the two
// refused rows.
TEST(PageRequestAnswer, OnlyTheThreeTextsRead) {
  struct Row {
    const char* text;
    const char* result;
  };
  static constexpr Row rows[] = {
      {R"("allow")", R"("allow")"},
      {R"("always_allow")", R"("always_allow")"},
      {R"("dismiss")", R"("dismiss")"},
      {R"("Allow")", "refused: unknown variant `Allow`, expected one of `allow`, `always_allow`, `dismiss`"},
      {R"("alwaysAllow")",
       "refused: unknown variant `alwaysAllow`, expected one of `allow`, `always_allow`, `dismiss`"},
  };
  // One helper covers both outcomes: an accepted text comes back as written again, a refused one
  // as "refused: " and the message.
  for (const auto& row : rows) EXPECT_EQ(read_argument_back<PageRequestAnswer>(row.text), row.result) << row.text;
  EXPECT_EQ(json::write(FindResultView{"q", 4, std::nullopt}), R"({"query":"q","matches":4,"active":null})");
  EXPECT_EQ(json::write(ClosedTabView{"c", "u", "t", std::nullopt}), R"({"id":"c","url":"u","title":"t","icon":null})");
}

// Revisions can be compared as text because they have a fixed width of 32 lower-case hex digits,
// padded with zeros. Without the padding, "10" would sort before "2".
TEST(ProjectionRevisions, TextOrderIsTheNumbersOrder) {
  static constexpr const char* ascending[] = {
      "00000000000000000000000000000000",  // 0
      "00000000000000000000000000000001",  // 1
      "0000000000000000ffffffffffffffff",  // 2^64 - 1
      "00000000000000010000000000000000",  // 2^64
      "ffffffffffffffffffffffffffffffff",  // the maximum
  };
  // Goes through all 25 pairs in both directions. The diagonal, where i equals j, shows that a
  // revision is not older than itself.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      EXPECT_EQ(projection_revision_is_older(ascending[i], ascending[j]), i < j) << i << " " << j;
    }
  }
  // Starts at 2^64 - 2. The first next() gives 2^64 - 1, so the counter steps before it returns;
  // the second must carry into the upper 64 bits.
  ProjectionRevisionCounter counter(static_cast<unsigned __int128>(UINT64_MAX) - 1);
  EXPECT_EQ(counter.next(), ascending[2]);
  EXPECT_EQ(counter.next(), ascending[3]);
  // Not a revision's text: neither older nor newer.
  for (const char* bad : {"0000000000000000000000000000000A", "1", "000000000000000000000000000000000"}) {
    // Each bad text is placed where a plain string comparison would answer "older": "1" sorts
    // before the maximum, and zero sorts before "1". Both answers being false shows that the form
    // is checked before the order.
    EXPECT_FALSE(projection_revision_is_older(bad, ascending[4])) << bad;
    EXPECT_FALSE(projection_revision_is_older(ascending[0], bad)) << bad;
  }
}

}  // namespace nomvel::ipc::tab_records_test
