/*
 * Compiles filter list texts into one shared blocker on a dedicated thread and hands it out as a
 * type-erased artifact. A request enters through compile_profile_policy, waits in a bounded queue
 * and is taken by Worker::run, which reads and digests the sources, then reuses the blocker in
 * memory, loads a cached one or compiles anew. The job's completion receives the outcome, and
 * fill_compiled_filters can later unpack the artifact for the engine. Callers share the queue and
 * the thread handle under a mutex, and the flag and counters as atomics; the remaining worker
 * state belongs to the compile thread once it runs.
 */
#include "nomvel/desktop/filter_list_policy.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/engine/compiled_blocker.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/scriptlet_sites.hpp"

namespace nomvel::desktop {

namespace filter_list_policy {

constexpr std::uint8_t kSourceUnavailable = 0;
constexpr std::uint8_t kResourceLimit = 2;
constexpr std::string_view kCacheWriteFailedLine =
    "content blocker: the compiled filter lists could not be kept for the next start";

// The deleter that marks an artifact as a compiled blocker.
struct CompiledBlockerHolder {
  std::shared_ptr<const CompiledBlocker> blocker;
  // Releases a reference instead of deleting the pointer it is given, since the shared pointer
  // stored in the deleter is the real owner.
  void operator()(const void*) { blocker.reset(); }
};

// `enabled` is passed through unchanged into the compilation. A job with an empty completion is
// skipped without compiling.
struct CompileJob {
  std::uint8_t enabled = 0;
  app::PolicyCompileCompletion completion;
};

// Source rules are the sum of accepted and rejected ones: 10 block, 2 exception, 5 hide, 1 hide
// exception and 3 skipped give 18 accepted, 3 rejected and 21 in all, with 10 blocking entries.
app::RuleCoverage coverage_of(const core::blocker::FilterRuleCounts& counts) {
  app::RuleCoverage coverage;
  const std::uint64_t accepted = counts.block_rules + counts.exception_rules + counts.hide_rules + counts.hide_exceptions;
  coverage.source_rules = accepted + counts.skipped_rules;
  coverage.accepted_rules = accepted;
  coverage.rejected_rules = counts.skipped_rules;
  coverage.blocking_rule_entries = counts.block_rules;
  return coverage;
}

}  // namespace filter_list_policy

app::PolicyArtifact compiled_blocker_artifact(std::shared_ptr<const CompiledBlocker> blocker) {
  // Read before the return statement, because the order in which call arguments are evaluated is
  // unspecified and the move could empty `blocker` first.
  const CompiledBlocker* raw = blocker.get();
  return app::PolicyArtifact(static_cast<const void*>(raw), filter_list_policy::CompiledBlockerHolder{std::move(blocker)});
}

// The lookup goes by deleter type, so an empty artifact or one made elsewhere with another deleter
// gives null rather than a wrong cast. The result is borrowed and valid only while some owner of
// the artifact lives.
const CompiledBlocker* compiled_blocker_of(const app::PolicyArtifact& artifact) {
  const auto* holder = std::get_deleter<filter_list_policy::CompiledBlockerHolder>(artifact);
  return holder ? holder->blocker.get() : nullptr;
}

bool fill_compiled_filters(const app::PolicyArtifact& artifact, engine::ContentFilterSet& filters) {
  const CompiledBlocker* blocker = compiled_blocker_of(artifact);
  if (blocker == nullptr) return false;
  auto requests = std::make_shared<engine::RequestPolicy>();
  // The aliasing constructor points at a member but shares ownership of the artifact, so the
  // matcher is not copied and the whole blocker stays alive while the engine uses it. The
  // cosmetics below are shared in the same way.
  requests->first = engine::filter_list_rule_engine(
      std::shared_ptr<const core::blocker::NetworkFilterMatcher>(artifact, blocker->lists.network.get()));
  filters.requests = std::move(requests);
  filters.hide_rules = std::shared_ptr<const core::blocker::CompiledCosmetics>(artifact, &blocker->lists.cosmetics);
  if (auto program = engine::compile_scriptlet_program(core::blocker::scriptlet_calls(blocker->lists))) {
    filters.scriptlets = std::make_shared<const std::string>(std::move(*program));
  }
  return true;
}

FilterSourceRead read_filter_list_folder(const std::filesystem::path& folder,
                                         const core::blocker::BlockerLimits& limits) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(folder, error)) {
    // `exists` answers false both for a missing folder and for a failed query; only the error code
    // tells them apart. A missing folder counts as having no lists.
    if (error) return std::unexpected(filter_list_policy::kSourceUnavailable);
    return std::vector<core::blocker::FilterSource>{};
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".txt" && it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) return std::unexpected(filter_list_policy::kSourceUnavailable);
  // Directory order is unspecified. Sorting gives the same files the same sequence on each read,
  // before they are digested.
  std::sort(files.begin(), files.end());
  if (files.size() > limits.max_sources) return std::unexpected(filter_list_policy::kResourceLimit);
  std::vector<core::blocker::FilterSource> sources;
  for (const auto& file : files) {
    const auto size = fs::file_size(file, error);
    if (error) return std::unexpected(filter_list_policy::kSourceUnavailable);
    // Checked before the file is loaded, so an oversized list costs no memory. A size equal to the
    // limit still passes.
    if (size > limits.max_source_bytes) return std::unexpected(filter_list_policy::kResourceLimit);
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without the end-of-file bit, so it
    // fails the whole read instead of passing for an empty list.
    if (!in.good() && !in.eof()) return std::unexpected(filter_list_policy::kSourceUnavailable);
    sources.push_back({file.filename().string(), std::move(text)});
  }
  return sources;
}

struct FilterListContentPolicy::Worker {
  FilterSourceReader sources;
  core::blocker::BlockerLimits limits;
  std::mutex mutex;  // guards `jobs` and `thread`
  std::optional<base::Sender<filter_list_policy::CompileJob>> jobs;
  base::Thread thread;
  std::atomic<bool> shut_down{false};
  std::atomic<std::uint64_t> compiles{0};
  std::atomic<std::uint64_t> cache_loads{0};
  std::optional<CompiledBlockerCache> cache;
  // The thread's own: the last compiled blocker, by its sources' digest.
  std::shared_ptr<const CompiledBlocker> cached;

  // The lists from the cache when it holds them whole, else compiled (and kept for the next start).
  std::optional<core::blocker::CompiledFilterLists> lists_for(std::span<const core::blocker::FilterSource> read,
                                                              const core::blocker::Digest& digest) {
    // `found` only decides whether a load is tried. Its digests are not searched here; the loader
    // is asked for this digest and may still find nothing.
    if (cache && cache->found) {
      if (auto loaded = core::blocker::load_cached_filter_lists(cache->root, digest, limits)) {
        cache_loads.fetch_add(1);
        return loaded;
      }
    }
    auto compiled = core::blocker::compile_filter_lists(read, limits);
    if (!compiled) return std::nullopt;
    compiles.fetch_add(1);
    if (cache) {
      if (core::blocker::store_cached_filter_lists(cache->root, *compiled, limits)) {
        // An engaged but empty list is enough to pass the test above, so later lookups in this
        // process may load what was just stored.
        cache->found = std::vector<core::blocker::Digest>{};
      } else {
        base::write_engine_diagnostic(filter_list_policy::kCacheWriteFailedLine);
      }
    }
    return std::move(*compiled);
  }

  app::PolicyCompileOutcome compile(std::uint8_t enabled) {
    auto read = sources ? sources() : FilterSourceRead(std::vector<core::blocker::FilterSource>{});
    if (!read) return std::unexpected(read.error());
    const auto digest = core::blocker::filter_sources_digest(*read);
    // Unchanged texts give the same digest, so a second request shares the blocker already held
    // and moves neither counter. When a new one replaces it, artifacts handed out earlier keep the
    // old one alive.
    if (!cached || cached->lists.digest != digest) {
      auto lists = lists_for(*read, digest);
      if (!lists) return std::unexpected(filter_list_policy::kResourceLimit);
      cached = std::make_shared<const CompiledBlocker>(CompiledBlocker{std::move(*lists)});
    }
    app::PolicyCompilation compilation;
    compilation.enabled = enabled;
    compilation.coverage = filter_list_policy::coverage_of(cached->lists.counts);
    compilation.digest = digest;
    compilation.artifacts[0] = compiled_blocker_artifact(cached);
    return compilation;
  }

  // Jobs run one at a time and the completion is called on this thread, so a slow completion
  // delays the jobs behind it.
  void run(base::Receiver<filter_list_policy::CompileJob> receiver) {
    while (auto job = receiver.recv()) {
      if (job->completion) job->completion(compile(job->enabled));
    }
  }
};

std::optional<std::vector<core::blocker::Digest>> read_compiled_blocker_digests(
    const std::filesystem::path& application_folder) {
  const auto root = core::blocker::compiled_blocker_root(application_folder);
  if (!root) return std::nullopt;
  return core::blocker::cached_blocker_artifact_digests(*root);
}

std::expected<std::shared_ptr<FilterListContentPolicy>, std::string> FilterListContentPolicy::start(
    FilterSourceReader sources, core::blocker::BlockerLimits limits, std::optional<CompiledBlockerCache> cache) {
  std::shared_ptr<FilterListContentPolicy> policy(new FilterListContentPolicy());
  auto worker = std::make_shared<Worker>();
  worker->sources = std::move(sources);
  worker->limits = limits;
  worker->cache = std::move(cache);
  auto [sender, receiver] = base::make_channel<filter_list_policy::CompileJob>(kQueuedCompiles);
  // The lambda holds its own reference to the worker, so the thread can finish its loop after the
  // policy is gone. The fields set above must be complete by now, as the thread reads them without
  // a lock.
  auto thread = base::Thread::start("blocker-compile", [worker, receiver = std::move(receiver)]() mutable {
    worker->run(std::move(receiver));
  });
  if (!thread) return std::unexpected("the blocker's compile thread did not start");
  // No lock is needed: the loop touches neither `jobs` nor `thread`, and no caller has the policy
  // yet.
  worker->jobs.emplace(std::move(sender));
  worker->thread = std::move(*thread);
  policy->worker_ = std::move(worker);
  return policy;
}

FilterListContentPolicy::~FilterListContentPolicy() {
  // An owner that never shut the service down leaves its thread to end once the queue is closed.
  std::lock_guard lock(worker_->mutex);
  worker_->jobs.reset();
}

app::CompiledSitePolicy FilterListContentPolicy::compile_site_preferences(
    const core::blocker::SitePreferencesWire& preferences) {
  return compile_personal_site_policy(preferences);
}

std::optional<std::string> FilterListContentPolicy::normalize_hide_selector(std::string_view selector) {
  return normalize_picked_hide_selector(selector);
}

std::uint8_t FilterListContentPolicy::compile_profile_policy(core::ids::ProfileId, std::uint64_t,
                                                             std::uint8_t enabled,
                                                             app::PolicyCompileCompletion completion) {
  if (worker_->shut_down.load()) return app::kCompileServiceClosed;
  // Nothing to compile, so the completion runs at once on the caller's thread with a default
  // compilation.
  if (enabled == 0) {
    completion(app::PolicyCompilation{});
    return app::kCompileAccepted;
  }
  // Held across the check and the send, so that a shutdown cannot drop the sender between them. A
  // send that does not succeed is refused, not waited for.
  std::lock_guard lock(worker_->mutex);
  if (!worker_->jobs) return app::kCompileServiceClosed;
  if (!worker_->jobs->try_send(filter_list_policy::CompileJob{enabled, std::move(completion)})) {
    return app::kCompileRefused;
  }
  return app::kCompileAccepted;
}

bool FilterListContentPolicy::shut_down_content_policy(platform::Clock::time_point deadline) {
  // Raised before the lock is taken: a caller arriving during the join is turned away by the flag
  // instead of blocking on the mutex until the deadline.
  worker_->shut_down.store(true);
  std::lock_guard lock(worker_->mutex);
  worker_->jobs.reset();
  return !worker_->thread.join_until(deadline).has_value();
}

std::uint8_t FilterListContentPolicy::retire_profile_in_service(app::PolicyRetirementJob) {
  // Nothing is kept per profile: the compiled blocker is shared and goes with its last holder.
  return worker_->shut_down.load() ? app::kRetirementServiceClosed : app::kRetirementQueued;
}

std::uint64_t FilterListContentPolicy::compiles() const { return worker_->compiles.load(); }
std::uint64_t FilterListContentPolicy::cache_loads() const { return worker_->cache_loads.load(); }

}  // namespace nomvel::desktop
