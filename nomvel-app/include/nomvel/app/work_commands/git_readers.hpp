#pragma once
// What a repository's current index holds for a few files, learned without running Git in the person's folder and
// without trusting its Git data: the index file, loose objects and version-2 packs are read in Git's own on-disk
// formats, every structure is checked (checksums, sort orders, bounds) and every cost is bounded (entries, sizes,
// bytes read and inflated, delta depth, wall time). A small subset of the formats is accepted; the rest is refused
// with a precise kind, and only blobs are ever returned. Files are read through the repository handle of the Git
// metadata layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/app/work_files/git_metadata.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_commands {

using work_files::GitObjectId;

enum class GitInspectionKind : std::uint8_t {
  InvalidSelection,
  Unsupported,
  Unverified,
  LimitExceeded,
  Unavailable,
  Withheld,
  Changed,
  Stopped,
};
// A kind of the inspection's own, or a runner failure passed through unchanged.
using GitInspectionError = std::variant<GitInspectionKind, RunnerFailure>;

std::string_view git_inspection_message(const GitInspectionError& error);
// changed → `Changed`, too large → `LimitExceeded`, missing → `Unavailable`, anything else → `Withheld`.
GitInspectionKind git_inspection_kind(work_files::WorkFileError error);

template <typename T>
using GitResult = std::expected<T, GitInspectionError>;

inline constexpr std::uint64_t kGitReadBudgetBytes = 134'217'728;
inline constexpr std::uint64_t kGitInflateBudgetBytes = 67'108'864;
inline constexpr std::chrono::milliseconds kGitInspectionTime{5'000};
inline constexpr std::size_t kGitIndexBytesMax = 16'777'216;
inline constexpr std::uint32_t kGitIndexEntriesMax = 100'000;
inline constexpr std::size_t kGitPathBytesMax = 4'096;
inline constexpr std::size_t kGitLooseObjectBytes = 2'097'152;
inline constexpr std::size_t kGitPackIndexBytes = 16'777'216;
inline constexpr std::size_t kGitPackDataBytes = 67'108'864;
inline constexpr std::uint64_t kGitObjectBytesMax = 1'048'576;
inline constexpr std::uint32_t kGitPackObjectsMax = 100'000;
inline constexpr std::size_t kGitDeltaDepthMax = 32;

// Shared by every step of one inspection; the stop flag is the only state another thread touches.
class GitInspectionBudget {
 public:
  GitInspectionBudget(std::shared_ptr<const RunStopFlag> stop, platform::Clock& clock = platform::real_clock());

  // `Stopped` once the flag is set, else `LimitExceeded` once more than 5 s have passed since the start.
  GitResult<void> check_budget();
  // The check, then `LimitExceeded` when the new total would pass its cap; the total changes only on success.
  GitResult<void> add_read(std::uint64_t bytes);
  GitResult<void> add_inflated(std::uint64_t bytes);

  std::uint64_t bytes_read() const { return read_; }
  std::uint64_t bytes_inflated() const { return inflated_; }

 private:
  std::shared_ptr<const RunStopFlag> stop_;
  platform::Clock* clock_;
  platform::Clock::time_point start_;
  std::uint64_t read_ = 0;
  std::uint64_t inflated_ = 0;
};

struct IndexEntryInfo {
  bool ordinary = false;  // stage 0, a regular or executable file, in the work tree, no other stage of its path
  bool intent_to_add = false;
  GitObjectId id{};
  friend bool operator==(const IndexEntryInfo&, const IndexEntryInfo&) = default;
};

struct GitIndexSnapshot {
  std::map<std::string, IndexEntryInfo, std::less<>> entries;
  // The ids of entries under protected or short names: never read, whichever path asks.
  std::set<GitObjectId> withheld;
};

// Versions 2 and 3 of Git's index.
GitResult<GitIndexSnapshot> parse_git_index(std::string_view bytes, GitInspectionBudget& budget);

// 1 to 4,096 bytes of "/"-separated plain names, none empty, "." or "..", no backslash and no control character.
bool check_ordinary_git_path(std::string_view path);
// PROGRA~1, A~1.TXT: a name the short-name form of a Windows checkout may stand for.
bool looks_like_short_name(std::string_view component);

// A blob's object id: the SHA-1 of "blob {size}\0" and the content.
GitObjectId git_blob_id(std::string_view content);

// A metadata file read through the repository handle with its bytes counted against the read budget, the bound
// further capped by what is left of it.
GitResult<work_files::GitMetadataRead> read_budgeted_metadata(const work_files::GitRepositoryHandle& repository,
                                                              const work_files::GitMetadataFile& file,
                                                              std::size_t limit, GitInspectionBudget& budget);

struct GitPackEntry {
  std::uint64_t offset = 0;
  std::uint32_t crc32 = 0;
};
struct GitPack {
  GitObjectId id{};
  std::string index_bytes;
  std::string pack_bytes;
  std::map<GitObjectId, GitPackEntry> objects;
  std::map<std::uint64_t, GitObjectId> offsets;
};

// One inspection's objects: loose objects by path, packs loaded lazily in ascending id order until one holds the
// id asked for. Nothing is kept across inspections.
class GitObjectStore {
 public:
  GitObjectStore(const work_files::GitRepositoryHandle& repository, GitInspectionBudget& budget,
                 std::set<GitObjectId> withheld);

 private:
  friend GitResult<std::string> read_git_blob(GitObjectStore& store, const GitObjectId& id);
  friend struct GitObjectLookup;

  const work_files::GitRepositoryHandle* repository_;
  GitInspectionBudget* budget_;
  std::set<GitObjectId> withheld_;
  std::optional<std::vector<GitObjectId>> pack_ids_;
  std::size_t next_pack_ = 0;
  std::vector<std::unique_ptr<GitPack>> packs_;
};

// The blob's content, checked against its id.
GitResult<std::string> read_git_blob(GitObjectStore& store, const GitObjectId& id);

// Git's delta format applied to `base`; the result's size counts against the inflate budget.
GitResult<std::string> apply_git_delta(std::string_view base, std::string_view delta, GitInspectionBudget& budget);

// Checks and indexes a version-2 pack whose id is `id` (every failure `Unverified`, a version or magic outside the
// subset `Unsupported`, more than 100,000 objects `LimitExceeded`).
GitResult<GitPack> verify_git_pack(const GitObjectId& id, std::string index_bytes, std::string pack_bytes);

}  // namespace nomvel::app::work_commands
