// The filter-list content-policy service: a profile's enabled policy is compiled on the service's thread from the
// list files of a real folder, profiles on the same lists share one compiled blocker, and the service's limits,
// missing folder and shutdown are answered as the port says.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/desktop/filter_list_policy.hpp"

namespace nomvel::desktop {
namespace filter_list_policy_test {

namespace fs = std::filesystem;

struct ListFolder {
  fs::path root;
  ListFolder() {
    std::string pattern = (fs::temp_directory_path() / "filter-lists-XXXXXX").string();
    root = fs::path(::mkdtemp(pattern.data()));
  }
  ~ListFolder() { fs::remove_all(root); }
  ListFolder(const ListFolder&) = delete;
  ListFolder& operator=(const ListFolder&) = delete;
  void write(const std::string& name, const std::string& text) const { std::ofstream(root / name) << text; }
};

// Compiles on the service's thread and waits for the completion's answer.
app::PolicyCompileOutcome compile(FilterListContentPolicy& service, std::uint8_t enabled = 1) {
  std::promise<app::PolicyCompileOutcome> answered;
  auto outcome = answered.get_future();
  const auto accepted = service.compile_profile_policy(
      core::ids::ProfileId::generate(), 1, enabled,
      [&answered](app::PolicyCompileOutcome got) { answered.set_value(std::move(got)); });
  EXPECT_EQ(accepted, app::kCompileAccepted);
  if (accepted != app::kCompileAccepted) return std::unexpected(std::uint8_t{255});
  return outcome.get();
}

std::shared_ptr<FilterListContentPolicy> started_on(const fs::path& folder, core::blocker::BlockerLimits limits = {}) {
  auto started =
      FilterListContentPolicy::start([folder, limits] { return read_filter_list_folder(folder, limits); }, limits);
  EXPECT_TRUE(started.has_value());
  return started ? *started : nullptr;
}

TEST(FilterListContentPolicy, CompilesTheFoldersListsOnceForEveryProfileOnThem) {
  ListFolder folder;
  folder.write("b-own.txt", "||ads.test^\n##.ad\n");
  folder.write("a-more.txt", "||track.test^$third-party\n! comment\nexample.com##+js(noop)\n");
  folder.write("notes.md", "||notes.test^\n");
  const auto service = started_on(folder.root);
  ASSERT_TRUE(service);

  const auto first = compile(*service);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->enabled, 1);
  const CompiledBlocker* blocker = compiled_blocker_of(first->artifacts[0]);
  ASSERT_NE(blocker, nullptr);
  EXPECT_FALSE(first->artifacts[1]);
  // The lists in name order, the other file left out.
  const std::vector<core::blocker::FilterSource> expected{
      {"a-more.txt", "||track.test^$third-party\n! comment\nexample.com##+js(noop)\n"},
      {"b-own.txt", "||ads.test^\n##.ad\n"}};
  EXPECT_EQ(first->digest, core::blocker::filter_sources_digest(expected));
  EXPECT_EQ(first->coverage.accepted_rules, 3u);
  EXPECT_EQ(first->coverage.rejected_rules, 1u);
  EXPECT_EQ(first->coverage.blocking_rule_entries, 2u);
  const core::blocker::NetworkFilterMatcher& network = *blocker->lists.network;
  EXPECT_TRUE(network.blocks({"https://ads.test/x.js", "https://one.test/", core::blocker::kRequestScript}));
  EXPECT_TRUE(network.blocks({"https://track.test/p", "https://one.test/", core::blocker::kRequestPing}));
  EXPECT_FALSE(network.blocks({"https://notes.test/", "https://one.test/", core::blocker::kRequestScript}));

  // Another profile on the same lists gets the same blocker; changed lists are compiled again.
  const auto second = compile(*service);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(compiled_blocker_of(second->artifacts[0]), blocker);
  EXPECT_EQ(service->compiles(), 1u);
  folder.write("b-own.txt", "||ads.test^\n||more.test^\n");
  const auto third = compile(*service);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->digest, first->digest);
  EXPECT_EQ(service->compiles(), 2u);
  EXPECT_TRUE(compiled_blocker_of(third->artifacts[0])->lists.network->blocks(
      {"https://more.test/", "https://one.test/", core::blocker::kRequestImage}));
  // The first blocker lives on with the artifacts still holding it.
  EXPECT_TRUE(network.blocks({"https://ads.test/x.js", "https://one.test/", core::blocker::kRequestScript}));

  EXPECT_FALSE(service->shut_down_content_policy(platform::Clock::time_point::max()));
  EXPECT_EQ(service->compile_profile_policy(core::ids::ProfileId::generate(), 9, 1, [](app::PolicyCompileOutcome) {
    ADD_FAILURE() << "a closed service answered";
  }), app::kCompileServiceClosed);
  EXPECT_EQ(service->retire_profile_in_service({}), app::kRetirementServiceClosed);
}

TEST(FilterListContentPolicy, APolicyNotEnabledAMissingFolderAndListsOverTheLimits) {
  ListFolder folder;
  // Not enabled: finished at once, with no artifact.
  {
    const auto service = started_on(folder.root / "none");
    const auto off = compile(*service, 0);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->enabled, 0);
    EXPECT_FALSE(off->artifacts[0]);
    // A folder that does not exist holds no lists: a blocker that blocks nothing.
    const auto on = compile(*service);
    ASSERT_TRUE(on.has_value());
    const CompiledBlocker* blocker = compiled_blocker_of(on->artifacts[0]);
    ASSERT_NE(blocker, nullptr);
    EXPECT_EQ(on->coverage.accepted_rules, 0u);
    EXPECT_FALSE(blocker->lists.network->blocks({"https://ads.test/", std::nullopt, core::blocker::kRequestImage}));
  }
  struct Case {
    const char* what;
    core::blocker::BlockerLimits limits;
  };
  core::blocker::BlockerLimits few_sources;
  few_sources.max_sources = 1;
  core::blocker::BlockerLimits small_source;
  small_source.max_source_bytes = 8;
  core::blocker::BlockerLimits few_rules;
  few_rules.max_rules = 1;
  folder.write("a.txt", "||a.test^\n||b.test^\n");
  folder.write("b.txt", "||c.test^\n");
  for (const Case& c : {Case{"sources", few_sources}, Case{"one list's bytes", small_source},
                        Case{"rules", few_rules}}) {
    SCOPED_TRACE(c.what);
    const auto service = started_on(folder.root, c.limits);
    const auto refused = compile(*service);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), 2);
  }
  // An artifact the service did not make carries no blocker.
  EXPECT_EQ(compiled_blocker_of(std::make_shared<int>(3)), nullptr);
  EXPECT_EQ(compiled_blocker_of(nullptr), nullptr);
}

// A start of the program is a fresh service on the same folders: what set-up reads of the cache, then the lists.
std::shared_ptr<FilterListContentPolicy> started_with_cache(const fs::path& application_folder) {
  const auto lists = application_folder / std::string(kFilterListFolder);
  const auto root = core::blocker::compiled_blocker_root(application_folder);
  EXPECT_TRUE(root.has_value());
  auto started = FilterListContentPolicy::start(
      [lists] { return read_filter_list_folder(lists, core::blocker::BlockerLimits{}); }, {},
      CompiledBlockerCache{*root, read_compiled_blocker_digests(application_folder)});
  EXPECT_TRUE(started.has_value());
  return started ? *started : nullptr;
}

bool blocks_script(const app::PolicyCompileOutcome& outcome, const char* url) {
  const CompiledBlocker* blocker = outcome ? compiled_blocker_of(outcome->artifacts[0]) : nullptr;
  return blocker != nullptr &&
         blocker->lists.network->blocks({url, std::string_view("https://page.test/"), core::blocker::kRequestScript});
}

TEST(FilterListContentPolicy, ALaterStartOnUnchangedListsLoadsTheirCompiledFormInsteadOfCompiling) {
  ListFolder app;
  fs::create_directory(app.root / std::string(kFilterListFolder));
  app.write(std::string(kFilterListFolder) + "/own.txt", "||ads.test^\n");
  // Fresh: nothing cached yet, so the lists are compiled and kept.
  EXPECT_FALSE(read_compiled_blocker_digests(app.root).has_value());
  {
    const auto service = started_with_cache(app.root);
    EXPECT_TRUE(blocks_script(compile(*service), "https://ads.test/a.js"));
    EXPECT_EQ(service->compiles(), 1u);
    EXPECT_EQ(service->cache_loads(), 0u);
    service->shut_down_content_policy(nomvel::platform::Clock::time_point::max());
  }
  const auto kept = read_compiled_blocker_digests(app.root);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 1u);
  // The next start on the same lists loads them.
  {
    const auto service = started_with_cache(app.root);
    const auto outcome = compile(*service);
    EXPECT_TRUE(blocks_script(outcome, "https://ads.test/a.js"));
    EXPECT_EQ(service->compiles(), 0u);
    EXPECT_EQ(service->cache_loads(), 1u);
    EXPECT_EQ(outcome->coverage.accepted_rules, 1u);
    service->shut_down_content_policy(nomvel::platform::Clock::time_point::max());
  }
  // Changed lists: the cached form is stale and they are compiled again.
  app.write(std::string(kFilterListFolder) + "/own.txt", "||other.test^\n");
  {
    const auto service = started_with_cache(app.root);
    const auto outcome = compile(*service);
    EXPECT_TRUE(blocks_script(outcome, "https://other.test/a.js"));
    EXPECT_FALSE(blocks_script(outcome, "https://ads.test/a.js"));
    EXPECT_EQ(service->compiles(), 1u);
    service->shut_down_content_policy(nomvel::platform::Clock::time_point::max());
  }
  // A damaged cache file is compiled again, never trusted, and replaced.
  const auto current = app.root / std::string(core::blocker::kCompiledBlockerFolder) / "current.bin";
  {
    std::fstream file(current, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(-2, std::ios::end);
    file.put('\x7f');
  }
  {
    const auto service = started_with_cache(app.root);
    EXPECT_TRUE(blocks_script(compile(*service), "https://other.test/a.js"));
    EXPECT_EQ(service->compiles(), 1u);
    EXPECT_EQ(service->cache_loads(), 0u);
    service->shut_down_content_policy(nomvel::platform::Clock::time_point::max());
  }
  {
    const auto service = started_with_cache(app.root);
    EXPECT_TRUE(blocks_script(compile(*service), "https://other.test/a.js"));
    EXPECT_EQ(service->compiles(), 0u);
    service->shut_down_content_policy(nomvel::platform::Clock::time_point::max());
  }
}

}  // namespace filter_list_policy_test
}  // namespace nomvel::desktop
