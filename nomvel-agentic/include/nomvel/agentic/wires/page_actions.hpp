#pragma once
// The arguments a page model writes for the browser tools, as strict records: which part of the page a look covers
// (`ScopeWire`), one action on the page (`ActionWire`, each carrying the keys of `ActionCommonWire`), what an
// action waits for (`WaitWire`), the condition of the separate wait tool (`StandaloneWaitWire`) and what proves an
// action had its effect (`VerificationWire`). Every record is one object tagged by "kind", the tag anywhere among its
// keys. Targets are taken as the model wrote them: whether a reference names a current node is the protocol's check.
//
// Read them with json::read<T>(text, json::work_conventions) for a tool call's arguments. Variants without keys of
// their own are of two sorts: a unit variant (`ScopeWire` "initial", the waits' "immediate") holds its tag alone on
// the text roads, as the tool schemas offered to the model describe it, and passes over keys beside its tag on the
// member-list road; an empty variant (the verifications "page_dialog_opened" and "page_dialog_closed") refuses any
// other key on every road. Waits and verifications inside an action may name their variant by its position on the
// member-list road.
//
// The "effect" an action states is the model's own claim: the approval an action needs is derived from the action
// and the page, and a stated effect may raise that approval, never lower it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/json/json.hpp"

namespace nomvel::agentic::wires {

// --- vocabularies -------------------------------------------------------------------------------------------------

// In this order; from `ExternalWrite` on an effect is consequential.
enum class ActionEffect : std::uint8_t {
  Read,
  LocalWrite,
  ExternalWrite,
  Communication,
  Purchase,
  Destructive,
  CapabilityBoundary,
};
inline constexpr bool is_consequential(ActionEffect effect) { return effect >= ActionEffect::ExternalWrite; }

enum class TargetState : std::uint8_t { Checked, Selected, Expanded, Disabled, Required, Invalid, Focused };
enum class DialogPresence : std::uint8_t { Present, Absent };
enum class PressedKey : std::uint8_t {
  Enter,
  Escape,
  Space,
  Tab,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Home,
  End,
  PageUp,
  PageDown,
  Backspace,
  Delete,
};
// The bit of a node's state set that a state names: 1 for `Checked` up to 64 for `Focused`.
constexpr std::uint8_t target_state_bit(TargetState state) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(state));
}

// What a key press sends to the page for each key: the key and code values and the Windows virtual-key code.
struct PressKeyEvent {
  std::string_view key;
  std::string_view code;
  std::uint16_t virtual_key = 0;
  friend bool operator==(const PressKeyEvent&, const PressKeyEvent&) = default;
};
constexpr PressKeyEvent press_key_event(PressedKey pressed) {
  constexpr PressKeyEvent kEvents[] = {
      {"Enter", "Enter", 13},
      {"Escape", "Escape", 27},
      {" ", "Space", 32},
      {"Tab", "Tab", 9},
      {"ArrowUp", "ArrowUp", 38},
      {"ArrowDown", "ArrowDown", 40},
      {"ArrowLeft", "ArrowLeft", 37},
      {"ArrowRight", "ArrowRight", 39},
      {"Home", "Home", 36},
      {"End", "End", 35},
      {"PageUp", "PageUp", 33},
      {"PageDown", "PageDown", 34},
      {"Backspace", "Backspace", 8},
      {"Delete", "Delete", 46},
  };
  return kEvents[static_cast<std::uint8_t>(pressed)];
}

enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };
enum class ScrollAmount : std::uint8_t { Line, HalfPage, Page, IntoView };

NOMVEL_JSON_TYPE(ActionEffect);
NOMVEL_JSON_TYPE(TargetState);
NOMVEL_JSON_TYPE(DialogPresence);
NOMVEL_JSON_TYPE(PressedKey);
NOMVEL_JSON_TYPE(ScrollDirection);
NOMVEL_JSON_TYPE(ScrollAmount);

// --- scopes -------------------------------------------------------------------------------------------------------

struct TextSearchScope {
  std::string target;
  std::string query;
  friend bool operator==(const TextSearchScope&, const TextSearchScope&) = default;
};
struct InitialScope {
  friend bool operator==(const InitialScope&, const InitialScope&) = default;
};
struct RegionScope {
  std::string target;
  friend bool operator==(const RegionScope&, const RegionScope&) = default;
};
struct SubtreeScope {
  std::string target;
  friend bool operator==(const SubtreeScope&, const SubtreeScope&) = default;
};
struct TableScope {
  std::string target;
  friend bool operator==(const TableScope&, const TableScope&) = default;
};
struct FrameScope {
  std::string target;
  friend bool operator==(const FrameScope&, const FrameScope&) = default;
};
struct SurroundingTextScope {
  std::string target;
  std::uint16_t before_bytes = 0;
  std::uint16_t after_bytes = 0;
  friend bool operator==(const SurroundingTextScope&, const SurroundingTextScope&) = default;
};
using ScopeWire = std::variant<TextSearchScope, InitialScope, RegionScope, SubtreeScope, TableScope, FrameScope,
                               SurroundingTextScope>;
NOMVEL_JSON_TYPE(ScopeWire);

// --- conditions ---------------------------------------------------------------------------------------------------
// The conditions without keys of their own, shared by the waits and the verifications.

struct ImmediateCondition {
  friend bool operator==(const ImmediateCondition&, const ImmediateCondition&) = default;
};
struct NavigationCommittedCondition {
  friend bool operator==(const NavigationCommittedCondition&, const NavigationCommittedCondition&) = default;
};
struct DocumentReadyCondition {
  friend bool operator==(const DocumentReadyCondition&, const DocumentReadyCondition&) = default;
};
struct UrlChangedCondition {
  friend bool operator==(const UrlChangedCondition&, const UrlChangedCondition&) = default;
};
struct TitleChangedCondition {
  friend bool operator==(const TitleChangedCondition&, const TitleChangedCondition&) = default;
};
struct SemanticChangeCondition {
  friend bool operator==(const SemanticChangeCondition&, const SemanticChangeCondition&) = default;
};
struct ScrollPositionChangedCondition {
  friend bool operator==(const ScrollPositionChangedCondition&, const ScrollPositionChangedCondition&) = default;
};
struct PageDialogOpenedCondition {
  friend bool operator==(const PageDialogOpenedCondition&, const PageDialogOpenedCondition&) = default;
};
struct PageDialogClosedCondition {
  friend bool operator==(const PageDialogClosedCondition&, const PageDialogClosedCondition&) = default;
};
struct TargetValueMatchesInputCondition {
  friend bool operator==(const TargetValueMatchesInputCondition&, const TargetValueMatchesInputCondition&) = default;
};
struct TargetValueChangedCondition {
  friend bool operator==(const TargetValueChangedCondition&, const TargetValueChangedCondition&) = default;
};
struct TargetSelectionMatchesOptionCondition {
  friend bool operator==(const TargetSelectionMatchesOptionCondition&,
                         const TargetSelectionMatchesOptionCondition&) = default;
};
struct TargetSelectionChangedCondition {
  friend bool operator==(const TargetSelectionChangedCondition&, const TargetSelectionChangedCondition&) = default;
};
struct PageChangedCondition {
  friend bool operator==(const PageChangedCondition&, const PageChangedCondition&) = default;
};

// A state of the action's own target (a wait after an action, a verification).
struct TargetStateCondition {
  TargetState state = TargetState::Checked;
  bool present = false;
  friend bool operator==(const TargetStateCondition&, const TargetStateCondition&) = default;
};
// A state of a named node (the wait tool's own condition).
struct TargetNodeStateCondition {
  std::string target;
  TargetState state = TargetState::Checked;
  bool present = false;
  friend bool operator==(const TargetNodeStateCondition&, const TargetNodeStateCondition&) = default;
};
struct DialogCondition {
  DialogPresence state = DialogPresence::Present;
  friend bool operator==(const DialogCondition&, const DialogCondition&) = default;
};
struct MutationQuietCondition {
  std::uint32_t millis = 0;
  friend bool operator==(const MutationQuietCondition&, const MutationQuietCondition&) = default;
};
struct TargetScrollChangedCondition {
  std::string target;
  friend bool operator==(const TargetScrollChangedCondition&, const TargetScrollChangedCondition&) = default;
};

using WaitWire = std::variant<ImmediateCondition, NavigationCommittedCondition, DocumentReadyCondition,
                              TargetStateCondition, UrlChangedCondition, TitleChangedCondition, DialogCondition,
                              SemanticChangeCondition, MutationQuietCondition, ScrollPositionChangedCondition>;
using StandaloneWaitWire =
    std::variant<ImmediateCondition, NavigationCommittedCondition, DocumentReadyCondition, TargetNodeStateCondition,
                 UrlChangedCondition, TitleChangedCondition, DialogCondition, SemanticChangeCondition,
                 MutationQuietCondition, TargetScrollChangedCondition>;
using VerificationWire =
    std::variant<PageDialogOpenedCondition, PageDialogClosedCondition, TargetStateCondition,
                 TargetValueMatchesInputCondition, TargetValueChangedCondition, TargetSelectionMatchesOptionCondition,
                 TargetSelectionChangedCondition, NavigationCommittedCondition, DialogCondition,
                 ScrollPositionChangedCondition, PageChangedCondition>;

// Three sums over the same alternatives: the declarations are told apart by the sum's own type, which ADL finds
// through the alternatives' namespace. StandaloneWaitWire and WaitWire differ in two alternatives, so their
// std::variant types differ too.
NOMVEL_JSON_TYPE(WaitWire);
NOMVEL_JSON_TYPE(StandaloneWaitWire);
NOMVEL_JSON_TYPE(VerificationWire);

// --- actions ------------------------------------------------------------------------------------------------------

struct ActionCommonWire {
  ActionEffect effect = ActionEffect::Read;
  WaitWire wait;
  VerificationWire verification;
  std::uint32_t settle_millis = 0;
  friend bool operator==(const ActionCommonWire&, const ActionCommonWire&) = default;
};

struct ClickWire {
  std::string target;
  ActionCommonWire common;
  friend bool operator==(const ClickWire&, const ClickWire&) = default;
};
struct FillWire {
  std::string target;
  std::string value;
  ActionCommonWire common;
  friend bool operator==(const FillWire&, const FillWire&) = default;
};
struct SelectWire {
  std::string target;
  std::string option;
  ActionCommonWire common;
  friend bool operator==(const SelectWire&, const SelectWire&) = default;
};
struct PressWire {
  std::string target;
  PressedKey key = PressedKey::Enter;
  ActionCommonWire common;
  friend bool operator==(const PressWire&, const PressWire&) = default;
};
struct ScrollWire {
  std::string target;
  ScrollDirection direction = ScrollDirection::Down;
  ScrollAmount amount = ScrollAmount::Page;
  ActionCommonWire common;
  friend bool operator==(const ScrollWire&, const ScrollWire&) = default;
};

// An action is read as an object only, on every road. Its own keys are read first; every other key is set aside
// and read as the common keys afterwards, so a missing own key is reported before any fault of the common ones, and
// a key neither takes is refused last, by its name alone ("unknown field `reason`").
using ActionWire = std::variant<ClickWire, FillWire, SelectWire, PressWire, ScrollWire>;
NOMVEL_JSON_TYPE(ActionWire);

}  // namespace nomvel::agentic::wires
