/*
 * Keeps an ordered list of spaces, each owned by a profile, and cleans or checks the names, icons
 * and colors they carry. Records sit in a map by id and their order in a separate vector of ids;
 * insertion and removal change both, so the two hold the same ids, and reordering relies on that.
 * Creating and updating normalize the name and check the look first, while space_list_insert takes
 * a finished record and checks just the total limit and the id. The functions that answer with a
 * bool return false when they left the list as it was.
 */
#include "nomvel/core/spaces.hpp"

#include <algorithm>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core {

namespace {

std::optional<std::string> normalize_name(std::string_view text, std::optional<std::size_t> cut) {
  const std::string filtered = filter_display_text(utf8::trim_white_space(text), "");
  // Trimmed a second time because filtering can remove a control character from an edge and expose
  // white space behind it.
  std::string_view name = utf8::trim_white_space(filtered);
  // The cut can end on a space: "Work items" cut to five characters is "Work ", which is trimmed
  // to "Work".
  if (cut) name = utf8::trim_white_space(utf8::first_chars(name, *cut));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// An emoji icon is a short run of visible characters; plain ASCII only passes as part of a keycap sequence.
bool emoji_text_is_valid(std::string_view text) {
  if (text.empty() || text.size() > kSpaceEmojiMaxBytes) return false;
  std::size_t pos = 0;
  std::size_t count = 0;
  bool first_is_ascii = false;
  bool has_keycap = false;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c) return false;
    // U+20E3 is the combining enclosing keycap: "1" followed by it passes, while "1" alone fails
    // the final test.
    if (count == 0) first_is_ascii = *c < 0x80;
    if (++count > kSpaceEmojiMaxChars) return false;
    if (*c <= 0x20 || (*c >= 0x7F && *c <= 0x9F) || utf8::is_white_space(*c)) return false;
    if (*c == 0x20E3) has_keycap = true;
  }
  return !first_is_ascii || has_keycap;
}

}  // namespace

std::string filter_display_text(std::string_view text, std::size_t max_chars, std::string_view fallback) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < max_chars) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (!c) {
      // Resumes one byte after the failed start, so a valid character right behind a bad byte is
      // still read.
      pos = start + 1;
      out += utf8::kReplacement;
      ++kept;
      continue;
    }
    // Dropped characters do not count toward `max_chars`, so they cannot crowd out visible ones.
    if (utf8::is_control(*c) || is_bidi_formatting(*c)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  // Also reached when `max_chars` is zero, or when the text held nothing but dropped characters.
  if (kept == 0) return std::string(fallback);
  return out;
}

std::optional<std::string> normalize_space_name(std::string_view text) {
  return normalize_name(text, kSpaceNameMaxChars);
}

std::optional<std::string> normalize_display_name(std::string_view text) { return normalize_name(text, std::nullopt); }

bool space_icon_is_valid(const SpaceIcon& icon) {
  if (const auto* symbol = std::get_if<SpaceIconSymbol>(&icon)) return symbol->index < kSpaceSymbolCount;
  return emoji_text_is_valid(std::get<SpaceIconEmoji>(icon).text);
}

bool space_look_is_valid(const SpaceLook& look) {
  return (!look.icon || space_icon_is_valid(*look.icon)) && look.color < kSpaceColorCount &&
         (!look.theme || space_theme_is_valid(*look.theme));
}

// Repairs each field by itself, so a bad icon does not cost the look its color or theme.
SpaceLook sanitize_space_look(SpaceLook look) {
  if (look.icon && !space_icon_is_valid(*look.icon)) look.icon.reset();
  if (look.color >= kSpaceColorCount) look.color = 0;
  if (look.theme && !space_theme_is_valid(*look.theme)) look.theme.reset();
  return look;
}

bool space_look_is_default(const SpaceLook& look) { return !look.theme && !look.icon && look.color == 0; }

const Space* space_list_get(const SpaceList& list, ids::SpaceId id) {
  const auto it = list.records_.find(id);
  return it == list.records_.end() ? nullptr : &it->second;
}

std::vector<ids::SpaceId> space_list_of_profile(const SpaceList& list, ids::ProfileId profile) {
  std::vector<ids::SpaceId> out;
  for (const auto id : list.order()) {
    if (const Space* s = space_list_get(list, id); s && s->profile == profile) out.push_back(id);
  }
  return out;
}

std::optional<ids::SpaceId> space_list_first_of_profile(const SpaceList& list, ids::ProfileId profile) {
  for (const auto id : list.order()) {
    if (const Space* s = space_list_get(list, id); s && s->profile == profile) return id;
  }
  return std::nullopt;
}

bool space_list_create(SpaceList& list, ids::SpaceId id, ids::ProfileId profile, std::string_view name,
                       const SpaceLook& look) {
  auto normalized = normalize_space_name(name);
  if (!normalized || !space_look_is_valid(look)) return false;
  // The limit per profile is applied here and not in space_list_insert.
  if (space_list_of_profile(list, profile).size() >= kMaxSpacesPerProfile) return false;
  return space_list_insert(list, Space{id, profile, std::move(*normalized), look});
}

bool space_list_insert(SpaceList& list, Space space) {
  // A repeated id must stop here: emplace would keep the old record while `order_` gained a second
  // entry for it.
  if (list.order_.size() >= kMaxSpaces || list.records_.contains(space.id)) return false;
  list.order_.push_back(space.id);
  list.records_.emplace(space.id, std::move(space));
  return true;
}

bool space_list_update(SpaceList& list, ids::SpaceId id, std::string_view name, const SpaceLook& look) {
  auto normalized = normalize_space_name(name);
  if (!normalized || !space_look_is_valid(look)) return false;
  const auto it = list.records_.find(id);
  if (it == list.records_.end()) return false;
  Space& space = it->second;
  // Without a change the answer is false, the same as for an unknown id or a refused name.
  if (space.name == *normalized && space.look == look) return false;
  space.name = std::move(*normalized);
  space.look = look;
  return true;
}

std::optional<Space> space_list_delete(SpaceList& list, ids::SpaceId id) {
  const auto it = list.records_.find(id);
  if (it == list.records_.end()) return std::nullopt;
  // The last space of a profile cannot be deleted this way; space_list_remove_profile takes them
  // all together.
  if (space_list_of_profile(list, it->second.profile).size() < 2) return std::nullopt;
  Space removed = std::move(it->second);
  list.records_.erase(it);
  std::erase(list.order_, id);
  return removed;
}

RemovedProfileSpaces space_list_remove_profile(SpaceList& list, ids::ProfileId profile) {
  RemovedProfileSpaces out{profile, space_list_of_profile(list, profile)};
  // The records go first, because the next step finds the ids to drop by their missing record.
  for (const auto id : out.spaces) list.records_.erase(id);
  std::erase_if(list.order_, [&](ids::SpaceId id) { return !list.records_.contains(id); });
  return out;
}

// Moves a space to just before `anchor`. With A, B, C in one profile, moving C with anchor A gives
// C, A, B; moving A without an anchor gives B, C, A.
bool space_list_reorder(SpaceList& list, ids::SpaceId id, std::optional<ids::SpaceId> anchor) {
  const Space* space = space_list_get(list, id);
  if (!space) return false;
  if (anchor) {
    if (*anchor == id) return false;
    const Space* anchor_space = space_list_get(list, *anchor);
    if (!anchor_space || anchor_space->profile != space->profile) return false;
  }
  std::vector<ids::SpaceId> order = list.order_;
  // The id is taken out before the position is looked up, since erasing afterwards would
  // invalidate the iterator. Working on a copy also lets the old and new order be compared below.
  std::erase(order, id);
  std::vector<ids::SpaceId>::iterator at;
  if (anchor) {
    at = std::find(order.begin(), order.end(), *anchor);
  } else {
    // Just after the last remaining space of the same profile, or at the end when there is none.
    at = order.end();
    for (auto it = order.begin(); it != order.end(); ++it) {
      // The lookup is used without a null check, which relies on each id in the order having a
      // record.
      if (space_list_get(list, *it)->profile == space->profile) at = it + 1;
    }
  }
  order.insert(at, id);
  if (order == list.order_) return false;
  list.order_ = std::move(order);
  return true;
}

}  // namespace nomvel::core
