#pragma once
// The three reading operations of Work's folder steps on granted folders: a folder listed to a small depth, a text
// file read as numbered lines, and the text files of a folder searched for a pattern. Each answers one bounded
// record of what the step disclosed, never the file system at large; every path is resolved inside the grants and
// opened through the descriptor-chain layer. All three block; callers run them on blocking worker threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_files {

using core::work::WorkFileEvidenceV1;
using core::work::WorkFileKindV1;

inline constexpr std::size_t kEvidenceTextBytes = 16'384;
inline constexpr std::uint32_t kListingDepthMax = 3;
inline constexpr std::size_t kListingLines = 200;
inline constexpr std::uint32_t kReadLinesMax = 2'000;
inline constexpr std::size_t kSearchPatternBytes = 256;
inline constexpr std::size_t kSearchGlobBytes = 256;
inline constexpr std::size_t kSearchEntries = 2'000;
inline constexpr std::chrono::milliseconds kSearchTimeLimit{200};
inline constexpr std::size_t kSearchMatchingLines = 64;
inline constexpr std::size_t kSearchLineChars = 200;

// Names that listings leave out (files of those names too) and that searches do not enter, compared exactly.
inline constexpr std::array<std::string_view, 6> kSkippedFolderNames = {".git", "node_modules", "target",
                                                                        ".cache", "dist", "build"};
bool is_skipped_folder_name(std::string_view name);

// The record of one step: the excerpt cut on a character boundary to 16,384 bytes (then marked truncated), the name
// the path's last component ("/" when it has none).
WorkFileEvidenceV1 build_file_evidence(std::string_view path, WorkFileKindV1 kind, std::uint32_t bytes,
                                       std::string digest, std::string excerpt);

// The lines of a text without their "\n" or "\r\n" endings; a final line feed adds no empty line.
std::vector<std::string_view> text_lines(std::string_view text);

// The last component of an enumerated entry's path.
std::string entry_file_name(const GrantedDirEntry& entry);

// The folder's entries to `depth` (1 to 3) levels, one line each ("a.txt\t12", "sub/"), sorted, at most 200.
std::expected<WorkFileEvidenceV1, WorkFileError> list_granted_folder(const WorkFolderGrants& grants,
                                                                     std::string_view folder, std::uint32_t depth);

// `count` (1 to 2,000) lines from `first_line` (1-based) as "{n}: {line}", at most 16,384 bytes; binary content is
// answered with its digest and size alone.
std::expected<WorkFileEvidenceV1, WorkFileError> read_granted_lines(const WorkFolderGrants& grants,
                                                                    std::string_view path, std::uint32_t first_line,
                                                                    std::uint32_t count);

// Matching lines with one line of context each, "{path}:{n}: {line}" ("-" for context); a literal unless
// `regular_expression`; `glob` (where "*" also crosses "/") picks the files. Stops at 2,000 entries examined,
// 200 ms, 64 matching lines or 16,384 bytes.
std::expected<WorkFileEvidenceV1, WorkFileError> search_granted_files(const WorkFolderGrants& grants,
                                                                      std::string_view folder,
                                                                      std::string_view pattern,
                                                                      bool regular_expression,
                                                                      std::optional<std::string_view> glob,
                                                                      platform::Clock& clock = platform::real_clock());

}  // namespace nomvel::app::work_files
