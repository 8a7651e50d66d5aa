#pragma once
// Cookie and privacy notices: whether a link or button answers one, and what it answers. A control counts only when
// its label says reject, accept, manage or acknowledge and a notice holds it: an ancestor that mentions cookies and
// takes no typed input, the whole page of a consent host, or the cookie text right beside it in a flat banner.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;

enum class ConsentControl : std::uint8_t { Reject, Acknowledge, Accept, Manage, NotConsent };

// A consent label is short: one over this many bytes (its leading space counted) answers no notice.
inline constexpr std::size_t kConsentControlLabelBytes = 80;
// The largest notice found among a control's ancestors: a dialog's span, any other span.
inline constexpr std::size_t kDialogNoticeNodes = 400;
inline constexpr std::size_t kPlainNoticeNodes = 80;
// How far a flat banner's cookie text may lie before and after the control.
inline constexpr std::size_t kBannerLookBack = 12;
inline constexpr std::size_t kBannerLookAhead = 3;

// The kind a link or button's label names: a reject phrase first, then manage, then accept, then a label that is
// wholly an acknowledgement. A label that also buys, books, destroys, fills a cart or sends answers no notice,
// whatever else it says ("Agree and pay"), so the act it commits to is classified and asked about as such.
ConsentControl consent_control_kind(const SemanticNode& node);

// The node's label holds one of the cookie words ("cookie", "your privacy", "zgody" and the rest).
bool mentions_cookie_word(const SemanticNode& node);

// The frame's address has a host that begins with "consent.".
bool is_consent_host(const SemanticFrame& frame);

// Some node's label holds a cookie word, and no node is a text entry field or secret.
bool span_is_consent_notice(std::span<const SemanticNode> nodes);

// The notice holding the control, as the start and exclusive end of its nodes in the frame's list; absent when none
// holds it.
std::optional<std::pair<std::size_t, std::size_t>> consent_notice_span(const SemanticNode& node,
                                                                       const SemanticFrame& frame);

// The control's kind when it has one and a notice holds it; `NotConsent` otherwise.
ConsentControl consent_control_in_notice(const SemanticNode& node, const SemanticFrame& frame);

}  // namespace nomvel::work_composition::open_objective
