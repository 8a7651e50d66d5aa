#pragma once
// Automatic picture-in-picture: a playing video follows the person out of its tab and comes back with them. The
// host (UI thread) decides whether to try at all and numbers each try; the page program, run in the media world of
// the page, picks the video and drives the page's own picture-in-picture. Every refusal is silent: a decision that
// cannot run evaluates nothing, and the program answers false instead of raising.
//
// A tab left while its view is still on screen (beside the new one, or in fullscreen) gets no try until the view is
// hidden: its leave is parked in the view's record and taken when a layout hides the view or fullscreen ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/engine/fullscreen_element_task.hpp"
#include "nomvel/engine/page_media.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;
struct HostViewEntry;

// The largest sequence number a try may carry (2^53 - 1, the largest integer the page reads exactly).
inline constexpr std::uint64_t kLastAutomaticPipSequence = 9007199254740991;

// A view's part in automatic picture-in-picture, kept by the host's thread beside the view's entry for as long as
// that entry holds the same view (a view built again under the key starts afresh).
struct AutomaticPipRecord {
  // 1 while the shell allows the view's video to be handed over when its tab is left.
  std::uint8_t allowed = 0;
  // Raised before every try; a parked leave holds it to tell whether a newer decision came since.
  std::shared_ptr<std::uint64_t> sequence = std::make_shared<std::uint64_t>(0);
  // The leave that waits for the view to be hidden; true from it asks for the leave again.
  DeferredPipCell deferred;
};

// The page program: a function of (action, sequence) answering a promise of true only when it put a video into
// picture-in-picture. Its state is the page global `__nomvelAutomaticVideoPip`.
std::string automatic_pip_program();

// "location.href === <URL as JSON> ? (<program>)('leave' | 'return', <sequence>) : false".
std::string automatic_pip_expression(std::string_view committed_url, bool leave, std::uint64_t sequence);

// Whether the view is on screen: its controller's visibility (a failed read counts as hidden).
using ViewVisibility = std::function<bool(const HostViewEntry& entry)>;
bool view_is_visible(const HostViewEntry& entry);

// The host decision for a view, leaving its tab (true) or coming back to it (false): a newer decision drops a
// parked leave; a leave needs the view's switch on and an http or https page; a leave of a visible view is parked.
void automatic_pip_decision(EngineHost& host, ViewKey view, bool leave,
                            const ViewVisibility& visible = view_is_visible);

// Operation 85's decider: the shell turns the switch on for the tab it leaves (only while the preference allows
// it) and off for the tab it shows, and the decision follows with "leave" or "return".
AutomaticPipDecider automatic_pip_switch_decider(ViewVisibility visible = view_is_visible);

// Operation 86: every view with a record comes back ("return") and its switch goes off until the shell turns it
// on again, so a preference switched off takes every handed-over video back.
void return_automatic_pip_everywhere(EngineHost& host, const ViewVisibility& visible = view_is_visible);

// The parked leaves of views no longer visible are taken and, when they still apply, decided again.
void run_parked_automatic_pip_leaves(EngineHost& host, const ViewVisibility& visible = view_is_visible);

// The view's record: none for a view the host does not have, or (unless `make`) one never decided.
AutomaticPipRecord* automatic_pip_record(EngineHost& host, ViewKey view, bool make = false);

// The view's parked-leave cell, for the fullscreen task; none for a view without a record.
DeferredPipCell* automatic_pip_deferred_cell(EngineHost& host, ViewKey view);

}  // namespace nomvel::engine
