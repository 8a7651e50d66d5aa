/*
 * Checks which context selections, browser tabs and disclosure manifests are accepted, how
 * admission turns a selection with its resolved items into such a manifest, and what title and
 * text a single part of an artifact gives. The rule tests are tables whose rows edit a freshly
 * built value that passes by itself. Admission gathers the arguments of admit_work_context, with
 * add() filling them and run() making the call. The disclosure rules start from a manifest that
 * admission produced, so a failure in the plain admission case reaches them too.
 */
#include "nomvel/core/work/context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/work/context_texts.hpp"
#include "work/repeat.hpp"

namespace nomvel::core::work::context {
namespace work_context_test {

using testing_util::repeat;
using ElementId = ids::WorkElementId;
using Resolved = std::vector<WorkContextResolvedItem>;

// SHA-256 of "abc" and of the empty text (FIPS 180-2 test vectors).
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each call generates a new id, so a list filled by repeated calls names distinct elements. A row
// that wants a duplicate has to copy an existing element instead.
WorkContextSelectionItem selected(std::string revision = "r1") { return {ElementId::generate(), std::move(revision)}; }

WorkContextTabV1 tab(std::string host = "example.com") { return {"Example", std::move(host), "/docs", false}; }

TEST(ContextSelection, Rules) {
  WorkContextSelectionV1 s;
  const struct {
    const char* name;
    std::function<void()> edit;
    WorkCheck expected;
  } cases[] = {
      {"one item", [] {}, kAccepted},
      {"nothing at all", [&] { s.items.clear(); }, kInvalid},
      {"tabs only",
       [&] {
         s.items.clear();
         s.tabs = true;
       },
       kAccepted},
      {"blocks only",
       [&] {
         s.items.clear();
         s.blocks = true;
       },
       kAccepted},
      {"16 items", [&] { s.items.resize(16); for (auto& i : s.items) i = selected(); }, kAccepted},
      {"17 items", [&] { s.items.resize(17); for (auto& i : s.items) i = selected(); }, kInvalid},
      {"one element twice", [&] { s.items.push_back({s.items[0].element, "r2"}); }, kInvalid},
      {"revision of 128 bytes", [&] { s.items[0].revision = repeat("r", 128); }, kAccepted},
      {"revision of 129 bytes", [&] { s.items[0].revision = repeat("r", 129); }, kInvalid},
      {"empty revision", [&] { s.items[0].revision.clear(); }, kAccepted},
      {"revision with a line feed", [&] { s.items[0].revision = "r\n1"; }, kInvalid},
  };
  for (const auto& c : cases) {
    // A full reassignment undoes the previous row's edit. Without it the items cleared by one row,
    // or a flag it set, would carry over into the next.
    s = {ids::WorkEnvironmentId::generate(), {selected()}, false, false};
    c.edit();
    EXPECT_EQ(selection_is_valid(s), c.expected) << c.name;
  }
}

// Adjacent lengths pin the limits from both sides: 253 and 254 bytes for the host, 256 and 257 for
// the title. The path is tested on the refused side alone, where a slash and 512 letters make 513
// bytes.
TEST(ContextTab, Rules) {
  const struct {
    const char* name;
    std::function<void(WorkContextTabV1&)> edit;
    WorkCheck expected;
  } cases[] = {
      {"as built", [](auto&) {}, kAccepted},
      {"IPv6 literal with port text", [](auto& t) { t.host = "[2001:db8::1]:8443"; }, kAccepted},
      {"underscore in host", [](auto& t) { t.host = "my_host.example"; }, kInvalid},
      {"empty host", [](auto& t) { t.host.clear(); }, kInvalid},
      {"host of 253 bytes", [](auto& t) { t.host = repeat("h", 253); }, kAccepted},
      {"host of 254 bytes", [](auto& t) { t.host = repeat("h", 254); }, kInvalid},
      {"blank title", [](auto& t) { t.title = " "; }, kInvalid},
      {"title of 256 bytes", [](auto& t) { t.title = repeat("t", 256); }, kAccepted},
      {"title of 257 bytes", [](auto& t) { t.title = repeat("t", 257); }, kInvalid},
      {"title with a tab", [](auto& t) { t.title = "a\tb"; }, kInvalid},
      {"path without a slash", [](auto& t) { t.path = "docs"; }, kInvalid},
      {"path with a query", [](auto& t) { t.path = "/search?q=secret"; }, kInvalid},
      {"path with a fragment", [](auto& t) { t.path = "/a#b"; }, kInvalid},
      {"path of 513 bytes", [](auto& t) { t.path = "/" + repeat("p", 512); }, kInvalid},
  };
  for (const auto& c : cases) {
    WorkContextTabV1 t = tab();
    c.edit(t);
    EXPECT_EQ(tab_is_valid(t), c.expected) << c.name;
  }
}

// An accepted URL loses its query, fragment and port, its host is put in lower case, and a missing
// path becomes "/". Plain http, user information with or without a password, and text without a
// scheme give no tab at all.
TEST(ContextTab, FromUrl) {
  const struct {
    // Control characters do not survive in the title: " \x01\t " leaves nothing but spaces, so the
    // host takes its place, and the title with \x7F and a line feed becomes "ABC". That literal is
    // split in two because the hex escape would otherwise run on into the B.
    const char* title;
    const char* url;
    std::optional<WorkContextTabV1> expected;
  } cases[] = {
      {"Docs", "https://Example.com/a/b?q=1#top", WorkContextTabV1{"Docs", "example.com", "/a/b", false}},
      {"", "https://example.com", WorkContextTabV1{"example.com", "example.com", "/", false}},
      {" \x01\t ", "https://example.com/", WorkContextTabV1{"example.com", "example.com", "/", false}},
      {"A\x7F" "B\nC", "https://[::1]:8443/x", WorkContextTabV1{"ABC", "[::1]", "/x", false}},
      {"Plain", "http://example.com/", std::nullopt},
      {"Secret", "https://user:pw@example.com/", std::nullopt},
      {"Name", "https://user@example.com/", std::nullopt},
      {"Not a URL", "example.com/page", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context_tab_from_url(c.title, c.url), c.expected) << c.url;
  }
  // 255 bytes then a two-byte character: the cut falls before it.
  const auto cut = context_tab_from_url(repeat("t", 255) + "\xC3\xA9", "https://example.com/");
  ASSERT_TRUE(cut);
  // The input title is 255 + 2 = 257 bytes. Keeping 256 would leave half of the last character, so
  // one byte less than the limit is kept.
  EXPECT_EQ(cut->title, repeat("t", 255));
}

// One set of arguments for admit_work_context. add() keeps selection.items and resolved in step,
// the same index holding the same element and revision; some refusal rows break that pairing on
// purpose. Implicit items have no such counterpart.
struct Admission {
  WorkContextPurpose purpose = WorkContextPurpose::Planning;
  WorkContextSelectionV1 selection{ids::WorkEnvironmentId::generate(), {}, false, false};
  Resolved resolved;
  Resolved implicit;
  std::vector<WorkContextTabV1> tabs;

  // Selects an element and resolves it with `body`.
  void add(std::string body, WorkContextVisibility visibility = WorkContextVisibility::Private) {
    // Held in a local so that both lists get the same id. A second selected() call would generate
    // another one, and admission refuses a mismatched element as Invalid.
    const auto item = selected();
    selection.items.push_back(item);
    resolved.push_back({item.element, WorkContextItemKind::Note, "Note", item.revision, std::move(body), visibility});
  }
  // The first item's body and two more, each of the most bytes a body keeps: 18,432 in all.
  void fill_three_bodies() {
    // An add() must have come first, as this indexes resolved[0]. The three bodies leave 20,480 -
    // 18,432 = 2,048 bytes of the total, which later rows fill exactly or exceed by one.
    resolved[0].body = repeat("a", 6'144);
    add(repeat("b", 6'144));
    add(repeat("c", 6'144));
  }
  std::expected<WorkContextDisclosureV1, WorkRefusal> run() const {
    return admit_work_context(selection.environment, *WorkRevision::from_value(7), purpose, selection, resolved,
                              implicit, tabs);
  }
};

TEST(ContextAdmission, Refusals) {
  const auto decision = [] {
    return WorkContextResolvedItem{ElementId::generate(), WorkContextItemKind::Decision, "Choice", "3", "kept",
                                   WorkContextVisibility::Private};
  };
  const struct {
    const char* name;
    std::function<void(Admission&)> edit;
    std::optional<WorkRefusal> expected;
  } cases[] = {
      {"one note", [](Admission&) {}, std::nullopt},
      {"nothing selected", [](Admission& a) { a = Admission{}; }, WorkRefusal::Invalid},
      {"16 selected", [](Admission& a) { for (int i = 0; i < 15; ++i) a.add("b"); }, std::nullopt},
      {"16 selected and 1 implicit",
       [&](Admission& a) {
         // The loop at the end of the test has already added one item, so 15 more make 16, which
         // passes alone. The implicit item is the 17th, and the refusal shows that it counts
         // towards the same limit.
         for (int i = 0; i < 15; ++i) a.add("b");
         a.implicit.push_back(decision());
       },
       WorkRefusal::Capacity},
      {"15 selected and 1 implicit",
       [&](Admission& a) {
         for (int i = 0; i < 14; ++i) a.add("b");
         a.implicit.push_back(decision());
       },
       std::nullopt},
      {"changed revision", [](Admission& a) { a.resolved[0].revision = "r2"; }, WorkRefusal::Conflict},
      {"missing item", [](Admission& a) { a.resolved.clear(); }, WorkRefusal::NotFound},
      {"another element", [](Admission& a) { a.resolved[0].element = ElementId::generate(); }, WorkRefusal::Invalid},
      {"tabs without consent", [](Admission& a) { a.tabs = {tab()}; }, WorkRefusal::Invalid},
      {"a bad tab",
       [](Admission& a) {
         // Consent has to be given here: without the flag this row would break the rule of the row
         // above, whatever the host looked like.
         a.selection.tabs = true;
         a.tabs = {tab("bad_host")};
       },
       WorkRefusal::Invalid},
      {"bodies of 20,480 bytes",
       [](Admission& a) {
         a.fill_three_bodies();
         a.add(repeat("d", 2'048));
       },
       std::nullopt},
      {"bodies of 20,481 bytes",
       [](Admission& a) {
         a.fill_three_bodies();
         // One byte more than the row above goes over the total. At 2,049 bytes the body is far
         // below the 6,144 that a single body keeps, so the sum alone causes the refusal, and
         // nothing is cut to make it fit.
         a.add(repeat("d", 2'049));
       },
       WorkRefusal::Capacity},
      {"an implicit body past the total",
       [&](Admission& a) {
         a.fill_three_bodies();
         a.implicit.push_back(decision());
         a.implicit[0].body = repeat("d", 2'049);
       },
       WorkRefusal::Capacity},
      {"public read with a private item",
       [](Admission& a) { a.purpose = WorkContextPurpose::PublicRead; },
       WorkRefusal::ReviewRequired},
      {"public read of public items",
       [](Admission& a) {
         a.purpose = WorkContextPurpose::PublicRead;
         a.resolved[0].visibility = WorkContextVisibility::Public;
       },
       std::nullopt},
      {"public read with blocks",
       [](Admission& a) {
         a.purpose = WorkContextPurpose::PublicRead;
         // The item is made public so that the blocks flag is the only thing left that can call
         // for a review.
         a.resolved[0].visibility = WorkContextVisibility::Public;
         a.selection.blocks = true;
       },
       WorkRefusal::ReviewRequired},
      {"public read listing tabs",
       [](Admission& a) {
         a.purpose = WorkContextPurpose::PublicRead;
         a.resolved[0].visibility = WorkContextVisibility::Public;
         a.selection.tabs = true;
         a.tabs = {tab()};
       },
       WorkRefusal::ReviewRequired},
      {"agent with private items and tabs",
       [](Admission& a) {
         // The item stays private here. An agent purpose is admitted with the same tab list that
         // stops a public read, so the need for a review depends on the purpose.
         a.purpose = WorkContextPurpose::Agent;
         a.selection.tabs = true;
         a.tabs = {tab()};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    Admission a;
    a.add("body");
    c.edit(a);
    const auto d = a.run();
    if (c.expected) {
      // error() may be read only when no value is present, so a wrongly admitted row ends the test
      // here and later rows are not run.
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(d) << c.name << ": " << (d ? "" : to_string(d.error()));
    }
  }
}

TEST(ContextAdmission, Manifest) {
  Admission a;
  // Outer whitespace is trimmed before measuring and hashing: this body becomes "abc", counts 3
  // bytes, has the digest of "abc" and is not marked truncated.
  a.add("  abc \n");
  a.add(repeat("a", 6'145), WorkContextVisibility::Public);
  a.add(repeat("a", 6'143) + "\xC3\xA9");  // byte 6,144 falls inside the last character
  a.add("   ");
  // Names the element of the first selected item. Both entries stay in the manifest, told apart by
  // the implicit flag.
  a.implicit.push_back({a.selection.items[0].element, WorkContextItemKind::Decision, "Choice", "9", "abc",
                        WorkContextVisibility::Private});
  a.selection.tabs = true;
  // One tab more than the 60 that are kept. The last has its own host, so finding "example.com" at
  // the end shows that the surplus is dropped from the back and does not cause a refusal.
  a.tabs.assign(61, tab());
  a.tabs.back().host = "last.example";

  const auto d = a.run();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, 1);
  EXPECT_EQ(d->environment, a.selection.environment);
  EXPECT_EQ(d->environment_revision.value(), 7);
  ASSERT_EQ(d->items.size(), 5u);
  const struct {
    std::uint32_t bytes;
    bool truncated;
    bool implicit;
  } expected[] = {{3, false, false}, {6'144, true, false}, {6'143, true, false}, {0, false, false}, {3, false, true}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d->items[i].bytes, expected[i].bytes) << i;
    EXPECT_EQ(d->items[i].truncated, expected[i].truncated) << i;
    EXPECT_EQ(d->items[i].implicit, expected[i].implicit) << i;
  }
  EXPECT_EQ(d->items[0].digest, kAbcDigest);
  EXPECT_EQ(d->items[3].digest, kEmptyDigest);
  EXPECT_EQ(d->items[4].digest, kAbcDigest);
  EXPECT_EQ(d->items[4].kind, WorkContextItemKind::Decision);
  EXPECT_EQ(d->items[4].revision, "9");
  EXPECT_EQ(d->items[1].visibility, WorkContextVisibility::Public);
  // Sums the bytes kept, 12,293, not the lengths passed in.
  EXPECT_EQ(d->total_bytes, 3u + 6'144 + 6'143 + 0 + 3);
  ASSERT_EQ(d->tabs.size(), 60u);
  EXPECT_EQ(d->tabs.back().host, "example.com");
  EXPECT_FALSE(d->blocks);

  // No consent: no tab list at all.
  Admission plain;
  plain.add("x");
  EXPECT_TRUE(plain.run()->tabs.empty());
}

TEST(ContextDisclosure, Rules) {
  Admission a;
  a.add("abc");
  a.add("de");
  const WorkContextDisclosureV1 base = *a.run();
  const struct {
    const char* name;
    std::function<void(WorkContextDisclosureV1&)> edit;
    WorkCheck expected;
  } cases[] = {
      {"as admitted", [](auto&) {}, kAccepted},
      {"version 2", [](auto& d) { d.version = 2; }, kInvalid},
      {"upper-case digest",
       [](auto& d) { d.items[0].digest = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"; },
       kAccepted},
      {"digest of 63 digits", [](auto& d) { d.items[0].digest.pop_back(); }, kInvalid},
      {"digest with a non-hex digit", [](auto& d) { d.items[0].digest[0] = 'g'; }, kInvalid},
      {"total off by one", [](auto& d) { d.total_bytes += 1; }, kInvalid},
      {"same element twice", [](auto& d) { d.items[1].element = d.items[0].element; }, kInvalid},
      {"same element once implicit",
       [](auto& d) {
         // Repeating an element is refused between two selected items, as the row above shows, but
         // passes once one of them is implicit.
         d.items[1].element = d.items[0].element;
         d.items[1].implicit = true;
       },
       kAccepted},
      {"body of 6,145 bytes",
       [](auto& d) {
         d.items[0].bytes = 6'145;
         // 6,145 + 2 keeps the total true, so the row tests the limit on a single body and not the
         // sum.
         d.total_bytes = 6'147;
       },
       kInvalid},
      {"title of 8,193 bytes", [](auto& d) { d.items[0].title = repeat("t", 8'193); }, kInvalid},
      {"no items, no tabs, no blocks",
       [](auto& d) {
         d.items.clear();
         d.total_bytes = 0;
       },
       kInvalid},
      {"no items, one listed tab",
       [](auto& d) {
         d.items.clear();
         d.total_bytes = 0;
         d.tabs = {tab()};
       },
       kAccepted},
      {"61 tabs", [](auto& d) { d.tabs = std::vector<WorkContextTabV1>(61, tab()); }, kInvalid},
      {"a bad tab", [](auto& d) { d.tabs = std::vector<WorkContextTabV1>{tab("a b")}; }, kInvalid},
  };
  for (const auto& c : cases) {
    WorkContextDisclosureV1 d = base;
    c.edit(d);
    EXPECT_EQ(disclosure_is_valid(d), c.expected) << c.name;
  }
}

WorkSubject subject(std::string name, std::optional<std::string> descriptor = std::nullopt) {
  WorkSubject s;
  s.name = std::move(name);
  s.descriptor = std::move(descriptor);
  return s;
}

WorkCell cell(WorkCellValue value, std::optional<std::string> note = std::nullopt) {
  WorkCell c;
  c.value = std::move(value);
  c.note = std::move(note);
  return c;
}

TEST(ContextTexts, SourcesAndFindings) {
  WorkEvidenceCollectionData collection;
  collection.subjects = {subject("Alpha", "a grinder")};
  collection.entries = {{0, "Review of Alpha", "review", 0}};
  const WorkArtifactDataV1 sources = collection;
  EXPECT_EQ(source_item_text(sources, 0), (WorkContextItemText{"Review of Alpha", "review"}));
  EXPECT_FALSE(source_item_text(sources, 1));
  EXPECT_EQ(subject_item_text(sources, 0), (WorkContextItemText{"Alpha", "a grinder"}));

  WorkFindingsData findings;
  findings.subjects = {subject("Alpha"), subject("Beta", "b")};
  findings.items.resize(4);
  findings.items[0].claim = "Quiet";
  findings.items[0].subject = 1;
  findings.items[0].detail = "42 dB";
  // Its subject is left unset. The title then has no prefix, and Alpha at index 0 does not collect
  // this claim.
  findings.items[1].claim = "Cheap";
  findings.items[2].claim = "Orphan";
  // Two subjects exist, so 5 points past the end. The finding still gives its text and merely
  // loses the prefix.
  findings.items[2].subject = 5;
  findings.items[3].claim = "Sturdy";
  findings.items[3].subject = 1;
  const WorkArtifactDataV1 data = findings;
  EXPECT_EQ(finding_item_text(data, 0), (WorkContextItemText{"Beta: Quiet", "Quiet\n42 dB"}));
  EXPECT_EQ(finding_item_text(data, 1), (WorkContextItemText{"Cheap", "Cheap"}));
  EXPECT_EQ(finding_item_text(data, 2), (WorkContextItemText{"Orphan", "Orphan"}));
  EXPECT_FALSE(finding_item_text(data, 4));
  // The descriptor comes first, then the claims of the findings on this subject, in their order.
  // Details such as "42 dB" are left out.
  EXPECT_EQ(subject_item_text(data, 1), (WorkContextItemText{"Beta", "b\nQuiet\nSturdy"}));
  EXPECT_EQ(subject_item_text(data, 0), (WorkContextItemText{"Alpha", ""}));
  EXPECT_FALSE(subject_item_text(data, 2));
  // Other kinds give nothing.
  EXPECT_FALSE(finding_item_text(sources, 0));
  EXPECT_FALSE(source_item_text(data, 0));
  EXPECT_FALSE(subject_item_text(WorkArtifactDataV1{WorkBrowserResourcePreviewData{}}, 0));
}

TEST(ContextTexts, MatrixSubject) {
  WorkComparisonMatrixData m;
  m.subjects = {subject("Alpha", "grinder"), subject("Beta")};
  m.criteria = {{"Notes", WorkTextCriterion{}},   {"Weight", WorkMeasurementCriterion{"kg", "scale"}},
                {"Price", WorkTextCriterion{}},   {"Score", WorkRatingCriterion{"r", 5}},
                {"Timer", WorkPresenceCriterion{}}, {"Age", WorkTextCriterion{}},
                {"Burrs", WorkPresenceCriterion{}}};
  // Cells pair with criteria by position. A note follows its value in brackets, and the unknown
  // value under "Age" yields no line at all. The unit of a measurement is not printed: "Weight:
  // 2.5" shows no kg.
  m.cells = {{cell(WorkTextValue{"quiet"}, "in tests"), cell(WorkMeasurementValue{"2.5"}),
              cell(WorkMoneyValue{"199.00", "EUR", std::nullopt}), cell(WorkRatingValue{4}),
              cell(WorkPresenceValue{false}), cell(WorkUnknownValue{}), cell(WorkPresenceValue{true})},
             // Fewer cells than criteria: only the criteria that have one are listed.
             {cell(WorkTextValue{"loud"}), cell(WorkMeasurementValue{"3"})}};
  const WorkArtifactDataV1 data = m;
  EXPECT_EQ(subject_item_text(data, 0),
            (WorkContextItemText{"Alpha", "grinder\nNotes: quiet (in tests)\nWeight: 2.5\nPrice: 199.00 EUR\n"
                                          "Score: 4\nTimer: no\nBurrs: yes"}));
  // Without a descriptor the text opens with an empty line when cells follow.
  EXPECT_EQ(subject_item_text(data, 1), (WorkContextItemText{"Beta", "\nNotes: loud\nWeight: 3"}));
}

}  // namespace
}  // namespace nomvel::core::work::context
