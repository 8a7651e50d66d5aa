#pragma once
// The application and interface commands' own rules: whether the person's clock counts to 24, the system's name as
// the About page shows it and the close requests that wait for the front-end, with the wrappers of the dispatch
// table that use them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/ipc/interface_info.hpp"

namespace nomvel::desktop {

// ---- Clock ------------------------------------------------------------------------------------------------------

// Whether a short-time pattern counts the hours to 24: an "H" or a "k" outside single-quoted literals. The pattern is
// split at every "'" and only the pieces outside quotes (the first, third, fifth...) are looked at.
bool uses_24_hour_clock(std::string_view pattern);

// The short-time pattern of the person's default locale, as UTF-8; none when it cannot be read, is shorter than two
// units, or is not valid UTF-16.
std::optional<std::string> read_short_time_pattern();

// ---- About ------------------------------------------------------------------------------------------------------

// The system's name from its build number and display version: "<product> <display> (build <build>)",
// "<product> (build <build>)" without a display version, the product alone without a build. The product is the
// newer one for a build number (optional "+", digits only, within 32 bits) of at least 22,000.
std::string system_version_text(std::optional<std::string_view> build, std::optional<std::string_view> display);

// ---- Onboarding -------------------------------------------------------------------------------------------------

// The onboarding host as the onboarding commands read it from managed state: the address of the onboarding document
// it serves (none before it recorded one), and whether onboarding finished.
class OnboardingHostState {
 public:
  virtual ~OnboardingHostState() = default;
  virtual std::optional<std::string> onboarding_address() const = 0;
  virtual bool finished() const = 0;
};

// The address a web view shows, read from it at the moment of asking (managed state); none when it cannot be read.
class WebviewAddresses {
 public:
  virtual ~WebviewAddresses() = default;
  virtual std::optional<std::string> current_address(std::string_view label) const = 0;
};

// Whether the caller may use an onboarding command: admitted among the browser windows under the command's name
// (the only refusal that logs), the onboarding host installed with an address and not finished, and the caller's
// current address, parsed and written back, equal to that address byte for byte.
bool caller_shows_onboarding(const CommandCall& call);

// ---- Interface facts --------------------------------------------------------------------------------------------

// The backdrop material of a window, as the interface is told it (written "none", "vibrancy", "liquid_glass",
// "acrylic", "mica", "mica_alt").
using Material = ipc::material::Material;

// The materials applied to the browser windows, as the window registry keeps them (managed state).
class WindowMaterials {
 public:
  virtual ~WindowMaterials() = default;
  // None when the registry has no entry for the window.
  virtual std::optional<Material> window_material(std::uint64_t window) const = 0;
};

// ---- Onboarding's introduction -------------------------------------------------------------------------------

// The sound itself is `onboarding_intro_sound` (intro_sound.hpp).

// The system's sound player (managed state): starts a whole WAVE file held in memory and returns without waiting for
// its end; a file it cannot play plays nothing, with no default sound in its place.
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  virtual void play_wave_async(std::span<const std::uint8_t> wave) = 0;
};

// ---- Relaunch -----------------------------------------------------------------------------------------------------

// Starts the guarded quit in its relaunch mode (managed state): the same orderly path as a quit, which starts the
// program again at its end.
struct AppRelaunchStarter {
  std::function<void()> start;
};

// Whether the launcher panel's overlay is in the state that must not be torn down now (managed state); without one
// nothing vetoes.
struct OverlayRelaunchVeto {
  std::function<bool()> vetoes;
};

// app_relaunch once the caller is admitted: false, nothing started, once a shutdown was requested, while the
// unsaved-changes guard is busy, while an update relaunch is prepared, when the overlay vetoes it or when there is
// no starter; otherwise the relaunch starts and the answer is true.
bool begin_app_relaunch(platform::host::ManagedState& state);

// ---- Caption ------------------------------------------------------------------------------------------------------

// The caption bar of one window, on the UI thread.
class CaptionBar {
 public:
  virtual ~CaptionBar() = default;
  // Whether the bar has a band to report (its height is known).
  virtual bool has_band() const = 0;
  // Reports the band to the shell again.
  virtual void report_caption_band() = 0;
  // Dispatches "nomvel:caption" with the caption's shown state in the window's browser web view.
  virtual void project_caption_state() = 0;
};

// The caption bars of the windows (managed state), asked on the UI thread.
class CaptionBars {
 public:
  virtual ~CaptionBars() = default;
  // The caption bar of the window that holds the web view `label`; none when that window has none.
  virtual std::shared_ptr<CaptionBar> caption_bar_of_webview(std::string_view label) = 0;
};

// caption_replay's UI-thread step: the caller's caption bar, when there is one, reports its band again (when it has
// one) and projects its shown state again.
void replay_caption(platform::host::ManagedState& state, std::string_view label);

// ---- Wrappers ---------------------------------------------------------------------------------------------------

void haptic_command(const CommandCall& call);
void system_clock_24h_command(const CommandCall& call);
void resource_close_ready_command(const CommandCall& call);
void onboarding_network_consent_command(const CommandCall& call);
void ui_info_command(const CommandCall& call);
void onboarding_play_intro_command(const CommandCall& call);
void app_relaunch_command(const CommandCall& call);
void caption_replay_command(const CommandCall& call);
void about_info_command(const CommandCall& call);

}  // namespace nomvel::desktop
