#pragma once
// The surroundings of a control that decide what acting on it does: the scope it sits in (its dialog, form or
// region, else the main area), whether that scope holds a draft, a secret field or a button that commits what is
// typed, whether a key press edits the control, and whether a delete-looking button only throws away an unsaved
// entry. Spans are a node and the deeper nodes after it; scopes are given as indices into the frame's node list.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"
#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;
using agentic::wires::PressedKey;

// Some button of the frame has a label holding a send word.
bool frame_has_send_button(const SemanticFrame& frame);

// The nearest ancestor that is a dialog or lies in a form or region landmark; else the nearest in the main
// landmark; else 0, the frame's first node.
std::size_t control_scope_index(const SemanticNode& control, const SemanticFrame& frame);

// The nearest ancestor, the root included, whose span holds another node that text is typed into (a textbox or a
// content-editable host) and that is no search field; else `control_scope_index`.
std::size_t editing_scope_index(const SemanticNode& control, const SemanticFrame& frame);

struct DialogComposePair {
  bool compose = false;                 // the dialog holds a field and a button that creates what it holds
  std::optional<std::size_t> dialog{};  // the nearest dialog above the control
};
DialogComposePair dialog_compose_pair(const SemanticNode& control, const SemanticFrame& frame);

// A scope above this many nodes is the page rather than the control's own part of it.
inline constexpr std::size_t kLocalScopeNodes = 80;

// The button that would commit what is typed into the control: in a composing dialog its first other button
// starting with a create word; else the first such button in the spans of the control's ancestors, nearest first,
// the root left out and the walk ended at the first span above 80 nodes. None found: absent.
std::optional<std::size_t> commit_button_for(const SemanticNode& control, const SemanticFrame& frame);

// Within the same ancestor spans as `commit_button_for`, a textbox, combobox or content-editable host holds a value
// text or a non-blank text.
bool scope_holds_draft(const SemanticNode& control, const SemanticFrame& frame);

// The span of `control_scope_index` holds a secret textbox or spinbutton (a card number or security code).
bool scope_holds_secret_field(const SemanticNode& control, const SemanticFrame& frame);

// The class of typing into the control: 6 for a search field; 7 for a plain field, one inside a form landmark, or a
// composer (a send button on the frame, a composer label, or a commit button of its own); 4 for a free editor.
ActionClass typing_class(const SemanticNode& control, const SemanticFrame& frame);

// Whether pressing the key changes the control's value.
bool key_edits_control(PressedKey key, const SemanticNode& control);

// Whether a control with a destructive label only throws away an unsaved entry: it sits in a dialog or form scope,
// its label names no object once the destructive phrases are taken out and is not only those phrases, and the scope
// holds another filled field and another button that creates what is typed.
bool discards_draft_only(std::string_view label, const SemanticNode& control, const SemanticFrame& frame);

// Whether a node of the editing scope that is not secret names one of the terms in its lower-cased label or plain
// value text: a term starting with "#" as whole words, any other as a plain substring (the term lower-cased too).
bool scope_mentions_terms(std::span<const std::string> terms, const SemanticNode& control, const SemanticFrame& frame);

// The class, 1 or 2, of the run's first button whose label is a purchase or destructive one; else 6.
ActionClass first_purchase_or_delete_button(std::span<const SemanticNode> nodes);

// A class other than 6 unchanged; for 6, the class of the run's first button that starts with a create word and
// whose label has a class other than 6, else 6.
ActionClass class_of_create_buttons(ActionClass action_class, std::span<const SemanticNode> nodes);

// The addressee a composer's name gives after "Message to ", "Message ", "Reply to " or "Reply in " (case as
// written, the first that matches): only for a textbox or content-editable host with a name, collapsed and cut to 80
// bytes first.
std::optional<std::string> name_after_message_prefix(const SemanticNode& node);
inline constexpr std::size_t kComposerNameBytes = 80;

}  // namespace nomvel::work_composition::open_objective
