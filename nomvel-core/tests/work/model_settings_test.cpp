/*
 * Pins the JSON form of the model-settings types and the way the type registry describes them.
 * Round trips pair a JSON text with the value it stands for, and refusal returns the message
 * produced when a text can't be read as a given type. The registry tests add one or two root types
 * and then look up others by path, which works because adding a type also brings in the types it
 * refers to. The entry helpers give the same model once as a value and once as text, so they have
 * to be edited together.
 */
#include "nomvel/core/work/model_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_rows.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::core::work::model {
namespace work_model_settings_test {

using test_support::expect_round_trip;
using test_support::kRead;
using test_support::refusal;

// These five flags must match the list of booleans in entry(), in the same order: true, true,
// false, true, false.
constexpr const char* kSupports =
    R"({"tools":true,"vision":true,"prompt_cache":false,"reasoning":true,"native_search":false})";

WorkModelEntry entry() {
  return {"xai/grok-5",
          {WorkModelProvider::XAi, WorkModelWire::OpenAiResponses, "grok-5"},
          "Grok 5",
          {WorkModelRole::Lead, WorkModelRole::Decision},
          true,
          256000,
          8192,
          {true, true, false, true, false},
          std::nullopt};
}

// The price part goes in just before the closing brace, so a caller has to begin it with a comma.
// Left out, it gives an entry with no price key, which matches the nullopt in entry().
std::string entry_text(const std::string& price_part = "") {
  return std::string(R"({"id":"xai/grok-5","model":{"provider":"xai","wire":"open_ai_responses","model":"grok-5"},)") +
         R"("display_name":"Grok 5","roles":["lead","decision"],"recommended":true,"context_window":256000,)" +
         R"("max_output":8192,"supports":)" + kSupports + price_part + "}";
}

TEST(ModelSettings, EntriesWriteThePriceOnlyWhenKnown) {
  expect_round_trip(entry_text(), entry());
  WorkModelEntry priced = entry();
  // Prices are whole millionths of a dollar per million tokens: 3'000'000 stands for 3 dollars,
  // and 750'000 for 75 cents.
  priced.price = WorkModelPrice{3'000'000, 750'000, 15'000'000};
  expect_round_trip(entry_text(R"(,"price":{"input":3000000,"cached_input":750000,"output":15000000})"), priced);

  // Holds every key that entry_text() writes except supports, so the message can only be about
  // that one. The price is missing too, but it is optional.
  const std::string no_supports =
      R"({"id":"a","model":{"provider":"google","wire":"gemini","model":"m"},"display_name":"M","roles":[],)"
      R"("recommended":false,"context_window":1,"max_output":1})";
  EXPECT_EQ(refusal<WorkModelEntry>(no_supports), "missing field `supports`");
  // The price as a whole may be absent, but once it is present all three of its numbers are
  // required.
  EXPECT_EQ(refusal<WorkModelEntry>(entry_text(R"(,"price":{"input":1,"output":2})")), "missing field `cached_input`");
  EXPECT_EQ(refusal<WorkModelRole>(R"("Lead")"),
            "unknown variant `Lead`, expected one of `lead`, `page`, `light`, `decision`");
}

// The prices are described to the front-end as u32 through the override mark, while the JSON keeps plain numbers
// (the round trip above).
TEST(ModelSettings, PricesAreDescribedAsOverriddenU32) {
  json::Registry r;
  // Only the entry is added. The price type is found below because the entry refers to it.
  r.add<WorkModelEntry>();
  const auto* price = r.find("nomvel_core::work::model::WorkModelPrice");
  ASSERT_TRUE(price);
  // The text begins with a space because the registry keeps doc text exactly as it was given, so
  // the space must stay in the comparison.
  EXPECT_EQ(price->doc, " Per million tokens, in millionths of a US dollar.");
  EXPECT_EQ(test_support::field_names(*price), (std::vector<std::string>{"input", "cached_input", "output"}));
  for (const auto& f : price->fields) {
    EXPECT_EQ(f.type, json::TypeRef::primitive("u32")) << f.name;
    EXPECT_EQ(f.attributes, (std::vector<json::Attribute>{{"type_override", std::nullopt}})) << f.name;
  }
}

TEST(ModelSettings, ViewWritesEveryKeyWithNullsForNone) {
  // The view a refused caller gets.
  WorkModelsV1 empty;
  empty.profile = "p";
  empty.fault = WorkModelsFaultV1::Unavailable;
  expect_round_trip(std::string(R"({"version":1,"profile":"p","entries":[],)") +
                        R"("chosen":{"lead":null,"page":null,"light":null},)" +
                        R"("effective":{"lead":null,"page":null,"light":null},"providers":[],"fault":"unavailable",)" +
                        R"("efforts":[],"effort":null})",
                    empty);

  WorkModelsV1 full;
  full.profile = "01J0000000000000000000000P";
  full.entries = {entry()};
  full.chosen.lead = "xai/grok-5";
  // Chosen and effective are separate: only the lead is chosen here, while the page role still has
  // a model in effect and the light role has none in either.
  full.effective = {"xai/grok-5", "xai/grok-5", std::nullopt};
  // The unset third member leaves no key in the expected text, whereas an unset fault or effort of
  // the view is written as null. The empty base is written as an empty string.
  full.providers = {{WorkModelProvider::XAi, WorkKeyStateV1::Valid, std::nullopt, ""}};
  full.efforts = {{"xai/grok-5", {WorkModelReasoning::Low, WorkModelReasoning::XHigh, WorkModelReasoning::Max}}};
  full.effort = WorkModelReasoning::XHigh;
  expect_round_trip(std::string(R"({"version":1,"profile":"01J0000000000000000000000P","entries":[)") +
                        entry_text() + R"(],"chosen":{"lead":"xai/grok-5","page":null,"light":null},)" +
                        R"("effective":{"lead":"xai/grok-5","page":"xai/grok-5","light":null},)" +
                        R"("providers":[{"provider":"xai","key":"valid","base":""}],"fault":null,)" +
                        R"("efforts":[{"id":"xai/grok-5","levels":["low","xhigh","max"]}],"effort":"xhigh"})",
                    full);
  // The level is spelled "xhigh" without an underscore, and the spelling with one is refused
  // rather than taken as an alias.
  EXPECT_EQ(refusal<WorkModelEffortsV1>(R"({"id":"a","levels":["x_high"]})"),
            "unknown variant `x_high`, expected one of `low`, `medium`, `high`, `xhigh`, `max`");
}

TEST(ModelSettings, ViewVersionIsThirtyTwoBitAndReadsStoredSmallVersions) {
  // Views written while the version was 16-bit still read; the widest version round-trips and one past it is
  // refused.
  const auto view_text = [](std::string_view version) {
    // The version is passed in as text because the value one past the maximum, 4294967296, doesn't
    // fit the 32-bit field and could not be written through a view object.
    return std::string(R"({"version":)") + std::string(version) +
           R"(,"profile":"p","entries":[],"chosen":{"lead":null,"page":null,"light":null},)" +
           R"("effective":{"lead":null,"page":null,"light":null},"providers":[],"fault":null,"efforts":[],)" +
           R"("effort":null})";
  };
  // 65535 and 65536 lie on either side of the 16-bit limit, and 4294967295 is the largest 32-bit
  // value.
  for (const std::uint32_t version : {1u, 65535u, 65536u, 4294967295u}) {
    WorkModelsV1 view;
    view.version = version;
    view.profile = "p";
    expect_round_trip(view_text(std::to_string(version)), view);
  }
  // Only the presence of an error is checked here, so the wording of the range message is free to
  // change.
  EXPECT_FALSE(refusal<WorkModelsV1>(view_text("4294967296")).empty());

  json::Registry r;
  r.add<WorkModelsV1>();
  const auto* decl = r.find("nomvel_desktop_lib::work_models::WorkModelsV1");
  ASSERT_TRUE(decl);
  // Index 0 is the version, since the registry keeps fields in their declared order. A field added
  // in front of it would shift this index.
  EXPECT_EQ(decl->fields[0].type, json::TypeRef::primitive("u32"));
}

TEST(ModelSettings, MoreModelsOfOneProvider) {
  // A successful answer carries entries and a null fault; the second case has no entries and names
  // its fault. Both keys are written either way.
  expect_round_trip(std::string(R"({"provider":"xai","entries":[)") + entry_text() + R"(],"fault":null})",
                    WorkMoreModelsV1{WorkModelProvider::XAi, {entry()}, std::nullopt});
  expect_round_trip(std::string(R"({"provider":"open_router","entries":[],"fault":"rate_limited"})"),
                    WorkMoreModelsV1{WorkModelProvider::OpenRouter, {}, WorkModelsFaultV1::RateLimited});
}

TEST(ModelSettings, RegistryCarriesTheExplicitSpellings) {
  json::Registry r;
  r.add<WorkModelsV1>();
  r.add<WorkMoreModelsV1>();
  // With both roots added, every type that is referred to must have been registered, and no path
  // may have two differing definitions.
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());

  const auto* reasoning = r.find("nomvel_core::work::model::WorkModelReasoning");
  ASSERT_TRUE(reasoning);
  // Stops the test if the number of levels changes, since the lines below index into the list.
  ASSERT_EQ(reasoning->variants.size(), 5u);
  EXPECT_EQ(reasoning->variants[3].name, "XHigh");
  // The spelling is fixed for writing and reading separately, and both must agree or a written
  // value could not be read back. The level before it needs no such attribute.
  EXPECT_EQ(reasoning->variants[3].attributes,
            (std::vector<json::Attribute>{{"rename_write", "xhigh"}, {"rename_read", "xhigh"}}));
  EXPECT_TRUE(reasoning->variants[2].attributes.empty());
  const auto* provider = r.find("nomvel_core::work::model::WorkModelProvider");
  ASSERT_TRUE(provider);
  // Finds the provider by its position, so inserting or reordering variants ahead of it means
  // changing this index.
  EXPECT_EQ(provider->variants[5].attributes,
            (std::vector<json::Attribute>{{"rename_write", "xai"}, {"rename_read", "xai"}}));

  const auto* view = r.find("nomvel_desktop_lib::work_models::WorkModelsV1");
  ASSERT_TRUE(view);
  // This order also fixes the positions used below: index 4 is effective and index 8 is effort.
  EXPECT_EQ(test_support::field_names(*view), (std::vector<std::string>{"version", "profile", "entries", "chosen", "effective", "providers",
                                            "fault", "efforts", "effort"}));
  EXPECT_EQ(view->fields[4].doc, " What each role runs with now; null when no provider is usable.");
  EXPECT_EQ(view->fields[8].doc, " The effort the lead runs at now; null when its model takes none.");
  for (const char* path : {"nomvel_desktop_lib::work_models::WorkModelEffortsV1",
                           "nomvel_desktop_lib::work_models::WorkModelRolesV1",
                           "nomvel_desktop_lib::work_models::WorkProviderStatusV1",
                           "nomvel_desktop_lib::work_models::WorkMoreModelsV1", "nomvel_core::work::model::WorkModelEntry",
                           "nomvel_core::work::model::WorkModelPrice", "nomvel_core::work::model::WorkModelRole"}) {
    // The path is printed with a failure, and the loop goes on, so one run reports all the types
    // that are absent.
    EXPECT_NE(r.find(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace nomvel::core::work::model
