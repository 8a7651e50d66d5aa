// The persisted forms of the browser session: the snapshot's records with the element checks its lists are read
// under, the check a save runs so that it never writes what these readers would refuse, the older stored forms, and
// the split layouts. The split-layout readers are written by hand rather than from a field table, because their
// limits (depth, leaf count, ratio) are checked while the tree is read, in a fixed order, and one refused node ends
// the read of the whole text.

#include "nomvel/core/session_records.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core {

namespace {

bool stored_text_fits(const std::optional<std::string>& text, std::size_t limit) {
  return !text || text->size() <= limit;
}

}  // namespace

bool check_v1_tab(const V1Tab& tab) {
  return tab.url.size() <= V1Session::kMaxUrlBytes && tab.title.size() <= V1Session::kMaxTitleBytes;
}

bool check_stored_profile(const StoredProfile& profile) {
  return profile.id.size() <= kStoredIdMaxBytes && profile.name.size() <= kSessionNameMaxBytes &&
         profile.kind.size() <= kStoredKindMaxBytes;
}

bool check_stored_space(const StoredSpace& space) {
  return space.id.size() <= kStoredIdMaxBytes && space.profile.size() <= kStoredIdMaxBytes &&
         space.name.size() <= kSessionNameMaxBytes;
}

bool check_stored_item(const StoredItem& item) {
  return item.id.size() <= kStoredIdMaxBytes && stored_text_fits(item.parent, kStoredIdMaxBytes) &&
         stored_text_fits(item.profile, kStoredIdMaxBytes) && stored_text_fits(item.space, kStoredIdMaxBytes) &&
         stored_text_fits(item.section, kStoredSectionMaxBytes) && stored_text_fits(item.folder, kSessionNameMaxBytes) &&
         stored_text_fits(item.url, kSessionUrlMaxBytes) && stored_text_fits(item.title, kSessionTitleMaxBytes);
}

NOMVEL_JSON_TYPE(BoundedClosedTab) {
  using T = BoundedClosedTab;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedClosedTab")
                                .field("profile", &T::profile, json::required)
                                .field("space", &T::space, json::required)
                                .field("url", &T::url, json::required)
                                .field("title", &T::title, json::required)
                                .field("zoom", &T::zoom, json::required)
                                .field("session_id", &T::session_id, json::omit_when_none)
                                .field("closed_at_ms", &T::closed_at_ms, json::omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(V1Tab) {
  static const auto& decl = json::record<V1Tab>(modules::kSession, "V1Tab")
                                .field("url", &V1Tab::url, json::required)
                                .field("title", &V1Tab::title, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(V1Session) {
  static const auto& decl = json::record<V1Session>(modules::kSession, "V1Session")
                                .bounded_field("tabs", &V1Session::tabs, V1Session::kMaxTabs, &check_v1_tab,
                                               json::required)
                                .field("active", &V1Session::active, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(StoredProfile) {
  using T = StoredProfile;
  static const auto& decl = json::record<T>(modules::kSession, "StoredProfile")
                                .field("id", &T::id, json::required)
                                .field("name", &T::name, json::required)
                                .field("kind", &T::kind, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(StoredSpace) {
  using T = StoredSpace;
  static const auto& decl = json::record<T>(modules::kSession, "StoredSpace")
                                .field("id", &T::id, json::required)
                                .field("profile", &T::profile, json::required)
                                .field("name", &T::name, json::required)
                                .build();
  return decl;
}

// Every key after "id" may be missing from the object (none), but stands, as a value or null, in the array form.
NOMVEL_JSON_TYPE(StoredItem) {
  using T = StoredItem;
  static const auto& decl = json::record<T>(modules::kSession, "StoredItem")
                                .field("id", &T::id, json::required)
                                .field("parent", &T::parent, json::null_when_none)
                                .field("profile", &T::profile, json::null_when_none)
                                .field("space", &T::space, json::null_when_none)
                                .field("section", &T::section, json::null_when_none)
                                .field("folder", &T::folder, json::null_when_none)
                                .field("url", &T::url, json::null_when_none)
                                .field("title", &T::title, json::null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(StoredSession) {
  using T = StoredSession;
  static const auto& decl =
      json::record<T>(modules::kSession, "StoredSession")
          .field("v", &T::v, json::required)
          .bounded_field("profiles", &T::profiles, kSessionMaxProfiles, &check_stored_profile, json::required)
          .bounded_field("spaces", &T::spaces, kSessionMaxSpaces, &check_stored_space, json::required)
          .bounded_field("items", &T::items, kSessionMaxItems, &check_stored_item, json::required)
          .field("active_space", &T::active_space, json::null_when_none)
          .field("active_item", &T::active_item, json::null_when_none)
          .field("splits", &T::splits, json::null_when_none)
          .build();
  return decl;
}

// --- the current snapshot ---------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kArrayLimit = "array exceeds persistence limit";
constexpr std::string_view kElementLimit = "array element exceeds persistence limit";
constexpr std::uint64_t kLastStoredTimeMs = kSessionTimeLimitMs - 1;

bool zoom_is_persistable(double zoom) {
  return std::isfinite(zoom) && zoom >= kSessionMinZoom && zoom <= kSessionMaxZoom;
}

bool page_texts_fit(std::string_view url, std::string_view title) {
  return url.size() <= kSessionUrlMaxBytes && title.size() <= kSessionTitleMaxBytes;
}

// The limits the split-tree reader enforces while it reads, walked over a tree in memory.
std::string_view split_tree_refusal(const SplitTree& tree, std::size_t depth, std::size_t& leaves) {
  if (depth > kSplitTreeMaxDepth) return "split tree exceeds depth limit";
  const auto* branch = std::get_if<SplitBranch>(&tree.node);
  if (branch == nullptr) return ++leaves > kSplitTreeMaxLeaves ? "split tree exceeds leaf limit" : "";
  if (!std::isfinite(branch->ratio) || branch->ratio < kSplitMinRatio || branch->ratio > kSplitMaxRatio) {
    return "split ratio is outside persistence limits";
  }
  for (const auto* child : {branch->first.get(), branch->second.get()}) {
    if (child == nullptr) continue;
    if (const auto refusal = split_tree_refusal(*child, depth + 1, leaves); !refusal.empty()) return refusal;
  }
  return "";
}

template <class X, class Check>
std::string_view list_refusal(const std::vector<X>& list, std::size_t limit, const Check& check) {
  if (list.size() > limit) return kArrayLimit;
  for (const X& x : list) {
    if (!check(x)) return kElementLimit;
  }
  return "";
}

}  // namespace

bool check_persisted_profile(const BoundedProfile& profile) {
  return profile.kind != ProfileKind::Incognito && profile.name.size() <= kSessionNameMaxBytes;
}

bool check_persisted_space(const BoundedSpace& space) {
  if (space.name.size() > kSessionNameMaxBytes) return false;
  if (space.look.icon) {
    if (const auto* emoji = std::get_if<SpaceIconEmoji>(&*space.look.icon);
        emoji != nullptr && emoji->text.size() > kSpaceEmojiMaxBytes) {
      return false;
    }
  }
  if (space.look.theme) {
    if (const auto* preset = std::get_if<SpaceThemePreset>(&*space.look.theme)) {
      return preset->id.size() <= kSpaceThemePresetMaxBytes;
    }
    return std::get<SpaceThemeCustom>(*space.look.theme).seeds.size() <= kCustomThemeMaxBytes;
  }
  return true;
}

bool check_persisted_item(const BoundedItem& item) {
  if (const auto* folder = std::get_if<BoundedFolder>(&item.kind)) return folder->name.size() <= kSessionNameMaxBytes;
  if (const auto* tab = std::get_if<BoundedTab>(&item.kind)) {
    return page_texts_fit(tab->url, tab->title) && zoom_is_persistable(tab->zoom);
  }
  return true;  // the browser's own pages carry no text
}

bool check_persisted_closed_tab(const BoundedClosedTab& tab) {
  return page_texts_fit(tab.url, tab.title) && zoom_is_persistable(tab.zoom) &&
         tab.session_id.has_value() == tab.closed_at_ms.has_value() &&
         (!tab.closed_at_ms || (*tab.closed_at_ms >= kSessionMinTimeMs && *tab.closed_at_ms <= kLastStoredTimeMs));
}

std::expected<void, std::string_view> check_session_persistable(const BoundedSessionState& state) {
  for (const std::string_view refusal :
       {list_refusal(state.profiles, kSessionMaxProfiles, check_persisted_profile),
        list_refusal(state.spaces, kSessionMaxSpaces, check_persisted_space),
        list_refusal(state.items, kSessionMaxItems, check_persisted_item),
        list_refusal(state.recently_closed, kSessionMaxClosedTabs, check_persisted_closed_tab)}) {
    if (!refusal.empty()) return std::unexpected(refusal);
  }
  if (state.splits) {
    std::size_t leaves = 0;
    if (const auto refusal = split_tree_refusal(*state.splits, 0, leaves); !refusal.empty()) {
      return std::unexpected(refusal);
    }
  }
  return {};
}

NOMVEL_JSON_TYPE(ProfileKind) {
  static const auto& decl = json::enumeration<ProfileKind>(modules::kSession, "ProfileKind")
                                .value(ProfileKind::Default, "Default")
                                .value(ProfileKind::Named, "Named")
                                .value(ProfileKind::Incognito, "Incognito", " Never stored: its reading is refused.")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(InternalPage) {
  static const auto& decl = json::enumeration<InternalPage>(modules::kSession, "InternalPage")
                                .rename_all(json::Rename::Lowercase)
                                .value(InternalPage::Settings, "Settings")
                                .value(InternalPage::Extensions, "Extensions")
                                .value(InternalPage::Source, "Source")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SpaceIcon) {
  static const auto& decl = json::tagged_union<SpaceIcon>(modules::kSession, "SpaceIcon", {}, json::Tagging::external())
                                .rename_all(json::Rename::Lowercase)
                                .newtype<SpaceIconSymbol>("Symbol", &SpaceIconSymbol::index, " A built-in symbol.")
                                .newtype<SpaceIconEmoji>("Emoji", &SpaceIconEmoji::text)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SpaceTheme) {
  static const auto& decl =
      json::tagged_union<SpaceTheme>(modules::kSession, "SpaceTheme", {}, json::Tagging::external())
          .rename_all(json::Rename::Lowercase)
          .newtype<SpaceThemePreset>("Preset", &SpaceThemePreset::id, " A built-in theme by its id.")
          .newtype<SpaceThemeCustom>("Custom", &SpaceThemeCustom::seeds, " A custom theme text of its own.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(SpaceLook) {
  using T = SpaceLook;
  static const auto& decl = json::record<T>(modules::kSession, "SpaceLook")
                                .field("icon", &T::icon, json::omit_when_none)
                                .field("color", &T::color, json::omit_when_zero)
                                .field("theme", &T::theme, json::omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedProfile) {
  using T = BoundedProfile;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedProfile")
                                .field("id", &T::id, json::required)
                                .field("name", &T::name, json::required)
                                .field("kind", &T::kind, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedSpace) {
  using T = BoundedSpace;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedSpace")
                                .field("id", &T::id, json::required)
                                .field("profile", &T::profile, json::required)
                                .field("name", &T::name, json::required)
                                .field("look", &T::look, json::omit_when_default)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedPlacement) {
  static const auto& decl =
      json::tagged_union<BoundedPlacement>(modules::kSession, "BoundedPlacement", {}, json::Tagging::external())
          .variant<BoundedFavorites>("Favorites", {},
                                     json::fields<BoundedFavorites>()
                                         .field("space", &BoundedFavorites::space, json::omit_when_none)
                                         .field("profile", &BoundedFavorites::profile, json::omit_when_none))
          .variant<BoundedSpaceSection>("Space", {},
                                        json::fields<BoundedSpaceSection>()
                                            .field("space", &BoundedSpaceSection::space, json::required)
                                            .field("section", &BoundedSpaceSection::section, json::required))
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedKind) {
  static const auto& decl =
      json::tagged_union<BoundedKind>(modules::kSession, "BoundedKind", {}, json::Tagging::external())
          .variant<BoundedFolder>("Folder", {},
                                  json::fields<BoundedFolder>().field("name", &BoundedFolder::name, json::required))
          .variant<BoundedTab>("Tab", {},
                               json::fields<BoundedTab>()
                                   .field("url", &BoundedTab::url, json::required)
                                   .field("title", &BoundedTab::title, json::required)
                                   .field("zoom", &BoundedTab::zoom, json::required)
                                   .field("last_active_ms", &BoundedTab::last_active_ms, json::omit_when_none))
          .variant<BoundedBrowserTab>(
              "BrowserTab", {},
              json::fields<BoundedBrowserTab>().field("page", &BoundedBrowserTab::page, json::required))
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedItem) {
  using T = BoundedItem;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedItem")
                                .field("id", &T::id, json::required)
                                .field("parent", &T::parent, json::null_when_none)
                                .field("placement", &T::placement, json::required)
                                .field("kind", &T::kind, json::required)
                                .build();
  return decl;
}

// Read with the nesting budget off (the stored text's own check bounds its depth first, and a split tree at its
// depth limit nests deeper than the budget allows).
NOMVEL_JSON_TYPE(BoundedSessionState) {
  using T = BoundedSessionState;
  static const auto& decl =
      json::record<T>(modules::kSession, "BoundedSessionState")
          .bounded_field("profiles", &T::profiles, kSessionMaxProfiles, &check_persisted_profile, json::required)
          .bounded_field("spaces", &T::spaces, kSessionMaxSpaces, &check_persisted_space, json::required)
          .bounded_field("items", &T::items, kSessionMaxItems, &check_persisted_item, json::required)
          .field("active_space", &T::active_space, json::null_when_none)
          .field("active_item", &T::active_item, json::null_when_none)
          .field("splits", &T::splits, json::null_when_none)
          .bounded_field("recently_closed", &T::recently_closed, kSessionMaxClosedTabs, &check_persisted_closed_tab,
                         json::default_when_missing)
          .build();
  return decl;
}

// --- split layouts -------------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kNodeNames[] = {"Leaf", "Branch"};
constexpr std::string_view kBranchKeys[] = {"axis", "ratio", "a", "b"};
constexpr std::string_view kLegacyKeys[] = {"leaf", "axis", "ratio", "a", "b"};

constexpr const char* kDepthLimit = "split tree exceeds depth limit";
constexpr const char* kLeafLimit = "split tree exceeds leaf limit";
constexpr const char* kRatioLimit = "split ratio is outside persistence limits";
constexpr const char* kLegacyDepthLimit = "legacy split tree exceeds depth limit";
constexpr const char* kLegacyLeafLimit = "legacy split leaf exceeds limit";
constexpr const char* kLegacyRatioLimit = "legacy split ratio is outside persistence limits";
constexpr const char* kLegacyMalformed = "malformed legacy split pane";

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

template <std::size_t N>
bool fail_unknown_key(json::Reader& r, std::string_view key, const std::string_view (&names)[N]) {
  return r.fail("unknown field " + backquoted(key) + ", expected " + json::name_list(names, N));
}

template <std::size_t N>
int key_index(std::string_view key, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

bool ratio_in_limits(double ratio) {
  return std::isfinite(ratio) && ratio >= kSplitMinRatio && ratio <= kSplitMaxRatio;
}

// A ratio too large for a double is outside the limits, not a malformed number: it reads as an infinity, which
// the range check refuses with the tree's own text.
bool read_split_ratio(json::Reader& r, double& out) {
  r.skip_whitespace();
  const std::string_view rest = r.text().substr(r.offset());
  const std::string_view token = rest.substr(0, rest.find_first_not_of("+-.0123456789eE"));
  if (!token.empty()) {
    json::Reader number(token, json::persisted);
    json::Number n;
    if (!number.parse_number(n) && number.error().message == "number out of range") {
      out = token.front() == '-' ? -HUGE_VAL : HUGE_VAL;
      r.seek(r.offset() + token.size());
      return true;
    }
  }
  return r.read_f64(out);
}

// Reads the one member name of a node object and its colon.
int read_split_node_key(json::Reader& r) {
  r.skip_whitespace();
  switch (r.peek()) {
    case json::Reader::kEnd: return r.fail("EOF while parsing an object"), -1;
    case '"': break;
    case '}': return r.fail_here("expected value"), -1;
    default: return r.fail_here("key must be a string"), -1;
  }
  std::string_view key;
  if (!r.parse_string(key)) return -1;
  const int i = key_index(key, kNodeNames);
  if (i < 0) return fail_unknown_key(r, key, kNodeNames), -1;
  r.skip_whitespace();
  if (r.peek() == json::Reader::kEnd) return r.fail("EOF while parsing an object"), -1;
  if (r.peek() != ':') return r.fail_here("expected `:`"), -1;
  r.advance();
  return i;
}

// Closes an object whose one member has been read.
bool close_single_member(json::Reader& r) {
  r.skip_whitespace();
  if (r.peek() == json::Reader::kEnd) return r.fail("EOF while parsing an object");
  if (r.peek() != '}') return r.fail_here("expected value");
  r.advance();
  r.leave();
  return true;
}

bool read_pane_split_node(json::Reader& r, std::uint64_t& leaves, std::size_t depth, SplitTree& out);

// The branch object, at the reader's "{": its members in any order, then, at "}", the checks in their fixed order
// (the ratio given, the ratio in range, then the axis and the two children given).
bool read_split_tree_node(json::Reader& r, std::uint64_t& leaves, std::size_t depth, SplitBranch& out) {
  r.advance();
  if (!r.enter()) return false;
  bool seen[4] = {};
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    const int i = key_index(key, kBranchKeys);
    if (i < 0) return fail_unknown_key(r, key, kBranchKeys);
    if (seen[i]) return r.fail("duplicate field " + backquoted(key));
    seen[i] = true;
    bool ok = false;
    switch (i) {
      case 0: ok = json::read_value(r, out.axis); break;
      case 1: ok = read_split_ratio(r, out.ratio); break;
      case 2:
        out.first = std::make_unique<SplitTree>();
        ok = read_pane_split_node(r, leaves, depth + 1, *out.first);
        break;
      case 3:
        out.second = std::make_unique<SplitTree>();
        ok = read_pane_split_node(r, leaves, depth + 1, *out.second);
        break;
    }
    if (!ok) return false;
  }
  if (!seen[1]) return r.fail("missing field `ratio`");
  if (!ratio_in_limits(out.ratio)) return r.fail(kRatioLimit);
  for (const int i : {0, 2, 3}) {
    if (!seen[i]) return r.fail("missing field " + backquoted(kBranchKeys[i]));
  }
  r.leave();
  return true;
}

// The content of a "Branch" member: only the object form.
bool read_split_branch(json::Reader& r, std::uint64_t& leaves, std::size_t depth, SplitBranch& out) {
  constexpr std::string_view kExpected = "a bounded split branch";
  r.skip_whitespace();
  switch (r.peek()) {
    case json::Reader::kEnd: return r.fail("EOF while parsing a value");
    case '{': return read_split_tree_node(r, leaves, depth, out);
    case '[':
      r.advance();
      if (!r.enter()) return false;
      return r.fail("invalid type: sequence, expected " + std::string(kExpected));
    default: return r.invalid_type(kExpected);
  }
}

bool read_pane_split_node(json::Reader& r, std::uint64_t& leaves, std::size_t depth, SplitTree& out) {
  if (depth > kSplitTreeMaxDepth) return r.fail(kDepthLimit);
  r.skip_whitespace();
  const int c = r.peek();
  if (c == json::Reader::kEnd) return r.fail("EOF while parsing a value");
  if (c == '"') {
    // A bare node name is never a node: both variants carry content.
    std::string_view name;
    if (!r.parse_string(name)) return false;
    const int i = key_index(name, kNodeNames);
    if (i < 0) return fail_unknown_key(r, name, kNodeNames);
    if (i == 1) return r.fail("invalid type: unit variant, expected struct variant");
    if (leaves >= kSplitTreeMaxLeaves) return r.fail(kLeafLimit);
    return r.fail("invalid type: unit variant, expected newtype variant");
  }
  if (c != '{') return r.fail_here("expected value");
  r.advance();
  if (!r.enter()) return false;
  const int key = read_split_node_key(r);
  if (key < 0) return false;
  if (key == 0) {
    if (leaves >= kSplitTreeMaxLeaves) return r.fail(kLeafLimit);
    ids::ItemId item;
    if (!json::read_value(r, item)) return false;
    ++leaves;
    out.node = SplitLeaf{item};
  } else {
    SplitBranch branch;
    if (!read_split_branch(r, leaves, depth, branch)) return false;
    out.node = std::move(branch);
  }
  return close_single_member(r);
}

void write_pane_split_tree(json::Writer& w, const SplitTree& tree) {
  w.begin_object();
  if (const auto* leaf = std::get_if<SplitLeaf>(&tree.node)) {
    w.key("Leaf");
    write_identifier_json(w, leaf->item);
  } else {
    const auto& branch = std::get<SplitBranch>(tree.node);
    w.key("Branch");
    w.begin_object();
    w.key("axis");
    json::ValueCodec<SplitAxis>::write(w, branch.axis);
    w.key("ratio");
    w.real(branch.ratio);
    w.key("a");
    write_pane_split_tree(w, *branch.first);
    w.key("b");
    write_pane_split_tree(w, *branch.second);
    w.end_object();
  }
  w.end_object();
}

// The legacy axis, read as an enumeration (a bare name or an object of one key holding null) and kept as its text.
enum class LegacySplitAxis : std::uint8_t { Row, Col };

NOMVEL_JSON_TYPE(LegacySplitAxis) {
  static const auto& decl = json::enumeration<LegacySplitAxis>(modules::kSession, "LegacySplitAxis")
                                .value(LegacySplitAxis::Row, "row")
                                .value(LegacySplitAxis::Col, "col")
                                .build();
  return decl;
}

bool read_legacy_split_pane(json::Reader& r, std::uint64_t& leaves, std::size_t depth, LegacySplitPane& out);

bool read_legacy_split_child(json::Reader& r, std::uint64_t& leaves, std::size_t depth,
                             std::unique_ptr<LegacySplitPane>& out) {
  if (depth > kSplitTreeMaxDepth) return r.fail(kLegacyDepthLimit);
  out = std::make_unique<LegacySplitPane>();
  return read_legacy_split_pane(r, leaves, depth, *out);
}

// One legacy node: its members in any order; at "}" it must be a leaf alone or a complete split.
bool read_legacy_split_pane(json::Reader& r, std::uint64_t& leaves, std::size_t depth, LegacySplitPane& out) {
  r.skip_whitespace();
  if (r.peek() == json::Reader::kEnd) return r.fail("EOF while parsing a value");
  if (r.peek() != '{') return r.invalid_type("a bounded legacy split pane");
  r.advance();
  if (!r.enter()) return false;
  bool seen[5] = {};
  LegacySplitPane::Leaf leaf;
  LegacySplitPane::Split split;
  LegacySplitAxis axis = LegacySplitAxis::Row;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    const int i = key_index(key, kLegacyKeys);
    if (i < 0) return fail_unknown_key(r, key, kLegacyKeys);
    if (seen[i]) return r.fail("duplicate field " + backquoted(key));
    seen[i] = true;
    bool ok = false;
    switch (i) {
      case 0: ok = r.read_string(leaf.item); break;
      case 1: ok = json::read_value(r, axis); break;
      case 2: ok = read_split_ratio(r, split.ratio); break;
      case 3: ok = read_legacy_split_child(r, leaves, depth + 1, split.a); break;
      case 4: ok = read_legacy_split_child(r, leaves, depth + 1, split.b); break;
    }
    if (!ok) return false;
  }
  const bool any_split_key = seen[1] || seen[2] || seen[3] || seen[4];
  if (!seen[0]) {
    if (!(seen[1] && seen[2] && seen[3] && seen[4])) return r.fail(kLegacyMalformed);
    if (!ratio_in_limits(split.ratio)) return r.fail(kLegacyRatioLimit);
    split.axis = axis == LegacySplitAxis::Row ? "row" : "col";
    out.node = std::move(split);
  } else {
    if (any_split_key) return r.fail(kLegacyMalformed);
    if (leaf.item.size() > kStoredIdMaxBytes || leaves >= kSplitTreeMaxLeaves) return r.fail(kLegacyLeafLimit);
    ++leaves;
    out.node = std::move(leaf);
  }
  r.leave();
  return true;
}

void write_legacy_split_pane(json::Writer& w, const LegacySplitPane& pane) {
  w.begin_object();
  if (const auto* leaf = std::get_if<LegacySplitPane::Leaf>(&pane.node)) {
    w.key("leaf");
    w.string(leaf->item);
  } else {
    const auto& split = std::get<LegacySplitPane::Split>(pane.node);
    w.key("axis");
    w.string(split.axis);
    w.key("ratio");
    w.real(split.ratio);
    w.key("a");
    write_legacy_split_pane(w, *split.a);
    w.key("b");
    write_legacy_split_pane(w, *split.b);
  }
  w.end_object();
}

json::FieldEntry described_field(std::string_view name, json::TypeRef type) {
  return json::FieldEntry{std::string(name), std::move(type), {}, {}};
}

// Each reading starts a tree afresh: depth 0, no leaf read yet.
class PaneSplitTreeDecl final : public json::TypeDecl {
 public:
  PaneSplitTreeDecl() : TypeDecl(std::string(modules::kSession), "PaneSplitTree", {}) {}
  bool read(json::Reader& r, void* out) const override {
    std::uint64_t leaves = 0;
    return read_pane_split_node(r, leaves, 0, *static_cast<SplitTree*>(out));
  }
  void write(json::Writer& w, const void* in) const override {
    write_pane_split_tree(w, *static_cast<const SplitTree*>(in));
  }
  void describe(json::Registry& reg, json::TypeEntry& entry) const override {
    entry.form = json::TypeEntry::Form::Enumeration;
    json::VariantEntry leaf;
    leaf.name = "Leaf";
    leaf.payload = json::VariantEntry::Payload::Values;
    leaf.values.push_back(reg.add<ids::ItemId>());
    json::VariantEntry branch;
    branch.name = "Branch";
    branch.payload = json::VariantEntry::Payload::Fields;
    const json::TypeRef self = reg.reference(*this);
    branch.fields.push_back(described_field("axis", reg.add<SplitAxis>()));
    branch.fields.push_back(described_field("ratio", json::TypeRef::primitive("f64")));
    branch.fields.push_back(described_field("a", reg.box_of(self)));
    branch.fields.push_back(described_field("b", reg.box_of(self)));
    entry.variants.push_back(std::move(leaf));
    entry.variants.push_back(std::move(branch));
  }
};

class LegacySplitPaneDecl final : public json::TypeDecl {
 public:
  LegacySplitPaneDecl() : TypeDecl(std::string(modules::kSession), "LegacySplitPane", {}) {}
  bool read(json::Reader& r, void* out) const override {
    std::uint64_t leaves = 0;
    return read_legacy_split_pane(r, leaves, 0, *static_cast<LegacySplitPane*>(out));
  }
  void write(json::Writer& w, const void* in) const override {
    write_legacy_split_pane(w, *static_cast<const LegacySplitPane*>(in));
  }
  void describe(json::Registry& reg, json::TypeEntry& entry) const override {
    entry.form = json::TypeEntry::Form::Record;
    const json::TypeRef child = json::Registry::optional_of(reg.box_of(reg.reference(*this)));
    entry.fields.push_back(described_field("leaf", json::Registry::optional_of(json::TypeRef::string())));
    entry.fields.push_back(described_field("axis", json::Registry::optional_of(reg.add<LegacySplitAxis>())));
    entry.fields.push_back(described_field("ratio", json::Registry::optional_of(json::TypeRef::primitive("f64"))));
    entry.fields.push_back(described_field("a", child));
    entry.fields.push_back(described_field("b", child));
  }
};

}  // namespace

bool operator==(const LegacySplitPane& x, const LegacySplitPane& y) {
  if (x.node.index() != y.node.index()) return false;
  if (const auto* leaf = std::get_if<LegacySplitPane::Leaf>(&x.node)) {
    return leaf->item == std::get<LegacySplitPane::Leaf>(y.node).item;
  }
  const auto& a = std::get<LegacySplitPane::Split>(x.node);
  const auto& b = std::get<LegacySplitPane::Split>(y.node);
  return a.axis == b.axis && a.ratio == b.ratio && *a.a == *b.a && *a.b == *b.b;
}

NOMVEL_JSON_TYPE(SplitAxis) {
  static const auto& decl = json::enumeration<SplitAxis>(modules::kSession, "SplitAxis")
                                .value(SplitAxis::SideBySide, "Row", " The width is divided.")
                                .value(SplitAxis::Stacked, "Col", " The height is divided.")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SplitTree) {
  static const json::TypeDecl& decl = *new PaneSplitTreeDecl();
  return decl;
}

NOMVEL_JSON_TYPE(LegacySplitPane) {
  static const json::TypeDecl& decl = *new LegacySplitPaneDecl();
  return decl;
}

}  // namespace nomvel::core
