/*
 * Takes a new extension surface for a profile, tests it against the stored one and the host's
 * admission callback, and either stores it whole or leaves the host as it was. Refusals reach the
 * caller's sink when the request carries a registry, while an outdated revision is dropped
 * silently. The open popup is judged against both the old and the new surface, so that happens
 * before the old one is replaced.
 */
#include "nomvel/engine/extension_surfaces.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/engine/extension_popups.hpp"

namespace nomvel::engine {

namespace {

bool same_surface(const StoredExtensionSurface& a, const StoredExtensionSurface& b) {
  if (a.mode != b.mode) return false;
  // The window counts only in Window mode; in any other mode, surfaces that differ in it alone are
  // still the same.
  if (a.mode == ExtensionSurfaceMode::Window && a.window != b.window) return false;
  return a.items == b.items;
}

const ExtensionSurfaceEntry* surface_entry(const std::vector<ExtensionSurfaceItem>& items, const ViewKey& key) {
  for (const ExtensionSurfaceItem& item : items) {
    const auto found = std::ranges::find(item.entries, key, &ExtensionSurfaceEntry::key);
    if (found != item.entries.end()) return &*found;
  }
  return nullptr;
}

// The open popup stays when the new surface still shows its extension with an entry that keeps a popup open, and
// that entry says what it said before.
bool popup_survives(const ViewKey& extension, const std::vector<ExtensionSurfaceItem>& items,
                    const StoredExtensionSurface* stored) {
  const bool shown = std::ranges::any_of(
      items, [&](const ExtensionSurfaceItem& item) { return item.present && item.extension == extension; });
  if (!shown) return false;
  const ExtensionSurfaceEntry* entry = surface_entry(items, extension);
  if (entry == nullptr || entry->first_flag != 1 || entry->second_flag != 0) return false;
  const ExtensionSurfaceEntry* before = stored ? surface_entry(stored->items, extension) : nullptr;
  // Without an earlier entry the comparison is with no text at all, so an entry that now has a
  // text closes the popup.
  return entry->text == (before ? before->text : std::nullopt);
}

}  // namespace

void apply_extension_surface_task(ExtensionSurfaceRequest request, ExtensionSurfaceHost& host) {
  auto fail = [&] {
    if (request.registry)
      fail_caller_sink(request.sink, *request.registry, request.failure, kExtensionSurfaceFailedText);
  };
  if (host.unavailable_profiles.contains(request.profile)) return fail();
  const auto stored = host.surfaces.find(request.profile);
  const StoredExtensionSurface* previous = stored == host.surfaces.end() ? nullptr : &stored->second;
  // The limit holds only for profiles not stored yet: a full table still takes updates for those
  // it has.
  if (previous == nullptr && host.surfaces.size() >= kMaxStoredExtensionSurfaces) return fail();
  if (previous != nullptr) {
    if (previous->revision > request.surface.revision) return;
    // With revision 7 stored, 6 is ignored, 8 goes on, and another 7 is accepted silently if
    // identical and refused if not.
    if (previous->revision == request.surface.revision) {
      if (!same_surface(*previous, request.surface)) fail();
      return;
    }
  }
  // A single refused item, or an unset callback, refuses the whole surface.
  for (const ExtensionSurfaceItem& item : request.surface.items)
    if (!host.item_admitted || !host.item_admitted(request.profile, item)) return fail();

  const std::optional<OpenExtensionPopup>& popup = host.popups.popups.current;
  if (popup && popup->binding.profile == request.profile &&
      !popup_survives(popup->binding.extension, request.surface.items, previous))
    close_current_extension_popup(host.popups);
  host.surfaces[request.profile] = std::move(request.surface);
}

}  // namespace nomvel::engine
