#include "nomvel/desktop/window_appearance.hpp"

namespace nomvel::desktop {

bool appearance_is_dark(std::string_view appearance, const SystemThemeQuery& system,
                        const std::function<void(std::string_view)>& log) {
  if (appearance == "light") return false;
  if (appearance == "dark") return true;
  const auto theme = system ? system() : std::nullopt;
  if (!theme) {
    if (log) log("appearance: the system theme could not be read; the window is drawn dark");
    return true;
  }
  return *theme == platform::host::Theme::Dark;
}

}  // namespace nomvel::desktop
