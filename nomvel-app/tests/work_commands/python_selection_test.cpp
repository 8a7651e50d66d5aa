#include "nomvel/app/work_commands/python_selection.hpp"

#include <gtest/gtest.h>

namespace nomvel::app::work_commands {
namespace {

TEST(PythonSelectionTest, TestPathsBecomeModules) {
  const struct {
    std::vector<std::string> tests;
    std::vector<std::string> modules;
  } cases[] = {
      {{"pkg/__init__.py"}, {"pkg"}},
      {{"__init__.py"}, {"__init__"}},
      {{"a/b/test_x.py"}, {"a.b.test_x"}},
      {{"_p/T9.py", "x.py"}, {"_p.T9", "x"}},
  };
  for (const auto& c : cases) {
    const auto selection = select_python_tests(c.tests, {});
    ASSERT_TRUE(selection) << c.tests.front();
    EXPECT_EQ(selection->modules, c.modules);
  }
  const auto with_files = select_python_tests(std::vector<std::string>{"t/test_a.py"},
                                              std::vector<std::string>{"data/in.txt", "t/test_a.py", "data/in.txt"});
  ASSERT_TRUE(with_files);
  EXPECT_EQ(with_files->paths, (std::set<std::string>{"data/in.txt", "t/test_a.py"}));
}

TEST(PythonSelectionTest, RefusedSelections) {
  const std::string deep = [] {
    std::string path;
    for (int i = 0; i < 32; ++i) path += "d/";
    return path + "t.py";
  }();
  const std::vector<std::vector<std::string>> refused_tests = {
      {},
      {"tests/test-x.py"},
      {"tests/1x.py"},
      {"x.pyc"},
      {"a\\b.py"},
      {"./a.py"},
      {"../a.py"},
      {"C:/a.py"},
      {"/abs/a.py"},
      {"a.test_x.py"},
      {".py"},
      {"a//b.py"},
      {"a/.ssh/t.py"},
      {deep},
      {std::string(1'022, 'a') + ".py"},
      {"a/b.py", "a/b/__init__.py"},
      {"t.py", "t.py"},
  };
  for (const auto& tests : refused_tests) {
    EXPECT_EQ(select_python_tests(tests, {}), std::unexpected(RunnerFailure::CopyUnsafe))
        << (tests.empty() ? "" : tests.back());
  }
  EXPECT_TRUE(select_python_tests(std::vector<std::string>{std::string(1'021, 'a') + ".py"}, {}));
  EXPECT_EQ(select_python_tests(std::vector<std::string>{"t.py"}, std::vector<std::string>{"../data"}),
            std::unexpected(RunnerFailure::CopyUnsafe));

  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("t" + std::to_string(i) + ".py");
  EXPECT_FALSE(select_python_tests(many, {}));
  many.pop_back();
  EXPECT_FALSE(select_python_tests(many, std::vector<std::string>(1'937, "f.txt")));
  EXPECT_TRUE(select_python_tests(many, std::vector<std::string>(1'936, "f.txt")));
}

}  // namespace
}  // namespace nomvel::app::work_commands
