#include "nomvel/core/work/local.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::core::work {

namespace {

// Valid UTF-8 whose control characters are at most the tab and line feed allowed.
bool has_only_controls(std::string_view text, bool tab, bool line_feed) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c) return false;
    if (utf8::is_control(*c) && !(tab && *c == U'\t') && !(line_feed && *c == U'\n')) return false;
  }
  return true;
}

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_device_name(std::string_view component) {
  // The stem is what the platform compares: the text before the first dot, trailing spaces ignored.
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kNames.begin(), kNames.end(), stem) != kNames.end()) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view suffix = std::string_view(stem).substr(3);
  if (suffix.size() == 1) return suffix[0] >= '1' && suffix[0] <= '9';
  return suffix == "\xC2\xB9" || suffix == "\xC2\xB2" || suffix == "\xC2\xB3";  // superscript one, two, three
}

WorkCheck check_component(std::string_view component) {
  if (component.empty()) return kAccepted;
  if (component.find_first_of(":*?<>|\"") != std::string_view::npos) return kInvalid;
  if (component == "." || component == "..") return kInvalid;
  if (component.back() == '.' || component.back() == ' ') return kInvalid;
  if (is_device_name(component)) return kInvalid;
  return kAccepted;
}

// A "/"-rooted path: no "." or ".." step and no empty component before the last, so the text names its folder
// exactly once and cannot climb out of a folder it appears to be inside.
WorkCheck check_rooted_components(std::string_view rest) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view component = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    if (component == "." || component == "..") return kInvalid;
    if (slash == std::string_view::npos) return kAccepted;
    if (component.empty()) return kInvalid;
    start = slash + 1;
  }
}

WorkCheck check_unc_remainder(std::string_view rest) {
  const std::size_t sep = rest.find('\\');
  if (sep == 0 || sep == std::string_view::npos) return kInvalid;  // no server, or no share after it
  const std::size_t share_end = rest.find('\\', sep + 1);
  if (share_end == sep + 1 || sep + 1 == rest.size()) return kInvalid;  // empty share
  return check_path_components(rest);
}

WorkCheck check_drive_form(std::string_view text) {
  if (text.size() < 3 || !is_ascii_letter(text[0]) || text[1] != ':' || text[2] != '\\') return kInvalid;
  return check_path_components(text.substr(3));
}

}  // namespace

bool operator==(const WorkCommandEvidenceV1&, const WorkCommandEvidenceV1&) = default;
bool operator==(const WorkFileEvidenceV1&, const WorkFileEvidenceV1&) = default;

WorkCheck check_path_components(std::string_view rest) {
  std::size_t start = 0;
  while (true) {
    const auto it = std::find_if(rest.begin() + static_cast<std::ptrdiff_t>(start), rest.end(), is_separator);
    const std::size_t end = static_cast<std::size_t>(it - rest.begin());
    NOMVEL_WORK_CHECK(check_component(rest.substr(start, end - start)));
    if (it == rest.end()) return kAccepted;
    start = end + 1;
  }
}

WorkCheck is_valid_work_path_text(std::string_view text) {
  if (text.empty() || text.size() > kWorkPathBytes) return kInvalid;
  if (!has_only_controls(text, false, false)) return kInvalid;
  if (text[0] == '/' && !text.starts_with("//")) return check_rooted_components(text.substr(1));

  std::string path(text);
  std::replace(path.begin(), path.end(), '/', '\\');
  const std::string_view p(path);
  if (p.starts_with("\\\\?\\UNC\\")) return check_unc_remainder(p.substr(8));
  if (p.starts_with("\\\\?\\")) {
    const std::string_view rest = p.substr(4);
    if (rest.size() < 2) return kInvalid;
    return check_drive_form(rest);
  }
  if (p.starts_with("\\\\")) return check_unc_remainder(p.substr(2));
  return check_drive_form(p);
}

WorkCheck check_command_text(std::string_view text) {
  if (text.size() > kWorkCommandBytes || utf8::is_blank(text)) return kInvalid;
  return has_only_controls(text, true, false) ? kAccepted : kInvalid;
}

WorkCheck check_output_text(std::string_view text) {
  if (text.size() > kWorkOutputBytes) return kInvalid;
  return has_only_controls(text, true, true) ? kAccepted : kInvalid;
}

WorkCheck check_label_text(std::string_view text) {
  if (text.empty() || text.size() > kWorkLabelBytes) return kInvalid;
  return has_only_controls(text, false, false) ? kAccepted : kInvalid;
}

WorkCheck check_command_evidence(const WorkCommandEvidenceV1& evidence) {
  NOMVEL_WORK_CHECK(is_valid_work_path_text(evidence.cwd));
  NOMVEL_WORK_CHECK(check_command_text(evidence.command));
  if (!is_hex_digest(evidence.digest)) return kInvalid;
  NOMVEL_WORK_CHECK(check_output_text(evidence.text));
  if (evidence.exit && evidence.signal) return kInvalid;
  return kAccepted;
}

WorkCheck check_file_evidence(const WorkFileEvidenceV1& evidence) {
  constexpr std::size_t kNameBytes = 255;
  NOMVEL_WORK_CHECK(is_valid_work_path_text(evidence.path));
  if (evidence.before_digest && !is_hex_digest(*evidence.before_digest)) return kInvalid;
  if (evidence.after_digest && !is_hex_digest(*evidence.after_digest)) return kInvalid;
  if (evidence.name.empty() || evidence.name.size() > kNameBytes || !has_only_controls(evidence.name, false, false)) {
    return kInvalid;
  }
  NOMVEL_WORK_CHECK(check_output_text(evidence.text));
  if (!evidence.digest.empty() && !is_hex_digest(evidence.digest)) return kInvalid;
  return kAccepted;
}

namespace {
WorkCheck check_passage(std::string_view old, std::string_view new_) {
  if (old.empty() || old.size() > kWorkEditBytes || new_.size() > kWorkEditBytes) return kInvalid;
  if (old.find('\0') != std::string_view::npos || new_.find('\0') != std::string_view::npos) return kInvalid;
  return kAccepted;
}
}  // namespace

WorkCheck check_file_edit(std::string_view old, std::string_view new_,
                          std::span<const WorkFileReplacementV1> replacements) {
  if (replacements.empty()) return check_passage(old, new_);
  if (!old.empty() || !new_.empty() || replacements.size() > kWorkMaxReplacements) return kInvalid;
  std::set<std::string_view> olds;
  std::size_t old_bytes = 0, new_bytes = 0;
  for (const auto& r : replacements) {
    NOMVEL_WORK_CHECK(check_passage(r.old, r.new_));
    if (!olds.insert(r.old).second) return kInvalid;
    old_bytes += r.old.size();
    new_bytes += r.new_.size();
  }
  if (old_bytes > kWorkEditBytes || new_bytes > kWorkEditBytes) return kInvalid;
  return kAccepted;
}

namespace {
bool policy_fits(const WorkCommandPolicyV1& policy) {
  using C = WorkCommandClassV1;
  using S = WorkCommandApprovalScopeV1;
  switch (policy.class_) {
    case C::Read:
      return policy.scope == S::None;
    case C::Write:
      return policy.scope == S::None || policy.scope == S::Folder;
    case C::Ask:
      return policy.scope == S::Command;
  }
  return false;
}

bool is_file_step_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kFileKinds = {
      "list", "read_file", "search_files", "write_file", "edit_file", "move_file", "delete_file"};
  return std::find(kFileKinds.begin(), kFileKinds.end(), kind) != kFileKinds.end();
}
}  // namespace

WorkCheck check_local_step_record(const WorkLocalStepV1& local, std::string_view step_kind,
                                  std::string_view ask_purpose) {
  if (local.page_title) {
    if (step_kind != "read") return kInvalid;
    NOMVEL_WORK_CHECK(check_label_text(*local.page_title));
  }
  if (local.policy) {
    if (step_kind != "run_command") return kInvalid;
    NOMVEL_WORK_CHECK(is_valid_work_path_text(local.policy->root));
    if (!policy_fits(*local.policy)) return kInvalid;
  }
  if (local.output) {
    if (!local.policy) return kInvalid;
    NOMVEL_WORK_CHECK(check_output_text(local.output->text));
  }
  if (local.proposal) {
    if (!is_file_step_kind(step_kind)) return kInvalid;
    NOMVEL_WORK_CHECK(check_output_text(*local.proposal));
  }
  if (local.before_digest && !is_hex_digest(*local.before_digest)) return kInvalid;
  if (local.folder) {
    if (step_kind != "ask" || ask_purpose != "folder") return kInvalid;
    NOMVEL_WORK_CHECK(is_valid_work_path_text(*local.folder));
  }
  return kAccepted;
}

}  // namespace nomvel::core::work
