#pragma once
// A file change Work proposes inside a granted folder, in three stages: prepared (the target resolved, the new
// content built and screened, the content it replaces digested), described (the preview the person decides on) and
// applied (written through a temporary file moved over the target, only while the target still holds the content
// the preview was made from). Moves and deletions are refused: nothing could bring back what they remove.
//
// Preparing and applying block on the file system; both are bounded by the read limit and the content limit.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_files {

// The most a proposed file may hold, the store's limit for a written file.
inline constexpr std::size_t kChangeContentBytes = 65'536;

struct PreparedFileChange {
  // Canonical, inside a granted folder.
  std::string path;
  std::string content;
  // The replaced content's SHA-256; absent for a new file.
  std::optional<std::string> before_digest;
  // The replaced content when it is text, for the preview.
  std::optional<std::string> before_text;
  // The replaced file is not text (its preview names its size only).
  std::uint32_t before_bytes = 0;
  friend bool operator==(const PreparedFileChange&, const PreparedFileChange&) = default;
};

// `recorded_digest` is what this run last read of the path, when it read it: a file that no longer has it is
// `ChangedSinceRead`. An edit's passage must occur exactly once (`PassageNotUnique`); content with a private key is
// `CredentialContent`, content that is not UTF-8 or holds NUL is `NotText`, content over the limit `OverReadLimit`.
std::expected<PreparedFileChange, WorkFileError> prepare_file_change(
    const WorkFolderGrants& grants, const core::work::runtime::WorkStepKindV1& step,
    const std::optional<std::string>& recorded_digest);

// The preview the person sees: the path and what changes, the removed lines marked "-" and the added ones "+", at
// most `limit` bytes, controls other than tab and line feed shown as spaces.
std::string describe_file_change(const PreparedFileChange& change, std::size_t limit);

// Writes the change; the path must still resolve to the same file inside the grants, and the file must still hold
// the content it was prepared from (`ChangedSinceRead` otherwise). Answers the evidence of the written file.
std::expected<core::work::WorkFileEvidenceV1, WorkFileError> apply_file_change(const WorkFolderGrants& grants,
                                                                               const PreparedFileChange& change);

}  // namespace nomvel::app::work_files
