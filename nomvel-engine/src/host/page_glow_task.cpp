/*
 * Decides whether a view's page may show a glow for the requested state, then shows, fades or
 * discards it and writes a diagnostic line for a refusal or an accepted request. Turning the glow
 * off passes the refusal check, so a glow can still be removed after the reader or the AI has
 * gone.
 */
#include "nomvel/engine/page_glow_task.hpp"

#include <string>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace page_glow_task_lines {

std::string refused(ViewKey view, std::string_view state, std::string_view reason) {
  return "page_glow refused tab=" + view_key_text(view) + " state=" + std::string(state) +
         " reason=" + std::string(reason);
}

}  // namespace page_glow_task_lines

std::optional<std::string_view> page_glow_refusal(EngineHost& host, ViewKey view) {
  // The page assistant installs the process's page-query authorizer; without it no AI drives any page.
  if (!page_query_authorizer_installed()) return "ai-off";
  const auto found = host.views().find(view);
  if (found == host.views().end()) return "no-view";
  const auto& channel = found->second.page_reader;
  // Busy is tested before the reader's presence, so a busy channel without a reader reports
  // reader-busy.
  if (channel && channel->busy) return "reader-busy";
  if (!channel || !channel->reader) return "no-reader";
  return std::nullopt;
}

void page_glow_task(EngineHost& host, ViewKey view, std::uint8_t state_index, bool reduce_motion) {
  // Checked before the cast: a state numbered above Paused would be dropped here without a log
  // line.
  if (state_index > static_cast<std::uint8_t>(GlowState::Paused)) return;
  const auto state = static_cast<GlowState>(state_index);
  const std::string_view name = glow_state_name(state);
  const auto found = host.views().find(view);
  if (found == host.views().end()) {
    base::write_engine_diagnostic(page_glow_task_lines::refused(view, name, "no-view"));
    // A view that is gone has its glow discarded, while the refusals below fade it. Testing this
    // first also means a missing view is logged as no-view even when the AI is off.
    discard_page_glow(view);
    return;
  }
  const auto refusal = page_glow_refusal(host, view);
  if (refusal && state != GlowState::Off) {
    base::write_engine_diagnostic(page_glow_task_lines::refused(view, name, *refusal));
    fade_page_glow(view);
    return;
  }
  base::write_engine_diagnostic("page_glow requested tab=" + view_key_text(view) + " state=" + std::string(name) +
                                " reduce_motion=" + (reduce_motion ? "true" : "false"));
  if (state == GlowState::Off) {
    fade_page_glow(view);
    return;
  }
  platform::win32::HWND window = platform::win32::kNoWindow;
  if (const auto& controller = found->second.controller) {
    // A missing controller or a failed call leaves kNoWindow in place, and the check below then
    // refuses the request.
    if (const auto parent = controller->get_ParentWindow()) window = *parent;
  }
  if (window == platform::win32::kNoWindow) {
    base::write_engine_diagnostic("page_glow refused tab=" + view_key_text(view) + " reason=no-window");
    fade_page_glow(view);
    return;
  }
  show_page_glow(window, view, state, reduce_motion);
}

}  // namespace nomvel::engine
