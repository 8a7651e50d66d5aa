/*
 * Turns a resolved context selection into a manifest that records digests, sizes and visibility in
 * place of the bodies. admit_work_context matches resolved items to the selection, runs selected
 * and then implicit items through one byte total, and has disclosure_is_valid check the result
 * before the gate for public reads. context_tab_from_url builds tabs that must meet tab_is_valid,
 * the same test applied to tabs inside a manifest. The functions at the end stand apart from this
 * flow: they derive a name and text for one artifact entry by its index.
 */
#include "nomvel/core/work/context.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/context_texts.hpp"
#include "nomvel/url/url.hpp"
#include "work/plain_text.hpp"

namespace nomvel::core::work::context {

namespace {

// Colon and brackets let IPv6 literals such as [::1] through. Non-ASCII bytes fail, so an
// internationalised host passes only in its ASCII form.
constexpr bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

bool is_revision_text(std::string_view revision) {
  return revision.size() <= kContextRevisionBytes && plain_text::has_no_control(revision);
}

// Drops control characters and bytes that do not decode.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next moves pos, so start marks where the character began. After a failed decode the scan
    // resumes one byte past start, which guarantees progress and keeps valid text behind a bad
    // byte: 'A', 0xFF, 'B' becomes "AB".
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (!c) {
      pos = start + 1;
      continue;
    }
    if (!utf8::is_control(*c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

// Digest and byte count both come from the shortened text, so two bodies that differ only beyond
// the cut get the same digest. The title is copied uncut; its length is judged later by
// disclosure_is_valid.
WorkContextItemV1 admit_item(const WorkContextResolvedItem& item, bool implicit) {
  auto kept = truncate_trimmed_text(item.body, kContextBodyBytes);
  return WorkContextItemV1{
      .element = item.element,
      .kind = item.kind,
      .title = item.title,
      .revision = item.revision,
      .digest = sha256_hex(kept.text),
      .bytes = static_cast<std::uint32_t>(kept.text.size()),
      .truncated = kept.truncated,
      .visibility = item.visibility,
      .implicit = implicit,
  };
}
}  // namespace

WorkCheck selection_is_valid(const WorkContextSelectionV1& selection) {
  const auto& items = selection.items;
  if (items.size() > kContextItemsMax) return kInvalid;
  // Consent to tabs or blocks is enough by itself; items may then be empty.
  if (items.empty() && !selection.tabs && !selection.blocks) return kInvalid;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!is_revision_text(it->revision)) return kInvalid;
    // Searches only the items before this one, so [A, B, A] fails at the third. The element alone
    // decides: a different revision does not make a repeat acceptable.
    if (std::any_of(items.begin(), it, [&](const auto& earlier) { return earlier.element == it->element; })) {
      return kInvalid;
    }
  }
  return kAccepted;
}

WorkCheck tab_is_valid(const WorkContextTabV1& tab) {
  if (!plain_text::is_line(tab.title, kContextTabTitleBytes)) return kInvalid;
  const auto& host = tab.host;
  // The empty test is needed because all_of returns true for an empty range.
  if (host.empty() || host.size() > kContextTabHostBytes || !std::all_of(host.begin(), host.end(), is_host_char)) {
    return kInvalid;
  }
  // A path with a query is refused, not trimmed: "/a" passes and "/a?x=1" does not. An empty path
  // fails because it lacks the leading slash.
  const auto& path = tab.path;
  // Never the query or fragment: they may hold what the person searched for or typed.
  if (!path.starts_with('/') || path.size() > kContextTabPathBytes || !plain_text::has_no_control(path) ||
      path.find_first_of("#?") != std::string::npos) {
    return kInvalid;
  }
  return kAccepted;
}

// Yields no tab for anything but an https address with a host and no user name or password.
// signed_in is not set here.
std::optional<WorkContextTabV1> context_tab_from_url(std::string_view title, std::string_view url_text) {
  const auto url = url::parse(url_text);
  if (!url || url->scheme() != "https" || !url->has_host() || url->host().empty() || !url->username().empty() ||
      !url->password().empty()) {
    return std::nullopt;
  }
  WorkContextTabV1 tab;
  tab.host = std::string(url->host());
  tab.path = truncate_trimmed_text(url->path(), kContextTabPathBytes).text;
  tab.title = truncate_trimmed_text(without_controls(title), kContextTabTitleBytes).text;
  // Runs after the clean-up, so a title made up only of control characters also falls back to the
  // host.
  if (tab.title.empty()) tab.title = tab.host;
  // The host is never shortened, since a cut host would name a different site; one that is too
  // long loses the tab here.
  if (!tab_is_valid(tab)) return std::nullopt;
  return tab;
}

// Expects resolved to be parallel to selection.items. Any failure returns a refusal and no partial
// manifest.
std::expected<WorkContextDisclosureV1, WorkRefusal> admit_work_context(
    ids::WorkEnvironmentId environment, WorkRevision environment_revision, WorkContextPurpose purpose,
    const WorkContextSelectionV1& selection, const std::vector<WorkContextResolvedItem>& resolved,
    const std::vector<WorkContextResolvedItem>& implicit, std::vector<WorkContextTabV1> tabs) {
  const auto refuse = [](WorkRefusal r) { return std::unexpected(r); };
  if (const WorkCheck c = selection_is_valid(selection); !c) return refuse(c.refusal());
  // Tabs passed without consent refuse the whole request. Too many tabs are merely cut to the
  // first kContextTabsMax, whereas too many items are refused.
  if (!tabs.empty() && !selection.tabs) return refuse(WorkRefusal::Invalid);
  if (tabs.size() > kContextTabsMax) tabs.resize(kContextTabsMax);

  const auto& selected = selection.items;
  // Equal lengths must be established first, because the loop below indexes both vectors with the
  // same i.
  if (resolved.size() != selected.size()) return refuse(WorkRefusal::NotFound);
  if (selected.size() + implicit.size() > kContextItemsMax) return refuse(WorkRefusal::Capacity);
  // Pairs are compared by position: [A, B] resolved as [B, A] is Invalid. The element is tested
  // before the revision, so Conflict always concerns the right element.
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (resolved[i].element != selected[i].element) return refuse(WorkRefusal::Invalid);
    // The front-end showed an older state: it refreshes and asks again.
    if (resolved[i].revision != selected[i].revision) return refuse(WorkRefusal::Conflict);
  }

  WorkContextDisclosureV1 d;
  d.environment = environment;
  d.environment_revision = environment_revision;
  d.purpose = purpose;
  std::size_t total = 0;
  // total carries over from the selected to the implicit items, so both share one limit. Were it
  // 100, bodies of 60 and 50 bytes would stop at 110 with false.
  const auto admit_all = [&](const std::vector<WorkContextResolvedItem>& items, bool is_implicit) {
    for (const auto& item : items) {
      d.items.push_back(admit_item(item, is_implicit));
      total += d.items.back().bytes;
      if (total > kContextTotalBytes) return false;
    }
    return true;
  };
  if (!admit_all(resolved, false) || !admit_all(implicit, true)) return refuse(WorkRefusal::Capacity);
  d.total_bytes = static_cast<std::uint32_t>(total);
  if (selection.tabs) d.tabs = std::move(tabs);
  d.blocks = selection.blocks;
  // Catches what the earlier steps leave open: title lengths, repeated implicit elements, invalid
  // tabs, and a manifest left empty when tabs were consented to but none were supplied.
  if (const WorkCheck c = disclosure_is_valid(d); !c) return refuse(c.refusal());

  // Comes last, so ReviewRequired is returned only for a manifest that is otherwise valid. Other
  // purposes may carry private context.
  if (purpose == WorkContextPurpose::PublicRead && discloses_private_context(d)) {
    return refuse(WorkRefusal::ReviewRequired);
  }
  return d;
}

// Listed tabs and block access count as private whatever the items say: public items plus blocks
// gives true.
bool discloses_private_context(const WorkContextDisclosureV1& d) {
  return d.blocks || !d.tabs.empty() || std::any_of(d.items.begin(), d.items.end(), [](const auto& item) {
           return item.visibility == WorkContextVisibility::Private;
         });
}

WorkCheck disclosure_is_valid(const WorkContextDisclosureV1& d) {
  if (d.version != 1) return kInvalid;
  const auto& items = d.items;
  if (items.size() > kContextItemsMax) return kInvalid;
  if (items.empty() && d.tabs.empty() && !d.blocks) return kInvalid;
  if (d.tabs.size() > kContextTabsMax) return kInvalid;
  for (const auto& tab : d.tabs) NOMVEL_WORK_CHECK(tab_is_valid(tab));
  // A 64-bit sum cannot wrap on 32-bit sizes at these item counts, so a forged-looking small total
  // cannot arise from overflow.
  std::uint64_t total = 0;
  for (auto it = items.begin(); it != items.end(); ++it) {
    // An element may appear once as selected and once more from durable Work state.
    if (std::any_of(items.begin(), it, [&](const auto& earlier) {
          return earlier.element == it->element && earlier.implicit == it->implicit;
        })) {
      return kInvalid;
    }
    if (it->title.size() > kContextItemTitleBytes || it->revision.size() > kContextRevisionBytes) return kInvalid;
    if (!is_hex_digest(it->digest)) return kInvalid;
    if (it->bytes > kContextBodyBytes) return kInvalid;
    total += it->bytes;
  }
  // The stored total must equal the recomputed one: items of 10 and 20 bytes need 30, and a
  // manifest with only tabs needs 0.
  return total == d.total_bytes && total <= kContextTotalBytes ? kAccepted : kInvalid;
}

// ---- Context texts of artifact items ----------------------------------------------------------------------------

namespace {
// visit needs a match for every alternative, so a new value type without a fitting overload fails
// to compile. Amount "12.50" with currency "EUR" gives "12.50 EUR".
std::string cell_value_text(const WorkCellValue& value) {
  struct {
    std::string operator()(const WorkTextValue& v) const { return v.text; }
    std::string operator()(const WorkMeasurementValue& v) const { return v.value; }
    std::string operator()(const WorkMoneyValue& v) const { return v.amount + " " + v.currency; }
    std::string operator()(const WorkRatingValue& v) const { return std::to_string(v.value); }
    std::string operator()(const WorkPresenceValue& v) const { return v.present ? "yes" : "no"; }
    std::string operator()(const WorkUnknownValue&) const { return {}; }
  } text;
  return std::visit(text, value);
}

// Rows are subjects and columns are criteria. A known cell adds a line such as "Price: 12.50 EUR
// (on sale)".
void append_matrix_row(std::string& out, const WorkComparisonMatrixData& m, std::size_t subject) {
  if (subject >= m.cells.size()) return;
  const auto& row = m.cells[subject];
  // Bounded by both lengths, so a row shorter than the criteria list ends early.
  for (std::size_t i = 0; i < m.criteria.size() && i < row.size(); ++i) {
    const auto& cell = row[i];
    // Skips the cell's note as well as its value.
    if (std::holds_alternative<WorkUnknownValue>(cell.value)) continue;
    out += '\n';
    out += m.criteria[i].name;
    out += ": ";
    out += cell_value_text(cell.value);
    if (cell.note) out += " (" + *cell.note + ")";
  }
}

void append_subject_claims(std::string& out, const WorkFindingsData& f, std::size_t subject) {
  for (const auto& finding : f.items) {
    // An unset subject never equals an index, so findings about no particular subject are left
    // out.
    if (finding.subject == subject) out += "\n" + finding.claim;
  }
}

std::optional<WorkContextItemText> subject_text(const std::vector<WorkSubject>& subjects, std::size_t index) {
  if (index >= subjects.size()) return std::nullopt;
  return WorkContextItemText{subjects[index].name, subjects[index].descriptor.value_or("")};
}
}  // namespace

std::optional<WorkContextItemText> source_item_text(const WorkArtifactDataV1& data, std::size_t index) {
  const auto* collection = std::get_if<WorkEvidenceCollectionData>(&data);
  if (!collection || index >= collection->entries.size()) return std::nullopt;
  const auto& entry = collection->entries[index];
  return WorkContextItemText{entry.title, entry.role};
}

// The detail extends only the text and the subject only the name. Claim "Runs hot" on subject
// "Model A" gives the name "Model A: Runs hot" and a text starting "Runs hot". A subject index out
// of range leaves the name as the bare claim.
std::optional<WorkContextItemText> finding_item_text(const WorkArtifactDataV1& data, std::size_t index) {
  const auto* findings = std::get_if<WorkFindingsData>(&data);
  if (!findings || index >= findings->items.size()) return std::nullopt;
  const auto& finding = findings->items[index];
  WorkContextItemText out{finding.claim, finding.claim};
  if (finding.detail) out.text += "\n" + *finding.detail;
  if (finding.subject && *finding.subject < findings->subjects.size()) {
    out.name = findings->subjects[*finding.subject].name + ": " + finding.claim;
  }
  return out;
}

// The index is checked in subject_text, and the append helpers run only when it returned a value.
// A collection adds nothing beyond the descriptor.
std::optional<WorkContextItemText> subject_item_text(const WorkArtifactDataV1& data, std::size_t index) {
  if (const auto* collection = std::get_if<WorkEvidenceCollectionData>(&data)) {
    return subject_text(collection->subjects, index);
  }
  if (const auto* matrix = std::get_if<WorkComparisonMatrixData>(&data)) {
    auto out = subject_text(matrix->subjects, index);
    if (out) append_matrix_row(out->text, *matrix, index);
    return out;
  }
  if (const auto* findings = std::get_if<WorkFindingsData>(&data)) {
    auto out = subject_text(findings->subjects, index);
    if (out) append_subject_claims(out->text, *findings, index);
    return out;
  }
  return std::nullopt;
}

}  // namespace nomvel::core::work::context
