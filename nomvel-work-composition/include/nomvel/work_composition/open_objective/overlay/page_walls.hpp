#pragma once
// What stands between a page task and its goal before it acts: a dialog that can simply be closed, a sign-in form
// or account chooser, a human check, or a payment form. The answers decide whether the task goes on, hands the page
// to the person or stops before money is involved. All of them read the top frame of the page's semantic model,
// except the frame-boundary tests, which look at every frame.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticFrame;
using agentic::observation::SemanticSnapshot;

// The values 1 to 4 are the engine-backed steward's own answers, which it adds around these.
// The site-work steward answers 3 when the page did something nobody asked for, and 4 when the task waits on the
// person (the sign-in check found no sign-in to ask for, or a consent question is open).
enum class PageWall : std::uint8_t {
  SignInWall = 0,
  UnexpectedEffect = 3,
  AwaitingPerson = 4,
  PaymentWall = 5,
  HumanCheckWall = 6,
  NoWall = 7
};

// A dialog that can be closed: its position in the frame, the end of its span (exclusive) and its close control.
struct ClosableDialog {
  std::size_t dialog = 0;
  std::size_t end = 0;
  std::size_t close = 0;
  friend bool operator==(const ClosableDialog&, const ClosableDialog&) = default;
};

// A dialog is closable only over a page of at least this many nodes outside it, unless it is the whole page.
inline constexpr std::size_t kNodesOutsideClosable = 15;
// A close control's label has 1 to this many words.
inline constexpr std::size_t kCloseLabelWords = 4;
// A page of more visible nodes than this is no sign-in wall without a password field.
inline constexpr std::size_t kWallVisibleNodes = 160;

// The closable dialogs of the frame in order. A candidate close control is a button or a link without destination
// of the dialog's span, whose label of 1 to 4 words holds a close phrase and no risky one ("Close account" never
// closes), that offers a click, is enabled and public. Nested dialogs are never looked at on their own.
std::vector<ClosableDialog> dialog_close_controls(const SemanticFrame& frame);

// The top frame, without its closable dialogs, is a sign-in form or an account chooser.
bool sign_in_wall_shown(const SemanticSnapshot& snapshot);

// A sign-in wall, or a sign-in link or button in the page's header while no control names the person's account.
bool page_asks_sign_in(const SemanticSnapshot& snapshot);

// A visible fillable secret field that is no password on a page that is not a content page: `PaymentWall` when a
// button or heading names a payment or purchase, else `SignInWall` (a one-time code); otherwise `NoWall`.
PageWall secure_form_wall(const SemanticSnapshot& snapshot);

// Some node of some frame is a human-check frame or a card-field frame.
bool human_check_frame_present(const SemanticSnapshot& snapshot);
bool card_frame_present(const SemanticSnapshot& snapshot);

// `SignInWall` when one is shown; else `HumanCheckWall` when a human check is; else the secure form's answer.
PageWall page_wall(const SemanticSnapshot& snapshot);

}  // namespace nomvel::work_composition::open_objective
