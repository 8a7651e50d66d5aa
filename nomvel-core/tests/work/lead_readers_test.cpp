// The records that the lead reads back, and the few written forms whose left-out keys matter to a reader on the
// other side.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/core/work/steps_json.hpp"

namespace nomvel::core::work {
namespace lead_readers_test {

// The lead's readers take a record's array form too, so they read under the persisted rules.
template <class T>
std::string refusal_of(std::string_view text) {
  // Differs from the shared refusal helper in the rules it passes: these accept positional arrays
  // and, as the browse value test shows, refuse a stray key that the Work conventions pass over.
  auto r = json::read<T>(text, json::persisted);
  return r ? std::string("(read)") : r.error().message;
}

// Both views point at string literals, which outlive the table.
struct RefusalRow {
  std::string_view json;
  std::string_view message;
};

// The member order id, kind, offset, limit is part of the format, because an array carries no
// names. Moving a member in the struct's declaration would change what a positional text means.
TEST(LeadBlockArgs, ReadArgsDefaultsAndPositionalForm) {
  // With just "kind" sent, the offset falls back to 0 while id and limit stay empty, so a reader
  // can tell that no limit was given.
  auto bare = json::read<lead::ReadArgs>(R"({"kind":"table"})", json::persisted);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(*bare, (lead::ReadArgs{std::nullopt, "table", 0, std::nullopt}));

  // The same four members by position: "b1" is the id, 0 the offset and 5 the limit.
  auto positional = json::read<lead::ReadArgs>(R"(["b1","table",0,5])", json::persisted);
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (lead::ReadArgs{"b1", "table", 0, 5}));
}

// Changed values and appended rows are kept as JSON text instead of being parsed into a type, so
// objects, strings, numbers and null can sit side by side and are written back unchanged.
TEST(LeadBlockArgs, ReviseArgsWithChangesAndAppendedRowsKeepsTheValuesAsSent) {
  auto args = json::read<lead::ReviseArgs>(
      R"({"id":"b","revision":"7","changes":[{"index":2,"field":"cell","column":1,"value":{"a":[1,true]}},)"
      R"({"index":0,"field":"done","column":null,"value":null}],"append":["row",3]})",
      json::persisted);
  ASSERT_TRUE(args) << args.error().to_string();
  // Checked with ASSERT because the lines below index into the list, and indexing past its end is
  // undefined.
  ASSERT_EQ(args->changes.size(), 2u);
  EXPECT_EQ(args->changes[0].column, 1u);
  // The nested object comes through as text, with its inner array intact.
  EXPECT_EQ(args->changes[0].value.json, R"({"a":[1,true]})");
  EXPECT_EQ(args->changes[1].column, std::nullopt);
  // A null value is a value here: it is held as the four letters null. Leaving the key out is
  // different and is refused in the test below.
  EXPECT_EQ(args->changes[1].value.json, "null");
  ASSERT_EQ(args->append.size(), 2u);
  // The quotes belong to the kept text, which separates the string "row" from a bare word.
  EXPECT_EQ(args->append[0].json, R"("row")");
  EXPECT_EQ(json::write(*args),
            R"({"id":"b","revision":"7","changes":[{"index":2,"field":"cell","column":1,"value":{"a":[1,true]}},)"
            R"({"index":0,"field":"done","column":null,"value":null}],"append":["row",3]})");

  // Both lists may be left out and then read as empty; id and revision may not.
  auto minimal = json::read<lead::ReviseArgs>(R"({"id":"b","revision":"7"})", json::persisted);
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_TRUE(minimal->changes.empty());
  EXPECT_TRUE(minimal->append.empty());
}

// Keys are matched by exact case, so "Limit" is unknown although "limit" exists. Arrays must have
// the full length: two elements are too few, with 3 as the length in the message, and a fifth
// element is reported as trailing characters.
TEST(LeadBlockArgs, Refusals) {
  const RefusalRow rows[] = {
      {R"({"kind":"table","Limit":5})", "unknown field `Limit`, expected one of `id`, `kind`, `offset`, `limit`"},
      {R"(["b1","table"])", "invalid length 3, expected struct ReadArgs with 4 elements"},
      {R"(["b1","table",0,5,6])", "trailing characters"},
      {R"({"offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"("table")", "invalid type: string \"table\", expected struct ReadArgs"},
  };
  for (const auto& row : rows) {
    // Compares just the start of the message, cut to the length of the expected text, so that
    // anything the reader adds after it does not matter. A shorter message still fails, because
    // substr then returns it whole and the two differ.
    EXPECT_EQ(refusal_of<lead::ReadArgs>(row.json).substr(0, row.message.size()), row.message) << row.json;
  }
  // The third row has a null column, which is allowed, and no value, which is not.
  const RefusalRow revise[] = {
      {R"({"id":"b"})", "missing field `revision`"},
      {R"({"id":"b","revision":"7","note":""})",
       "unknown field `note`, expected one of `id`, `revision`, `changes`, `append`"},
      {R"({"id":"b","revision":"7","changes":[{"index":0,"field":"f","column":null}]})", "missing field `value`"},
      {R"({"id":"b","revision":"7","changes":[{"index":0,"field":"f","value":1,"row":0}]})",
       "unknown field `row`, expected one of `index`, `field`, `column`, `value`"},
  };
  // Here the whole message has to match, with no cut.
  for (const auto& row : revise) EXPECT_EQ(refusal_of<lead::ReviseArgs>(row.json), row.message) << row.json;
}

TEST(ModelCatalogueJson, OnlyTheTenProviderTextsAndCapabilityKeysBeyondTheFiveAreIgnored) {
  // These spellings are the stored form. Each is read and must be written back as the same text.
  const char* const known[] = {"open_ai", "anthropic", "google",  "deep_seek", "open_router",
                               "xai",     "mistral",   "groq",    "cerebras",  "compatible"};
  for (const char* text : known) {
    const std::string json = std::string("\"") + text + "\"";
    auto provider = json::read<model::WorkModelProvider>(json, json::persisted);
    ASSERT_TRUE(provider) << text;
    EXPECT_EQ(json::write(*provider), json);
  }
  const std::string expected =
      ", expected one of `open_ai`, `anthropic`, `google`, `deep_seek`, `open_router`, `xai`, `mistral`, `groq`, "
      "`cerebras`, `compatible`";
  // Near misses in case or underscores: "openai" lacks the underscore of "open_ai", and "x_ai" has
  // one too many.
  for (const char* text : {"OpenAI", "openai", "Open_AI", "x_ai"}) {
    EXPECT_EQ(refusal_of<model::WorkModelProvider>(std::string("\"") + text + "\""),
              std::string("unknown variant `") + text + "`" + expected);
  }

  // "audio" is a sixth key that the type does not know. It is passed over under these conventions,
  // and the flags beside it must still land in their own members.
  auto supports = json::read<model::WorkModelSupports>(
      R"({"tools":true,"vision":false,"prompt_cache":true,"reasoning":false,"native_search":true,"audio":true})",
      json::work_conventions);
  ASSERT_TRUE(supports) << supports.error().to_string();
  EXPECT_TRUE(supports->native_search);
  EXPECT_FALSE(supports->vision);
}

TEST(BrowseValueJson, TagsExtraKeysAndOtherForms) {
  using collection::WorkBrowseValue;
  // A key beside a tag without fields is passed over under the Work record conventions, refused when stored.
  auto url = json::read<WorkBrowseValue>(R"({"kind":"url","label":"x"})", json::work_conventions);
  ASSERT_TRUE(url) << url.error().to_string();
  EXPECT_TRUE(std::holds_alternative<collection::browse_value::Url>(*url));
  const auto stored = json::read<WorkBrowseValue>(R"({"kind":"url","label":"x"})", json::persisted);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "unknown field `label`, there are no fields");
  // In array form the tag comes first and the variant's members follow by position, so the inner
  // list is the one member of Money. The tag does not count towards the length, which is why
  // ["money"] alone is reported as length 0.
  auto money = json::read<WorkBrowseValue>(R"(["money",["EUR"]])", json::persisted);
  ASSERT_TRUE(money) << money.error().to_string();
  EXPECT_EQ(std::get<collection::browse_value::Money>(*money).currencies, std::vector<std::string>{"EUR"});

  const std::string variants = ", expected one of `text`, `money`, `url`, `image_url`";
  const std::string not_object = ", expected internally tagged enum WorkBrowseValue";
  const RefusalRow rows[] = {
      {R"({"kind":"money","permitted_currencies":["EUR"],"label":"x"})",
       "unknown field `label`, expected `permitted_currencies`"},
      {R"({"kind":"Url"})", "unknown variant `Url`"},
      {R"({"label":"x"})", "missing field `kind`"},
      {"null", "invalid type: null"},
      {"true", "invalid type: boolean `true`"},
      {"3", "invalid type: integer `3`"},
      {R"("url")", "invalid type: string \"url\""},
      {R"(["money"])", "invalid length 0, expected struct variant WorkBrowseValue::Money with 1 element"},
  };
  // The rows hold the part of the message that differs; the common endings are added here by how
  // the message starts. For "Url" the full text becomes the unknown variant message followed by
  // the four known tags. Messages with other beginnings are compared as they stand.
  for (const auto& row : rows) {
    std::string message(row.message);
    if (message.starts_with("unknown variant")) message += variants;
    if (message.starts_with("invalid type")) message += not_object;
    EXPECT_EQ(refusal_of<WorkBrowseValue>(row.json), message) << row.json;
  }
}

// The category was never set here yet is written as "communication", so a default value still
// appears in the text.
TEST(WrittenForms, ConfirmationAndArtifactLeaveOutOnlyWhatTheyMay) {
  runtime::WorkConfirmV1 confirm;
  confirm.site = "mail.example";
  confirm.headline = "Send";
  confirm.action = "press Send";
  EXPECT_EQ(json::write(confirm),
            R"({"site":"mail.example","category":"communication","headline":"Send","action":"press Send"})");

  artifact::WorkArtifactV1 artifact;
  artifact.data = WorkAnswerData{};
  // The leading comma and closing brace in the search text pin these three keys, in this order, to
  // the end of an object.
  const std::string text = json::write(artifact);
  EXPECT_NE(text.find(R"(,"evidence":[],"review":"mechanical","presentation":"automatic"})"), std::string::npos)
      << text;
  // This key is left out for a default answer, unlike the empty evidence list, which is written.
  EXPECT_EQ(text.find("general_knowledge"), std::string::npos);
  EXPECT_EQ(artifact_kind_name(artifact.data), "answer");
}

}  // namespace lead_readers_test
}  // namespace nomvel::core::work
