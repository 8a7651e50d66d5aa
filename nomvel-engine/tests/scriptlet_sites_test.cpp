/*
 * Checks the JavaScript text built for scriptlet rules by comparing strings, without running the
 * script. compile_scriptlet_program turns rule calls into one program, and
 * wrap_scriptlet_for_sites puts a program behind a guard that returns early on excluded hosts. The
 * last test uses both, since the wrapper must leave the text of a call inside it unchanged.
 */
#include "nomvel/engine/scriptlet_sites.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scriptlet_sites_test {

using namespace nomvel::engine;

TEST(ScriptletSiteWrapper, WithoutExclusionsTheProgramIsUnchanged) {
  EXPECT_EQ(wrap_scriptlet_for_sites("run();", {}), "run();");
  // The false flag marks an entry that is no exclusion, so a list of such entries adds no guard.
  const std::vector<ScriptletSiteEntry> included{{"a.test", false}};
  EXPECT_EQ(wrap_scriptlet_for_sites("run(); // tail", included), "run(); // tail");
}

TEST(ScriptletSiteWrapper, GuardLinesWithTheExcludedHostsInOrder) {
  const std::vector<ScriptletSiteEntry> entries{{"b.test", true}, {"kept.test", false}, {"a\"q.test", true}};
  // The program ends in a line comment, so the newline after it keeps the closing brackets from
  // being commented out. A host read as b.test. loses its last dot before the lookup and still
  // matches b.test. A topmost origin that does not parse as a URL, such as null, makes the guard
  // return before the program runs.
  EXPECT_EQ(wrap_scriptlet_for_sites("run(); // tail", entries),
            "(() => {\n"
            "const origins = location.ancestorOrigins;\n"
            "let top = location.hostname;\n"
            "if (origins && origins.length > 0) { try { top = new URL(origins[origins.length - 1]).hostname; } "
            "catch (e) { return; } }\n"
            "if (new Set([\"b.test\",\"a\\\"q.test\"]).has(top.replace(/\\.$/, ''))) { return; }\n"
            "run(); // tail\n"
            "})();\n");
}

// The program of a profile's scriptlet rules holds each named function once and hands the rules' texts over as
// string data: an argument written to break out of its string stays inside it.
TEST(ScriptletProgramOfRules, EachScriptletOnceAndEveryArgumentAsStringData) {
  using nomvel::core::blocker::ScriptletCall;
  EXPECT_EQ(compile_scriptlet_program({}), std::nullopt);
  const std::vector<ScriptletCall> unknown{{"no-such-scriptlet", {"x"}, {}, {}}};
  EXPECT_EQ(compile_scriptlet_program(unknown), std::nullopt);
  const std::vector<ScriptletCall> calls{
      {"set-constant", {"a.b", "true"}, {"news.test"}, {"live.news.test"}},
      {"set-constant", {"\"]); alert(1); (\"", "0"}, {}, {}},
      {"abort-on-property-read", {"x"}, {}, {}},
  };
  const auto program = compile_scriptlet_program(calls);
  ASSERT_TRUE(program);
  const auto count = [&](std::string_view part) {
    std::size_t n = 0;
    for (auto at = program->find(part); at != std::string::npos; at = program->find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("scriptlets[\"set-constant\"] = "), 1u);
  EXPECT_EQ(count("scriptlets[\"abort-on-property-read\"] = "), 1u);
  EXPECT_EQ(count("if (onSites([\"news.test\"])) run(\"set-constant\", [\"a.b\",\"true\"]);"), 1u);
  // Both quotes of the argument arrive escaped, so the bracket after the first one stays text.
  EXPECT_EQ(count("run(\"set-constant\", [\"\\\"]); alert(1); (\\\"\",\"0\"]);"), 1u);
  const std::vector<ScriptletSiteEntry> excluded{{"live.news.test", true}};
  EXPECT_EQ(count(wrap_scriptlet_for_sites("if (onSites([\"news.test\"])) run(\"set-constant\", [\"a.b\",\"true\"]);",
                                           excluded)),
            1u);
  EXPECT_TRUE(program->starts_with("(() => {\n"));
  EXPECT_TRUE(program->ends_with("})();\n"));
}

}  // namespace scriptlet_sites_test
