#pragma once
// What the interface asks of the desktop about itself: the backdrop material and kind of the calling window, and
// the program's version and system for the about page.

#include <cstdint>
#include <string>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

namespace material {
// The backdrop material applied to a window.
enum class Material : std::uint8_t { None, Vibrancy, LiquidGlass, Acrylic, Mica, MicaAlt };
NOMVEL_JSON_TYPE(Material);
}  // namespace material

struct UiInfo {
  material::Material material = material::Material::None;
  bool video = false;
  friend bool operator==(const UiInfo&, const UiInfo&) = default;
};
NOMVEL_JSON_TYPE(UiInfo);

namespace about {
struct AboutInfo {
  std::string version;
  std::string os;
  std::string arch;
  friend bool operator==(const AboutInfo&, const AboutInfo&) = default;
};
NOMVEL_JSON_TYPE(AboutInfo);
}  // namespace about

}  // namespace nomvel::ipc
