#pragma once
// The page engine's event record (nomvel/engine/engine_event.hpp), as the shell names it, and its hand-over into the
// shell mailbox: the desktop forwards each event as message kind 165 with the kind in byte 16 and the record attached.

#include <cstddef>

#include "nomvel/engine/engine_event.hpp"

namespace nomvel::app {

class ShellMessage;

using engine::EngineEventKind;
using engine::kEngineEventKinds;
using engine::EngineRecord;
using engine::NoDetail;
using engine::ProfileReport;
using engine::UserContentOutcomeKind;
using engine::UserContentOutcome;
using engine::UserContentSettlement;
using engine::BoxedRequest;
using engine::ViewReport;
using engine::SleepReport;
using engine::ProfileViewsReport;
using engine::SplitTreeReport;
using engine::EngineEventBody;
using engine::engine_event_family;
using engine::EngineEventBodyOf;
using engine::EngineEvent;

// A committed-document report (kinds 19 and 20) names the document by its navigation epoch, carried in `serial`; its
// `view_generation` names the view instance, as in every view report, and only admits it. The epoch is the
// generation the shell keys the tab's presentation and its page-session decisions by: the engine hides the view
// again at every commit and reveals exactly that document.
inline std::uint64_t committed_view_generation(const ViewReport& report) { return report.serial; }

// Byte 16 of the message is the kind; the record is owned by the word at 112. The fields the mailbox's merge and
// class rules compare (the view, profile, window or generation of each kind) are copied into the bytes before it at
// the places those rules read.
inline constexpr std::size_t kEngineEventKindAt = 16;
inline constexpr std::size_t kEngineEventRecordAt = 112;
ShellMessage engine_event_message(EngineEvent event);

}  // namespace nomvel::app
