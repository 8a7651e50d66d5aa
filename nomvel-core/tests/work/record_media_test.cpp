/*
 * Tests the rules for picture references and for the URL and host texts used with them. Picture
 * cases start from one valid reference and change a copy, first to check its own fields and then
 * to check that it belongs to the artifact serving it. The remaining tests are tables of texts for
 * separate checks whose rules differ: a form accepted by one, such as a trailing dot or a path,
 * may be refused by another. Tables put accepted and refused values side by side at the limits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/core/work/record_media.hpp"
#include "work/repeat.hpp"

namespace work_record_media_test {

using namespace nomvel::core::work;
using testing_util::repeat;

// The SHA-256 of the empty text, written out by hand from its well-known value.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives a valid reference to start from: both digests are 64 lower-case hex digits ("0f" 32 times)
// and 160 by 120 lies within the size limits. Identifiers and record keep their defaults, so tests
// that need real ones set them.
WorkRecordMediaRefV1 base_ref() {
  WorkRecordMediaRefV1 ref;
  ref.source = kEmptySha256;
  ref.digest = repeat("0f", 32);
  ref.width = 160;
  ref.height = 120;
  ref.origin = WorkRecordMediaOriginV1::NativeCrop;
  return ref;
}

TEST(RecordMediaRef, DigestsAndSize) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; their auto
    // parameters take the types declared here.
    void (*edit)(WorkRecordMediaRefV1&) = nullptr;
    bool ok;
  };
  // The accepted ranges are 1 to 320 for the width and 1 to 240 for the height, both ends
  // included. Digests must have exactly 64 digits in lower case, so the same hash with a capital E
  // is refused.
  const Case cases[] = {
      {"base", [](auto&) {}, true},
      {"63 hex digits", [](auto& r) { r.source.pop_back(); }, false},
      {"65 hex digits", [](auto& r) { r.digest += "0"; }, false},
      {"upper-case hex", [](auto& r) { r.source[0] = 'E'; }, false},
      {"a letter past f", [](auto& r) { r.digest[10] = 'g'; }, false},
      {"empty source", [](auto& r) { r.source.clear(); }, false},
      {"width 320 and height 240", [](auto& r) { r.width = 320, r.height = 240; }, true},
      {"width 1 and height 1", [](auto& r) { r.width = 1, r.height = 1; }, true},
      {"width 321", [](auto& r) { r.width = 321; }, false},
      {"width 0", [](auto& r) { r.width = 0; }, false},
      {"height 241", [](auto& r) { r.height = 241; }, false},
      {"height 0", [](auto& r) { r.height = 0; }, false},
      {"record and origin are not examined",
       [](auto& r) { r.record = 65535, r.origin = WorkRecordMediaOriginV1::PublicFetch; }, true},
  };
  for (const auto& c : cases) {
    // A new reference for each case, so that one edit does not carry over into the next.
    auto ref = base_ref();
    c.edit(ref);
    const WorkCheck check = record_media_ref_is_valid(ref);
    EXPECT_EQ(check, c.ok ? kAccepted : kInvalid) << c.name;
  }
}

// A picture is served through its holding artifact only when the reference names that artifact's own profile, Work
// and execution; a reference that is not valid stays Invalid whatever it names.
TEST(RecordMediaRef, ServedOnlyThroughItsOwnArtifact) {
  auto ref = base_ref();
  ref.profile = nomvel::core::ids::ProfileId::generate();
  ref.work = ids::WorkId::generate();
  ref.execution = ids::WorkExecutionId::generate();
  // Built from the reference's own identifiers, so the unedited pair matches and any mismatch
  // comes from a case's edit.
  const WorkRecordMediaHolder own{ref.profile, ref.work, ref.execution};
  struct Case {
    const char* name;
    void (*edit)(WorkRecordMediaHolder&, WorkRecordMediaRefV1&);
    WorkCheck check;
  };
  // A mismatch in any of the three identifiers gives NotFound, the same answer whichever one
  // differs. The last row both moves the holder and breaks the height, and gets Invalid, so
  // validity is decided before ownership.
  const Case cases[] = {
      {"its own artifact", [](auto&, auto&) {}, kAccepted},
      {"another profile's artifact", [](auto& h, auto&) { h.profile = nomvel::core::ids::ProfileId::generate(); },
       kNotFound},
      {"another Work of the profile", [](auto& h, auto&) { h.work = ids::WorkId::generate(); }, kNotFound},
      {"another execution of the Work", [](auto& h, auto&) { h.execution = ids::WorkExecutionId::generate(); },
       kNotFound},
      {"an attempt, step or record of its own is the store's to find",
       [](auto&, auto& r) { r.attempt = ids::WorkAttemptId::generate(), r.record = 9; }, kAccepted},
      {"not a valid reference", [](auto&, auto& r) { r.width = 0; }, kInvalid},
      {"not valid and elsewhere", [](auto& h, auto& r) { h.work = ids::WorkId::generate(), r.height = 241; }, kInvalid},
  };
  for (const auto& c : cases) {
    auto holder = own;
    auto changed = ref;
    c.edit(holder, changed);
    EXPECT_EQ(record_media_served_through(changed, holder), c.check) << c.name;
  }
}

TEST(SourceUrlText, OnlyTheCanonicalOriginPasses) {
  // Four labels of 63, 63, 63 and 61 letters with three dots make a host of exactly 253 bytes.
  const std::string host253 = repeat("a", 63) + "." + repeat("b", 63) + "." + repeat("c", 63) + "." + repeat("d", 61);
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted texts are a scheme, a host and, if needed, a port that is not the scheme's default:
  // 8080 passes with http, but 80 with http and 443 with https are refused. Even a lone final
  // slash or an empty query fails. The international host is split into two literals because \xBC
  // followed directly by "c" would be read as a longer hex escape.
  const Case cases[] = {
      {"https://example.com", true},
      {"http://192.168.1.10:8080", true},
      {"https://[::1]:8443", true},
      {"https://xn--bcher-kva.example", true},
      {"https://" + host253, true},
      {"https://" + host253 + "d", false},  // 254-byte host
      {"https://example.com/", false},
      {"https://example.com:443", false},
      {"http://example.com:80", false},
      {"https://Example.com", false},
      {"HTTPS://example.com", false},
      {"https://b\xC3\xBC" "cher.example", false},  // only the ASCII form of an international host
      {"https://example.com?q=1", false},
      {"https://example.com?", false},
      {"https://example.com#top", false},
      {"https://user@example.com", false},
      {"https://:pw@example.com", false},
      {"ftp://example.com", false},
      {"/", false},
      {":443", false},
      {"", false},
      {"https://example.com ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_source_url_text(c.text), c.ok ? kAccepted : kInvalid) << c.text;
  }
}

TEST(LocalEndpointUrl, HostsOfThisMachineAndTheLocalNetwork) {
  struct Case {
    const char* text;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"https://localhost:3000/api", true},
      {"http://LOCALHOST.", true},
      {"http://api.localhost", true},
      {"http://host.docker.internal:11434", true},
      {"http://printer.local", true},
      {"http://x.local.", true},
      {"http://127.0.0.1:8080", true},
      {"http://0x7f.1", true},  // the URL parser reads it as 127.0.0.1
      {"http://10.20.30.40", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://192.168.1.1", true},
      {"http://169.254.169.254", true},
      {"http://100.64.0.1", true},
      {"http://[::1]:8080", true},
      {"http://[fd12:3456::1]", true},
      {"http://[fe80::1]", true},
      {"http://[::ffff:192.168.0.1]", true},
      {"http://172.32.0.1", false},
      {"http://172.15.255.255", false},
      {"http://8.8.8.8", false},
      {"http://[2001:db8::1]", false},
      {"http://[::ffff:8.8.8.8]", false},
      {"http://a.local.com", false},
      {"http://docker.internal", false},
      {"http://host.docker.internal.example.com", false},
      {"http://localhost.example.com", false},
      {"http://example.com", false},
      {"ws://localhost", false},
      {"ftp://127.0.0.1", false},
      {"file:///tmp/x", false},
      {"localhost:3000", false},  // a scheme "localhost", not http
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_endpoint_url_text(c.text), c.local) << c.text;
}

TEST(PlainLowercaseHost, Bytes) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Hyphens may stand inside a label, even doubled, but not at its start or end. The limit of 253
  // bytes is on the whole host; a single label of 253 letters passes, so label length is not
  // checked here.
  const Case cases[] = {
      {"example.com", true}, {"a--b.example", true}, {"localhost", true},       {"a", true},
      {repeat("a", 253), true}, {repeat("a", 254), false}, {"", false},        {"-example.com", false},
      {"example.com.", false}, {".example.com", false}, {"example-", false},  {"Example.com", false},
      {"a_b.com", false},     {"a b.com", false},        {"[::1]", false},      {"b\xC3\xBC" "cher.de", false},
      {"a-.b", false},        {"a.-b", false},           {"a.b-c.d", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_lowercase_host(c.text), c.ok ? kAccepted : kInvalid) << c.text;
}

TEST(DomainList, SubdomainsTrailingDotsAndLiveExceptions) {
  WorkDomainList lists;
  lists.domains = {"example.com", "news.site"};
  // An exception pairs a host with the time at which it ends. The second one names a listed domain
  // itself, so the whole of news.site is open until 500.
  lists.exceptions = {{"www.example.com", 1000}, {"news.site", 500}};
  struct Case {
    const char* host;
    std::uint64_t now;
    bool in;
  };
  const Case cases[] = {
      {"example.com", 0, true},
      {"example.com.", 0, true},
      {"Mail.Example.COM", 0, true},
      {"badexample.com", 0, false},
      {"example.org", 0, false},
      {"com", 0, false},
      {"www.example.com", 999, false},      // the allowance is still in force
      {"a.www.example.com", 999, false},    // and covers what lies under it
      {"www.example.com", 1000, true},      // it ends at its time
      {"www.example.com", 5000, true},
      {"example.com", 999, true},           // an allowance for a subdomain leaves the domain shut
      {"news.site", 499, false},
      {"news.site", 500, true},
  };
  for (const auto& c : cases) EXPECT_EQ(host_in_domain_list(lists, c.host, c.now), c.in) << c.host << " @" << c.now;
  // Empty lists hold no host, so nothing is matched by default.
  EXPECT_FALSE(host_in_domain_list({}, "example.com", 0));
}

// Looser than the source URL check about what follows the host, since a path, query and fragment
// are allowed, but stricter about the scheme, since plain http is refused. User names and
// passwords are refused by both.
TEST(WorkUrlTextValidity, HttpsWithHostOnly) {
  EXPECT_TRUE(is_valid_work_url_text("https://example.com/a?b#c"));
  EXPECT_FALSE(is_valid_work_url_text("http://example.com/"));
  EXPECT_FALSE(is_valid_work_url_text("https://user:pw@example.com/"));
  EXPECT_FALSE(is_valid_work_url_text("example.com"));
}

}  // namespace
