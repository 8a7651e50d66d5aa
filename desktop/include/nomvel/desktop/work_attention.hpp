#pragma once
// Work asking for the person: the number of its pages waiting for them drawn as a badge on the main window's icon,
// one notification for each page that starts waiting (unless the person is looking at the program), and the window
// marked for their attention. A page is announced once while it waits; one that leaves the list and comes back is
// announced again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/desktop/host_context.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::desktop {

inline constexpr std::size_t kWorkBadgeSide = 16;
using WorkBadgePixels = std::array<std::uint8_t, kWorkBadgeSide * kWorkBadgeSide * 4>;

inline constexpr std::string_view kWorkNeedsYouTitle = "Work needs you";
inline constexpr std::string_view kWorkCountNotShown = "taskbar: the Work count was not shown: ";

// The badge of `waiting` pages (1 or more) in RGBA: a red square with corners rounded to a 4-pixel radius, the count
// in white ("9+" from ten on), transparent outside.
WorkBadgePixels work_count_badge(std::size_t waiting);

// The window's icon as the window manager is given it: the program's icon with the badge drawn over it where the
// badge is not transparent; the plain icon for none.
platform::host::WindowIcon badged_window_icon(const WindowIcon& icon, const std::optional<WorkBadgePixels>& badge);

// The notification's body for a page waiting for `reason` on `site` (none when its site is not known).
std::string work_needs_you_body(std::optional<std::string_view> site, ipc::work::human::WorkHumanReasonV1 reason);

// The key a page's notification is tagged with: a newer one for the same page replaces it.
std::string work_toast_tag_key(std::string_view page);

struct WorkWaitingPage {
  std::string id;
  std::optional<std::string> site;
  ipc::work::human::WorkHumanReasonV1 reason = ipc::work::human::WorkHumanReasonV1::SignIn;
};

// What the attention reaches of the program; each may be missing (it is then skipped).
struct WorkAttentionHost {
  // Whether the person is looking at the program (its main window or its panel has the focus).
  std::function<bool()> chrome_focused;
  // Draws the badge (none clears it); the failure's text, or none when it was shown.
  std::function<std::optional<std::string>(const std::optional<WorkBadgePixels>& badge)> set_badge;
  std::function<void(std::string_view tag_key, std::string_view title, std::string_view body)> toast;
  std::function<void()> request_attention;
  // Where a badge that could not be drawn is reported (the standard error when none).
  std::function<void(std::string_view line)> report;
};

// Told that the pages waiting for the person may have changed; the program reads them and answers on its UI thread.
struct WorkAttentionSink {
  std::function<void()> changed;
};

class WorkAttention {
 public:
  explicit WorkAttention(WorkAttentionHost host) : host_(std::move(host)) {}
  // The pages waiting now, after any change of them: the badge follows their count, and the pages not yet
  // announced are announced while the person is not looking at the program.
  void pages_changed(std::span<const WorkWaitingPage> waiting);

 private:
  WorkAttentionHost host_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> notified_;
};

}  // namespace nomvel::desktop
