#pragma once
// The extension browser surface of a profile: which extension toolbar items the shell shows and what each entry
// says. The engine keeps the latest revision per profile; an older revision is ignored, an equal one must be the
// same surface, a newer one replaces the stored one and closes the open extension popup when the new surface no
// longer carries it unchanged. UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

struct ExtensionPopupContext;

inline constexpr std::string_view kExtensionSurfaceFailedText = "extension browser surface failed native application";
inline constexpr std::size_t kMaxStoredExtensionSurfaces = 64;

enum class ExtensionSurfaceMode : std::uint8_t { Profile = 0, Window = 1 };

struct ExtensionSurfaceEntry {
  ViewKey key;
  std::optional<std::string> text;
  std::uint8_t first_flag = 0;
  std::uint8_t second_flag = 0;
  friend bool operator==(const ExtensionSurfaceEntry&, const ExtensionSurfaceEntry&) = default;
};

struct ExtensionSurfaceItem {
  bool present = false;
  ViewKey extension;
  std::vector<ExtensionSurfaceEntry> entries;
  friend bool operator==(const ExtensionSurfaceItem&, const ExtensionSurfaceItem&) = default;
};

struct StoredExtensionSurface {
  ExtensionSurfaceMode mode = ExtensionSurfaceMode::Profile;
  std::int64_t window = 0;  // meaningful in `Window` mode
  std::vector<ExtensionSurfaceItem> items;
  std::uint64_t revision = 0;
};

struct ExtensionSurfaceRequest {
  ViewKey profile;
  StoredExtensionSurface surface;
  // The caller, told of a failure once.
  SharedCallerSink sink;
  SharedViewRegistry registry;
  EngineFailureCallback failure;
};

// What the task reads and changes in the engine host.
struct ExtensionSurfaceHost {
  ViewKeySet& unavailable_profiles;
  ViewKeyMap<StoredExtensionSurface>& surfaces;
  ExtensionPopupContext& popups;
  // The check of one item against the profile's registered tabs.
  std::function<bool(const ViewKey& profile, const ExtensionSurfaceItem& item)> item_admitted;
};

void apply_extension_surface_task(ExtensionSurfaceRequest request, ExtensionSurfaceHost& host);

}  // namespace nomvel::engine
