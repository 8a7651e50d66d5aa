#pragma once
// The pump of a Work resource view: whatever happens to the view (a request is queued, its page loads, one of its
// timers fires) ends in one pass on the UI thread that runs its action, its observation and then the view's own
// state: the view deadline, the retirement, the opening and the loading watchdog, the frame capture, and the answers
// of the pending items the Work side waits on through the view's operation record. Only one view presents at a
// time: a view that wants to present first asks every other view to give its presentation back.

#include <chrono>
#include <cstdint>

#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_observation.hpp"

namespace nomvel::engine {

// The pending items in the resource's request slots.
inline constexpr std::size_t kOpenItemSlot = 0;
inline constexpr std::size_t kWaitItemSlot = 1;
inline constexpr std::size_t kRetireItemSlot = 2;

// The kinds of the view deadline: the item it belongs to, or none that expires.
inline constexpr std::uint8_t kViewDeadlineOpen = 1;
inline constexpr std::uint8_t kViewDeadlineWait = 3;
inline constexpr std::uint8_t kViewDeadlineRetire = 4;
inline constexpr std::uint8_t kViewDeadlineNoExpiry = 7;

// The items' answers.
inline constexpr std::uint8_t kWaitItemReady = 1;
inline constexpr std::uint8_t kOpenItemOpened = 3;  // carries the confirmed URL
inline constexpr std::uint8_t kRetireItemRemoved = 6;
inline constexpr std::uint8_t kItemRefused = 7;

// The observation's code when its view is retired under it (6 instead once the page has loaded), and when the view
// itself goes.
inline constexpr std::uint8_t kObservationClosedByRetirement = 16;
inline constexpr std::uint8_t kObservationViewRetired = 9;

// How long a committed page may take to report its document ready: from the commit with an open item pending (a
// navigation of kind 6), and once the page has loaded without one; the watchdog's timer fires this much later.
inline constexpr std::chrono::seconds kOpeningDocumentLimit{6};
inline constexpr std::chrono::seconds kLoadedDocumentLimit{4};
inline constexpr std::chrono::milliseconds kLoadingWatchSlack{100};
inline constexpr std::uint8_t kWatchedNavigationKind = 6;
// The poll of a post-action rendering that is still releasing.
inline constexpr std::chrono::milliseconds kPresentationPoll{50};

// One pass over the view under `key`, for the record that was woken. Its view phase does nothing unless the view
// answers to `record`. The pass may remove the view from the table: callers do not touch it afterwards.
void pump_work_resource_view(WorkResourceHost& host, const ViewKey& key, const SharedOperation& record);

// Whether the view is still on the page its open item opened. Without a web view, false. A guarded view without a
// target is on it while its guard allows the blank start; with a target only once settled on its committed URL. An
// unguarded view is on it while its URL keeps to its site rule, and with a target not on the blank page.
bool view_on_confirmed_page(WorkResourceHost& host, WorkResource& resource);
// A pending item, media request, observation, action or navigation: request handlers refuse new work then.
bool view_is_busy(const WorkResource& resource);
// One of the view's renderings is in its active state.
bool view_is_presenting(const WorkResource& resource);
// False only when the view has nothing of the presentation: no frame in flight, no opening rendering, no running
// capture of an observation and no action.
bool view_holds_presentation(const WorkResource& resource);
// Gives the post-action rendering back: true once it released (or there was none); otherwise a 50 ms poll runs the
// pump again (a poll that cannot be armed closes the record) and the answer is false.
bool release_view_presentation(WorkResourceHost& host, WorkResource& resource);
// Only one view presents at a time: false while another view holds the presentation; otherwise every other view is
// asked to give its post-action rendering back, and the answer is whether all did.
bool no_other_view_presenting(WorkResourceHost& host, const ViewKey& key);

// The record's presentation steps, as `operation_within_budget` names them: the first (its signal awaited or
// received) and the second (its repeat awaited).
inline constexpr std::uint8_t kFirstPresentationStep = 5;
inline constexpr std::uint8_t kSecondPresentationStep = 6;

// Parks the observation window and lets it go, with its placement retry and the hand-off sink. A window that cannot
// be parked closes the record and answers false; it is kept, to be parked again, while it still exists.
bool release_observation_window(WorkResource& resource);

// The retirement step: closes what the view runs, releases its renderings and, once nothing is in flight, closes its
// web view. A step that fails marks the record closing.
void retire_work_resource_view(WorkResourceHost& host, WorkResource& resource);
// An observation still in progress ends with `code`, or 6 when the guard saw the page load; its ticks stop.
void close_view_observation(WorkResource& resource, std::uint8_t code);
// With the view deadline of the open item and a web view, the opening rendering is created until that deadline and
// prepared: true while it prepares or is ready.
bool create_observation_rendering(WorkResourceHost& host, WorkResource& resource);

}  // namespace nomvel::engine
