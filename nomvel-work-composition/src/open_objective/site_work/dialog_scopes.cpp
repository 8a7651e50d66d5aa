#include "nomvel/work_composition/open_objective/site_work/dialog_scopes.hpp"

#include <algorithm>
#include <array>
#include <variant>
#include <vector>

#include "node_walk.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
namespace utf8 = core::utf8;
using obs::LandmarkKind;
using obs::role_is_any_of;
using obs::SemanticRole;
using obs::Sensitivity;

constexpr std::array<std::string_view, 24> kObjectWords = {
    "draft",        "message", "email",   "mail",  "task", "issue",    "post",  "comment",
    "page",         "note",    "item",    "event", "file", "document", "reply", "thread",
    "conversation", "account", "project", "list",  "cart", "basket",   "bag",   "wishlist",
};
// Case as written: a composer is named by its page, and "message to ann" is a sentence, not an addressee.
constexpr std::array<std::string_view, 4> kNamePrefixes = {"Message to ", "Message ", "Reply to ", "Reply in "};

bool is_button_with_create_word(const SemanticNode& node) {
  return node.role == SemanticRole::Button && starts_with_create_word(control_label(node));
}

// A field whose text could be an unsaved entry.
bool is_entry_field(const SemanticNode& node) {
  return node.role == SemanticRole::Textbox || node.role == SemanticRole::Combobox || node_walk::is_editable_host(node);
}

// The first node of the span, other than the control, that the test accepts: its index in the frame.
template <typename Test>
std::optional<std::size_t> first_in_span(const SemanticFrame& frame, std::size_t start, const SemanticNode& control,
                                         Test&& test) {
  const auto span = node_span(frame, start);
  for (std::size_t i = 0; i < span.size(); ++i) {
    if (!node_walk::is_same_node(span[i], control) && test(span[i])) return start + i;
  }
  return std::nullopt;
}

// Each ancestor span of the control below the root, nearest first, until one holds more than 80 nodes; gives the
// first node any of them holds that the test accepts.
template <typename Test>
std::optional<std::size_t> first_in_local_scopes(const SemanticNode& control, const SemanticFrame& frame, Test&& test) {
  std::optional<std::size_t> found;
  node_walk::find_ancestor(control, frame, [&](std::size_t index) {
    if (node_walk::is_root(frame, index) || node_span(frame, index).size() > kLocalScopeNodes) return true;
    found = first_in_span(frame, index, control, test);
    return found.has_value();
  });
  return found;
}

bool has_landmark_ancestor(const SemanticNode& node, const SemanticFrame& frame, LandmarkKind landmark) {
  return node_walk::find_ancestor(node, frame, [&](std::size_t i) { return frame.nodes[i].landmark == landmark; })
      .has_value();
}

}  // namespace

bool frame_has_send_button(const SemanticFrame& frame) {
  return std::ranges::any_of(frame.nodes, [](const SemanticNode& node) {
    return node.role == SemanticRole::Button && holds_send_word(control_label(node));
  });
}

std::size_t control_scope_index(const SemanticNode& control, const SemanticFrame& frame) {
  const auto own = node_walk::find_ancestor(control, frame, [&](std::size_t i) {
    const SemanticNode& node = frame.nodes[i];
    return node.role == SemanticRole::Dialog || node.landmark == LandmarkKind::Form ||
           node.landmark == LandmarkKind::Region;
  });
  if (own) return *own;
  const auto main = node_walk::find_ancestor(
      control, frame, [&](std::size_t i) { return frame.nodes[i].landmark == LandmarkKind::Main; });
  return main.value_or(0);
}

std::size_t editing_scope_index(const SemanticNode& control, const SemanticFrame& frame) {
  // Whether a node takes typed text outside a search field, asked once per node: the ancestors' spans nest, and the
  // search-field test walks ancestors and spans of its own.
  std::vector<std::int8_t> typed_into(frame.nodes.size(), -1);
  const auto takes_text = [&](std::size_t index) {
    if (typed_into[index] < 0) {
      const SemanticNode& node = frame.nodes[index];
      typed_into[index] = (node.role == SemanticRole::Textbox || node_walk::is_editable_host(node)) &&
                          !node_walk::is_same_node(node, control) && !is_search_field(node, frame);
    }
    return typed_into[index] == 1;
  };
  const auto scope = node_walk::find_ancestor(control, frame, [&](std::size_t index) {
    const std::size_t end = index + node_span(frame, index).size();
    for (std::size_t i = index; i < end; ++i) {
      if (takes_text(i)) return true;
    }
    return false;
  });
  return scope ? *scope : control_scope_index(control, frame);
}

DialogComposePair dialog_compose_pair(const SemanticNode& control, const SemanticFrame& frame) {
  DialogComposePair pair;
  pair.dialog = node_walk::find_ancestor(control, frame,
                                         [&](std::size_t i) { return frame.nodes[i].role == SemanticRole::Dialog; });
  if (!pair.dialog) return pair;
  const auto span = node_span(frame, *pair.dialog);
  pair.compose = std::ranges::any_of(span,
                                     [](const SemanticNode& node) {
                                       return node.role == SemanticRole::Textbox || node.role == SemanticRole::Combobox;
                                     }) &&
                 std::ranges::any_of(span, is_button_with_create_word);
  return pair;
}

std::optional<std::size_t> commit_button_for(const SemanticNode& control, const SemanticFrame& frame) {
  if (const DialogComposePair pair = dialog_compose_pair(control, frame); pair.compose) {
    return first_in_span(frame, *pair.dialog, control, is_button_with_create_word);
  }
  return first_in_local_scopes(control, frame, is_button_with_create_word);
}

bool scope_holds_draft(const SemanticNode& control, const SemanticFrame& frame) {
  // The control itself is a field of the scope like any other: a filled box counts though it is the one typed into.
  std::optional<std::size_t> found;
  node_walk::find_ancestor(control, frame, [&](std::size_t index) {
    if (node_walk::is_root(frame, index)) return true;
    const auto span = node_span(frame, index);
    if (span.size() > kLocalScopeNodes) return true;
    const auto draft = std::ranges::find_if(span, [](const SemanticNode& node) {
      return is_entry_field(node) && (value_text(node) || (node.text && !utf8::is_blank(*node.text)));
    });
    if (draft != span.end()) found = index;
    return found.has_value();
  });
  return found.has_value();
}

bool scope_holds_secret_field(const SemanticNode& control, const SemanticFrame& frame) {
  const auto span = node_span(frame, control_scope_index(control, frame));
  return std::ranges::any_of(span, [](const SemanticNode& node) {
    return node.sensitivity == Sensitivity::Secret &&
           (node.role == SemanticRole::Textbox || node.role == SemanticRole::Spinbutton);
  });
}

ActionClass typing_class(const SemanticNode& control, const SemanticFrame& frame) {
  if (is_search_field(control, frame)) return kClassNoConsequence;
  if (!node_walk::is_editable_host(control)) return kClassDecidedLater;
  if (has_landmark_ancestor(control, frame, LandmarkKind::Form)) return kClassDecidedLater;
  if (frame_has_send_button(frame) || is_composer_label(control) || commit_button_for(control, frame)) {
    return kClassDecidedLater;
  }
  return kClassFreeEditing;
}

bool key_edits_control(PressedKey key, const SemanticNode& control) {
  const SemanticRole role = control.role;
  const bool editable = node_walk::is_editable_host(control);
  switch (key) {
    case PressedKey::Enter:
      return editable;
    case PressedKey::Escape:
    case PressedKey::Tab:
      return false;
    case PressedKey::Space:
      return editable || role_is_any_of(role, {SemanticRole::Textbox, SemanticRole::Searchbox, SemanticRole::Combobox,
                                               SemanticRole::Checkbox, SemanticRole::Radio});
    case PressedKey::ArrowUp:
    case PressedKey::ArrowDown:
      return role_is_any_of(role, {SemanticRole::Combobox, SemanticRole::Listbox, SemanticRole::Option,
                                   SemanticRole::Spinbutton, SemanticRole::Slider});
    case PressedKey::ArrowLeft:
    case PressedKey::ArrowRight:
    case PressedKey::Home:
    case PressedKey::End:
    case PressedKey::PageUp:
    case PressedKey::PageDown:
      return role == SemanticRole::Slider;
    case PressedKey::Backspace:
    case PressedKey::Delete:
      return editable || role_is_any_of(role, {SemanticRole::Textbox, SemanticRole::Searchbox, SemanticRole::Combobox});
  }
  return false;
}

bool discards_draft_only(std::string_view label, const SemanticNode& control, const SemanticFrame& frame) {
  const std::size_t scope = control_scope_index(control, frame);
  if (scope >= frame.nodes.size()) return false;
  const SemanticNode& scope_node = frame.nodes[scope];
  if (scope_node.role != SemanticRole::Dialog && scope_node.landmark != LandmarkKind::Form) return false;
  const std::string rest = without_destructive_phrases(label);
  if (utf8::is_blank(rest) || contains_listed_word(rest, kObjectWords)) return false;
  const auto filled = first_in_span(frame, scope, control,
                                    [](const SemanticNode& node) { return is_entry_field(node) && value_text(node); });
  return filled && first_in_span(frame, scope, control, is_button_with_create_word);
}

bool scope_mentions_terms(std::span<const std::string> terms, const SemanticNode& control, const SemanticFrame& frame) {
  struct Term {
    bool words = false;
    std::string text;
    std::optional<PhraseList> phrase{};
  };
  std::vector<Term> prepared;
  prepared.reserve(terms.size());
  for (const std::string& term : terms) {
    if (term.starts_with('#')) {
      const std::string_view rest = std::string_view(term).substr(1);
      prepared.push_back(
          {.words = true, .text = {}, .phrase = PhraseList(std::span<const std::string_view>(&rest, 1))});
    } else {
      prepared.push_back({.words = false, .text = utf8::to_lower_full(term), .phrase = std::nullopt});
    }
  }
  for (const SemanticNode& node : node_span(frame, editing_scope_index(control, frame))) {
    if (node.sensitivity == Sensitivity::Secret) continue;
    const std::string label = utf8::to_lower_full(control_label(node));
    std::string value;
    if (const auto* text = std::get_if<std::string>(&node.value)) {
      value = utf8::to_lower_full(std::string_view(*text).substr(0, utf8::floor_char_boundary(*text, kValueTextBytes)));
    }
    for (const Term& term : prepared) {
      const bool found =
          term.words ? contains_listed_phrase(label, *term.phrase) || contains_listed_phrase(value, *term.phrase)
                     : label.find(term.text) != std::string::npos || value.find(term.text) != std::string::npos;
      if (found) return true;
    }
  }
  return false;
}

ActionClass first_purchase_or_delete_button(std::span<const SemanticNode> nodes) {
  for (const SemanticNode& node : nodes) {
    if (node.role != SemanticRole::Button) continue;
    const ActionClass action_class = action_class_of_label(control_label(node));
    if (action_class == kClassPurchase || action_class == kClassDestructive) return action_class;
  }
  return kClassNoConsequence;
}

ActionClass class_of_create_buttons(ActionClass action_class, std::span<const SemanticNode> nodes) {
  if (action_class != kClassNoConsequence) return action_class;
  for (const SemanticNode& node : nodes) {
    if (node.role != SemanticRole::Button) continue;
    const std::string label = control_label(node);
    if (!starts_with_create_word(label)) continue;
    if (const ActionClass found = action_class_of_label(label); found != kClassNoConsequence) return found;
  }
  return kClassNoConsequence;
}

std::optional<std::string> name_after_message_prefix(const SemanticNode& node) {
  if ((node.role != SemanticRole::Textbox && !node_walk::is_editable_host(node)) || !node.name) return std::nullopt;
  const std::string name = collapse_and_cut(*node.name, kComposerNameBytes);
  for (const std::string_view prefix : kNamePrefixes) {
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace nomvel::work_composition::open_objective
