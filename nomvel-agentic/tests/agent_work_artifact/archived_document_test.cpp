#include "nomvel/agentic/agent_work_artifact/archived_document.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::agentic::agent_work_artifact {
namespace {

using namespace wires;
using Fault = std::optional<ArchiveFault>;
constexpr Fault kAccepted = std::nullopt;
constexpr Fault kUncertain = ArchiveFault::Uncertain;
constexpr Fault kCapacity = ArchiveFault::Capacity;

using archive_fixtures::text_source;

ArchivedSource preview_source(std::uint16_t id, std::uint8_t field, std::string role, std::string value,
                              std::uint64_t source_bytes, bool truncated) {
  auto s = text_source(id, "", field, std::move(role));
  s.content = ArchivedSourcePreview{std::move(value), source_bytes, truncated};
  return s;
}

ArchivedSource screenshot_source(std::uint16_t id) {
  return preview_source(id, 9, "document", std::string(kViewportScreenshotText), kViewportScreenshotText.size(), false);
}

// Version 2, one text source, one text field citing it.
ArchivedDocument base_document() {
  ArchivedDocument d;
  d.version = 2;
  d.id = {0x01, 0x8f};
  d.profile = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  d.key = {7};
  d.schema = 11;
  d.observation = 5;
  d.generation = 6;
  d.captured_millis = 1'000;
  d.sources = {text_source(1, "Price 12.50 EUR, details at /x")};
  d.fields = {ArchivedField{"title", ArchivedTextValue{"Lamp", {1}}}};
  return d;
}

std::vector<ArchivedField> text_row(std::size_t n, std::uint16_t source = 1) {
  std::vector<ArchivedField> row;
  for (std::size_t i = 0; i < n; ++i) row.push_back({"f" + std::to_string(i), ArchivedTextValue{"v", {source}}});
  return row;
}

struct DocumentCase {
  std::string name;
  std::function<void(ArchivedDocument&)> change;
  Fault expected;
};

void expect_cases(const std::vector<DocumentCase>& cases) {
  for (const auto& c : cases) {
    auto d = base_document();
    c.change(d);
    EXPECT_EQ(check_archived_document(d), c.expected) << c.name;
  }
}

TEST(ArchivedDocumentCheck, TitleAndIdentity) {
  expect_cases({
      {"base", [](auto&) {}, kAccepted},
      {"title under 7", [](auto& d) { d.page_title = "Shop", d.version = 7; }, kUncertain},
      {"title under 8", [](auto& d) { d.page_title = "Shop", d.version = 8; }, kAccepted},
      {"version 9", [](auto& d) { d.version = 9; }, kUncertain},
      {"version 0", [](auto& d) { d.version = 0; }, kUncertain},
      {"title with a tab", [](auto& d) { d.page_title = "a\tb", d.version = 8; }, kUncertain},
      {"title of 512 bytes", [](auto& d) { d.page_title = std::string(512, 't'), d.version = 8; }, kAccepted},
      {"title of 513 bytes", [](auto& d) { d.page_title = std::string(513, 't'), d.version = 8; }, kCapacity},
      {"empty title", [](auto& d) { d.page_title = "", d.version = 8; }, kUncertain},
      {"title with C1 control", [](auto& d) { d.page_title = "a\u0085b", d.version = 8; }, kUncertain},
      {"tab in a field text", [](auto& d) { std::get<ArchivedTextValue>(d.fields[0].value).value = "a\tb\nc"; },
       kAccepted},
      {"zero-width space in a field text",
       [](auto& d) { std::get<ArchivedTextValue>(d.fields[0].value).value = "a\u200bb"; }, kUncertain},
      {"all-zero id", [](auto& d) { d.id = {}; }, kUncertain},
      {"schema 0", [](auto& d) { d.schema = 0; }, kUncertain},
      {"generation 0", [](auto& d) { d.generation = 0; }, kUncertain},
  });
}

TEST(ArchivedDocumentCheck, Sources) {
  const auto add = [](ArchivedSource s) { return [s](ArchivedDocument& d) { d.sources.push_back(s); }; };
  expect_cases({
      {"repeated id", add(text_source(1, "x")), kUncertain},
      {"descending id", [](auto& d) { d.sources.insert(d.sources.begin(), text_source(2, "x")); }, kUncertain},
      {"version 1 with observation", [](auto& d) { d.version = 1; }, kUncertain},
      {"version 1 without",
       [](auto& d) {
         d.version = 1;
         d.sources[0].observation.reset(), d.sources[0].observation_generation.reset();
         d.sources[0].captured_millis.reset();
       },
       kAccepted},
      {"version 2 without observation", [](auto& d) { d.sources[0].observation.reset(); }, kUncertain},
      {"role menuitem", [](auto& d) { d.sources[0].role = "menuitem"; }, kUncertain},
      {"role menu_item", [](auto& d) { d.sources[0].role = "menu_item"; }, kAccepted},
      {"origin with a path", [](auto& d) { d.sources[0].origin = "https://a.example/x"; }, kUncertain},
      {"origin with a port", [](auto& d) { d.sources[0].origin = "https://a.example:8443/"; }, kAccepted},
      {"reference 0", [](auto& d) { d.sources[0].reference = 0; }, kUncertain},
      {"text under kind 4", [](auto& d) { d.sources[0].field = 4; }, kUncertain},
      {"boolean under kind 4",
       [](auto& d) {
         d.sources.push_back(text_source(2, "")), d.sources[1].field = 4;
         d.sources[1].content = ArchivedSourceBoolean{true};
       },
       kAccepted},
      {"kind-3 preview short but untruncated", add(preview_source(2, 3, "textbox", "abc", 4, false)), kUncertain},
      {"kind-3 preview cut", add(preview_source(2, 3, "textbox", "abc", 4, true)), kAccepted},
      {"kind 6 under version 3",
       [](auto& d) {
         d.version = 3, d.sources.push_back(preview_source(2, 6, "link", "https://a.example/x", 19, false));
       },
       kUncertain},
      {"kind 6 under version 4",
       [](auto& d) {
         d.version = 4, d.sources.push_back(preview_source(2, 6, "link", "https://a.example/x", 19, false));
       },
       kAccepted},
      {"kind 6 on an image",
       [](auto& d) {
         d.version = 4, d.sources.push_back(preview_source(2, 6, "image", "https://a.example/x", 19, false));
       },
       kUncertain},
      {"screenshot", add(screenshot_source(2)), kAccepted},
      {"screenshot under version 1",
       [](auto& d) {
         d.version = 1, d.sources = {screenshot_source(2)};
         d.sources[0].observation.reset(), d.sources[0].observation_generation.reset();
         d.sources[0].captured_millis.reset();
         d.fields.clear();
       },
       kUncertain},
      {"screenshot on a paragraph",
       [](auto& d) { d.sources.push_back(screenshot_source(2)), d.sources[1].role = "paragraph"; }, kUncertain},
      {"screenshot text one byte short",
       add(preview_source(2, 9, "document", std::string(kViewportScreenshotText.substr(1)), 100, false)), kUncertain},
      {"source texts of 32,768 bytes",
       [](auto& d) {
         d.sources = {text_source(1, std::string(8'192, 'a'))};
         for (std::uint16_t i = 2; i <= 4; ++i) d.sources.push_back(text_source(i, std::string(8'192, 'a')));
       },
       kAccepted},
      {"source texts of 32,769 bytes",
       [](auto& d) {
         d.sources = {text_source(1, std::string(8'192, 'a'))};
         for (std::uint16_t i = 2; i <= 4; ++i) d.sources.push_back(text_source(i, std::string(8'192, 'a')));
         d.sources.push_back(text_source(5, "a"));
       },
       kCapacity},
      {"one source text of 8,193 bytes", [](auto& d) { d.sources = {text_source(1, std::string(8'193, 'a'))}; },
       kCapacity},
  });
}

TEST(ArchivedDocumentCheck, Fields) {
  const auto rows = [](std::vector<std::vector<ArchivedField>> items) {
    return [items](ArchivedDocument& d) { d.version = 3, d.fields.push_back({"rows", ArchivedRows{items}}); };
  };
  expect_cases({
      {"rows", rows({text_row(2)}), kAccepted},
      {"rows under version 2",
       [](auto& d) {
         d.fields.push_back({"rows", ArchivedRows{{text_row(1)}}});
       },
       kUncertain},
      {"an empty row", rows({{}}), kUncertain},
      {"a row holding a text list", rows({{ArchivedField{"l", ArchivedTextList{{{"a", {1}}}, {1}}}}}), kUncertain},
      {"a row of 64 fields", rows({text_row(64)}), kAccepted},
      {"a row of 65 fields", rows({text_row(65)}), kUncertain},
      {"65 rows", rows(std::vector<std::vector<ArchivedField>>(65, text_row(1))), kUncertain},
      {"a name 1a", [](auto& d) { d.fields[0].name = "1a"; }, kUncertain},
      {"a name a_1", [](auto& d) { d.fields[0].name = "a_1"; }, kAccepted},
      {"a name of 65 bytes", [](auto& d) { d.fields[0].name = std::string(65, 'a'); }, kUncertain},
      {"a repeated name", [](auto& d) { d.fields.push_back(d.fields[0]); }, kUncertain},
      {"the same name in two rows", rows({text_row(1), text_row(1)}), kAccepted},
      {"names summing to 2,049 bytes",
       [](auto& d) {
         d.fields.clear();
         for (int i = 0; i < 32; ++i)
           d.fields.push_back({std::string(63, 'a') + char('A' + i), ArchivedTextValue{"v", {1}}});
         d.fields.push_back({"z", ArchivedTextValue{"v", {1}}});
       },
       kUncertain},
      {"five sources",
       [](auto& d) {
         for (std::uint16_t i = 2; i <= 5; ++i) d.sources.push_back(text_source(i, "x"));
         d.fields[0].value = ArchivedTextValue{"v", {1, 2, 3, 4, 5}};
       },
       kUncertain},
      {"four sources",
       [](auto& d) {
         for (std::uint16_t i = 2; i <= 4; ++i) d.sources.push_back(text_source(i, "x"));
         d.fields[0].value = ArchivedTextValue{"v", {4, 2, 3, 1}};
       },
       kAccepted},
      {"one source twice",
       [](auto& d) {
         d.fields[0].value = ArchivedTextValue{"v", {1, 1}};
       },
       kUncertain},
      {"no source",
       [](auto& d) {
         d.fields[0].value = ArchivedTextValue{"v", {}};
       },
       kUncertain},
      {"a missing source",
       [](auto& d) {
         d.fields[0].value = ArchivedTextValue{"v", {9}};
       },
       kUncertain},
      {"a text list item without a source",
       [](auto& d) {
         d.fields[0].value = ArchivedTextList{{{"a", {}}}, {1}};
       },
       kUncertain},
  });
}

TEST(ArchivedDocumentCheck, Values) {
  const auto value = [](ArchivedValue v, std::uint8_t version, std::vector<ArchivedSource> extra = {}) {
    return [v, version, extra](ArchivedDocument& d) {
      d.version = version, d.fields[0].value = v;
      for (const auto& s : extra) d.sources.push_back(s);
    };
  };
  const auto link = preview_source(2, 6, "link", "https://a.example/x", 19, false);
  expect_cases({
      {"url from a relative link in a text", value(ArchivedUrl{"https://a.example/x", {1}}, 4), kAccepted},
      {"url under version 3", value(ArchivedUrl{"https://a.example/x", {1}}, 3), kUncertain},
      {"url the text does not link", value(ArchivedUrl{"https://a.example/y", {1}}, 4), kUncertain},
      {"image from the same text", value(ArchivedImageUrl{"https://a.example/x", {1}}, 5), kUncertain},
      {"url from a link destination", value(ArchivedUrl{"https://a.example/x", {2}}, 4, {link}), kAccepted},
      {"image from a link destination", value(ArchivedImageUrl{"https://a.example/x", {2}}, 5, {link}), kUncertain},
      {"image from an image source",
       value(ArchivedImageUrl{"https://a.example/i.png", {2}}, 5,
             {preview_source(2, 7, "image", "https://a.example/i.png", 23, false)}),
       kAccepted},
      {"text citing the screenshot", value(ArchivedTextValue{"red", {2}}, 2, {screenshot_source(2)}), kAccepted},
      {"url citing the screenshot too", value(ArchivedUrl{"https://a.example/x", {1, 2}}, 4, {screenshot_source(2)}),
       kUncertain},
      {"money", value(ArchivedMoney{"12.50", "EUR", {1}}, 6), kAccepted},
      {"money under version 5", value(ArchivedMoney{"12.50", "EUR", {1}}, 5), kUncertain},
      {"money citing the screenshot", value(ArchivedMoney{"12.50", "EUR", {1, 2}}, 6, {screenshot_source(2)}),
       kUncertain},
      {"money from incomplete fields",
       [](auto& d) {
         d.version = 6, d.fields[0].value = ArchivedMoney{"12.50", "EUR", {1}};
         d.sources[0].fields_complete = false;
       },
       kUncertain},
      {"money the text does not hold", value(ArchivedMoney{"13.50", "EUR", {1}}, 6), kUncertain},
      {"money in lower case", value(ArchivedMoney{"12.50", "eur", {1}}, 6), kUncertain},
      // The text must show the amount itself beside its currency, not merely hold both somewhere.
      {"money that is the tail of the amount shown", value(ArchivedMoney{"2.50", "EUR", {1}}, 6), kUncertain},
      {"money with a leading zero", value(ArchivedMoney{"012.50", "EUR", {1}}, 6), kUncertain},
      {"money with more fraction digits than shown", value(ArchivedMoney{"12.500", "EUR", {1}}, 6), kAccepted},
      {"boolean citing the screenshot", value(ArchivedBoolean{true, {2}}, 2, {screenshot_source(2)}), kUncertain},
      {"257 values",
       [](auto& d) {
         d.version = 3;
         for (int r = 0; r < 4; ++r) d.fields.push_back({"r" + std::to_string(r), ArchivedRows{{text_row(64)}}});
       },
       kCapacity},
      {"256 values",
       [](auto& d) {
         d.version = 3;
         for (int r = 0; r < 3; ++r) d.fields.push_back({"r" + std::to_string(r), ArchivedRows{{text_row(64)}}});
         d.fields.push_back({"last", ArchivedRows{{text_row(63)}}});
       },
       kAccepted},
      {"65,537 value bytes",
       [](auto& d) {
         d.fields.clear();
         for (int i = 0; i < 8; ++i)
           d.fields.push_back({"t" + std::to_string(i), ArchivedTextValue{std::string(8'192, 'v'), {1}}});
         d.fields.push_back({"last", ArchivedTextValue{"v", {1}}});
       },
       kCapacity},
      {"1,025 references",
       [](auto& d) {
         d.version = 3;
         for (std::uint16_t i = 2; i <= 4; ++i) d.sources.push_back(text_source(i, "x"));
         std::vector<ArchivedField> row;
         for (int i = 0; i < 64; ++i) row.push_back({"f" + std::to_string(i), ArchivedTextValue{"v", {1, 2, 3, 4}}});
         for (int r = 0; r < 4; ++r) d.fields.push_back({"r" + std::to_string(r), ArchivedRows{{row}}});
       },
       kCapacity},
  });
}

TEST(ArchiveText, ControlsInvisiblesAndSecrets) {
  struct Case {
    std::string text;
    std::size_t limit;
    Fault expected;
  };
  const std::vector<Case> cases = {
      {"plain", 5, kAccepted},
      {"plain!", 5, kCapacity},
      {"tab\tand\nline", 64, kAccepted},
      {"carriage\rreturn", 64, kUncertain},
      {"del\x7f", 64, kUncertain},
      {"soft\u00adhyphen", 64, kUncertain},
      {"bidi\u202e", 64, kUncertain},
      {"tag\U000E0041", 64, kUncertain},
      {"bom\ufeff", 64, kUncertain},
      {"caf\u00e9 \u20ac", 64, kAccepted},
      {"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----", 256, kUncertain},
  };
  for (const auto& c : cases) EXPECT_EQ(check_archive_text(c.text, c.limit), c.expected) << c.text;
}

TEST(ArchiveFaults, NamesAndTheRefusalLine) {
  EXPECT_EQ(archive_fault_name(ArchiveFault::Unavailable), "Unavailable");
  EXPECT_EQ(archive_fault_name(ArchiveFault::Shutdown), "Shutdown");
  EXPECT_EQ(archive_refusal_log_line(ArchiveFault::Capacity),
            "work: phase=page event=terminal_refused stage=artifact_publication error=Capacity; content=redacted");
  EXPECT_EQ(archived_roles().size(), 29u);
  EXPECT_EQ(source_field_kind_name(9), "viewport_image");
  EXPECT_EQ(source_field_kind_name(10), "");
  EXPECT_EQ(kViewportScreenshotText.size(), 101u);
}

// --- stored archives ----------------------------------------------------------------------------------------------

StoredArchiveRow row_for(const ArchivedDocument& d, const std::string& text) {
  return {d.key, d.id, d.profile, core::work::sha256_digest(text), text.size()};
}

ArchivedDocument document_with_rows() {
  auto d = base_document();
  d.version = 3;
  d.fields.push_back({"items", ArchivedRows{{text_row(1), text_row(2)}}});
  d.fields.push_back({"more", ArchivedRows{{text_row(3)}}});
  return d;
}

TEST(StoredArchive, OpensOnlyWhatTheWriterWrites) {
  const auto d = document_with_rows();
  const auto text = *write_archived_document(d);
  ASSERT_EQ(text.rfind(R"({"version":3,"id":[1,143,0,)", 0), 0u) << text;
  const auto opened = open_stored_archive(row_for(d, text), text);
  ASSERT_TRUE(opened.archive);
  EXPECT_EQ(opened.archive->document, d);

  // One extra space still parses, but is not the canonical form.
  auto spaced = text;
  spaced.insert(1, " ");
  ASSERT_TRUE(json::read<ArchivedDocument>(spaced, json::persisted));
  // An integer kind inside a row.
  auto positional = text;
  const auto at = positional.find(R"("kind":"text")", positional.find(R"("items")"));
  positional.replace(at, 13, R"("kind":4)");

  struct Case {
    std::string name;
    std::function<void(StoredArchiveRow&)> row;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"extra space", [&](auto& r) { r = row_for(d, spaced); }, spaced},
      {"integer kind in a row", [&](auto& r) { r = row_for(d, positional); }, positional},
      {"length unlike the row's", [](auto& r) { r.length += 1; }, text},
      {"digest unlike the row's", [](auto& r) { r.digest[0] ^= 1; }, text},
      {"another key", [](auto& r) { r.key[1] = 9; }, text},
      {"another id", [](auto& r) { r.id[2] = 9; }, text},
      {"another profile", [](auto& r) { r.profile = "01HYYYYYYYYYYYYYYYYYYYYYYY"; }, text},
      {"over 262,144 bytes", [&](auto& r) { r = row_for(d, text + std::string(kMaxArchiveJsonBytes, ' ')); },
       text + std::string(kMaxArchiveJsonBytes, ' ')},
  };
  for (const auto& c : cases) {
    auto row = row_for(d, text);
    c.row(row);
    const auto refused = open_stored_archive(row, c.text);
    EXPECT_FALSE(refused.archive) << c.name;
    EXPECT_EQ(refused.fault, ArchiveFault::Uncertain) << c.name;
  }
  // A document the checker refuses opens with the checker's kind.
  auto crowded = base_document();
  crowded.sources = {text_source(1, std::string(8'192, 'a'))};
  for (std::uint16_t i = 2; i <= 5; ++i) crowded.sources.push_back(text_source(i, std::string(8'192, 'a')));
  const auto crowded_text = *write_archived_document(crowded);
  EXPECT_EQ(open_stored_archive(row_for(crowded, crowded_text), crowded_text).fault, ArchiveFault::Capacity);
}

TEST(StoredArchive, ArrayForms) {
  const std::string source = R"([true,5,6,1000,1,"https://a.example/","paragraph",2,[1,2,3,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                             R"(1,1,0,1,1,1,1,false,["text","x"])";
  auto read = json::read<ArchivedSource>(source + "]", json::persisted);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (ArchivedSource{text_source(1, "x")}));
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::vector<Case> source_cases = {
      {R"([true,5,6,1000,1,"https://a.example/","link",2])",
       "invalid length 8, expected struct ArchivedSource with 18 elements"},
      {source + ",0]", "trailing characters"},
  };
  for (const auto& c : source_cases) {
    auto refused = json::read<ArchivedSource>(c.text, json::persisted);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message, c.failure) << c.text;
  }
  auto document = json::read<ArchivedDocument>(
      R"([null,2,[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"01HZZZZZZZZZZZZZZZZZZZZZZZ"])", json::persisted);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message, "invalid length 4, expected struct ArchivedDocument with 11 elements");
}

// What the opener's reader alone takes from a stored text, before the checker and the byte comparison: the written
// form of the base document with one change each.
TEST(StoredArchive, TheReaderOfTheWrittenForm) {
  const auto d = base_document();
  const std::string written = *write_archived_document(d);
  const std::string id_key = R"("id":[1,143,0,0,0,0,0,0,0,0,0,0,0,0,0,0])";
  const std::string source_head = R"({"fields_complete":true,"observation":5,"observation_generation":6,)"
                                  R"("captured_millis":1000,)";
  ASSERT_NE(written.find(id_key), std::string::npos) << written;
  ASSERT_NE(written.find(source_head), std::string::npos) << written;
  ASSERT_NE(written.find(R"("profile":"01HZZZZZZZZZZZZZZZZZZZZZZZ")"), std::string::npos) << written;
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = written;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const auto with_profile = [&](const std::string& profile) {
    return replaced(R"("profile":"01HZZZZZZZZZZZZZZZZZZZZZZZ")", R"("profile":")" + profile + "\"");
  };
  struct Case {
    std::string name;
    std::string text;
    std::string failure;  // the reader's message; empty: reads
    std::function<void(const ArchivedDocument&)> check = [](const ArchivedDocument&) {};
  };
  const std::vector<Case> cases = {
      {"no title", written, "", [](const auto& read) { EXPECT_EQ(read.page_title, std::nullopt); }},
      {"a null title", replaced("{", R"({"page_title":null,)"), "",
       [](const auto& read) { EXPECT_EQ(read.page_title, std::nullopt); }},
      {"an id of 15 numbers", replaced(id_key, R"("id":[1,143,0,0,0,0,0,0,0,0,0,0,0,0,0])"), "refused"},
      {"an id of 17 numbers", replaced(id_key, R"("id":[1,143,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"), "refused"},
      {"an id holding 256", replaced(id_key, R"("id":[256,143,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"), "refused"},
      {"a profile in lower case", with_profile("01hzzzzzzzzzzzzzzzzzzzzzzz"), "",
       [&](const auto& read) { EXPECT_EQ(read.profile, d.profile); }},
      {"a profile of 25 characters", with_profile(std::string(25, 'Z')), "invalid ProfileId"},
      {"a profile of 27 characters", with_profile("0" + std::string(26, 'Z')), "invalid ProfileId"},
      {"a profile holding I", with_profile("01HZZZZZZZZZZZZZZZZZZZZZZI"), "invalid ProfileId"},
      {"a profile holding L", with_profile("01HZZZZZZZZZZZZZZZZZZZZZZL"), "invalid ProfileId"},
      {"a profile holding O", with_profile("01HZZZZZZZZZZZZZZZZZZZZZZO"), "invalid ProfileId"},
      {"a profile holding u", with_profile("01HZZZZZZZZZZZZZZZZZZZZZZu"), "invalid ProfileId"},
      {"a twelfth document key", replaced("{", R"({"note":1,)"), "unknown field `note`"},
      {"a nineteenth source key", replaced(R"("browser_derived":false)", R"("browser_derived":false,"note":1)"),
       "unknown field `note`"},
      {"a source without its four optional keys", replaced(source_head, "{"), "",
       [](const auto& read) {
         ASSERT_EQ(read.sources.size(), 1u);
         EXPECT_EQ(read.sources[0].fields_complete, std::nullopt);
         EXPECT_EQ(read.sources[0].observation, std::nullopt);
         EXPECT_EQ(read.sources[0].observation_generation, std::nullopt);
         EXPECT_EQ(read.sources[0].captured_millis, std::nullopt);
         EXPECT_EQ(read.sources[0].reference, 1);
       }},
      {"a source with its optional keys null",
       replaced(source_head,
                R"({"fields_complete":null,"observation":null,"observation_generation":null,"captured_millis":null,)"),
       "", [](const auto& read) { EXPECT_EQ(read.sources[0].observation, std::nullopt); }},
      {"a source without reference", replaced(R"("reference":1,)", ""), "missing field `reference`"},
      {"empty fields and sources",
       [] {
         auto empty = base_document();
         empty.fields.clear();
         empty.sources.clear();
         return *write_archived_document(empty);
       }(),
       "",
       [](const auto& read) {
         EXPECT_TRUE(read.fields.empty());
         EXPECT_TRUE(read.sources.empty());
       }},
      {"text after the document", written + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::read<ArchivedDocument>(c.text, json::persisted);
    if (c.failure.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      c.check(*read);
    } else if (c.failure == "refused") {
      EXPECT_FALSE(read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().message.starts_with(c.failure)) << read.error().message;
    }
  }

  // A profile in lower case names the row's profile, and still is not the form the writer writes.
  const std::string lower = with_profile("01hzzzzzzzzzzzzzzzzzzzzzzz");
  const auto opened = open_stored_archive(row_for(d, lower), lower);
  EXPECT_FALSE(opened.archive);
  EXPECT_EQ(opened.fault, ArchiveFault::Uncertain);
}

TEST(StoredArchive, RowSeals) {
  const auto d = document_with_rows();
  const auto text = *write_archived_document(d);
  const auto opened = open_stored_archive(row_for(d, text), text);
  ASSERT_TRUE(opened.archive);
  ASSERT_EQ(archived_row_count(d), 3u);

  // By hand: tag, zero byte, id, digest, index 2 little-endian, and the row's own JSON.
  std::string framed("nomvel.work.archived-row.v0001");
  framed.push_back('\0');
  framed.append(reinterpret_cast<const char*>(d.id.data()), 16);
  const auto digest = core::work::sha256_digest(text);
  framed.append(reinterpret_cast<const char*>(digest.data()), 32);
  framed.append("\x02\x00", 2);
  framed += R"([{"name":"f0","value":{"kind":"text","value":"v","sources":[1]}},)"
            R"({"name":"f1","value":{"kind":"text","value":"v","sources":[1]}},)"
            R"({"name":"f2","value":{"kind":"text","value":"v","sources":[1]}}])";
  EXPECT_EQ(seal_archived_source(*opened.archive, 2), core::work::sha256_digest(framed));
  EXPECT_NE(seal_archived_source(*opened.archive, 0), seal_archived_source(*opened.archive, 1));
  EXPECT_EQ(seal_archived_source(*opened.archive, 3), std::nullopt);
}

// --- archiving ----------------------------------------------------------------------------------------------------

namespace archiving {

const core::Ulid kProfile{0x0190'0000'0000'0001, 2};
const SnapshotIdentity kSnapshot{{1, 1}, {2, 2}};

ObservedNode node(std::uint16_t source_id, std::uint8_t field_kind, std::string role, ArchivedSourceContent content) {
  ObservedNode n;
  n.profile = kProfile;
  n.context = {9, 9};
  n.source_id = source_id;
  n.reference = source_id;
  n.fields_complete = true;
  n.field_kind = field_kind;
  n.origin = "https://a.example/";
  n.role = std::move(role);
  n.context_generation = n.navigation_epoch = n.frame_generation = n.invocation = n.snapshot = 1;
  n.content = std::move(content);
  return n;
}

ObservedRefs refs(std::uint16_t start, std::uint8_t count) { return {kSnapshot, start, count}; }

// Node 0 is a text (source 3), node 1 a link's destination (source 1); the table's third entry is past the nodes.
ObservedExtraction extraction() {
  ObservedExtraction e;
  e.schema = 4;
  e.observation = 5;
  e.generation = 6;
  e.captured_millis = 1'000;
  e.snapshot = kSnapshot;
  e.reference_table = {0, 1, 7, 0};
  e.nodes = {node(3, 1, "paragraph", ArchivedSourceText{"Price 12.50 EUR at /x"}),
             node(1, 5, "link", ArchivedSourcePreview{"https://a.example/x", 19, false})};
  e.fields = {{"title", ObservedText{"Lamp", refs(0, 1)}},
              {"tags", ObservedTextList{{{"red", refs(3, 1)}}, refs(0, 1)}}};
  return e;
}

const ArchiveCallerContext kCaller{{4, 4}, {9, 9}, true};

std::expected<ArchiveRecord, ArchiveFault> archive(const ObservedExtraction& e,
                                                   const ArchiveCallerContext& caller = kCaller) {
  return archive_observed_value(caller, core::ids::ProfileId(kProfile), e);
}

ArchivedDocument opened(const ArchiveRecord& record) {
  const StoredArchiveRow row{record.key, record.id, core::ids::ProfileId(kProfile).to_string(), record.digest,
                             record.length};
  auto open = open_stored_archive(row, *record.json);
  EXPECT_TRUE(open.archive) << *record.json;
  return open.archive ? open.archive->document : ArchivedDocument{};
}

TEST(ArchiveObservedValue, VersionsAndSources) {
  struct Case {
    std::string name;
    std::function<void(ObservedExtraction&)> change;
    std::uint8_t version;
    bool fields_complete;
  };
  const std::vector<Case> cases = {
      {"text and text lists", [](auto&) {}, 2, false},
      {"a rows field",
       [](auto& e) {
         e.fields.push_back({"rows", ObservedRows{{{{"t", ObservedText{"x", refs(0, 1)}}}}}});
       },
       3, false},
      {"a url from a text's relative link",
       [](auto& e) {
         e.fields.push_back({"link", ObservedUrl{"https://a.example/x", refs(0, 1)}});
       },
       4, false},
      {"a url from a link destination",
       [](auto& e) {
         e.fields.push_back({"link", ObservedUrl{"https://a.example/x", refs(1, 1)}});
       },
       4, false},
      {"money inside a row",
       [](auto& e) {
         e.fields.push_back({"rows", ObservedRows{{{{"price", ObservedMoney{"12.50", "EUR", refs(0, 1)}}}}}});
         e.fields.push_back({"link", ObservedUrl{"https://a.example/x", refs(1, 1)}});
       },
       6, true},
      {"a title", [](auto& e) { e.page_title = "Lamp shop"; }, 8, false},
  };
  for (const auto& c : cases) {
    auto e = extraction();
    c.change(e);
    const auto record = archive(e);
    ASSERT_TRUE(record) << c.name << ": " << archive_fault_name(record.error());
    EXPECT_EQ(record->digest, core::work::sha256_digest(*record->json)) << c.name;
    EXPECT_EQ(record->key, kCaller.key) << c.name;
    const auto d = opened(*record);
    EXPECT_EQ(d.version, c.version) << c.name;
    EXPECT_NE(d.id, (std::array<std::uint8_t, 16>{})) << c.name;
    for (const auto& s : d.sources) {
      EXPECT_EQ(s.fields_complete.has_value(), c.fields_complete) << c.name;
      EXPECT_EQ(s.observation, 5u) << c.name;
    }
  }
}

TEST(ArchiveObservedValue, SharedSourcesOnceAscending) {
  auto e = extraction();
  e.fields.push_back({"link", ObservedUrl{"https://a.example/x", refs(0, 2)}});
  const auto record = archive(e);
  ASSERT_TRUE(record);
  const auto d = opened(*record);
  ASSERT_EQ(d.sources.size(), 2u);
  EXPECT_EQ(d.sources[0].id, 1);
  EXPECT_EQ(d.sources[1].id, 3);
  EXPECT_EQ(d.sources[1].field, 2);
  EXPECT_EQ(std::get<ArchivedUrl>(d.fields[2].value).sources, (std::vector<std::uint16_t>{3, 1}));
  EXPECT_EQ(d.profile, core::ids::ProfileId(kProfile).to_string());
}

TEST(ArchiveObservedValue, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ObservedExtraction&, ArchiveCallerContext&)> change;
    ArchiveFault fault;
  };
  const std::vector<Case> cases = {
      {"another profile", [](auto& e, auto&) { e.nodes[0].profile.lo = 3; }, ArchiveFault::Transition},
      {"another context", [](auto& e, auto&) { e.nodes[0].context[0] = 1; }, ArchiveFault::Transition},
      {"an excluded node", [](auto& e, auto&) { e.nodes[0].exclusion = 1; }, ArchiveFault::Transition},
      {"a pending extraction", [](auto& e, auto&) { e.pending = true; }, ArchiveFault::Transition},
      {"a caller not completed", [](auto&, auto& c) { c.completed = false; }, ArchiveFault::Transition},
      {"a slice past the table", [](auto& e, auto&) { std::get<ObservedText>(e.fields[0].value).refs = refs(3, 2); },
       ArchiveFault::Uncertain},
      {"another snapshot",
       [](auto& e, auto&) { std::get<ObservedText>(e.fields[0].value).refs.snapshot.second.lo = 9; },
       ArchiveFault::Uncertain},
      {"references all past the nodes",
       [](auto& e, auto&) { std::get<ObservedText>(e.fields[0].value).refs = refs(2, 1); }, ArchiveFault::Uncertain},
      {"an item of another snapshot",
       [](auto& e, auto&) { std::get<ObservedTextList>(e.fields[1].value).items[0].refs.snapshot = {}; },
       ArchiveFault::Uncertain},
  };
  for (const auto& c : cases) {
    auto e = extraction();
    auto caller = kCaller;
    c.change(e, caller);
    const auto record = archive(e, caller);
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), c.fault) << c.name;
  }
}

}  // namespace archiving

}  // namespace
}  // namespace nomvel::agentic::agent_work_artifact
