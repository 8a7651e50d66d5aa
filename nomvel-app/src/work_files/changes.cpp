/*
 * Carries a write or edit step from request to disk in three calls: prepare_file_change computes
 * the full new content and records what the file held, describe_file_change renders that as a line
 * preview, and apply_file_change replaces the file. The digest taken in the first call is handed
 * on with the replacement, which ties it to the content the change was prepared from; no digest
 * means the file did not exist. Nothing is written before the last call.
 */
#include "nomvel/app/work_files/changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "file_results.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_files {

namespace {

using detail::fail;
namespace change_kind = core::work::runtime::step_kind;

// The new content must be what the store and the model's wire can carry, and never a key the model copied.
std::optional<WorkFileError> change_content_refusal(std::string_view content) {
  if (content.size() > kChangeContentBytes) return WorkFileError::OverReadLimit;
  if (!core::utf8::is_valid(content) || content.find('\0') != std::string_view::npos) return WorkFileError::NotText;
  if (core::contains_private_key_block(content)) return WorkFileError::CredentialContent;
  return std::nullopt;
}

std::size_t change_occurrences(std::string_view text, std::string_view passage) {
  std::size_t count = 0;
  // Overlapping matches count, since the search moves on by one: "aa" in "aaa" is found at 0 and
  // 1, giving 2. Counting stops there, as the caller only asks whether the answer is 1. The
  // passage must not be empty, which prepare_file_change checks first.
  for (std::size_t at = text.find(passage); at != std::string_view::npos && count < 2;
       at = text.find(passage, at + 1)) {
    ++count;
  }
  return count;
}

// The preview's text may hold only what a step's stored text may: controls other than tab and line feed become
// spaces.
void change_append_clean(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through, so UTF-8 characters stay whole. A carriage return becomes a
    // space.
    out.push_back((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F ? ' ' : c);
  }
}

void change_append_lines(std::string& out, std::string_view mark, const std::vector<std::string_view>& lines,
                         std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    out += mark;
    change_append_clean(out, lines[i]);
    out += '\n';
  }
}

}  // namespace

std::expected<PreparedFileChange, WorkFileError> prepare_file_change(
    const WorkFolderGrants& grants, const core::work::runtime::WorkStepKindV1& step,
    const std::optional<std::string>& recorded_digest) {
  const auto* write = std::get_if<change_kind::WriteFile>(&step);
  const auto* edit = std::get_if<change_kind::EditFile>(&step);
  if (write == nullptr && edit == nullptr) return fail(WorkFileError::ChangesUnavailable);
  const std::string_view asked = write != nullptr ? std::string_view(write->path) : std::string_view(edit->path);
  auto resolved = resolve_granted_path(grants, asked, write != nullptr);
  if (!resolved) return fail(resolved.error());

  PreparedFileChange change;
  change.path = std::move(*resolved);
  auto current = digest_granted_file(change.path, kReadLimitBytes);
  // A missing file is fine for a write, which then creates it, but not for an edit; other errors
  // end either one.
  if (!current && (current.error() != WorkFileError::NotFound || edit != nullptr)) return fail(current.error());
  if (current) {
    // The digest recorded earlier must still match, or the step would be built on content that
    // came in since.
    if (recorded_digest && *recorded_digest != current->digest) return fail(WorkFileError::ChangedSinceRead);
    change.before_digest = current->digest;
    change.before_text = current->text;
    change.before_bytes = current->bytes;
  }

  if (write != nullptr) {
    change.content = write->content;
  } else {
    // Only a single exact passage: the lead's edit carries no list of replacements.
    if (edit->old.empty() || !edit->replacements.empty()) return fail(WorkFileError::PassageNotUnique);
    if (!change.before_text) return fail(WorkFileError::NotText);
    if (change_occurrences(*change.before_text, edit->old) != 1) return fail(WorkFileError::PassageNotUnique);
    change.content = *change.before_text;
    // The single match was just proved, so find cannot fail here: "x=1;" with "1" replaced by "20"
    // becomes "x=20;".
    change.content.replace(change.content.find(edit->old), edit->old.size(), edit->new_);
  }
  // The whole result is checked, not only the replacement, so an edit is refused even when it is
  // an untouched part of the file that holds a private key block.
  if (auto refused = change_content_refusal(change.content)) return fail(*refused);
  return change;
}

std::string describe_file_change(const PreparedFileChange& change, std::size_t limit) {
  std::string out;
  change_append_clean(out, change.path);
  if (!change.before_digest) {
    out += fmt::format(": a new file of {} bytes\n", change.content.size());
  } else if (!change.before_text) {
    out += fmt::format(": replaces a file of {} bytes that is not text with {} bytes\n", change.before_bytes,
                       change.content.size());
  } else {
    out += fmt::format(": {} bytes become {}\n", change.before_bytes, change.content.size());
  }
  // The lines both versions share at the start and at the end are left out; what lies between is the change.
  const std::vector<std::string_view> before =
      change.before_text ? text_lines(*change.before_text) : std::vector<std::string_view>{};
  const std::vector<std::string_view> after = text_lines(change.content);
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  // The shared end may not reach into the shared start. For lines a, a becoming a, head is 1 and
  // tail stays 0, so one "- a" is shown; without the bounds the same line would count twice.
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  if (head > 0) out += fmt::format("@@ after line {}\n", head);
  // Both ranges are half-open. For a, b, c becoming a, x, c, head and tail are 1, which leaves "-
  // b" and "+ x".
  change_append_lines(out, "- ", before, head, before.size() - tail);
  change_append_lines(out, "+ ", after, head, after.size() - tail);
  // The limit applies before the closing marker is added, so a cut preview can end a few bytes
  // above it.
  if (out.size() > limit) {
    out.resize(core::utf8::floor_char_boundary(out, limit));
    out += "\n…";
  }
  return out;
}

std::expected<core::work::WorkFileEvidenceV1, WorkFileError> apply_file_change(const WorkFolderGrants& grants,
                                                                               const PreparedFileChange& change) {
  // The grants or the folders on the way may have changed while the person decided: the path is resolved again.
  const auto resolved = resolve_granted_path(grants, change.path, !change.before_digest);
  if (!resolved) return fail(resolved.error());
  if (*resolved != change.path) return fail(WorkFileError::PathNotAvailable);
  if (auto replaced = replace_granted_file(change.path, change.content, change.before_digest); !replaced) {
    return fail(replaced.error());
  }
  // Computed from the prepared content; the file is not read back.
  const std::string after = core::work::sha256_hex(change.content);
  auto evidence = build_file_evidence(change.path, core::work::WorkFileKindV1::Written,
                                      static_cast<std::uint32_t>(change.content.size()), after, {});
  evidence.before_digest = change.before_digest;
  evidence.after_digest = after;
  return evidence;
}

}  // namespace nomvel::app::work_files
