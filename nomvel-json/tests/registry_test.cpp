#include <gtest/gtest.h>

#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "test_types.hpp"

namespace nomvel::json::test {
namespace registry_test {

TEST(Registry, DescribesEachFormWithItsRules) {
  Registry r;
  r.add<Drawing>();
  r.add<Rules>();
  EXPECT_EQ(r.dump(),
            "type generic::List\n"
            "  generic <T> list<T>\n"
            "type test::Color\n"
            "  attr rename_write=\"snake_case\"\n"
            "  attr rename_read=\"snake_case\"\n"
            "  enumeration\n"
            "  variant DeepRed\n"
            "    doc \" The first.\"\n"
            "  variant Green\n"
            "  variant XBlue\n"
            "    attr rename_write=\"xblue\"\n"
            "    attr rename_read=\"xblue\"\n"
            "type test::Drawing\n"
            "  record\n"
            "  unknown_keys refuse\n"
            "  field shapes: list<test::Shape>\n"
            "  field node: test::Node\n"
            "type test::Node\n"
            "  enumeration\n"
            "  variant Root\n"
            "  variant Leaf\n"
            "    value u32\n"
            "  variant Folder\n"
            "    unknown_keys refuse\n"
            "    field name: string\n"
            "type test::Rules\n"
            "  doc \" Every rule once.\"\n"
            "  record\n"
            "  unknown_keys refuse\n"
            "  field name: string\n"
            "    doc \" The name.\"\n"
            "  field note: optional<string>\n"
            "  field level: u16\n"
            "    attr default\n"
            "  field bias: optional<i32>\n"
            "    attr default\n"
            "    attr skip_if=\"absent\"\n"
            "  field tags: list<string>\n"
            "    attr default\n"
            "    attr skip_if=\"empty\"\n"
            "  field pinned: bool\n"
            "    attr default\n"
            "    attr skip_if=\"false\"\n"
            "  field stamp_ms: string\n"
            "    attr default\n"
            "type test::Shape\n"
            "  attr tag=\"kind\"\n"
            "  attr rename_write=\"snake_case\"\n"
            "  attr rename_read=\"snake_case\"\n"
            "  enumeration\n"
            "  variant Circle\n"
            "    unknown_keys refuse\n"
            "    field radius: u32\n"
            "  variant Rect\n"
            "    doc \" Four corners.\"\n"
            "    unknown_keys refuse\n"
            "    field width: u32\n"
            "    field height: u32\n"
            "      attr default\n"
            "    field color: optional<test::Color>\n"
            "      attr default\n"
            "      attr skip_if=\"absent\"\n"
            "  variant Blank\n"
            "    unknown_keys skip except persisted\n");
  EXPECT_TRUE(r.dangling_references().empty());
}

// A declared type whose values can hold a real must say so, or its plain write turns a NaN into a null that no
// reader takes back: found for a real of its own and for a real held by a value it holds, never for a type that
// says so or holds none.
TEST(Registry, FindsEveryHolderOfARealThatDoesNotSaySo) {
  Registry r;
  r.add<Gauge>();
  r.add<Dial>();
  r.add<Scaled>();
  r.add<Drawing>();
  r.add<Rules>();
  EXPECT_EQ(r.unmarked_real_holders(), (std::vector<std::string>{"test::Dial", "test::Gauge"}));
}

TEST(Registry, SelfReferenceAndSharedTypesAreEnteredOnce) {
  Registry r;
  EXPECT_EQ(r.add<Tree>(), TypeRef::named("test::Tree"));
  const auto* tree = r.find("test::Tree");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->fields.size(), 1u);
  EXPECT_EQ(tree->fields[0].type, TypeRef::list(TypeRef::named("test::Tree")));
  const auto before = r.size();
  r.add<Tree>();
  r.add<Drawing>();  // Shape comes once, though Drawing names it and it is added again below
  r.add<Shape>();
  EXPECT_EQ(r.size(), before + 4);  // Drawing, Shape, Color, Node
  EXPECT_TRUE(r.conflicts().empty());
  EXPECT_TRUE(r.dangling_references().empty());
}

struct KeyRuleProbe {
  std::uint32_t a = 0;
};

// The entry states, per reading rule, whether a record takes a key it does not declare, and the reader does what
// the entry says: a key beside "a" reads where the rule skips and is refused where it refuses.
TEST(Registry, StatesTheUnknownKeyRuleThatTheReaderFollows) {
  using nomvel::json::Rules;
  const auto probe = [](std::string_view name) {
    return std::move(record<KeyRuleProbe>("test", name).field("a", &KeyRuleProbe::a, required));
  };
  static const TypeDecl& refusing = probe("Refusing").build();
  static const TypeDecl& skipping = probe("Skipping").ignore_unknown_keys().build();
  static const TypeDecl& under = probe("Under").ignore_unknown_keys(Rules::WorkConventions).build();
  static const TypeDecl& except = probe("Except").ignore_unknown_keys_except(Rules::FrontEnd).build();
  struct Row {
    const TypeDecl* decl;
    const char* stated;
    const char* reads;  // persisted, work conventions, front end: 'S' skips the key, 'R' refuses it
  };
  const Row rows[] = {
      {&refusing, "refuse", "RRR"},
      {&skipping, "skip", "SSS"},
      {&under, "skip under work_conventions", "RSR"},
      {&except, "skip except front_end", "SSR"},
  };
  for (const auto& row : rows) {
    Registry r;
    r.reference(*row.decl);
    const auto* entry = r.find(row.decl->path());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->unknown_keys, row.stated) << row.decl->name();
    EXPECT_NE(r.dump().find("  record\n  unknown_keys " + std::string(row.stated) + "\n"), std::string::npos);
    const ReadOptions options[] = {persisted, work_conventions, front_end};
    for (std::size_t i = 0; i < 3; ++i) {
      KeyRuleProbe out;
      const auto read = detail::read_top(R"({"a":1,"b":2})", *row.decl, &out, options[i]);
      EXPECT_EQ(read.has_value() ? 'S' : 'R', row.reads[i]) << row.decl->name() << " under rule " << i;
    }
  }
}

struct BoxProbe {
  Point held;
  std::optional<Point> maybe;
  Point plain;
};

// A field described through the box names the generic box type over its value, inside the optional for an optional
// member, and registers that type once; a field held boxed only in memory is described as the value itself. Neither
// changes a byte of the JSON.
TEST(Registry, ABoxedDescriptionLeavesTheJsonAlone) {
  static const TypeDecl& boxed = record<BoxProbe>("test", "Boxed")
                                     .field("held", &BoxProbe::held, required)
                                     .described_boxed()
                                     .field("maybe", &BoxProbe::maybe, omit_when_none)
                                     .described_boxed()
                                     .field("plain", &BoxProbe::plain, required)
                                     .boxed()
                                     .build();
  static const TypeDecl& bare = record<BoxProbe>("test", "Bare")
                                    .field("held", &BoxProbe::held, required)
                                    .field("maybe", &BoxProbe::maybe, omit_when_none)
                                    .field("plain", &BoxProbe::plain, required)
                                    .build();
  Registry r;
  r.reference(boxed);
  r.reference(bare);
  const auto* entry = r.find("test::Boxed");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->fields.size(), 3u);
  const TypeRef point = TypeRef::named("test::Point");
  EXPECT_EQ(entry->fields[0].type, TypeRef::box(point));
  EXPECT_EQ(entry->fields[1].type, TypeRef::optional(TypeRef::box(point)));
  EXPECT_EQ(entry->fields[2].type, point);
  EXPECT_EQ(entry->fields[1].type.to_string(), "optional<box<test::Point>>");
  const auto* box = r.find("generic::Box");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->parameters, std::vector<std::string>{"T"});
  EXPECT_EQ(box->definition, TypeRef::primitive("T"));
  EXPECT_TRUE(r.dangling_references().empty());

  for (const std::string_view text : {R"({"held":{"x":1,"y":2},"plain":{"x":3,"y":4}})",
                                      R"({"held":{"x":1,"y":2},"maybe":{"x":5,"y":6},"plain":{"x":3,"y":4}})"}) {
    BoxProbe through_box;
    BoxProbe through_bare;
    ASSERT_TRUE(detail::read_top(text, boxed, &through_box, persisted).has_value()) << text;
    ASSERT_TRUE(detail::read_top(text, bare, &through_bare, persisted).has_value()) << text;
    std::string written_boxed;
    std::string written_bare;
    detail::append_declared(written_boxed, boxed, &through_box);
    detail::append_declared(written_bare, bare, &through_bare);
    EXPECT_EQ(written_boxed, text);
    EXPECT_EQ(written_bare, text);
  }
}

}  // namespace
}  // namespace nomvel::json::test
