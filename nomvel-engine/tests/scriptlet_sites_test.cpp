#include "nomvel/engine/scriptlet_sites.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace scriptlet_sites_test {

using namespace nomvel::engine;

TEST(ScriptletSiteWrapper, WithoutExclusionsTheProgramIsUnchanged) {
  EXPECT_EQ(wrap_scriptlet_for_sites("run();", {}), "run();");
  const std::vector<ScriptletSiteEntry> included{{"a.test", false}};
  EXPECT_EQ(wrap_scriptlet_for_sites("run(); // tail", included), "run(); // tail");
}

TEST(ScriptletSiteWrapper, GuardLinesWithTheExcludedHostsInOrder) {
  const std::vector<ScriptletSiteEntry> entries{{"b.test", true}, {"kept.test", false}, {"a\"q.test", true}};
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

}  // namespace scriptlet_sites_test
