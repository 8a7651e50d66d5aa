/*
 * Keeps the user's per-site blocker preferences, turns them into per-site style sheets, and holds
 * the blocker's day counts and activity clock. Stored JSON is read through codecs and then
 * validated; an edit is applied to a copy, which takes a new revision and passes the same
 * validation. The resulting preferences are grouped by normalized site and built into a policy
 * whose entries carry digests, so two policies can be compared without comparing sheets. The
 * activity functions share one process-wide base instant, against which the stamps in a cell are
 * measured.
 */
#include "nomvel/core/blocker/site_settings.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "blocker/sha256.hpp"
#include "control_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/url/url.hpp"
#include "module_paths.hpp"
#include "nomvel/core/routines.hpp"

namespace nomvel::core::blocker {

namespace {

// Each tag is hashed ahead of its data, so equal bytes hashed for different purposes give
// different digests. Editing a tag changes every digest made with it.
constexpr std::string_view kPersonalSiteTag = "nomvel/blocker/personal-site/v1";
static_assert(kPersonalSiteTag.size() == 31);
constexpr std::string_view kElementIdentityTag = "nomvel/blocker/element-id/v1";
static_assert(kElementIdentityTag.size() == 28);

using Error = SitePreferencesError;
// Whether an edit changed the value, or why it cannot be made.
using Change = std::expected<bool, Error>;

// Returns false when the rule is already in the requested state, which lets the caller leave the
// revision alone.
Change set_hide_enabled(SitePreferencesWire& value, std::uint64_t id, bool enabled) {
  const auto it = std::find_if(value.hides.begin(), value.hides.end(), [&](const auto& h) { return h.id == id; });
  if (it == value.hides.end()) return std::unexpected(Error::UnknownRule);
  if (it->enabled == enabled) return false;
  it->enabled = enabled;
  return true;
}

// The binary search needs the paused list in byte order. Reading and validation both sort it, and
// inserting at the found position keeps it sorted.
Change apply_change(SitePreferencesWire& value, const SiteBlockerEdit::Pause& pause) {
  const auto it = std::lower_bound(value.paused.begin(), value.paused.end(), pause.site);
  const bool present = it != value.paused.end() && *it == pause.site;
  if (present == pause.paused) return false;
  if (pause.paused) {
    value.paused.insert(it, pause.site);
  } else {
    // Reached only when the site was found, so the iterator points at a real element.
    value.paused.erase(it);
  }
  return true;
}

// Saving a selector that the site already has switches the existing rule on and keeps its id and
// its stored label; the new label is dropped.
Change apply_change(SitePreferencesWire& value, const SiteBlockerEdit::SaveSelection& save) {
  const auto same = std::find_if(value.hides.begin(), value.hides.end(), [&](const PersonalHide& h) {
    return h.site == save.hide.site && h.selector == save.hide.selector;
  });
  if (same != value.hides.end()) return set_hide_enabled(value, same->id, true);
  // Without this stop the counter would wrap to 0, which validation refuses as a next id.
  if (value.next_hide_id == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::RevisionExhausted);
  auto& hide = value.hides.emplace_back(save.hide);
  // The rule takes the current counter and the counter then moves on, so each id stays below
  // next_hide_id and the id of a removed rule is not handed out again.
  hide.id = value.next_hide_id++;
  return true;
}

Change apply_change(SitePreferencesWire& value, const SiteBlockerEdit::SetHideEnabled& set) {
  return set_hide_enabled(value, set.id, set.enabled);
}

Change apply_change(SitePreferencesWire& value, const SiteBlockerEdit::RemoveHide& remove) {
  const auto it =
      std::find_if(value.hides.begin(), value.hides.end(), [&](const auto& h) { return h.id == remove.id; });
  if (it == value.hides.end()) return std::unexpected(Error::UnknownRule);
  value.hides.erase(it);
  return true;
}

bool is_valid_selector(std::string_view s) {
  return !s.empty() && s.size() <= kMaxHideSelectorBytes && !core::detail::has_control_or_malformed(s) &&
         is_safe_hide_selector(s);
}

bool is_valid_label(std::string_view s) {
  return s.size() <= kMaxHideLabelBytes && !core::detail::has_control_or_malformed(s) && !utf8::is_blank(s);
}

// Turns "example.com.." into "example.com"; a host made only of dots becomes empty, which
// parse_http_url_text then refuses.
std::string_view without_trailing_dots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace

namespace {

std::string site_rejected(SitePreferencesError error) {
  return "site preference rejected: " + std::string(site_preferences_error_name(error));
}

// A stored site must be the host an https URL gives back for it, byte for byte; any other text is refused where it
// stands.
struct StoredSiteCodec {
  static bool read(json::Reader& r, std::string& v) {
    if (!r.read_string(v)) return false;
    return is_canonical_blocker_site(v) || r.fail(site_rejected(Error::InvalidSite));
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static json::TypeRef describe(json::Registry& reg) { return json::ValueCodec<std::string>::describe(reg); }
};

// The paused sites, held as a set: in byte order, a site given twice held once.
struct PausedSitesCodec {
  using Sites = std::vector<std::string>;
  // Elements are read straight into the vector, so after a failure it may hold a partial list that
  // must not be used.
  static bool read(json::Reader& r, Sites& v) {
    v.clear();
    if (!r.begin_array("a sequence")) return false;
    for (bool first = true;; first = false) {
      const auto step = r.next_element(first);
      if (step == json::Reader::Step::End) break;
      if (step == json::Reader::Step::Fail || !StoredSiteCodec::read(r, v.emplace_back())) return false;
    }
    r.leave();
    // Restores the order that the binary search in the pause edit depends on, whatever order the
    // stored text had.
    sort_unique(v);
    return true;
  }
  static void write(json::Writer& w, const Sites& v) { json::ValueCodec<Sites>::write(w, v); }
  static json::TypeRef describe(json::Registry& reg) { return json::ValueCodec<Sites>::describe(reg); }
};

}  // namespace

NOMVEL_JSON_TYPE(PersonalHide) {
  // The declaration is built on the first call and the same object is returned afterwards.
  static const auto& decl = json::record<PersonalHide>(modules::kBlocker, "PersonalHide")
                                .field("id", &PersonalHide::id, json::required)
                                .field_as<StoredSiteCodec>("site", &PersonalHide::site, json::required)
                                .field("selector", &PersonalHide::selector, json::required)
                                .field("label", &PersonalHide::label, json::required)
                                .field("enabled", &PersonalHide::enabled, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SitePreferencesWire) {
  using W = SitePreferencesWire;
  static const auto& decl = json::record<W>(modules::kBlocker, "SitePreferencesWire")
                                .field("version", &W::version, json::required)
                                .field("revision", &W::revision, json::required)
                                .field("next_hide_id", &W::next_hide_id, json::required)
                                .field_as<PausedSitesCodec>("paused", &W::paused, json::required)
                                .field("hides", &W::hides, json::required)
                                .build();
  return decl;
}

// Compares the parsed host with the input, so only text that survives parsing unchanged passes.
// "Example.com" comes back in lower case and "example.com:8080" comes back without its port, so
// both are refused.
bool is_canonical_blocker_site(std::string_view site) {
  const auto host = parse_http_url_text("https://" + std::string(site) + "/");
  return host && *host == site;
}

std::expected<SitePreferencesWire, json::ReadError> read_site_preferences_json(std::string_view text) {
  return json::read<SitePreferencesWire>(text, json::persisted);
}

// Parsing checks the shape and the stored sites; validation then checks ids, selectors, labels and
// size limits. A validation error is wrapped as a read error so that callers handle one error
// type.
std::expected<SitePreferencesWire, json::ReadError> read_bounded_site_preferences(std::string_view text) {
  auto value = read_site_preferences_json(text);
  if (!value) return value;
  auto checked = validate_site_preferences(std::move(*value));
  if (!checked) return std::unexpected(json::ReadError{site_rejected(checked.error())});
  return std::move(*checked);
}

std::string_view site_preferences_error_name(SitePreferencesError error) {
  switch (error) {
    case Error::InvalidSite:
      return "InvalidSite";
    case Error::InvalidRule:
      return "InvalidRule";
    case Error::UnknownRule:
      return "UnknownRule";
    case Error::ResourceLimit:
      return "ResourceLimit";
    case Error::RevisionExhausted:
      return "RevisionExhausted";
  }
  return "InvalidRule";
}

// Works on a copy, so a refused edit leaves the current preferences as they were. An edit that
// changes nothing returns the copy with its revision unchanged and skips validation.
std::expected<SitePreferencesWire, SitePreferencesError> apply_site_blocker_edit(const SitePreferencesWire& current,
                                                                                 const SiteBlockerEdit& edit) {
  SitePreferencesWire next = current;
  const Change changed = std::visit([&](const auto& change) { return apply_change(next, change); }, edit.change);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return next;
  // Tested before the increment because overflow of a signed integer is undefined.
  if (next.revision == std::numeric_limits<std::int64_t>::max()) return std::unexpected(Error::RevisionExhausted);
  ++next.revision;
  return validate_site_preferences(std::move(next));
}

// Takes the value over, sorts its paused list and hands it back only if every check holds.
std::expected<SitePreferencesWire, SitePreferencesError> validate_site_preferences(SitePreferencesWire value) {
  if (value.version != kSitePreferencesVersion || value.revision <= 0 || value.next_hide_id == 0) {
    return std::unexpected(Error::InvalidRule);
  }
  // Done before counting, so a site listed twice uses one place of the limit.
  sort_unique(value.paused);
  if (value.paused.size() > kMaxPausedSites || value.hides.size() > kMaxPersonalHides) {
    return std::unexpected(Error::ResourceLimit);
  }
  std::size_t total = 0;
  for (const auto& site : value.paused) total += site.size();
  std::set<std::uint64_t> ids;
  for (const auto& hide : value.hides) {
    // With next_hide_id at 5, the ids 1 to 4 are allowed, each once; an id of 5 could later be
    // handed out a second time.
    if (hide.id == 0 || hide.id >= value.next_hide_id || !ids.insert(hide.id).second) {
      return std::unexpected(Error::InvalidRule);
    }
    if (!is_valid_selector(hide.selector) || !is_valid_label(hide.label)) return std::unexpected(Error::InvalidRule);
    total += hide.site.size() + hide.selector.size() + hide.label.size();
  }
  // The total counts the bytes of the paused sites and of each rule's site, selector and label,
  // not the size of the JSON around them.
  if (total > kMaxSitePreferencesBytes) return std::unexpected(Error::ResourceLimit);
  return value;
}

std::optional<std::string> parse_http_url_text(std::string_view text) {
  if (text.size() > kMaxHttpUrlTextBytes) return std::nullopt;
  const auto url = url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  const auto host = without_trailing_dots(url->host());
  if (host.empty() || host.size() > kMaxSiteHostBytes) return std::nullopt;
  return std::string(host);
}

// ---------------------------------------------------------------------------------------------------------------
// Personal site policy.

std::optional<PersonalSitePolicy> build_personal_site_policy(std::int64_t revision, const PersonalSiteGroups& groups) {
  // Matches the rule in validation that a revision is positive.
  if (revision < 1) return std::nullopt;
  PersonalSitePolicy policy{revision, {}, 0};
  for (const auto& [site, group] : groups) {
    // A site that is neither paused nor has selectors gets no entry and uses none of the policy's
    // limits.
    if (!group.paused && group.selectors.empty()) continue;
    std::string sheet;
    for (const auto& selector : group.selectors) {
      // Selectors are pasted as they are into the sheet, so a single unsafe one refuses the whole
      // policy instead of being skipped.
      if (!is_safe_hide_selector(selector)) return std::nullopt;
      sheet += selector;
      sheet += kHideRuleText;
    }
    if (policy.sites.size() >= kMaxPolicySites) return std::nullopt;
    // Site name and sheet both count: 100 bytes so far, an 11-byte site and a 60-byte sheet make
    // 171.
    const std::size_t grown = policy.total_bytes + site.size() + sheet.size();
    if (grown > kMaxPolicyBytes) return std::nullopt;
    policy.total_bytes = grown;
    // The digest covers the tag and the sheet but not the paused flag, so any comparison of
    // entries must look at the flag as well.
    const Digest digest = detail::Sha256().bytes(kPersonalSiteTag).bytes(sheet).finish();
    policy.sites.emplace(site, PersonalSiteEntry{std::move(sheet), digest, group.paused});
  }
  return policy;
}

// The revision is left out, so an edit that raises it without altering any entry still yields an
// equal policy.
bool personal_site_policies_equal(const PersonalSitePolicy& a, const PersonalSitePolicy& b) {
  return std::equal(a.sites.begin(), a.sites.end(), b.sites.begin(), b.sites.end(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first && x.second.paused == y.second.paused &&
                             x.second.digest == y.second.digest;
                    });
}

std::optional<std::string> normalize_blocker_site(std::string_view site) {
  if (site.empty() || site.find_first_of("/\\?#@") != std::string_view::npos) return std::nullopt;
  // A port is no part of a site; the only colons allowed are those of a bracketed IPv6 address.
  if (!site.starts_with('[') && site.find(':') != std::string_view::npos) return std::nullopt;
  return parse_http_url_text("https://" + std::string(site));
}

// A disabled rule adds no selector, but its site is still normalized first, so a bad site there
// also refuses the policy.
std::optional<PersonalSitePolicy> group_personal_site_policy(const SitePreferencesWire& preferences) {
  PersonalSiteGroups groups;
  for (const auto& site : preferences.paused) groups[site].paused = true;
  for (const auto& hide : preferences.hides) {
    auto site = normalize_blocker_site(hide.site);
    if (!site) return std::nullopt;
    if (hide.enabled) groups[std::move(*site)].selectors.insert(hide.selector);
  }
  return build_personal_site_policy(preferences.revision, groups);
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics.

NOMVEL_JSON_TYPE(BlockerStatistics) {
  using S = BlockerStatistics;
  static const auto& decl = json::record<S>(modules::kBlocker, "BlockerStatistics")
                                .field("day", &S::day, json::required)
                                .field("days", &S::days, json::required)
                                .build();
  return decl;
}

// Moves the window so that its last entry belongs to new_day. Going from day 100 to 102 drops the
// two front counts, shifts the rest forward and zeroes the last two; going back does the reverse.
// A jump of more than six days either way clears everything.
void shift_day_window(BlockerStatistics& s, std::int32_t new_day) {
  // Widened to 64 bits so that the difference of two distant days cannot overflow.
  const std::int64_t k = std::int64_t{new_day} - s.day;
  auto& d = s.days;
  if (k >= 1 && k <= 6) {
    std::shift_left(d.begin(), d.end(), static_cast<std::ptrdiff_t>(k));
    std::fill(d.end() - k, d.end(), 0);
  } else if (k <= -1 && k >= -6) {
    std::shift_right(d.begin(), d.end(), static_cast<std::ptrdiff_t>(-k));
    // Here k is negative, so subtracting it moves forward from the start.
    std::fill(d.begin(), d.begin() - k, 0);
  } else if (k != 0) {
    d.fill(0);
  }
  s.day = new_day;
}

std::string write_blocker_statistics(const BlockerStatistics& s) { return json::write(s); }

std::optional<BlockerStatistics> read_blocker_statistics(std::string_view json_text) {
  auto statistics = json::read<BlockerStatistics>(json_text, json::persisted);
  if (!statistics) return std::nullopt;
  return *statistics;
}

// ---------------------------------------------------------------------------------------------------------------
// Element picker.

Digest hash_element_identity(const PickerSelection& selection) {
  // The order of these fields is part of the identity, and changing it changes every digest. The
  // flag's views are given a length of 1 because a view made from "\0" alone would be empty and
  // add no byte.
  return detail::Sha256()
      .bytes(kElementIdentityTag)
      .framed(selection.selector)
      .framed(selection.label)
      .u32_le(selection.count)
      .bytes(selection.positional ? std::string_view("\1", 1) : std::string_view("\0", 1))
      .finish();
}

// ---------------------------------------------------------------------------------------------------------------
// Activity clock.

std::chrono::steady_clock::time_point activity_base_instant() {
  // A function-local static is initialised exactly once, even when several threads race to the first use.
  static const auto base = std::chrono::steady_clock::now();
  return base;
}

// Records activity now and returns the stamp that was there before, not the new one. Stamps are
// milliseconds since the base plus one, which leaves 0 to mean that nothing was recorded.
std::uint64_t next_monotonic_millis(ActivityCell& cell) {
  const auto base = activity_base_instant();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - base);
  // One below the maximum, so adding one to form the stamp cannot wrap to 0.
  constexpr std::uint64_t kHeld = std::numeric_limits<std::uint64_t>::max() - 1;
  const std::uint64_t millis =
      elapsed.count() <= 0 ? 0 : std::min(static_cast<std::uint64_t>(elapsed.count()), kHeld);
  const std::uint64_t stamp = millis + 1;
  std::uint64_t previous = cell.last_activity.load();
  // A failed exchange reloads previous, and the maximum is taken again, so a slower thread cannot
  // move the stamp backwards.
  while (!cell.last_activity.compare_exchange_weak(previous, std::max(previous, stamp))) {
  }
  return previous;
}

// Empty while the cell is busy. Otherwise a stamp of 1501 read 4000 ms after the base means
// activity at 1500 and an idle time of 2500 ms.
std::optional<std::chrono::milliseconds> idle_time(const ActivityCell& cell, std::chrono::steady_clock::time_point now) {
  if (cell.busy.load() != 0) return std::nullopt;
  const std::uint64_t stamp = cell.last_activity.load();
  // No activity was ever recorded, so the cell counts as idle for the longest possible time.
  if (stamp == 0) return std::chrono::milliseconds::max();
  const auto since_base =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - activity_base_instant()).count();
  const std::uint64_t last = stamp - 1;
  // Another thread may stamp the cell after the caller took now; the unsigned subtraction would
  // then wrap, so the result is held at zero.
  if (since_base <= 0 || static_cast<std::uint64_t>(since_base) <= last) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::uint64_t>(since_base) - last);
}

std::shared_ptr<ActivityCell> shared_activity_clock() {
  // The comma operator fixes the base instant before the cell exists. Every caller gets this same
  // cell, unlike new_activity_cell, which makes a separate one.
  static const auto cell = (activity_base_instant(), std::make_shared<ActivityCell>());
  return cell;
}

std::shared_ptr<ActivityCell> new_activity_cell() {
  // Called for its effect: it starts the clock now if nothing has yet, so time is not first
  // counted from a later use.
  activity_base_instant();
  return std::make_shared<ActivityCell>();
}

}  // namespace nomvel::core::blocker
