#pragma once
// The checks that keep an agent's hidden browsing view where it must be. A view lands in exactly the profile and
// user-data folder it was built for (an agent profile name, or the unnamed profile, in the right private mode), its
// profile runs no extension but the two the browser ships as its own components, and it stays hidden inside its
// container at exactly its logical size in pixels, the container a direct child of the engine's host window and
// never holding the keyboard focus. Each failure is one of three codes, so that the construction of a view and every
// later use of it answer alike: 0 the view is in another profile or folder, 1 its profile cannot be had or proven,
// 2 anything else.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform {
class FileSystem;
class UiLoop;
}  // namespace nomvel::platform

namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::platform::webview2 {
class Controller;
class Environment;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

inline constexpr std::uint8_t kAgentViewProfileMismatch = 0;
inline constexpr std::uint8_t kAgentViewProfileUnavailable = 1;
inline constexpr std::uint8_t kAgentViewRefused = 2;

// Every agent view has this logical size.
inline constexpr std::uint16_t kAgentViewWidth = 1280;
inline constexpr std::uint16_t kAgentViewHeight = 800;

// The extensions the browser itself installs in every profile; an agent profile may list these and nothing else.
inline constexpr std::array<std::string_view, 2> kAgentComponentExtensions{"dgiklkfkllikcanfonkcabmbdfmgleag",
                                                                           "mhjfbmdgcfjbbpaeojofohoefgiehjai"};

// The pixel extent of a logical one at `dpi`, (logical × DPI + 48) / 96; none at DPI 0, or when logical × DPI is
// below 48 (no pixel at all) or above 206,158,430,159 (a pixel count past a signed 32-bit value).
std::optional<std::int32_t> agent_pixel_extent(std::uint16_t logical, std::uint32_t dpi);

// Whether the view is exactly placed and hidden: the host and the container are live windows, the container's
// parent is the host, the controller's parent is the container, neither the controller nor the container is visible,
// the container's client rectangle and the controller's bounds are both (0, 0, pixel width, pixel height) at the
// container's DPI, and the keyboard focus is neither in the container nor in a window below it. Code 2 otherwise.
std::expected<void, std::uint8_t> check_agent_view_placement(platform::win32::WindowSystem& windows,
                                                             platform::webview2::Controller& controller,
                                                             platform::win32::HWND container,
                                                             platform::win32::HWND host, std::uint16_t width,
                                                             std::uint16_t height);

// Whether the view is where it must be: its environment reports `data_path` as its user-data folder (and an admitted
// browser version), the view's environment is `environment` itself, and its profile is the expected agent profile in
// the private mode `private_profile` asks for, or, without an expected name, the environment's unnamed profile out of
// private mode. Code 1 when the view's profile cannot be had, else 0.
std::expected<void, std::uint8_t> check_agent_profile(const std::optional<std::string>& expected_name,
                                                      platform::webview2::Environment& environment,
                                                      platform::webview2::WebView& view, bool private_profile,
                                                      const std::string& data_path);

// What the creation hook of an attested agent view holds.
struct AgentAttestation {
  std::string data_path;
  std::optional<std::string> expected_name;
  std::shared_ptr<platform::webview2::Environment> environment;
  bool private_profile = false;
};

// Whether every listed extension is one of the browser's own components.
bool only_component_extensions(std::span<const std::string> extension_ids);

// The creation hook: the view came from the attested environment, sits in its profile, and the profile lists
// (within the five-second pumped wait) only the browser's own component extensions. Any failure, a failed or
// unanswered listing among them, answers E_ACCESSDENIED and the view is not created.
platform::webview2::Hr attest_agent_view(const AgentAttestation& attestation,
                                         platform::webview2::Environment& view_environment,
                                         platform::webview2::WebView& view, platform::UiLoop& loop);

}  // namespace nomvel::engine
