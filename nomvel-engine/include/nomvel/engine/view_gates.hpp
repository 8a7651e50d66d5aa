#pragma once
// The three security checks a content view passes after the web view reports progress, on the UI thread: the
// committed source must be a URL the engine lets views load, a newly committed document takes the view off screen
// until its content is approved again, and the approved view is put on screen exactly as the stage asks. A failed
// step ends the view (its line, the same retirement as a user close, and one view-gone event); a check that comes
// after the view was replaced or moved on to another document changes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

struct ReportHost;

inline constexpr std::string_view kSourceEscapedLine =
    "security: native content source escaped the URL policy; closing view";
inline constexpr std::string_view kRearmFailedLine = "security: could not re-arm committed-document presentation gate";
inline constexpr std::string_view kExactPresentationFailedLine =
    "security: exact native presentation could not be applied";

// A view's presentation record: the document its gate was armed for, whether it is presented, and its mark.
struct ViewPresentationRecord {
  std::optional<std::uint64_t> document;
  bool presented = false;
  std::uint8_t mark = 0;
};

// What the gates ask of the rest of the host.
class ViewGateServices {
 public:
  virtual ~ViewGateServices() = default;
  // The native side of a view closed for security, as for a user close.
  virtual void retire_closing_view(ViewKey view) = 0;
  // Takes the view out of every presentation target; false when one withdrawal failed.
  virtual bool withdraw_from_presentation_targets(ViewKey view) = 0;
  // A pending presentation entry of the view (kinds 1 and 2) is queued as a change and the change list applied.
  virtual void settle_pending_presentation(ViewKey view) = 0;
  // The view's content styles follow its newly published source.
  virtual void reinspect_content_styles(ViewKey view) = 0;
};

// The gates' own records beside the host's view table.
struct ViewGateHost {
  ReportHost* reports = nullptr;
  ViewKeyMap<ViewPresentationRecord> presentation;
  ViewKeyMap<std::uint64_t> published_sources;  // the document whose source was published
  ViewGateServices* services = nullptr;
};

// The call is about the view still there under the key, with the same owner and cell, showing the document
// committed with this id.
bool view_gate_current(ViewGateHost& host, ViewKey view, const ViewLiveFlag& owner, const SharedViewCell& cell,
                       std::uint64_t document);

// Checks the view's actual source and publishes it once per document (view event 19). False when the call is not
// current, the document was handled already, the view was closed, or the navigation record does not hold the
// committed URL.
bool enforce_content_source_policy(ViewGateHost& host, ViewKey view, const ViewLiveFlag& owner,
                                   const SharedViewCell& cell, std::uint64_t document);
// Hides the view until its new document is approved. True when current and re-armed (or already armed for this
// document), false when not current or closed.
bool rearm_presentation_gate(ViewGateHost& host, ViewKey view, const ViewLiveFlag& owner, const SharedViewCell& cell,
                             std::uint64_t document);
// Applies the stage's exact presentation (`apply`: its result, none when it failed); a failure closes the view.
std::optional<std::uint8_t> apply_exact_presentation(ViewGateHost& host, ViewKey view,
                                                     const std::function<std::optional<std::uint8_t>()>& apply);

}  // namespace nomvel::engine
