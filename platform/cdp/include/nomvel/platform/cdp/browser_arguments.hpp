#pragma once
// What the layer makes of the texts around the browser process: the version the browser reports, and the switches
// it is started with. Chromium honours only the last --disable-features and the last --enable-features switch, so
// every value of every such switch is merged into one of each, and no caller's feature switch is silently lost.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::platform::cdp {

// The oldest browser major version the layer drives.
inline constexpr std::uint32_t kMinimumBrowserMajor = 156;
// Version texts longer than this are refused.
inline constexpr std::size_t kMaxVersionTextBytes = 256;
// The layer's only release channel: the distribution's browser.
inline constexpr std::string_view kBrowserChannel = "stable";

enum class VersionTextError : std::uint8_t { too_long, no_version };

// "Chromium 156.0.8078.149 built on Debian …" (what `chromium --version` prints) → "156.0.8078.149": the first
// token of four dot-separated decimal numbers. The layer only extracts it; judging it is for its callers.
std::expected<std::string, VersionTextError> version_of_version_text(std::string_view text);
// Browser.getVersion's `product` ("Chrome/156.0.8078.149", or "HeadlessChrome/…") without its name.
std::expected<std::string, VersionTextError> version_of_product(std::string_view product);
// The first number of a version, when it is one.
std::expected<std::uint32_t, VersionTextError> major_of_version(std::string_view version);

// The caller's additional browser arguments (white-space separated, as the option holds them) with the layer's own
// disabled features, as the switches to start the browser with: every --disable-features and --enable-features value
// merged into one switch each (in order of first appearance, without repeats, the platform's "ms*" names dropped),
// placed where the first such switch stood; every other argument unchanged and in order.
std::vector<std::string> merge_browser_arguments(std::string_view additional,
                                                 const std::vector<std::string>& layer_disabled_features);

// Whether the arguments switch the spare renderer off (a --disable-features value names
// "SpareRendererForSitePerProcess"): the program's own browsers are started so, and only they, since their views
// show the program's documents alone. A page's browser keeps its spare renderer for the next site's view.
bool serves_program_documents(std::string_view additional);

}  // namespace nomvel::platform::cdp
