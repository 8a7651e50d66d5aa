#include "nomvel/engine/agent_view_checks.hpp"

#include <algorithm>
#include <vector>

#include "nomvel/engine/agent_profile_names.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;
namespace w32 = platform::win32;

namespace {

// Beyond this, (logical × DPI + 48) / 96 no longer fits a signed 32-bit pixel count.
constexpr std::uint64_t kLargestScaledExtent = 206'158'430'159;
constexpr std::uint64_t kSmallestScaledExtent = 48;

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The focus is in the container when it is the container or any window below it.
bool focus_inside(w32::WindowSystem& windows, w32::HWND container) {
  const w32::HWND focus = windows.GetFocus();
  if (focus == w32::kNoWindow) return false;
  return focus == container || windows.IsChild(container, focus) != w32::FALSE;
}

}  // namespace

std::optional<std::int32_t> agent_pixel_extent(std::uint16_t logical, std::uint32_t dpi) {
  if (dpi == 0) return std::nullopt;
  const std::uint64_t scaled = std::uint64_t{logical} * dpi;
  if (scaled < kSmallestScaledExtent || scaled > kLargestScaledExtent) return std::nullopt;
  return static_cast<std::int32_t>((scaled + 48) / 96);
}

std::expected<void, std::uint8_t> check_agent_view_placement(w32::WindowSystem& windows, wv::Controller& controller,
                                                             w32::HWND container, w32::HWND host, std::uint16_t width,
                                                             std::uint16_t height) {
  const auto refused = std::unexpected(kAgentViewRefused);
  if (windows.IsWindow(host) == w32::FALSE || windows.IsWindow(container) == w32::FALSE) return refused;
  if (windows.GetParent(container) != host) return refused;

  const w32::UINT dpi = windows.GetDpiForWindow(container);
  const auto pixel_width = agent_pixel_extent(width, dpi);
  const auto pixel_height = agent_pixel_extent(height, dpi);
  if (!pixel_width || !pixel_height) return refused;

  const auto parent = controller.get_ParentWindow();
  if (!parent || *parent != container) return refused;
  const auto visible = controller.get_IsVisible();
  if (!visible || *visible || windows.IsWindowVisible(container) != w32::FALSE) return refused;

  const w32::RECT exact{0, 0, *pixel_width, *pixel_height};
  w32::RECT client{};
  if (windows.GetClientRect(container, &client) == w32::FALSE || client != exact) return refused;
  const auto bounds = controller.get_Bounds();
  if (!bounds || *bounds != exact) return refused;

  if (focus_inside(windows, container)) return refused;
  return {};
}

std::expected<void, std::uint8_t> check_agent_profile(const std::optional<std::string>& expected_name,
                                                      wv::Environment& environment, wv::WebView& view,
                                                      bool private_profile, const std::string& data_path) {
  const auto mismatch = std::unexpected(kAgentViewProfileMismatch);
  if (!verify_user_data_folder(environment, data_path)) return mismatch;

  const auto two = view.as_WebView_2();
  if (!two || *two == nullptr) return mismatch;
  const auto view_environment = (*two)->get_Environment();
  if (!view_environment || view_environment->get() != &environment) return mismatch;

  const auto thirteen = view.as_WebView_13();
  if (!thirteen || *thirteen == nullptr) return std::unexpected(kAgentViewProfileUnavailable);
  const auto profile = (*thirteen)->get_Profile();
  if (!profile || *profile == nullptr) return std::unexpected(kAgentViewProfileUnavailable);

  const auto in_private = (*profile)->get_IsInPrivateModeEnabled();
  if (!in_private) return mismatch;
  if (expected_name) {
    if (expected_name->size() > kAgentProfileNameLimit || !is_ascii(*expected_name) ||
        !is_agent_profile_name(*expected_name)) {
      return mismatch;
    }
    const auto name = (*profile)->get_ProfileName();
    // An ASCII name of at most 64 bytes is at most 64 UTF-16 units: equality bounds the read name too.
    if (!name || *name != *expected_name || *in_private != private_profile) return mismatch;
    return {};
  }
  if (private_profile || *in_private) return mismatch;
  return {};
}

bool only_component_extensions(std::span<const std::string> extension_ids) {
  return std::ranges::all_of(extension_ids, [](const std::string& id) {
    return std::ranges::find(kAgentComponentExtensions, id) != kAgentComponentExtensions.end();
  });
}

wv::Hr attest_agent_view(const AgentAttestation& attestation, wv::Environment& view_environment, wv::WebView& view,
                         platform::UiLoop& loop) {
  if (!attestation.environment || attestation.environment.get() != &view_environment) return wv::E_ACCESSDENIED;
  if (!check_agent_profile(attestation.expected_name, view_environment, view, attestation.private_profile,
                           attestation.data_path)) {
    return wv::E_ACCESSDENIED;
  }
  const auto listed = list_browser_extensions(view, loop);
  if (!listed) return wv::E_ACCESSDENIED;
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (const auto& extension : *listed) {
    if (extension == nullptr) return wv::E_ACCESSDENIED;
    auto id = extension->get_Id();
    if (!id) return wv::E_ACCESSDENIED;
    ids.push_back(std::move(*id));
  }
  return only_component_extensions(ids) ? wv::S_OK : wv::E_ACCESSDENIED;
}

}  // namespace nomvel::engine
