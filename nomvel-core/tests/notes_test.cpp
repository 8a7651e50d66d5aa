/*
 * Checks the limits and the JSON form of two things: note documents, which are trees of nodes, and
 * note calls, which are tagged requests. Small builder functions put together node trees, and
 * tables of named cases pass them to the validity check, with pairs of cases on either side of
 * many limits. Other tests collect the plain text and the references of a tree, also for one
 * nested far too deep to be valid. Validity and reading are separate steps: the JSON tests read
 * values that the validity checks would refuse, because the reader looks at shape, names and
 * integer widths only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/notes.hpp"
#include "nomvel/core/ulid.hpp"
#include "work/repeat.hpp"
#include "refusal_of.hpp"

namespace notes_test {

using namespace nomvel::core;
using namespace nomvel::core::resources;
using nomvel::core::work::testing_util::repeat;

// A well-formed identifier of 26 upper-case characters. Cases below spoil it in one way at a time,
// by case, by length or by its last character.
const std::string kNoteId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// The identifier text of a small number, distinct for each n.
std::string id_text(std::uint64_t n) { return format_ulid(Ulid{0, n}); }

// Leaves text, attributes and marks absent. Cases that need a node with a forbidden member start
// from this and set the member by hand.
DocumentNode node(std::string type, std::vector<DocumentNode> content = {}) {
  DocumentNode n;
  n.type = std::move(type);
  n.content = std::move(content);
  return n;
}

// Gives each mark a name and no attributes, which suits bold, italic and code. A link needs an
// href, so link() adds that mark itself.
DocumentNode text(std::string s, std::vector<std::string> marks = {}) {
  DocumentNode n = node("text");
  n.text = std::move(s);
  for (auto& m : marks) n.marks.push_back({std::move(m), std::nullopt});
  return n;
}

DocumentNode link(std::string s, std::string href) {
  DocumentNode n = text(std::move(s));
  n.marks.push_back({"link", DocumentMarkAttrs{std::move(href)}});
  return n;
}

DocumentNode para(std::vector<DocumentNode> content = {}) { return node("paragraph", std::move(content)); }

// Replaces the whole attribute record. Members not named by the caller are absent, so {.level = 1}
// leaves start and resource without a value.
DocumentNode with_attrs(DocumentNode n, DocumentAttrs attrs) {
  n.attrs = std::move(attrs);
  return n;
}

DocumentNode reference(std::string id) { return with_attrs(node("noteReference"), {.resource = std::move(id)}); }

// Wraps the blocks in a root node with version 1, the version that the valid cases use. Cases
// about another version or another root build NoteDocument directly.
NoteDocument doc(std::vector<DocumentNode> blocks) { return {1, node("doc", std::move(blocks))}; }

// `levels` blockquotes one inside the other around `inner`.
DocumentNode quoted(DocumentNode inner, int levels) {
  // Builds from the inside out: each round moves the tree so far into a new quote and then moves
  // that quote back into inner. The work per level stays constant, which matters for the 100,000
  // levels used further down. With 0 levels, inner comes back unchanged.
  for (int i = 0; i < levels; ++i) {
    DocumentNode outer = node("blockquote");
    outer.content.push_back(std::move(inner));  // a braced list would copy the whole subtree
    inner = std::move(outer);
  }
  return inner;
}

// Most invalid cases have a close valid neighbour, so a failure points at one rule. The name is
// printed with a failed check because the values themselves are whole trees.
TEST(NoteDocument, Schema) {
  struct Case {
    const char* name;
    NoteDocument document;
    bool valid;
  };
  const auto bullet = [](std::vector<DocumentNode> items) { return node("bulletList", std::move(items)); };
  const auto item = [](std::vector<DocumentNode> blocks) { return node("listItem", std::move(blocks)); };
  const Case cases[] = {
      {"empty document", doc({}), true},
      {"paragraph of text", doc({para({text("x")})}), true},
      {"empty paragraph", doc({para()}), true},
      {"version 2", {2, node("doc", {para()})}, false},
      {"root is a paragraph", {1, para({text("x")})}, false},
      {"doc inside doc", doc({node("doc")}), false},
      {"unknown node type", doc({node("table")}), false},

      {"list item without children", doc({bullet({item({})})}), false},
      {"list item starting with a list", doc({bullet({item({bullet({item({para()})})})})}), false},
      {"list item of a paragraph and a list", doc({bullet({item({para({text("a")}), bullet({item({para()})})})})}),
       true},
      {"list item outside a list", doc({item({para()})}), false},
      {"paragraph directly in a list", doc({bullet({para()})}), false},

      {"empty text", doc({para({text("")})}), false},
      {"text with a zero byte", doc({para({text(std::string("a\0b", 3))})}), false},
      {"text directly in doc", doc({text("x")}), false},
      {"text with children", doc({para({node("text", {text("x")})})}), false},
      {"paragraph with text of its own", doc({[] { auto p = para(); p.text = "x"; return p; }()}), false},
      {"hard break with text", doc({para({[] { auto b = node("hardBreak"); b.text = "x"; return b; }()})}), false},
      {"hard break in a paragraph", doc({para({text("a"), node("hardBreak"), text("b")})}), true},
      {"hard break in a code block", doc({node("codeBlock", {node("hardBreak")})}), false},

      {"bold text in a code block", doc({node("codeBlock", {text("x", {"bold"})})}), false},
      {"plain text in a code block", doc({node("codeBlock", {text("int x;\n")})}), true},
      {"marks on a paragraph", doc({[] { auto p = para(); p.marks.push_back({"bold", std::nullopt}); return p; }()}),
       false},
      {"four different marks", doc({para({link("a", "https://example.com/")})}), true},
      {"bold twice", doc({para({text("x", {"bold", "bold"})})}), false},
      {"bold, italic and code", doc({para({text("x", {"bold", "italic", "code"})})}), true},
      {"unknown mark", doc({para({text("x", {"underline"})})}), false},
      {"bold with an href",
       doc({para({[] {
         auto t = text("x");
         // An href is allowed on a link mark only, so a harmless URL on a bold mark still makes
         // the document invalid.
         t.marks.push_back({"bold", DocumentMarkAttrs{"https://example.com/"}});
         return t;
       }()})}),
       false},
      {"link without href", doc({para({[] {
         auto t = text("x");
         // The opposite case: a link mark whose attributes are missing altogether.
         t.marks.push_back({"link", std::nullopt});
         return t;
       }()})}),
       false},
      {"link to a script URL", doc({para({link("x", "javascript:alert(1)")})}), false},
      {"link to a file", doc({para({link("x", "file:///etc/passwd")})}), false},
      {"link with credentials", doc({para({link("x", "https://user:pw@example.com/")})}), false},
      {"link of 2,048 bytes", doc({para({link("x", "https://example.com/" + repeat("a", 2028))})}), true},
      {"link of 2,049 bytes", doc({para({link("x", "https://example.com/" + repeat("a", 2029))})}), false},

      {"heading level 3", doc({with_attrs(node("heading", {text("T")}), {.level = 3})}), true},
      {"heading level 4", doc({with_attrs(node("heading", {text("T")}), {.level = 4})}), false},
      {"heading level 0", doc({with_attrs(node("heading", {text("T")}), {.level = 0})}), false},
      {"heading without attributes", doc({node("heading", {text("T")})}), false},
      {"heading with a start", doc({with_attrs(node("heading"), {.start = 1, .level = 1})}), false},
      {"paragraph with a level", doc({with_attrs(para(), {.level = 1})}), false},
      {"paragraph with an empty attribute record", doc({with_attrs(para(), {})}), true},
      {"ordered list without attributes", doc({node("orderedList", {item({para()})})}), true},
      {"ordered list from -1,000,000", doc({with_attrs(node("orderedList"), {.start = -1'000'000})}), true},
      {"ordered list from 1,000,001", doc({with_attrs(node("orderedList"), {.start = 1'000'001})}), false},
      {"ordered list with a level", doc({with_attrs(node("orderedList"), {.start = 1, .level = 1})}), false},

      {"reference in a heading",
       doc({with_attrs(node("heading", {reference(kNoteId)}), {.level = 1})}), true},
      {"reference in lower case", doc({para({reference("01arz3ndektsv4rrffq69g5fav")})}), false},
      {"reference without an identifier", doc({para({node("noteReference")})}), false},
      {"reference with a level", doc({para({with_attrs(node("noteReference"), {.level = 1, .resource = kNoteId})})}),
       false},
      {"reference directly in doc", doc({reference(kNoteId)}), false},
      {"paragraph naming a resource", doc({with_attrs(para(), {.resource = kNoteId})}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(note_document_is_valid(c.document), c.valid) << c.name;
}

TEST(NoteDocument, Limits) {
  // Depth: the root is 0; a paragraph inside 15 quotes stands at 16, one more quote puts it at 17.
  EXPECT_TRUE(note_document_is_valid(doc({quoted(para(), 15)})));
  // The root is at 0, the quotes at 1 to 16 and the paragraph at 17, one past the limit.
  EXPECT_FALSE(note_document_is_valid(doc({quoted(para(), 16)})));
  // Text nodes count as a level too: 14 quotes put the paragraph at 15 and its text at 16, which
  // is the deepest level allowed.
  EXPECT_TRUE(note_document_is_valid(doc({quoted(para({text("x")}), 14)})));
  // The same 15 quotes passed above around an empty paragraph; here the text inside lands at 17.
  EXPECT_FALSE(note_document_is_valid(doc({quoted(para({text("x")}), 15)})));

  // Nodes: the root counts.
  EXPECT_TRUE(note_document_is_valid(doc(std::vector<DocumentNode>(4095, para()))));
  // 4,095 paragraphs and the root make 4,096 nodes, the most allowed. This document has 4,097.
  EXPECT_FALSE(note_document_is_valid(doc(std::vector<DocumentNode>(4096, para()))));

  // Text: all text nodes together.
  std::vector<DocumentNode> quarters(4, para({text(repeat("a", 65536))}));
  // Four texts of 65,536 bytes add up to exactly 262,144. doc() takes its blocks by value, so this
  // call copies the vector and it can be extended afterwards.
  EXPECT_TRUE(note_document_is_valid(doc(quarters)));
  quarters.push_back(para({text("b")}));
  // One byte more is too much. The tree has only 11 nodes and is shallow, so the text total is
  // what refuses it.
  EXPECT_FALSE(note_document_is_valid(doc(quarters)));

  // References: distinct notes, not mentions.
  std::vector<DocumentNode> refs;
  // Each number gives a different identifier, so the list holds 64 distinct notes, the most
  // allowed. The 65th, added below, tips it over, while 65 mentions of a single note remain valid.
  for (std::uint64_t i = 1; i <= 64; ++i) refs.push_back(reference(id_text(i)));
  EXPECT_TRUE(note_document_is_valid(doc({para(refs)})));
  refs.push_back(reference(id_text(65)));
  EXPECT_FALSE(note_document_is_valid(doc({para(refs)})));
  EXPECT_TRUE(note_document_is_valid(doc({para(std::vector<DocumentNode>(65, reference(kNoteId)))})));
}

TEST(NoteDocument, PlainText) {
  struct Case {
    const char* name;
    NoteDocument document;
    std::string expected;
  };
  // The expected texts show when a line feed is put in: between blocks that have text, not before
  // the first and not after the last. The code block's text already ends in a line feed, so the
  // following paragraph "y" gets no second one. Empty paragraphs contribute nothing, and neither
  // do hard breaks, which join "a" and "b" into "ab".
  const Case cases[] = {
      {"two paragraphs", doc({para({text("x")}), para({text("y")})}), "x\ny"},
      {"a heading first", doc({with_attrs(node("heading", {text("T")}), {.level = 1}), para({text("b")})}), "T\nb"},
      {"a hard break adds nothing", doc({para({text("a"), node("hardBreak"), text("b")})}), "ab"},
      {"marks and references leave no trace",
       doc({para({text("a", {"bold"}), reference(kNoteId), link("b", "https://example.com/")})}), "ab"},
      {"list items on their own lines",
       doc({node("bulletList", {node("listItem", {para({text("a")})}), node("listItem", {para({text("b")})})})}),
       "a\nb"},
      {"a quote after a paragraph", doc({para({text("x")}), node("blockquote", {para({text("y")})})}), "x\ny"},
      {"a code block keeps its line feeds",
       doc({para({text("x")}), node("codeBlock", {text("a\nb\n")}), para({text("y")})}), "x\na\nb\ny"},
      {"empty blocks add no blank lines", doc({para(), para({text("x")}), para(), para({text("y")})}), "x\ny"},
  };
  // Takes the root node, not the versioned document around it, hence the doubled member name.
  for (const auto& c : cases) EXPECT_EQ(note_document_plain_text(c.document.document), c.expected) << c.name;
}

TEST(NoteDocument, ReferencesFromEveryLevel) {
  const auto d = doc({para({reference(id_text(1))}),
                      node("bulletList", {node("listItem", {para({reference(id_text(2)), reference(id_text(1))})})})});
  auto refs = note_document_references(d.document);
  // The test does not fix the order in which references are found, so it sorts before comparing.
  // Repeats must survive: note 1 is mentioned in a paragraph and again in a list item, and is
  // expected twice. Counting distinct notes is left to the validity check.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{id_text(1), id_text(1), id_text(2)}));
}

// A function calling itself once per level would need 100,000 nested calls here and could run out
// of stack. That applies to the three functions called on the tree and equally to the destructor
// of DocumentNode.
TEST(NoteDocument, DeepTreesAreWalkedAndDroppedWithoutRecursion) {
  // Far deeper than the schema allows, as a caller could build it in memory; dropping it at the end of the test is
  // part of what is tested.
  NoteDocument d = doc({});
  // The reference and the text sit at the very bottom, so the two collecting functions have to
  // reach the last level to find them.
  d.document.content.push_back(quoted(para({reference(kNoteId), text("x")}), 100'000));
  // Too deep is an ordinary refusal: the check returns false and must not fail in some other way.
  EXPECT_FALSE(note_document_is_valid(d));
  EXPECT_EQ(note_document_plain_text(d.document), "x");
  EXPECT_EQ(note_document_references(d.document), std::vector<std::string>{kNoteId});
  // Replacing a deep subtree drops it too.
  d.document.content.front() = para({text("y")});
  // Only the new paragraph is left, so nothing of the replaced tree may show in the text.
  EXPECT_EQ(note_document_plain_text(d.document), "y");
  // Stays in the document until the end of the scope, so the destructor has a deep tree to take
  // down even though the first one is already gone.
  d.document.content.push_back(quoted(para({text("z")}), 100'000));
}

TEST(NoteDocument, JsonForm) {
  // Covers a member of each kind: content, text, attributes with one value set, a mark with an
  // href and a mark without.
  NoteDocument d = doc({with_attrs(node("heading", {text("T")}), {.level = 2}),
                        with_attrs(node("orderedList", {node("listItem", {para({link("a", "https://example.com/")})})}),
                                   {.start = 3}),
                        para({text("b", {"bold"}), node("hardBreak")})});
  // Content, text, attributes and marks that are absent leave no key behind, so the hard break is
  // just its type. Attribute records differ: all three keys are written, with null for the unset
  // ones. The keys of a node come in a fixed order, with "attrs" after "content".
  const std::string expected =
      R"({"version":1,"document":{"type":"doc","content":[)"
      R"({"type":"heading","content":[{"type":"text","text":"T"}],)"
      R"("attrs":{"start":null,"level":2,"resource":null}},)"
      R"({"type":"orderedList","content":[{"type":"listItem","content":[{"type":"paragraph",)"
      R"("content":[{"type":"text","text":"a","marks":[{"type":"link","attrs":{"href":"https://example.com/"}}]})"
      R"(]}]}],"attrs":{"start":3,"level":null,"resource":null}},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"b","marks":[{"type":"bold"}]},{"type":"hardBreak"})"
      R"(]}]}})";
  EXPECT_EQ(nomvel::json::write(d), expected);
  // Reading the expected text back has to give an equal tree, which also shows that null
  // attributes read as absent ones.
  const auto back = nomvel::json::read<NoteDocument>(expected, nomvel::json::work_conventions);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);

  // Only "type" is required. The other members may be missing and then equal those of a freshly
  // built paragraph.
  const auto bare = nomvel::json::read<DocumentNode>(R"({"type":"paragraph"})", nomvel::json::work_conventions);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, para());
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(
                nomvel::json::read<DocumentNode>(R"({"content":[]})", nomvel::json::work_conventions)),
            "missing field `type`");
  // Document nodes refuse unknown keys instead of skipping them, so a misspelled key is reported
  // and not silently lost.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(nomvel::json::read<DocumentNode>(R"({"type":"paragraph","style":"x"})",
                                                                               nomvel::json::work_conventions)),
            "unknown field `style`, expected one of `type`, `content`, `text`, `attrs`, `marks`");
}

// A node and its marks as the reader takes them and the writer gives them back, whichever rule reads them: what is
// absent is left out, attributes are written whole with null for what they lack, one attribute given reads the other
// two absent, and the widths of "start" and "level" hold.
TEST(DocumentNode, WireFormEdges) {
  constexpr const char* kSame = "";
  struct Row {
    const char* text;
    const char* written;  // kSame: the text itself; otherwise the refusal
  };
  // The widths are those of the integer types, not of the schema: level 255 is read and written
  // back although no valid heading has it, and 256 no longer fits u8. Likewise 2147483648 is one
  // more than the largest i32. A missing "content" or "marks" reads as empty, but an explicit null
  // is refused because a sequence is expected.
  const Row rows[] = {
      {R"({"type":"text","text":"a"})", kSame},
      {R"({"type":"paragraph"})", kSame},
      {R"({"type":"orderedList","attrs":{"start":-5,"level":null,"resource":null}})", kSame},
      {R"({"type":"heading","attrs":{"start":null,"level":255,"resource":null}})", kSame},
      {R"({"type":"text","text":"a","marks":[{"type":"bold"}]})", kSame},
      {R"({"type":"noteReference","attrs":{"start":null,"level":null,"resource":"01ARZ3NDEKTSV4RRFFQ69G5FAV"}})",
       kSame},
      {R"({"type":"heading","attrs":{"level":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"orderedList","attrs":{"start":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"paragraph"})", "unknown field `kind`, expected one of `type`, `content`, `text`, `attrs`, `marks`"},
      {R"({"type":"text","text":"a","marks":[{"kind":"bold"}]})", "unknown field `kind`, expected `type` or `attrs`"},
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":"text","text":"a","marks":[{}]})", "missing field `type`"},
      {R"({"type":"paragraph","content":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"text","text":"a","marks":null})", "invalid type: null, expected a sequence"},
  };
  // Runs each row under all three option sets and expects the same outcome, so unknown keys in a
  // node or mark are refused even with the persisted option.
  for (const auto options : {nomvel::json::front_end, nomvel::json::work_conventions, nomvel::json::persisted}) {
    for (const auto& row : rows) {
      const auto read = nomvel::json::read<DocumentNode>(row.text, options);
      // Turns success and refusal into one string, so a single comparison covers both and a
      // failure shows what really happened. The prefix keeps a refusal from being taken for
      // written text.
      const std::string got = read ? nomvel::json::write(*read) : "refused: " + read.error().message;
      EXPECT_EQ(got, *row.written ? std::string("refused: ") + row.written : std::string(row.text))
          << row.text << " under rule " << static_cast<int>(options.rules);
    }
  }

  // The rows compare texts only; this looks at the members themselves to see that each one is
  // truly absent or empty after reading.
  const auto bare = nomvel::json::read<DocumentNode>(R"({"type":"paragraph"})", nomvel::json::front_end);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->content.empty() && !bare->text && !bare->attrs && bare->marks.empty());
  const auto listed = nomvel::json::read<DocumentNode>(R"({"type":"orderedList","attrs":{"start":-5}})",
                                                       nomvel::json::front_end);
  // Both conditions are needed before the next line, which dereferences the node and then its
  // attributes.
  ASSERT_TRUE(listed && listed->attrs);
  EXPECT_EQ(*listed->attrs, (DocumentAttrs{.start = -5}));
}

}  // namespace

namespace notes_test {

using namespace nomvel::core::notes;

// Fills in a query for notes outside the trash. Each list case sets the limit and at most one of
// the other two values, so a refusal has one possible cause.
NoteCall list_call(std::uint16_t limit, std::string search = "", std::optional<std::string> after = std::nullopt) {
  return call::List{{std::move(search), false, std::move(after), limit}};
}

TEST(NoteCall, Bounds) {
  // 16 characters is the shortest request id accepted, since the case with 15 is refused.
  const std::string rid(16, 'a');
  // Two copies of the 16 lower-case hex digits give the 32 that a revision must have.
  const std::string rev = repeat("0123456789abcdef", 2);
  struct Case {
    const char* name;
    NoteCall call;
    bool valid;
  };
  // The bad values break one rule each. The request id with an underscore is 17 characters long,
  // so its length is fine. The revision with "g" drops one digit and adds one letter, which keeps
  // it at 32. The backlinks id has the right 26 characters but ends in U, a letter that ULID text
  // does not use. Empty Markdown, an empty list of targets and a reveal without id are all valid,
  // while an empty target inside the list is not.
  const Case cases[] = {
      {"list of 1", list_call(1), true},
      {"list of 200", list_call(200), true},
      {"list of 0", list_call(0), false},
      {"list of 201", list_call(201), false},
      {"search of 512 bytes", list_call(10, repeat("s", 512)), true},
      {"search of 513 bytes", list_call(10, repeat("s", 513)), false},
      {"cursor of 64 bytes", list_call(10, "", repeat("c", 64)), true},
      {"cursor of 65 bytes", list_call(10, "", repeat("c", 65)), false},

      {"get", call::Get{kNoteId}, true},
      {"get in lower case", call::Get{"01arz3ndektsv4rrffq69g5fav"}, false},
      {"get of 25 characters", call::Get{kNoteId.substr(1)}, false},
      {"set pinned with a bad id", call::SetPinned{"x", true}, false},
      {"trash", call::Trash{kNoteId}, true},
      {"restore with a bad id", call::Restore{kNoteId + "0"}, false},
      {"delete with a bad id", call::Delete{""}, false},
      {"backlinks with a bad id", call::Backlinks{"01ARZ3NDEKTSV4RRFFQ69G5FAU"}, false},
      {"reveal without id", call::Reveal{}, true},
      {"reveal a note", call::Reveal{kNoteId}, true},
      {"reveal with a bad id", call::Reveal{"folder"}, false},

      {"create", call::Create{rid, "# Title\n"}, true},
      {"create with empty Markdown", call::Create{rid, ""}, true},
      {"request id of 15", call::Create{std::string(15, 'a'), "x"}, false},
      {"request id of 128", call::Create{"A-" + std::string(126, '9'), "x"}, true},
      {"request id of 129", call::Create{std::string(129, 'a'), "x"}, false},
      {"request id with an underscore", call::Create{"aaaaaaaa_aaaaaaaa", "x"}, false},
      {"Markdown of 1,048,576 bytes", call::Create{rid, repeat("m", 1'048'576)}, true},
      {"Markdown of 1,048,577 bytes", call::Create{rid, repeat("m", 1'048'577)}, false},
      {"Markdown with a zero byte", call::Create{rid, std::string("a\0b", 3)}, false},

      {"write", call::Write{rid, kNoteId, rev, "x", true}, true},
      {"write over upper-case hex", call::Write{rid, kNoteId, repeat("0123456789ABCDEF", 2), "x", false}, false},
      {"write over 31 digits", call::Write{rid, kNoteId, rev.substr(1), "x", false}, false},
      {"write over a non-hex letter", call::Write{rid, kNoteId, rev.substr(1) + "g", "x", false}, false},
      {"write with a bad request id", call::Write{"short", kNoteId, rev, "x", false}, false},
      {"write with a zero byte", call::Write{rid, kNoteId, rev, std::string(1, '\0'), false}, false},

      {"resolve nothing", call::Resolve{}, true},
      {"resolve 128 targets", call::Resolve{std::vector<std::string>(128, "t")}, true},
      {"resolve 129 targets", call::Resolve{std::vector<std::string>(129, "t")}, false},
      {"resolve an empty target", call::Resolve{{"a", ""}}, false},
      {"resolve a target of 512 bytes", call::Resolve{{repeat("t", 512)}}, true},
      {"resolve a target of 513 bytes", call::Resolve{{repeat("t", 513)}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(note_call_is_valid(c.call), c.valid) << c.name;
}

TEST(NoteCall, JsonForm) {
  using nomvel::json::read;
  using nomvel::json::write;
  // An absent id is accepted on reading, yet the writer spells it out as null, so this call does
  // not come back as the same text.
  const auto reveal = read<NoteCall>(R"({"kind":"reveal"})", nomvel::json::work_conventions);
  ASSERT_TRUE(reveal);
  EXPECT_EQ(*reveal, NoteCall{call::Reveal{}});
  EXPECT_EQ(write(NoteCall{call::Reveal{}}), R"({"kind":"reveal","id":null})");

  // The tag is the second key here, so key order is free. "settle" is left out and reads as false.
  // The ids "r" and "b" are far too short for note_call_is_valid, but reading does not apply those
  // bounds; a caller has to check them separately.
  const auto w = read<NoteCall>(
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","kind":"write","request_id":"r","base_revision":"b","markdown":"m"})",
      nomvel::json::work_conventions);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(*w, (NoteCall{call::Write{"r", kNoteId, "b", "m", false}}));

  const NoteCall pinned = call::SetPinned{kNoteId, true};
  EXPECT_EQ(write(pinned), R"({"kind":"set_pinned","id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","pinned":true})");
  // Compares the result of the read directly with the call, so a refusal also fails the check.
  EXPECT_EQ(read<NoteCall>(write(pinned), nomvel::json::work_conventions), pinned);
  // The list call keeps its values in a nested "query" object, unlike the other calls, whose
  // values stand beside "kind".
  EXPECT_EQ(write(list_call(5)), R"({"kind":"list","query":{"search":"","trashed":false,"after":null,"limit":5}})");

  // The tag is the lower-case name with underscores. "SetPinned" is how the registry names the
  // variant, and it is not accepted in JSON.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(
                read<NoteCall>(R"({"kind":"SetPinned","id":"x","pinned":true})", nomvel::json::work_conventions)),
            "unknown variant `SetPinned`, expected one of `list`, `get`, `create`, `write`, `set_pinned`, `trash`, "
            "`restore`, `delete`, `resolve`, `backlinks`, `reveal`");
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<NoteCall>(R"({"id":"x"})", nomvel::json::work_conventions)),
            "missing field `kind`");
  // The id of a get is required, in contrast to that of a reveal, which may be missing.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<NoteCall>(R"({"kind":"get"})", nomvel::json::work_conventions)),
            "missing field `id`");
  const auto not_object = read<NoteCall>(R"("list")", nomvel::json::work_conventions);
  // Stops here if the text was accepted, because the next line needs the error.
  ASSERT_FALSE(not_object);
  // Looks only for the part of the message that names the expected form, so the wording around it
  // may change.
  EXPECT_NE(not_object.error().message.find("internally tagged enum NoteCall"), std::string::npos)
      << not_object.error().message;
}

}  // namespace
