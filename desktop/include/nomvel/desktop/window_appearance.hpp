#pragma once
// Whether a window is drawn dark under the "appearance" setting: "light" and "dark" decide, every other text
// (another letter case included) follows the system's theme, and a system theme that cannot be read counts as dark.

#include <functional>
#include <optional>
#include <string_view>

#include "nomvel/platform/host/theme.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kAppearanceSetting = "appearance";
inline constexpr std::string_view kAppearanceSystem = "system";

// The system's theme for the window now; none when the query failed.
using SystemThemeQuery = std::function<std::optional<platform::host::Theme>()>;

// Asks `system` only when the text is neither "light" nor "dark"; a failed query is reported through `log`.
bool appearance_is_dark(std::string_view appearance, const SystemThemeQuery& system,
                        const std::function<void(std::string_view)>& log);

}  // namespace nomvel::desktop
