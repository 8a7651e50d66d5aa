#include "nomvel/webext/windows_compat.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nomvel/core/work/check.hpp"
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

constexpr WindowsHostScripts kScripts{"/*reporter*/", "/*relay*/", "/*host*/"};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsCopy, APreparedCopyCarriesTheHostTheObserverAndItsKey) {
  for (const bool module : {true, false}) {
    ExtensionFolder folder;
    folder.put("manifest.json", std::string(R"({"name": "N", "manifest_version": 3, "version": "1",
        "host_permissions": ["https://*/*"],
        "background": {"service_worker": "bg.js?x=1")") +
                                    (module ? R"(, "type": "module")" : "") + "}}");
    folder.put("bg.js", "run();\n");
    const std::vector<std::string> sites{"example.com"};
    const auto prepared = prepare_windows_copy(folder.path(), sites, kScripts);
    ASSERT_TRUE(prepared) << module << ": " << prepared.error();

    const std::string host = folder.path() + "/nomvel-windows-host/";
    EXPECT_EQ(file_text(host + "host.html"), "<!doctype html><meta charset=utf-8><script src=host.js></script>");
    EXPECT_EQ(file_text(host + "host.js"), "/*host*/");
    EXPECT_EQ(file_text(host + "observer.js"), "/*relay*/\n/*reporter*/");
    EXPECT_EQ(file_text(folder.path() + "/bg.js"),
              module ? R"(import "/nomvel-windows-host/observer.js";run();)"
                       "\n"
                     : R"(typeof importScripts==="function"&&importScripts("/nomvel-windows-host/observer.js");run();)"
                       "\n");
    // Members in byte order, two spaces a level, the hosts restricted to the sites.
    EXPECT_EQ(file_text(folder.path() + "/manifest.json"),
              "{\n  \"background\": {\n    \"service_worker\": \"bg.js?x=1\"" +
                  std::string(module ? ",\n    \"type\": \"module\"" : "") +
                  "\n  },\n  \"host_permissions\": [\n    \"https://*.example.com/*\"\n  ],\n"
                  "  \"manifest_version\": 3,\n  \"name\": \"N\",\n  \"version\": \"1\"\n}");
    const std::string marker = file_text(folder.path() + "/nomvel-windows-prepared.txt");
    EXPECT_EQ(marker, windows_compat_key(sites, kScripts));
    EXPECT_EQ(marker.size(), 40u);

    // A copy is prepared once: the host folder is there already.
    const auto again = prepare_windows_copy(folder.path(), sites, kScripts);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("os error 17"), std::string::npos) << again.error();
  }
}

TEST(WindowsCopy, RefusalsComeBeforeAnythingIsWritten) {
  const struct {
    std::string_view manifest;  // none: no manifest at all
    std::optional<std::vector<std::string>> sites;
    std::string_view text;
  } cases[] = {
      {R"({"manifest_version": 2})", std::nullopt, "Windows currently supports Manifest V3 extensions."},
      {R"({"manifest_version": 3.0})", std::nullopt, "Windows currently supports Manifest V3 extensions."},
      {R"({"manifest_version": "3"})", std::nullopt, "Windows currently supports Manifest V3 extensions."},
      {R"({"manifest_version": 3})", std::vector<std::string>{"Example.com"}, "Invalid site"},
      {R"({"manifest_version": 3, "content_scripts": [{"js": ["a.js"]}]})", std::vector<std::string>{"a.test"},
       "Missing script matches"},
      {"[1]", std::nullopt, "manifest is not a JSON object"},
      {"", std::nullopt, "cannot read manifest: "},
  };
  for (const auto& c : cases) {
    ExtensionFolder folder;
    if (!c.manifest.empty()) folder.put("manifest.json", c.manifest);
    const auto prepared = prepare_windows_copy(folder.path(), c.sites, kScripts);
    ASSERT_FALSE(prepared) << c.manifest;
    EXPECT_TRUE(prepared.error().starts_with(c.text)) << prepared.error();
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/nomvel-windows-host")) << c.manifest;
  }

  ExtensionFolder folder;
  folder.put("manifest.json", R"({"manifest_version": 3})");
  EXPECT_EQ(prepare_windows_copy_for_access(folder.path(), AccessClick{}, kScripts).error(),
            "On click site access is not available on Windows yet.");
  EXPECT_EQ(file_text(folder.path() + "/manifest.json"), R"({"manifest_version": 3})");
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/nomvel-windows-host"));
  const auto chosen = prepare_windows_copy_for_access(folder.path(), AccessSites{{"a.test"}}, kScripts);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(file_text(folder.path() + "/nomvel-windows-prepared.txt"),
            windows_compat_key(std::vector<std::string>{"a.test"}, kScripts));
}

TEST(WindowsCopy, TheKeyFollowsTheScriptsAndTheSites) {
  EXPECT_EQ(kWindowsCompatDomainTag.size(), 27u);
  EXPECT_TRUE(std::ranges::all_of(kWindowsCompatDomainTag, [](char c) { return c > ' ' && c < 0x7f; }));
  const std::string all = windows_compat_key(std::nullopt, kScripts);
  EXPECT_EQ(all, "windows-" +
                     core::work::sha256_hex(std::string(kWindowsCompatDomainTag) + "/*reporter*//*relay*//*host*/null")
                         .substr(0, 32));
  EXPECT_EQ(windows_compat_key(std::vector<std::string>{"a", "b"}, kScripts),
            "windows-" + core::work::sha256_hex(std::string(kWindowsCompatDomainTag) +
                                                R"(/*reporter*//*relay*//*host*/["a","b"])")
                             .substr(0, 32));
  EXPECT_NE(windows_compat_key(std::vector<std::string>{"a", "b"}, kScripts),
            windows_compat_key(std::vector<std::string>{"b", "a"}, kScripts));
  EXPECT_NE(windows_compat_key(std::vector<std::string>{}, kScripts), all);
  EXPECT_NE(windows_compat_key(std::nullopt, {"/*reporter*/", "/*relay*/", "/*host2*/"}), all);
  // On-click access is keyed as an empty site list.
  EXPECT_EQ(
      windows_compat_key(std::vector<std::string>{}, kScripts),
      "windows-" + core::work::sha256_hex(std::string(kWindowsCompatDomainTag) + "/*reporter*//*relay*//*host*/[]")
                       .substr(0, 32));
}

}  // namespace
}  // namespace nomvel::webext::windows_test
