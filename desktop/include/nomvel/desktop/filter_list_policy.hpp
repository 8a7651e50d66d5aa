#pragma once
// The content-policy service that compiles filter lists: a profile's enabled policy is compiled on the service's
// "blocker-compile" thread from the lists its source reader gives, into the compiled blocker its compilation carries
// as the first artifact. Compiled lists are kept by their sources' digest, so profiles on the same lists (and a
// recompile of unchanged lists) share one compiled blocker. With a cache folder, compiled lists are also kept on
// disk, so that a later start on the same lists loads them instead of compiling them again. A policy that is not
// enabled blocks nothing and is finished at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/blocker/compiled_blocker_file.hpp"
#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/desktop/content_policy.hpp"

namespace nomvel::engine {
struct ContentFilterSet;
}

namespace nomvel::desktop {

// The folder of the program's folder that holds its filter lists.
inline constexpr std::string_view kFilterListFolder = "blocker-official-v1";

// The compiled blocker of one set of filter lists, as a compilation's artifact carries it.
struct CompiledBlocker {
  core::blocker::CompiledFilterLists lists;
};
// The artifact that carries the blocker, and the blocker an artifact carries (none for any other artifact: the
// artifact is recognised by the deleter it was made with, never by a bare cast).
app::PolicyArtifact compiled_blocker_artifact(std::shared_ptr<const CompiledBlocker> blocker);
const CompiledBlocker* compiled_blocker_of(const app::PolicyArtifact& artifact);
// Gives the filter set the rule engine and hide rules of the artifact's compiled blocker (both keep the artifact
// alive); false, and the set left as it was, for an artifact that carries none.
bool fill_compiled_filters(const app::PolicyArtifact& artifact, engine::ContentFilterSet& filters);

// Why the sources could not be read: the compile failure kinds of the port (0 source unavailable, 2 limits).
using FilterSourceRead = std::expected<std::vector<core::blocker::FilterSource>, std::uint8_t>;
using FilterSourceReader = std::function<FilterSourceRead()>;

// The list files of a folder: each regular file named "*.txt", in name order, within the limits' count and sizes. A
// folder that does not exist holds no lists; one that cannot be read is unavailable.
FilterSourceRead read_filter_list_folder(const std::filesystem::path& folder, const core::blocker::BlockerLimits& limits);

// The artifact digests of the compiled-blocker cache of a per-application folder ("blocker-compiled-v1" in it);
// none when the folder is no absolute dedicated one or holds no readable cache file.
std::optional<std::vector<core::blocker::Digest>> read_compiled_blocker_digests(
    const std::filesystem::path& application_folder);

// Where compiled lists are kept, and what set-up found there (`read_compiled_blocker_digests`): a start that found
// no cache file compiles without looking for one.
struct CompiledBlockerCache {
  std::filesystem::path root;
  std::optional<std::vector<core::blocker::Digest>> found;
};

class FilterListContentPolicy final : public ManagedContentPolicy {
 public:
  // Jobs queued for the compile thread at most.
  static constexpr std::size_t kQueuedCompiles = 16;

  // Starts the compile thread; its start failure as text.
  static std::expected<std::shared_ptr<FilterListContentPolicy>, std::string> start(
      FilterSourceReader sources, core::blocker::BlockerLimits limits = {},
      std::optional<CompiledBlockerCache> cache = std::nullopt);
  ~FilterListContentPolicy() override;

  app::CompiledSitePolicy compile_site_preferences(const core::blocker::SitePreferencesWire& preferences) override;
  std::optional<std::string> normalize_hide_selector(std::string_view selector) override;
  std::uint8_t compile_profile_policy(core::ids::ProfileId profile, std::uint64_t ticket, std::uint8_t enabled,
                                      app::PolicyCompileCompletion completion) override;
  // Closes the queue and waits for the thread until the deadline; true when its end was not proven.
  bool shut_down_content_policy(platform::Clock::time_point deadline) override;
  std::uint8_t retire_profile_in_service(app::PolicyRetirementJob job) override;

  // How many times lists were compiled (a shared compiled blocker, or one loaded from the cache, is not compiled
  // again), and how many times they were loaded from the cache.
  std::uint64_t compiles() const;
  std::uint64_t cache_loads() const;

  struct Worker;

 private:
  FilterListContentPolicy() = default;
  std::shared_ptr<Worker> worker_;
};

}  // namespace nomvel::desktop
