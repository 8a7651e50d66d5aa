#pragma once
// The frames each renderer process serves. The protocol names no process per frame, but a trace of a page's own
// session starts with the browser's "TracingStartedInBrowser" record, which lists every frame of the page, those in
// processes of their own included, with the id of the process serving it. Only that record's category is traced, so
// the trace is short (tens of milliseconds); the browser runs one trace at a time, so pages are traced one by one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform::webview2::chromium {

// One frame of a traced page.
struct TracedFrame {
  std::string frame;  // the protocol's frame id; a page's main frame has its target's id
  std::string name;
  std::string url;
  std::int32_t process_id = 0;
  friend bool operator==(const TracedFrame&, const TracedFrame&) = default;
};

// A page's trace is given up after this long: the page is then left out.
inline constexpr std::chrono::milliseconds kFrameTraceWait{5'000};
// Past this many frames a page's list is cut.
inline constexpr std::size_t kMaxTracedFrames = 4'096;

// A page's frames as its last trace found them are used again, however old, while no event of its session or of its
// frames' sessions said they may have changed and every process the trace named still runs as a renderer: a trace
// starts the browser's tracing, which wakes every one of its processes for about a second, and an idle page is asked
// about every half minute. The figures drawn from the frames (each process's memory) are read afresh at every query.
bool kept_trace_holds(std::span<const TracedFrame> frames, const std::set<std::int32_t>& renderers);

// Whether an event of a page's own session may change which frames it has, where they are or which process serves
// them: frames attached, detached or navigated (within the document too, which changes a frame's address), frames
// of other processes attached or detached, and a crashed renderer.
bool changes_traced_frames(std::string_view method);

// Tracing.start's parameters: only the record that lists the frames.
std::string frame_trace_parameters();

// The frames listed by the "TracingStartedInBrowser" records of one Tracing.dataCollected event's parameters,
// appended to `frames` (at most kMaxTracedFrames in all); records of other names, and frames without an id or a
// process, are skipped.
void read_traced_frames(std::string_view data_collected, std::vector<TracedFrame>& frames);

// Traces the page `target_id` on a session of its own, detached afterwards. `done` runs once, on the loop, with the
// page's frames, or with none when the trace failed or took longer than kFrameTraceWait.
void trace_page_frames(UiLoop& loop, cdp::Connection& connection, const std::string& target_id,
                       std::move_only_function<void(std::vector<TracedFrame>)> done);

}  // namespace nomvel::platform::webview2::chromium
