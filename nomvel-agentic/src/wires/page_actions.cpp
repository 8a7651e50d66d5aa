/*
 * Declares the JSON form of page actions and of the scopes, waits and verifications used with
 * them. The enumerations and most unions come from the library's builders, with helpers for the
 * alternatives that several unions share. Actions have a hand-written declaration, because each
 * mixes its own keys with a common set in one flat object. Its read scans the object whole, picks
 * the variant by its tag, then takes the members through the variant's table and the common table
 * in turn. Writing and describing walk the same tables, so all three agree on the keys.
 */
#include "nomvel/agentic/wires/page_actions.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "nomvel/json/declare.hpp"
#include "wires/member_scan.hpp"

namespace nomvel::agentic::wires {

namespace {

constexpr std::string_view kWires = "nomvel_agentic::wires";
using json::required;

}  // namespace

// The JSON name is the snake case of the declared one, so LocalWrite is local_write; the other
// enumerations here follow the same rule.
NOMVEL_JSON_TYPE(ActionEffect) {
  using E = ActionEffect;
  static const auto& decl = json::enumeration<E>(kWires, "ActionEffect")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Read, "Read")
                                .value(E::LocalWrite, "LocalWrite")
                                .value(E::ExternalWrite, "ExternalWrite")
                                .value(E::Communication, "Communication")
                                .value(E::Purchase, "Purchase")
                                .value(E::Destructive, "Destructive")
                                .value(E::CapabilityBoundary, "CapabilityBoundary")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TargetState) {
  using E = TargetState;
  static const auto& decl = json::enumeration<E>(kWires, "TargetState")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Checked, "Checked")
                                .value(E::Selected, "Selected")
                                .value(E::Expanded, "Expanded")
                                .value(E::Disabled, "Disabled")
                                .value(E::Required, "Required")
                                .value(E::Invalid, "Invalid")
                                .value(E::Focused, "Focused")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(DialogPresence) {
  using E = DialogPresence;
  static const auto& decl = json::enumeration<E>(kWires, "DialogPresence")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Present, "Present")
                                .value(E::Absent, "Absent")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PressedKey) {
  using E = PressedKey;
  static const auto& decl = json::enumeration<E>(kWires, "PressedKey")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Enter, "Enter")
                                .value(E::Escape, "Escape")
                                .value(E::Space, "Space")
                                .value(E::Tab, "Tab")
                                .value(E::ArrowUp, "ArrowUp")
                                .value(E::ArrowDown, "ArrowDown")
                                .value(E::ArrowLeft, "ArrowLeft")
                                .value(E::ArrowRight, "ArrowRight")
                                .value(E::Home, "Home")
                                .value(E::End, "End")
                                .value(E::PageUp, "PageUp")
                                .value(E::PageDown, "PageDown")
                                .value(E::Backspace, "Backspace")
                                .value(E::Delete, "Delete")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ScrollDirection) {
  using E = ScrollDirection;
  static const auto& decl = json::enumeration<E>(kWires, "ScrollDirection")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Up, "Up")
                                .value(E::Down, "Down")
                                .value(E::Left, "Left")
                                .value(E::Right, "Right")
                                .build();
  return decl;
}

// into_view is an amount like the rest, so a scroll that uses it must still give a direction.
NOMVEL_JSON_TYPE(ScrollAmount) {
  using E = ScrollAmount;
  static const auto& decl = json::enumeration<E>(kWires, "ScrollAmount")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Line, "Line")
                                .value(E::HalfPage, "HalfPage")
                                .value(E::Page, "Page")
                                .value(E::IntoView, "IntoView")
                                .build();
  return decl;
}

namespace {

// A variant without keys of its own. On the text roads it holds its tag alone, as the tool schemas offered to the
// model describe it, so a key the model meant for it is refused rather than lost; read from a member list it passes
// over the keys beside its tag, as every variant without fields does there.
template <class Alt, class Sum>
void add_keyless(json::UnionBuilder<Sum>& builder, std::string_view name) {
  // The argument limits this to the front-end rules: under them {"kind":"immediate","millis":5} is
  // read and millis dropped, under others it fails.
  auto fields = json::fields<Alt>();
  fields.ignore_unknown_keys(json::Rules::FrontEnd);
  builder.template variant<Alt>(name, {}, fields);
}

// An empty variant: no key beside its tag on any road.
template <class Alt, class Sum>
void add_empty(json::UnionBuilder<Sum>& builder, std::string_view name) {
  auto fields = json::fields<Alt>();
  builder.template variant<Alt>(name, {}, fields);
}

// Variants are added to the returned builder in call order, and that order is the position a
// member list may give in place of a name. Moving an add call therefore changes what is accepted
// on that road.
template <class Sum>
json::UnionBuilder<Sum> kind_tagged(std::string_view name) {
  auto builder = json::tagged_union<Sum>(kWires, name, {}, json::Tagging::internal("kind"));
  builder.rename_all(json::Rename::SnakeCase);
  return builder;
}

// The "target" body of the scopes that name one node.
template <class Alt, class Sum>
void add_targeted(json::UnionBuilder<Sum>& builder, std::string_view name) {
  builder.template variant<Alt>(name, {}, json::fields<Alt>().field("target", &Alt::target, required));
}

// The alternatives both waits share and the verifications' own, each added to a sum's builder in its place.
template <class Sum>
void add_target_state(json::UnionBuilder<Sum>& builder) {
  using S = TargetStateCondition;
  // Has no target key; StandaloneWaitWire declares its own TargetState with one instead of calling
  // this.
  builder.template variant<S>("TargetState", {},
                              json::fields<S>().field("state", &S::state, required).field("present", &S::present,
                                                                                          required));
}

template <class Sum>
void add_dialog(json::UnionBuilder<Sum>& builder) {
  using D = DialogCondition;
  builder.template variant<D>("Dialog", {}, json::fields<D>().field("state", &D::state, required));
}

// Opens both waits with the same three variants. The caller adds its target_state before calling
// wait_middle, which makes it the fourth in either union.
template <class Sum>
json::UnionBuilder<Sum> wait_head(std::string_view name) {
  auto builder = kind_tagged<Sum>(name);
  add_keyless<ImmediateCondition>(builder, "Immediate");
  add_keyless<NavigationCommittedCondition>(builder, "NavigationCommitted");
  add_keyless<DocumentReadyCondition>(builder, "DocumentReady");
  return builder;
}

// Adds the fifth to ninth variants, and each caller's scroll_position_changed follows as the
// tenth. A position thus picks the same name in both waits, though the bodies of the fourth and
// tenth differ.
template <class Sum>
void wait_middle(json::UnionBuilder<Sum>& builder) {
  using M = MutationQuietCondition;
  add_keyless<UrlChangedCondition>(builder, "UrlChanged");
  add_keyless<TitleChangedCondition>(builder, "TitleChanged");
  add_dialog(builder);
  add_keyless<SemanticChangeCondition>(builder, "SemanticChange");
  builder.template variant<M>("MutationQuiet", {}, json::fields<M>().field("millis", &M::millis, required));
}

}  // namespace

// Only initial goes without a target. text_search adds a query and surrounding_text a byte count
// for each side, while region, subtree, table and frame differ in JSON by their tag alone.
NOMVEL_JSON_TYPE(ScopeWire) {
  using Q = TextSearchScope;
  using N = SurroundingTextScope;
  static const auto& decl = []() -> const json::TypeDecl& {
    auto builder = kind_tagged<ScopeWire>("ScopeWire");
    builder.variant<Q>("TextSearch", {},
                       json::fields<Q>().field("target", &Q::target, required).field("query", &Q::query, required));
    add_keyless<InitialScope>(builder, "Initial");
    add_targeted<RegionScope>(builder, "Region");
    add_targeted<SubtreeScope>(builder, "Subtree");
    add_targeted<TableScope>(builder, "Table");
    add_targeted<FrameScope>(builder, "Frame");
    return builder
        .variant<N>("SurroundingText", {},
                    json::fields<N>()
                        .field("target", &N::target, required)
                        .field("before_bytes", &N::before_bytes, required)
                        .field("after_bytes", &N::after_bytes, required))
        .build();
  }();
  return decl;
}

// No condition here names a node. StandaloneWaitWire requires a target in target_state and
// scroll_position_changed, so those two are not interchangeable between the waits.
NOMVEL_JSON_TYPE(WaitWire) {
  static const auto& decl = []() -> const json::TypeDecl& {
    auto builder = wait_head<WaitWire>("WaitWire");
    add_target_state(builder);
    wait_middle(builder);
    add_keyless<ScrollPositionChangedCondition>(builder, "ScrollPositionChanged");
    return builder.build();
  }();
  return decl;
}

NOMVEL_JSON_TYPE(StandaloneWaitWire) {
  using T = TargetNodeStateCondition;
  static const auto& decl = []() -> const json::TypeDecl& {
    auto builder = wait_head<StandaloneWaitWire>("StandaloneWaitWire");
    builder.variant<T>("TargetState", {},
                       json::fields<T>()
                           .field("target", &T::target, required)
                           .field("state", &T::state, required)
                           .field("present", &T::present, required));
    wait_middle(builder);
    add_targeted<TargetScrollChangedCondition>(builder, "ScrollPositionChanged");
    return builder.build();
  }();
  return decl;
}

// Shares conditions with the waits but not their positions: dialog is seventh there and ninth
// here, so a position means something only together with its union.
NOMVEL_JSON_TYPE(VerificationWire) {
  static const auto& decl = []() -> const json::TypeDecl& {
    auto builder = kind_tagged<VerificationWire>("VerificationWire");
    add_empty<PageDialogOpenedCondition>(builder, "PageDialogOpened");
    add_empty<PageDialogClosedCondition>(builder, "PageDialogClosed");
    add_target_state(builder);
    add_keyless<TargetValueMatchesInputCondition>(builder, "TargetValueMatchesInput");
    add_keyless<TargetValueChangedCondition>(builder, "TargetValueChanged");
    add_keyless<TargetSelectionMatchesOptionCondition>(builder, "TargetSelectionMatchesOption");
    add_keyless<TargetSelectionChangedCondition>(builder, "TargetSelectionChanged");
    add_keyless<NavigationCommittedCondition>(builder, "NavigationCommitted");
    add_dialog(builder);
    add_keyless<ScrollPositionChangedCondition>(builder, "ScrollPositionChanged");
    add_keyless<PageChangedCondition>(builder, "PageChanged");
    return builder.build();
  }();
  return decl;
}

// --- actions ------------------------------------------------------------------------------------------------------

namespace {

// One action variant: its name, its own keys and where its common keys lie.
struct ActionBody {
  std::string json_name;
  std::string declared;
  json::FieldTable own;
  // These two hide the alternative's type. The first starts a fresh one inside the ActionWire and
  // returns its address; the second returns the held one, or null when another is held. The own
  // table is applied at that address, the common table common_offset bytes past it.
  void* (*emplace)(void* action);
  const void* (*get)(const void* action);
  std::size_t common_offset;
};

template <class Alt>
ActionBody action_body(std::string_view declared, json::Fields<Alt>& own) {
  ActionBody body;
  body.declared = declared;
  body.json_name = json::apply_rename(json::Rename::SnakeCase, declared);
  body.own = own.take_table();
  body.emplace = [](void* p) -> void* { return &static_cast<ActionWire*>(p)->template emplace<Alt>(); };
  body.get = [](const void* p) -> const void* { return std::get_if<Alt>(static_cast<const ActionWire*>(p)); };
  // Every action keeps its common keys in the member `common`.
  auto common = &Alt::common;
  // Worked out from the pointer to member, so `common` may sit anywhere in the struct. read_body
  // and write add it to the alternative's address.
  body.common_offset = json::detail::member_offset(&common);
  return body;
}

// One table serves all actions. Its four keys are required, so a click without settle_millis fails
// even when its target is good.
json::FieldTable common_table() {
  using C = ActionCommonWire;
  return json::fields<C>()
      .field("effect", &C::effect, required)
      .field("wait", &C::wait, required)
      .field("verification", &C::verification, required)
      .field("settle_millis", &C::settle_millis, required)
      .take_table();
}

struct ActionDeclTables {
  std::vector<ActionBody> bodies;
  // The tags in the order of `bodies`, since the index from read_tag_name is used on `bodies`
  // directly. action_tables leaves this empty for the ActionWireDecl constructor to fill.
  std::vector<std::string_view> names;
  json::FieldTable common;
};

// The order counts twice: it gives each action its position, and the first body, a click, is what
// set_default makes. A new action needs its own push_back here, or its tag is unknown on reading
// and its value matches no body on writing.
ActionDeclTables action_tables() {
  ActionDeclTables t;
  t.bodies.push_back(action_body<ClickWire>("Click", json::fields<ClickWire>().field("target", &ClickWire::target,
                                                                                       required)));
  t.bodies.push_back(action_body<FillWire>(
      "Fill",
      json::fields<FillWire>().field("target", &FillWire::target, required).field("value", &FillWire::value, required)));
  t.bodies.push_back(action_body<SelectWire>("Select", json::fields<SelectWire>()
                                                           .field("target", &SelectWire::target, required)
                                                           .field("option", &SelectWire::option, required)));
  t.bodies.push_back(action_body<PressWire>(
      "Press",
      json::fields<PressWire>().field("target", &PressWire::target, required).field("key", &PressWire::key, required)));
  t.bodies.push_back(action_body<ScrollWire>("Scroll", json::fields<ScrollWire>()
                                                           .field("target", &ScrollWire::target, required)
                                                           .field("direction", &ScrollWire::direction, required)
                                                           .field("amount", &ScrollWire::amount, required)));
  t.common = common_table();
  return t;
}

std::string action_backquoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// Reads the values of the given members by one field table: a repeated key is refused, the values are read in
// input order, and the keys the table does not hold are left in `rest`. Then the table's first missing key.
bool read_action_members(json::Reader& r, const json::FieldTable& table, void* obj,
                         const std::vector<ScannedMember>& members, std::vector<ScannedMember>* rest) {
  // Indexed by the field's place in its table with no bounds check, so this must grow if a table
  // gets a fifth key. The widest of the actions' own tables, for scroll, has three.
  std::array<bool, 4> seen{};  // the widest table, the common keys, has four
  for (const auto& m : members) {
    const int i = table.index_of(m.key);
    // Not a fault yet: the key may belong to the other table, and only read_body, having tried
    // both, can call it unknown.
    if (i < 0) {
      if (rest != nullptr) rest->push_back(m);
      continue;
    }
    // Members handled by the other table leave gaps, so each value is reached by its offset.
    // Seeking before the duplicate check also leaves the reader at the repeated value when that
    // check fails.
    r.seek(m.value);
    if (seen[i]) return r.fail("duplicate field " + action_backquoted(m.key));
    seen[i] = true;
    if (!table.fields[i]->read(r, obj)) return false;
  }
  // Goes in table order, not input order: a scroll with no keys but its kind is told of target,
  // though direction and amount are missing too.
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (!seen[i]) return r.fail("missing field " + action_backquoted(table.fields[i]->key));
  }
  return true;
}

class ActionWireDecl final : public json::TypeDecl {
 public:
  // The names are taken only once `bodies` is complete. Growing that vector moves its strings, and
  // a view of a short one such as click could be left pointing at freed storage.
  ActionWireDecl() : json::TypeDecl(std::string(kWires), "ActionWire", {}), tables_(action_tables()) {
    // Views into the bodies' names, which stay put from here on.
    for (const auto& b : tables_.bodies) tables_.names.push_back(b.json_name);
  }

  // Works by offsets and not in input order: the tag first, even when it stands last, then the
  // action's own keys, then the common ones. From the emplace on, `out` holds the new action,
  // partly filled if its body then fails.
  bool read(json::Reader& r, void* out) const override {
    static constexpr std::string_view kExpected = "internally tagged enum ActionWire";
    r.skip_whitespace();
    // An action is an object on every road: its array form would leave the common keys without names.
    if (r.peek() != '{') return r.invalid_type(kExpected);
    MemberScan scan;
    if (!scan_tagged_members(r, "kind", scan)) return false;
    r.seek(scan.tag_value);
    // Read before enter_tagged_content below, so a number passes for the action's own tag only if
    // the reader was already inside tagged content.
    const int v = read_tag_name(r, tables_.names);
    if (v < 0) return false;
    const ActionBody& body = tables_.bodies[static_cast<std::size_t>(v)];
    void* alt = body.emplace(out);
    // The body's values count as read from a member list: a nested wait or verification may name its variant by
    // its position on that road.
    r.enter_tagged_content();
    const bool ok = read_body(r, body, alt, scan);
    // Undone before `ok` is tested, so entering and leaving stay paired when the body fails.
    r.leave_tagged_content();
    if (!ok) return false;
    // The value read last need not stand last: with the common keys first in the input, reading
    // ends on one of them while the action's own keys still follow. The scanned end puts the
    // reader past the closing brace.
    r.seek(scan.end);
    r.forget_remembered();
    r.leave();
    return true;
  }

  // A variant holds one alternative, so the first body that answers is the one to write. The
  // common keys go flat beside the rest and not into a nested object: a press gives kind, target,
  // key, effect, wait, verification, settle_millis.
  void write(json::Writer& w, const void* in) const override {
    for (const auto& body : tables_.bodies) {
      const void* alt = body.get(in);
      if (alt == nullptr) continue;
      w.begin_object();
      w.key("kind");
      w.string(body.json_name);
      json::write_fields(w, body.own, alt);
      json::write_fields(w, tables_.common, static_cast<const std::byte*>(alt) + body.common_offset);
      w.end_object();
      return;
    }
  }

  // Lists variants by their declared names and leaves the snake-case form to the rename
  // attributes, so Click stands for click. Fields come in the order write uses, own before common.
  void describe(json::Registry& registry, json::TypeEntry& entry) const override {
    entry.form = json::TypeEntry::Form::Enumeration;
    entry.attributes.push_back({"tag", "kind"});
    entry.attributes.push_back({"rename_write", "snake_case"});
    entry.attributes.push_back({"rename_read", "snake_case"});
    for (const auto& body : tables_.bodies) {
      json::VariantEntry e;
      e.name = body.declared;
      e.payload = json::VariantEntry::Payload::Fields;
      json::describe_fields(registry, body.own, e.fields);
      json::describe_fields(registry, tables_.common, e.fields);
      entry.variants.push_back(std::move(e));
    }
  }

  void set_default(void* out) const override { tables_.bodies.front().emplace(out); }

 private:
  // Take a click with target, effect, wait, verification, settle_millis and colour. The first pass
  // reads target and sets five aside; the second reads four and leaves colour, which the failure
  // names. A fault in the action's own keys, such as no target, is thus told before a common or
  // unknown key is looked at.
  bool read_body(json::Reader& r, const ActionBody& body, void* alt, const MemberScan& scan) const {
    std::vector<ScannedMember> aside;
    if (!read_action_members(r, body.own, alt, scan.members, &aside)) return false;
    std::vector<ScannedMember> untaken;
    void* common = static_cast<std::byte*>(alt) + body.common_offset;
    if (!read_action_members(r, tables_.common, common, aside, &untaken)) return false;
    if (!untaken.empty()) {
      r.seek(untaken.front().value);
      // Named alone: the accepted keys are two tables' worth, and the model is told its own key was not one.
      return r.fail("unknown field " + action_backquoted(untaken.front().key));
    }
    return true;
  }

  ActionDeclTables tables_;
};

}  // namespace

// The tables are built on the first call, and a function's static is initialized once even when
// several threads arrive together.
NOMVEL_JSON_TYPE(ActionWire) {
  static const auto& decl = json::marked_declaration<ActionWire>(new ActionWireDecl());
  return decl;
}

}  // namespace nomvel::agentic::wires
