#include "nomvel/webext/windows_compat.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "nomvel/webext/permissions.hpp"
#include "webext_fixture.hpp"

namespace nomvel::webext::windows_test {
namespace {

using Lines = std::vector<std::string>;

TEST(WindowsLimitations, InTableOrder) {
  const struct {
    std::string_view manifest;
    Lines lines;
  } cases[] = {
      {R"({"side_panel": {}, "chrome_url_overrides": {"newtab": "n.html"}})",
       {"Can't show its side panel", "Can't replace the new tab page"}},
      {R"({"devtools_page": null, "chrome_url_overrides": {"history": null}})", {}},
      {R"({"chrome_url_overrides": "newtab"})", {}},
      {R"({"devtools_page": "d.html", "chrome_url_overrides": {"bookmarks": "b.html", "history": "h.html"}})",
       {"Developer tools panels aren't available", "Can't replace the history page",
        "Can't replace the bookmarks page"}},
      {R"({"permissions": ["nativeMessaging", "sidePanel"]})",
       {"Can't show its side panel", "Can't talk to apps on your computer (native messaging)"}},
  };
  for (const auto& c : cases) {
    const JsonValue manifest = json_from(c.manifest);
    EXPECT_EQ(windows_limitations(manifest, api_permissions(manifest)), c.lines) << c.manifest;
  }
}

TEST(WindowsPaths, TheLongestFileCountsInUtf16Units) {
  ExtensionFolder empty;
  EXPECT_EQ(longest_relative_path(empty.path()).value(), 0u);
  ExtensionFolder folder;
  folder.put("a/bb/c.js", "");
  folder.put("\xF0\x9F\x98\x80.js", "");  // outside the BMP: two units
  std::filesystem::create_directories(folder.path() + "/" + std::string(40, 'd'));
  std::filesystem::create_directory_symlink(folder.path() + "/a", folder.path() + "/link");
  EXPECT_EQ(longest_relative_path(folder.path()).value(), 9u);

  const std::string target(200, 't');
  EXPECT_TRUE(check_windows_path_length(target, 58));
  EXPECT_EQ(check_windows_path_length(target, 59).error(),
            "This extension can't load on Windows: one of its files would sit at a path 260 characters long, past the "
            "259 that Windows extensions can use. Its files are nested too deeply for where this profile keeps its "
            "data.");
  EXPECT_FALSE(check_windows_path_length(std::string(199, 't') + "\xF0\x9F\x98\x80", 58)) << "two units for one";
}

}  // namespace
}  // namespace nomvel::webext::windows_test
