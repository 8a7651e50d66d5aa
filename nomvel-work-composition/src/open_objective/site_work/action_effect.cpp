/*
 * Predicts the consequence of an action on a control and returns it as an ActionClass.
 * classify_action sends filling and selecting to typing_class, clicks to classify_click and key
 * presses to classify_press, which returns to the click rules where Space or Enter activates the
 * control. In these rules the order of the tests carries the meaning: the first that answers wins,
 * and what none explains ends as a write or as decided later. The judgement rests on the node and
 * its frame; the phrase lists, built once, are the only lasting data.
 */
#include "nomvel/work_composition/open_objective/site_work/action_effect.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "node_walk.hpp"
#include "nomvel/work_composition/open_objective/consent/consent_controls.hpp"
#include "nomvel/work_composition/open_objective/site_work/dialog_scopes.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
using obs::FormMethod;
using obs::NativeActivation;
using obs::role_is_any_of;
using obs::SemanticRole;

// Consulted only for a label that has no consequence of its own, so a dismissing word cannot
// excuse one that does.
constexpr std::array<std::string_view, 13> kDismissWords = {
    "close",     "dismiss", "cancel",    "not now",   "back",   "later",  "skip",
    "no thanks", "zamknij", "nie teraz", "schließen", "fermer", "cerrar",
};
// One of these in the label of any member of the dialog makes it a confirming dialog.
constexpr std::array<std::string_view, 5> kConfirmationPhrases = {
    "are you sure", "cannot be undone", "confirm", "permanently", "czy na pewno",
};

// The defaults describe a dialog that asks to confirm while no label in it says what will happen.
struct DialogClass {
  ActionClass action_class = kClassExternalWrite;
  bool from_labels = false;  // some label gave it; the fallback write is final
};

// In a dialog that asks to confirm, the dialog's labels, not the control's, say what the act does: the first class
// they give in order, else an external write. Absent when the control is in no such dialog.
std::optional<DialogClass> class_of_confirming_dialog(const SemanticNode& node, const SemanticFrame& frame) {
  // Built on the first call and reused; initialisation of a local static is thread-safe in C++.
  static const PhraseList confirmation_phrases(kConfirmationPhrases);
  const auto dialog =
      node_walk::find_ancestor(node, frame, [&](std::size_t i) { return frame.nodes[i].role == SemanticRole::Dialog; });
  if (!dialog) return std::nullopt;
  const auto span = node_span(frame, *dialog);
  const bool confirms = std::ranges::any_of(
      span, [](const SemanticNode& n) { return contains_listed_phrase(control_label(n), confirmation_phrases); });
  if (!confirms) return std::nullopt;
  // The first label with a class decides, not the gravest one, so the order of the nodes matters.
  for (const SemanticNode& member : span) {
    if (const ActionClass found = action_class_of_label(control_label(member)); found != kClassNoConsequence) {
      return DialogClass{found, true};
    }
  }
  return DialogClass{};
}

// Asks in turn about consent notices, the label's own words, the scope around a button, a
// confirming dialog and at last the form that a submit control sends.
ActionClass classify_click(const SemanticNode& node, const SemanticFrame& frame) {
  static const PhraseList dismiss_words(kDismissWords);
  // Comes first so that the label of a consent control is not judged by the word rules below.
  if (consent_control_in_notice(node, frame) != ConsentControl::NotConsent) return kClassNoConsequence;
  const std::string label = control_label(node);
  const ActionClass words = action_class_of_label(label);
  // Role and activation excuse a control only while its label is silent. A link whose words name a
  // consequence goes on to the tests below.
  if (words == kClassNoConsequence) {
    if (node.role == SemanticRole::Tab && node.native_activation != NativeActivation::Submit) {
      return kClassNoConsequence;
    }
    if (node.role == SemanticRole::Link || node.native_activation == NativeActivation::Disclosure ||
        node.native_activation == NativeActivation::InsideLink || contains_listed_phrase(label, dismiss_words)) {
      return kClassNoConsequence;
    }
  }
  if (node.role == SemanticRole::Button) {
    // A secret field in the same scope outweighs the button's own words, so this stands before
    // they are used.
    if (scope_holds_secret_field(node, frame)) return kClassPurchase;
    if (starts_with_create_word(label) &&
        (dialog_compose_pair(node, frame).compose || scope_holds_draft(node, frame))) {
      // Starting with a create word beside a draft means at least a write; a more telling class
      // from the label is kept.
      return words == kClassNoConsequence ? kClassExternalWrite : words;
    }
  }
  std::optional<ActionClass> found;
  // The control's own words take precedence, and the surrounding dialog speaks only for a label
  // that says nothing.
  if (words != kClassNoConsequence) {
    found = words;
  } else if (const auto dialog = class_of_confirming_dialog(node, frame)) {
    if (!dialog->from_labels) return dialog->action_class;
    found = dialog->action_class;
  }
  if (found) {
    // Throwing away nothing but a draft is not treated as destruction; the decision is left for
    // later.
    if (*found == kClassDestructive && discards_draft_only(label, node, frame)) return kClassDecidedLater;
    return *found;
  }
  // From here on only submit controls remain. Without form facts the submit is taken as a write,
  // because there is no evidence that it merely reads.
  if (node.native_activation != NativeActivation::Submit) return kClassDecidedLater;
  if (is_search_field(node, frame)) return kClassNoConsequence;
  if (!node.form_facts) return kClassExternalWrite;
  return submits_a_read(node) ? kClassNoConsequence : kClassExternalWrite;
}

// Enter may activate a control, add a line, pick an option or send a form, and the tests separate
// these in that order before falling back to a write.
ActionClass classify_enter(const SemanticNode& node, const SemanticFrame& frame) {
  if (role_is_any_of(node.role,
                     {SemanticRole::Link, SemanticRole::Button, SemanticRole::Tab, SemanticRole::MenuItem})) {
    return classify_click(node, frame);
  }
  // Must precede the commit button tests, or a new line in a freely edited area would be judged by
  // a button nearby.
  if (node_walk::is_editable_host(node) && typing_class(node, frame) == kClassFreeEditing) return kClassFreeEditing;
  if (is_search_field(node, frame) || submits_a_read(node)) return kClassNoConsequence;
  if (node.role == SemanticRole::Listbox || node.role == SemanticRole::Option) return kClassNoConsequence;
  const auto commit = commit_button_for(node, frame);
  // Without a button to commit through, Enter in a combobox just takes a choice.
  if (node.role == SemanticRole::Combobox && !commit) return kClassNoConsequence;
  const auto scope = node_span(frame, control_scope_index(node, frame));
  const bool composer = is_composer_label(node);
  // A message box counts as communication only if its scope has no secret field and no purchase or
  // delete button; otherwise the buttons are weighed below.
  if (composer && (node.role == SemanticRole::Textbox || node_walk::is_editable_host(node)) &&
      !scope_holds_secret_field(node, frame) && first_purchase_or_delete_button(scope) == kClassNoConsequence) {
    return kClassCommunication;
  }
  if (commit) {
    // Enter commits through the button: a delete button is no commit of what is typed, and a create button whose
    // words say no more still writes.
    const ActionClass button = action_class_of_label(control_label(frame.nodes[*commit]));
    if (button == kClassDestructive) return kClassNoConsequence;
    return button == kClassNoConsequence ? kClassExternalWrite : button;
  }
  // With no commit button, the purchase, delete and create buttons in the scope show what Enter
  // may set off.
  const ActionClass buttons = class_of_create_buttons(first_purchase_or_delete_button(scope), scope);
  if (buttons != kClassNoConsequence) return buttons;
  // A composer that missed the earlier test still counts as communication when the frame has a
  // send button.
  if (composer) return frame_has_send_button(frame) ? kClassCommunication : kClassExternalWrite;
  return kClassExternalWrite;
}

// Space clicks checkboxes and radios, which Enter does not do here, while Enter also activates
// menu items through classify_enter.
ActionClass classify_press(std::optional<PressedKey> key, const SemanticNode& node, const SemanticFrame& frame) {
  if (key == PressedKey::Space) {
    if (role_is_any_of(node.role,
                       {SemanticRole::Link, SemanticRole::Button, SemanticRole::Checkbox, SemanticRole::Radio})) {
      return classify_click(node, frame);
    }
    if (node_walk::is_editable_host(node) ||
        role_is_any_of(node.role, {SemanticRole::Textbox, SemanticRole::Searchbox, SemanticRole::Combobox})) {
      return typing_class(node, frame);
    }
    // On other roles the effect of Space is not known from the node.
    return kClassDecidedLater;
  }
  if (key == PressedKey::Enter) return classify_enter(node, frame);
  if (key && key_edits_control(*key, node)) return typing_class(node, frame);
  // Reached when key_edits_control denied that the key edits this control, so its effect remains
  // open.
  if (key == PressedKey::Backspace || key == PressedKey::Delete) return kClassDecidedLater;
  // Remaining keys, and a press without a key, end here.
  return kClassNoConsequence;
}

}  // namespace

// A search form counts as a read whatever its method; other forms need both GET and a same-origin
// action. Missing form facts give false, which classify_click handles separately beforehand.
bool submits_a_read(const SemanticNode& node) {
  return node.form_facts && (node.form_facts->search_form ||
                             (node.form_facts->same_origin_action && node.form_facts->method == FormMethod::Get));
}

ActionClass classify_action(ActionKind operation, std::optional<PressedKey> key, const SemanticNode& node,
                            const SemanticFrame& frame) {
  switch (operation) {
    case ActionKind::Fill:
    case ActionKind::Select:
      return typing_class(node, frame);
    case ActionKind::Scroll:
      return kClassNoConsequence;
    case ActionKind::Click:
      return classify_click(node, frame);
    case ActionKind::Press:
      return classify_press(key, node, frame);
  }
  // Answers for a kind that matches no case above.
  return kClassNoConsequence;
}

}  // namespace nomvel::work_composition::open_objective
