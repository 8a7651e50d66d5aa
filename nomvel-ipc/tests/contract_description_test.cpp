// The rules every record of the front-end contract follows, over small records of this test's own: how a record is
// entered in the type registry, and which keys its JSON form must, may and does carry.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::contract_description_test {

// Declares small types through the json builders, then checks each from two sides: how a
// json::Registry describes it, and what json::write and read_back make of it as text. read_back
// gives either the value written out again or a string starting with "refused: ", so one string
// comparison covers success and refusal alike. Each registry test fills a Registry of its own, so
// tests depend on no order among themselves. Declarations and lookups share this module string:
// path_of joins it to a type's name to form the path the registry is searched by.
constexpr std::string_view kModule = "nomvel_ipc::contract_test";

using refusal_text::read_back;

// ---- Test records ------------------------------------------------------------------------------------------------

struct Presence {
  std::string name;
  // note and label have the same C++ type and differ only in their declaration: an empty note is
  // written as null, an empty label drops its key.
  std::optional<std::string> note;
  std::uint32_t count = 0;
  // The initialiser and the wire default differ on purpose of the rules under test: a Presence
  // built in C++ starts at 0, while one read from text without the key gets the declared 5.
  std::uint8_t level = 0;
  std::optional<std::string> label;
  std::uint32_t last7_days = 0;
};
NOMVEL_JSON_TYPE(Presence) {
  using T = Presence;
  // Field order here is the order of the written keys, whatever order the input had. json_key
  // applies to the field just before it, so only last7_days gets a separate wire name.
  static const auto& decl = json::record<T>(kModule, "Presence")
                                .field("name", &T::name, json::required)
                                .field("note", &T::note, json::null_when_none)
                                .field("count", &T::count, json::default_when_missing)
                                .field("level", &T::level, json::default_to(std::uint8_t{5}))
                                .field("label", &T::label, json::omit_when_none)
                                .field("last7_days", &T::last7_days, json::required)
                                .json_key("last7Days")
                                .build();
  return decl;
}

enum class SignIn : std::uint8_t { Password, OAuth, Legacy };
NOMVEL_JSON_TYPE(SignIn) {
  // A json_name given on a value wins over the rename rule. The rule alone would make OAuth into
  // o_auth, which is why oauth is spelled out. Legacy stays a C++ enumerator but has no wire form,
  // and refusals do not list it among the accepted names.
  static const auto& decl = json::enumeration<SignIn>(kModule, "SignIn")
                                .rename_all(json::Rename::SnakeCase)
                                .value(SignIn::Password, "Password")
                                .value(SignIn::OAuth, "OAuth", {}, {.json_name = "oauth"})
                                .value(SignIn::Legacy, "Legacy", {}, {.json_name = {}, .never_written = true, .never_read = true, .skip = true})
                                .build();
  return decl;
}

namespace step {
struct Walk {};
struct Jump {
  std::uint32_t height = 0;
};
struct Teleport {};
}  // namespace step
using Step = std::variant<step::Walk, step::Jump, step::Teleport>;
namespace step {
// Step is an alias of a std::variant, and an alias adds no namespace to argument-dependent lookup.
// The namespace of the alternatives does count, so the declaration sits in step beside them.
NOMVEL_JSON_TYPE(Step) {
  // With an internal tag the variant's fields share one object with the tag: a Jump of height 2 is
  // written as {"kind":"jump","height":2}. A unit variant is the tag alone.
  static const auto& decl =
      json::tagged_union<Step>(kModule, "Step", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Walk>("Walk")
          .variant<Jump>("Jump", {}, json::fields<Jump>().field("height", &Jump::height, json::required))
          .unit<Teleport>("Teleport", {}, {.json_name = {}, .never_written = true, .never_read = true, .skip = true})
          .build();
  return decl;
}
}  // namespace step

struct Leaf {
  std::string id;
};
NOMVEL_JSON_TYPE(Leaf) {
  static const auto& decl = json::record<Leaf>(kModule, "Leaf").field("id", &Leaf::id, json::required).build();
  return decl;
}

// A list of leaves and one leaf held boxed.
struct Holder {
  std::vector<Leaf> leaves;
  // Held by value in C++; only the declaration calls it boxed.
  Leaf leaf;
};
NOMVEL_JSON_TYPE(Holder) {
  // The documentation text is compared byte for byte later, so the leading blank, the line break
  // and the two-blank indent are all part of the expected value.
  static const auto& decl = json::record<Holder>(kModule, "Holder", " First line.\n  second line, indented.")
                                .field("leaves", &Holder::leaves, json::required)
                                .field("leaf", &Holder::leaf, json::required, " Kept small behind a box.")
                                .boxed()
                                .build();
  return decl;
}

// Two records that reach each other.
struct Back;
// A std::vector member may name a type that is still incomplete, so the forward declaration is
// enough here. Back must be complete before the vector's members are used.
struct Forth {
  std::vector<Back> backs;
};
struct Back {
  std::vector<Forth> forths;
};
// Both are announced before either body, since each body refers to a record whose own declaration
// would otherwise come later or not yet be seen.
NOMVEL_JSON_TYPE(Forth);
NOMVEL_JSON_TYPE(Back);
NOMVEL_JSON_TYPE(Forth) {
  // Building this must not run Back's initialiser in a way that leads back here: entering a
  // function-local static again while it is being initialised is undefined behaviour. The link
  // between the two records has to be followed after build().
  static const auto& decl =
      json::record<Forth>(kModule, "Forth").field("backs", &Forth::backs, json::required).build();
  return decl;
}
NOMVEL_JSON_TYPE(Back) {
  static const auto& decl =
      json::record<Back>(kModule, "Back").field("forths", &Back::forths, json::required).build();
  return decl;
}

// A 64-bit instant that stays within a double's exact range crosses as a JSON number.
struct Instant {
  std::int64_t at_ms = 0;
};
NOMVEL_JSON_TYPE(Instant) {
  // The override changes the description only. Reading and writing still go through the 64-bit
  // integer, so the digits are kept and a floating point literal is refused.
  static const auto& decl = json::record<Instant>(kModule, "Instant")
                                .field("at_ms", &Instant::at_ms, json::required)
                                .type_override(json::TypeRef::primitive("f64"))
                                .build();
  return decl;
}

// For "Leaf" this gives nomvel_ipc::contract_test::Leaf.
std::string path_of(std::string_view name) { return std::string(kModule) + "::" + std::string(name); }

// Searches by declared name, so "OAuth" is found and "oauth" is not. The result points into the
// entry's own list and is good only while that list stays unchanged; null means no such variant.
const json::VariantEntry* variant_named(const json::TypeEntry& entry, std::string_view name) {
  for (const auto& v : entry.variants) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// ---- Registration -------------------------------------------------------------------------------------------------

TEST(ContractDescription, RecordsThatReachEachOtherRegisterOnceAndEveryUseIsAReference) {
  json::Registry r;
  // Adding Forth also enters what it reaches, and the answer is a reference by path, not the
  // expanded record. That is what lets the cycle end.
  EXPECT_EQ(r.add<Forth>(), json::TypeRef::named(path_of("Forth")));
  // Forth, Back and the generic list.
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.add<Back>(), json::TypeRef::named(path_of("Back")));
  // Back was already entered through Forth, so the second add leaves the count alone. The list is
  // one generic entry for both element types; one entry per element type would give 4.
  EXPECT_EQ(r.size(), 3u);
  const auto* forth = r.find(path_of("Forth"));
  const auto* back = r.find(path_of("Back"));
  ASSERT_TRUE(forth && back);
  EXPECT_EQ(forth->fields.at(0).type, json::TypeRef::list(json::TypeRef::named(path_of("Back"))));
  EXPECT_EQ(back->fields.at(0).type, json::TypeRef::list(json::TypeRef::named(path_of("Forth"))));
  EXPECT_EQ(forth->form, json::TypeEntry::Form::Record);
  EXPECT_EQ(back->form, json::TypeEntry::Form::Record);
  EXPECT_TRUE(r.conflicts().empty());
  EXPECT_TRUE(r.dangling_references().empty());
}

TEST(ContractDescription, AListIsAListOfItsElementAndABoxIsItsValue) {
  json::Registry r;
  r.add<Holder>();
  const auto* holder = r.find(path_of("Holder"));
  ASSERT_TRUE(holder);
  // An assertion rather than an expectation, because the lines below index the fields without a
  // bounds check.
  ASSERT_EQ(holder->fields.size(), 2u);
  EXPECT_EQ(holder->fields[0].type, json::TypeRef::list(json::TypeRef::named(path_of("Leaf"))));
  EXPECT_EQ(holder->fields[1].type, json::TypeRef::named(path_of("Leaf")));
  // Boxing leaves no trace: the type is Leaf itself, and no attribute records the box.
  EXPECT_TRUE(holder->fields[1].attributes.empty());
  // The same on the wire: an array of leaves and a leaf.
  EXPECT_EQ(json::write(Holder{{{"a"}, {"b"}}, {"c"}}), R"({"leaves":[{"id":"a"},{"id":"b"}],"leaf":{"id":"c"}})");
  // The keys arrive in reverse and go out in declared order, and an empty list stays [] instead of
  // losing its key.
  EXPECT_EQ(read_back<Holder>(R"({"leaf":{"id":"c"},"leaves":[]})"), R"({"leaves":[],"leaf":{"id":"c"}})");
  EXPECT_EQ(read_back<Holder>(R"({"leaves":{"id":"a"},"leaf":{"id":"c"}})"),
            "refused: invalid type: map, expected a sequence");
}

TEST(ContractDescription, DocumentationKeepsItsLeadingBlankAndLineBreaks) {
  json::Registry r;
  r.add<Holder>();
  const auto* holder = r.find(path_of("Holder"));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->doc, " First line.\n  second line, indented.");
  EXPECT_EQ(holder->fields[1].doc, " Kept small behind a box.");
  // A field declared without documentation has an empty text.
  EXPECT_EQ(holder->fields[0].doc, "");
}

// ---- Presence -----------------------------------------------------------------------------------------------------

struct PresenceCase {
  const char* what;
  const char* text;
  const char* result;  // the record written back, or the refusal
};

// Accepted rows show the defaults at work: {"name":"a","last7Days":0} comes back with note null,
// count 0, level 5 and no label. A null label reads as an empty one, so its key is gone after the
// round trip. Refusals name the wire key, last7Days, and not the C++ member.
constexpr PresenceCase kPresenceCases[] = {
    {"every key", R"({"name":"a","note":"n","count":3,"level":1,"label":"l","last7Days":7})",
     R"({"name":"a","note":"n","count":3,"level":1,"label":"l","last7Days":7})"},
    {"keys in another order", R"({"last7Days":7,"label":"l","level":1,"count":3,"note":"n","name":"a"})",
     R"({"name":"a","note":"n","count":3,"level":1,"label":"l","last7Days":7})"},
    {"a missing required key", R"({"note":null,"last7Days":7})", "refused: missing field `name`"},
    {"a missing required key with a wire name", R"({"name":"a"})", "refused: missing field `last7Days`"},
    {"a nullable key missing reads as null, and is written as null", R"({"name":"a","last7Days":0})",
     R"({"name":"a","note":null,"count":0,"level":5,"last7Days":0})"},
    {"an explicit null", R"({"name":"a","note":null,"label":null,"last7Days":0})",
     R"({"name":"a","note":null,"count":0,"level":5,"last7Days":0})"},
    {"a required key holding null", R"({"name":null,"last7Days":0})",
     "refused: invalid type: null, expected a string"},
    {"the declared name in place of the wire name", R"({"name":"a","last7_days":7})",
     "refused: unknown field `last7_days`, expected one of `name`, `note`, `count`, `level`, `label`, `last7Days`"},
};

TEST(ContractDescription, PresenceRules) {
  for (const auto& c : kPresenceCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_back<Presence>(c.text), c.result);
  }
}

TEST(ContractDescription, PresenceAttributesDescribeTheRules) {
  json::Registry r;
  r.add<Presence>();
  const auto* entry = r.find(path_of("Presence"));
  ASSERT_TRUE(entry);
  // Names here are the declared ones; a wire name shows up only as the two rename attributes. A
  // bare default has no value, while a chosen one carries it as text, "5". note has no attribute
  // because its being nullable is told by its type, checked after the loop. The order within each
  // list counts, as vectors are compared.
  const std::pair<std::string_view, std::vector<json::Attribute>> expected[] = {
      {"name", {}},
      {"note", {}},
      {"count", {{"default", std::nullopt}}},
      {"level", {{"default", "5"}}},
      {"label", {{"default", std::nullopt}, {"skip_if", "absent"}}},
      {"last7_days", {{"rename_write", "last7Days"}, {"rename_read", "last7Days"}}},
  };
  // Must stop the test on a mismatch: the loop runs over the entry's fields and indexes expected
  // with the same i.
  ASSERT_EQ(entry->fields.size(), std::size(expected));
  for (std::size_t i = 0; i < entry->fields.size(); ++i) {
    EXPECT_EQ(entry->fields[i].name, expected[i].first);
    EXPECT_EQ(entry->fields[i].attributes, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(entry->fields[1].type, json::TypeRef::optional(json::TypeRef::string()));
}

TEST(ContractDescription, OmittedWhenNullOnlyWhileNull) {
  // The values follow member order: name, note, count, level, label, last7_days. Level 5 is given
  // outright, since the declared default acts only when reading.
  Presence p{"a", std::nullopt, 0, 5, std::nullopt, 0};
  EXPECT_EQ(json::write(p), R"({"name":"a","note":null,"count":0,"level":5,"last7Days":0})");
  // An empty string is still a value, so the key comes back as "label":"".
  p.label = "";
  EXPECT_EQ(json::write(p), R"({"name":"a","note":null,"count":0,"level":5,"label":"","last7Days":0})");
}

// ---- Variants -----------------------------------------------------------------------------------------------------

struct VariantCase {
  const char* text;
  const char* result;
};

// Both the declared spelling, Password, and the rule's spelling of OAuth, o_auth, are refused: one
// wire name counts per value. An object is refused too, because a plain enumeration is read from a
// string.
constexpr VariantCase kSignInCases[] = {
    {R"("password")", R"("password")"},
    {R"("oauth")", R"("oauth")"},
    {R"("o_auth")", "refused: unknown variant `o_auth`, expected `password` or `oauth`"},
    {R"("Password")", "refused: unknown variant `Password`, expected `password` or `oauth`"},
    {R"("legacy")", "refused: unknown variant `legacy`, expected `password` or `oauth`"},
    {R"({"password":null})", "refused: invalid type: map, expected a string"},
};

// In the second row height stands before kind, so the reader has to find the tag wherever it is;
// the written form puts it first.
constexpr VariantCase kStepCases[] = {
    {R"({"kind":"walk"})", R"({"kind":"walk"})"},
    {R"({"height":2,"kind":"jump"})", R"({"kind":"jump","height":2})"},
    {R"({"kind":"teleport"})", "refused: unknown variant `teleport`, expected `walk` or `jump`"},
    {R"({"kind":"Walk"})", "refused: unknown variant `Walk`, expected `walk` or `jump`"},
    {R"({"kind":"jump"})", "refused: missing field `height`"},
};

TEST(ContractDescription, VariantWireNamesAndSkippedVariants) {
  for (const auto& c : kSignInCases) EXPECT_EQ(read_back<SignIn>(c.text), c.result) << c.text;
  for (const auto& c : kStepCases) EXPECT_EQ(read_back<Step>(c.text), c.result) << c.text;
  EXPECT_EQ(json::write(SignIn::OAuth), R"("oauth")");
}

TEST(ContractDescription, SkippedVariantsAreDescribedAsSkipped) {
  json::Registry r;
  r.add<SignIn>();
  r.add<Step>();
  const auto* sign_in = r.find(path_of("SignIn"));
  const auto* step = r.find(path_of("Step"));
  ASSERT_TRUE(sign_in && step);
  // The skip flag is held apart from the attributes, so a skipped variant must show both these
  // attributes, in this order, and the flag.
  const std::vector<json::Attribute> never = {{"never_written", std::nullopt}, {"never_read", std::nullopt}};
  for (const auto* entry : {sign_in, step}) {
    for (const auto& v : entry->variants) {
      const bool skipped = v.name == "Legacy" || v.name == "Teleport";
      // Checked for every variant, so a flag set on Password or Walk fails as surely as one
      // lacking on Legacy.
      EXPECT_EQ(v.skip, skipped) << v.name;
      if (skipped) {
        EXPECT_EQ(v.attributes, never) << v.name;
      }
    }
  }
  const auto* oauth = variant_named(*sign_in, "OAuth");
  ASSERT_TRUE(oauth);
  EXPECT_EQ(oauth->attributes,
            (std::vector<json::Attribute>{{"rename_write", "oauth"}, {"rename_read", "oauth"}}));
  // The rename rule is described on the type as a whole, while the explicit oauth above is
  // described on its variant.
  EXPECT_EQ(sign_in->attributes,
            (std::vector<json::Attribute>{{"rename_write", "snake_case"}, {"rename_read", "snake_case"}}));
  // Matches a run of whole lines with their indent, so the order of the attributes and of skip in
  // the dump is fixed, while the rest of the dump is left free.
  EXPECT_NE(r.dump().find("  variant Legacy\n    attr never_written\n    attr never_read\n    skip\n"),
            std::string::npos);
}

// ---- Numbers ------------------------------------------------------------------------------------------------------

TEST(ContractDescription, AnInstantWithTheTypeOverrideIsDescribedAsF64AndWrittenAsDigits) {
  json::Registry r;
  r.add<Instant>();
  const auto* entry = r.find(path_of("Instant"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fields.at(0).type, json::TypeRef::primitive("f64"));
  EXPECT_EQ(entry->fields.at(0).attributes, (std::vector<json::Attribute>{{"type_override", std::nullopt}}));
  // 1700000000000 is below 2^53, 9007199254740992, so a reader that holds numbers as doubles gets
  // it exactly. It is written as plain digits, with no point or exponent.
  EXPECT_EQ(json::write(Instant{1700000000000}), R"({"at_ms":1700000000000})");
  EXPECT_EQ(json::write(Instant{-1}), R"({"at_ms":-1})");
  EXPECT_EQ(read_back<Instant>(R"({"at_ms":1700000000000})"), R"({"at_ms":1700000000000})");
  // 1.7e12 equals the accepted value above; it is the form of the literal that is refused, not its
  // size.
  EXPECT_EQ(read_back<Instant>(R"({"at_ms":1.7e12})"), "refused: invalid type: floating point `1700000000000.0`, expected i64");
}

}  // namespace nomvel::ipc::contract_description_test
