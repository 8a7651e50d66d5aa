#pragma once
// The small tasks around discarding a tab on the UI thread: reading the page's discard safety answer, handing a
// discard step on while the view still shows the document it was taken for, and the final step once the page was
// found safe to discard. What a discard itself does belongs to the discard module, reached through
// `TabDiscardServices`.

#include <cstdint>
#include <memory>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/host_task.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::engine {

struct ViewTaskHost;
struct ViewEventTarget;

// The two words a discard request carries, echoed in the tab-discarded event.
struct DiscardWords {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const DiscardWords&, const DiscardWords&) = default;
};

// What the final step needs of the view as it was when the page was found safe.
struct DiscardTarget {
  ViewKey view;
  ViewLiveFlag target;
  SharedViewCell cell;
  std::uint64_t document = 0;  // the committed document's epoch
  DiscardWords words;
};

// The discard module.
class TabDiscardServices {
 public:
  virtual ~TabDiscardServices() = default;
  // The safety probe's verdict for the view, on the host.
  virtual void take_discard_safety(EngineHost& host, ViewKey view, const ViewLiveFlag& target, bool safe) = 0;
  // A discard step, on the host, for the document it was taken for.
  virtual void run_discard_step(EngineHost& host, const DiscardTarget& discard) = 0;
  // Whether the page was not muted before it went, on the host, to restore it with.
  virtual void keep_sound_state(EngineHost& host, const DiscardTarget& discard, bool unmuted) = 0;
  // Completes the discard.
  virtual void finish_tab_discard(ViewKey view, DiscardWords words, std::uint64_t document) = 0;
};
using SharedTabDiscardServices = std::shared_ptr<TabDiscardServices>;

// The safety probe's answers that let a page go: no helper answers 256, which is never safe.
bool discard_answer_safe(platform::webview2::Hr result, std::string_view answer);

// The probe's completion: while the view still has its live target, posts the verdict (class 2, keyed by the view
// as a probe answer).
void discard_safety_answered(const std::shared_ptr<ViewEventTarget>& events, ViewKey view,
                             platform::webview2::Hr result, std::string_view answer,
                             const SharedTabDiscardServices& discards);

// A discard step of the view: posted (class 1, keyed by the view as a tab discard) only while the view has its live
// target and still shows the document; otherwise it is dropped.
void post_discard_step(ViewTaskHost& host, DiscardTarget discard, const SharedTabDiscardServices& discards);

// The final step: only for the view still under the same live target and cell and showing the same document; reads
// whether the page was muted when the sound state is kept (a failed read keeps nothing), completes the discard and
// tells the shell (event 38 with the words).
void finish_discard_task(ViewTaskHost& host, const DiscardTarget& discard, bool keep_sound,
                         const SharedTabDiscardServices& discards);

}  // namespace nomvel::engine
