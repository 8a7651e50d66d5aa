/*
 * Declares the JSON shapes that describe the running interface: the window material, the details
 * about a window and the details about the application. They are plain descriptions built on first
 * use, with no checks or conversions of their own.
 */
#include "nomvel/ipc/interface_info.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

namespace material {
// None is sent as the string "none", not as null. Names of two words are split by SnakeCase, so
// LiquidGlass becomes "liquid_glass" and MicaAlt becomes "mica_alt".
NOMVEL_JSON_TYPE(Material) {
  using E = Material;
  static const auto& decl = json::enumeration<E>(modules::kDesktopMaterial, "Material")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::None, "None")
                                .value(E::Vibrancy, "Vibrancy")
                                .value(E::LiquidGlass, "LiquidGlass")
                                .value(E::Acrylic, "Acrylic")
                                .value(E::Mica, "Mica")
                                .value(E::MicaAlt, "MicaAlt")
                                .build();
  return decl;
}
}  // namespace material

// video depends on the window that asks, so an answer made for one window should not be reused for
// another.
NOMVEL_JSON_TYPE(UiInfo) {
  using T = UiInfo;
  static const auto& decl =
      json::record<T>(modules::kDesktop, "UiInfo")
          .field("material", &T::material, json::required)
          .field("video", &T::video, json::required,
                 " The calling window is a video window, which draws only its controls.")
          .build();
  return decl;
}

namespace about {
// All three keys are required, so there is no null form for an unknown value.
NOMVEL_JSON_TYPE(AboutInfo) {
  using T = AboutInfo;
  static const auto& decl = json::record<T>(modules::kDesktopAbout, "AboutInfo")
                                .field("version", &T::version, json::required)
                                .field("os", &T::os, json::required, " Product name and version, such as \"macOS 26.1.0\".")
                                .field("arch", &T::arch, json::required)
                                .build();
  return decl;
}
}  // namespace about

}  // namespace nomvel::ipc
