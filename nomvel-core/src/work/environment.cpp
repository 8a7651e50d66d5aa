/*
 * Declares the JSON form of a work environment: its elements, areas, relations, decisions and
 * canvas view, and the calls and replies that read and change it. Each NOMVEL_JSON_TYPE body
 * builds one type declaration on first use, keeps it in a function-local static and returns the
 * same reference afterwards. A change of content travels as a call holding an intent, which may
 * hold an edit, and its reply brings back a snapshot. Field names and presence rules given here
 * are the JSON contract, so altering one changes what readers must accept.
 */
#include "nomvel/core/work/environment.hpp"

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkLifecycle) {
  // SnakeCase turns the listed names into the JSON texts, so Active is written as "active". An
  // enumerator added to the enum needs its own value line here.
  static const auto& decl = json::enumeration<WorkLifecycle>("nomvel_core::work", "WorkLifecycle")
                                .rename_all(json::Rename::SnakeCase)
                                .value(WorkLifecycle::Active, "Active")
                                .value(WorkLifecycle::Archived, "Archived")
                                .build();
  return decl;
}

namespace environment {

namespace {
}

// An area holds just an id and a title. Which elements belong to it is told by the area field of
// each element, and its rectangle lives in the view.
NOMVEL_JSON_TYPE(WorkArea) {
  static const auto& decl = json::record<WorkArea>(modules::kWorkEnvironment, "WorkArea")
                                .field("id", &WorkArea::id, json::required)
                                .field("title", &WorkArea::title, json::required)
                                .build();
  return decl;
}

namespace reference {

namespace {
// A subject, finding or source entry: the artifact's address and the entry's index in it.
template <class Entry>
json::Fields<Entry> entry_fields() {
  // The member pointers are formed from Entry, so each caller gets a list for its own type. Entry
  // must have members with these four names.
  json::Fields<Entry> f;
  // Without the index, two subjects of one artifact would have the same address, since the other
  // three fields select the whole artifact.
  f.field("objective", &Entry::objective, json::required)
      .field("execution", &Entry::execution, json::required)
      .field("artifact", &Entry::artifact, json::required)
      .field("index", &Entry::index, json::required);
  return f;
}
}  // namespace

NOMVEL_JSON_TYPE(WorkEnvironmentReference) {
  // An immediately called lambda lets the three entry lists be prepared as locals while the static
  // is still initialised only once. Its written return type keeps the result a reference; a
  // deduced one would return by value.
  static const json::TypeDecl& decl = []() -> const json::TypeDecl& {
    using json::fields;
    // Subject, Finding and Source get equal field lists, so the kind text, "subject", "finding" or
    // "source", is all that separates them in JSON.
    auto subject = entry_fields<Subject>();
    auto finding = entry_fields<Finding>();
    auto source = entry_fields<Source>();
    // The tag sits beside the variant's own fields, so no variant may have a field called kind. A
    // browser reference has the kind "browser" and a tab. The description strings are arguments of
    // the declaration, not comments, so editing one changes what is declared.
    return json::tagged_union<WorkEnvironmentReference>(modules::kWorkEnvironment, "WorkEnvironmentReference", {},
                                                   json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Browser>("Browser", {}, fields<Browser>().field("tab", &Browser::tab, json::required))
          .variant<Resource>("Resource", {},
                             fields<Resource>().field("resource", &Resource::resource, json::required))
          .variant<Objective>("Objective", {},
                              fields<Objective>().field("objective", &Objective::objective, json::required))
          .variant<Artifact>("Artifact",
                             " A retained result from one historical execution, not a mutable copy or\n a capability "
                             "to rerun its producer.",
                             fields<Artifact>()
                                 .field("objective", &Artifact::objective, json::required)
                                 .field("execution", &Artifact::execution, json::required)
                                 .field("artifact", &Artifact::artifact, json::required))
          .variant<Subject>("Subject", " One subject inside an immutable artifact, addressed by index.",
                            subject)
          .variant<Finding>("Finding", " One finding inside an immutable artifact, addressed by index.",
                            finding)
          .variant<Source>("Source",
                           " One cited source entry inside an immutable sources artifact. A card,\n never a navigation "
                           "grant: opening it goes through the ordinary pane.",
                           source)
          .variant<Folder>("Folder",
                           " A folder the person placed on this canvas. Runs started here may\n read and, with "
                           "approval, change files inside it; the application\n admitted the path before it was placed.",
                           fields<Folder>()
                               .field("path", &Folder::path, json::required)
                               .field("name", &Folder::name, json::required))
          .variant<Link>("Link",
                         " A public link the person placed on this canvas: a card and a page\n the agent may read, "
                         "never a navigation grant by itself.",
                         fields<Link>()
                             .field("url", &Link::url, json::required)
                             .field("title", &Link::title, json::required))
          .build();
  }();
  return decl;
}

}  // namespace reference

// area is written as null for an element outside all areas, so the key stays present. The
// reference is a tagged union of its own, nested under its key and not merged into the element.
NOMVEL_JSON_TYPE(WorkEnvironmentElement) {
  static const auto& decl = json::record<WorkEnvironmentElement>(modules::kWorkEnvironment, "WorkEnvironmentElement")
                                .field("id", &WorkEnvironmentElement::id, json::required)
                                .field("reference", &WorkEnvironmentElement::reference, json::required)
                                .field("area", &WorkEnvironmentElement::area, json::null_when_none)
                                .build();
  return decl;
}

// Position is kept apart from the element: a placement points at its element and the view holds
// the list, so moving a card leaves the element record alone.
NOMVEL_JSON_TYPE(WorkElementPlacement) {
  using P = WorkElementPlacement;
  // revision decides how x and y are to be read. With x at 40, revision 0 puts the card at 40 on
  // the canvas, while revision 2 puts it 40 from its lane-derived position. Zero is left out of
  // the JSON, so a missing revision has to be read as 0.
  static const auto& decl =
      json::record<P>(modules::kWorkEnvironment, "WorkElementPlacement",
                      " Integer canvas coordinates avoid non-finite or precision-dependent values.\n They are "
                      "descriptive geometry, never native-page geometry or authority.")
          .field("element", &P::element, json::required)
          .field("x", &P::x, json::required)
          .field("y", &P::y, json::required)
          .field("width", &P::width, json::required)
          .field("height", &P::height, json::required)
          .field("revision", &P::revision, json::omit_when_zero,
                 " 0: an absolute position from before lanes, which the canvas re-derives;\n 2: `x, y` are the card's "
                 "offset from its lane-derived position.\n 3: the person pinned the block relative to its result's "
                 "corner.")
          .skip_test("is_legacy_placement")
          .build();
  return decl;
}

// It has the same four geometry fields as an element placement but no revision, so there is no
// second way to read area coordinates.
NOMVEL_JSON_TYPE(WorkAreaPlacement) {
  using P = WorkAreaPlacement;
  static const auto& decl =
      json::record<P>(modules::kWorkEnvironment, "WorkAreaPlacement", " Area geometry is presentation; membership stays on the element.")
          .field("area", &P::area, json::required)
          .field("x", &P::x, json::required)
          .field("y", &P::y, json::required)
          .field("width", &P::width, json::required)
          .field("height", &P::height, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkRelationKind) {
  using K = WorkRelationKind;
  // SnakeCase joins words with an underscore: DependsOn becomes "depends_on" and SameAs becomes
  // "same_as". Changing a quoted name changes the JSON text even if the enumerator stays the same.
  static const auto& decl = json::enumeration<K>(modules::kWorkEnvironment, "WorkRelationKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(K::Supports, "Supports")
                                .value(K::Uses, "Uses")
                                .value(K::DependsOn, "DependsOn")
                                .value(K::SameAs, "SameAs")
                                .value(K::Contradicts, "Contradicts")
                                .build();
  return decl;
}

namespace origin {

// User is a unit, so its JSON has the tag and nothing else. Agent must also give an execution, so
// a relation from an agent can be followed back to a run.
NOMVEL_JSON_TYPE(WorkRelationOrigin) {
  static const auto& decl =
      json::tagged_union<WorkRelationOrigin>(modules::kWorkEnvironment, "WorkRelationOrigin", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<User>("User")
          .variant<Agent>("Agent", {}, json::fields<Agent>().field("execution", &Agent::execution, json::required))
          .build();
  return decl;
}

}  // namespace origin

// A relation is directed, and its own id lets two relations between the same ends be told apart.
// Here kind is an ordinary field of the record; the kind inside origin is the tag of a separate
// object, so the two do not clash.
NOMVEL_JSON_TYPE(WorkRelation) {
  static const auto& decl = json::record<WorkRelation>(modules::kWorkEnvironment, "WorkRelation")
                                .field("id", &WorkRelation::id, json::required)
                                .field("from", &WorkRelation::from, json::required)
                                .field("to", &WorkRelation::to, json::required)
                                .field("kind", &WorkRelation::kind, json::required)
                                .field("origin", &WorkRelation::origin, json::required)
                                .build();
  return decl;
}

// A decision has no id of its own. The element it is about identifies it, which is why the
// Undecide edit needs only an element.
NOMVEL_JSON_TYPE(WorkDecision) {
  static const auto& decl =
      json::record<WorkDecision>(modules::kWorkEnvironment, "WorkDecision",
                                 " A user's durable choice about one element: the selected product, the\n preferred "
                                 "option, the rejected candidate. Context for later work, never a\n permission or an "
                                 "executed effect.")
          .field("element", &WorkDecision::element, json::required)
          .field("choice", &WorkDecision::choice, json::required)
          .build();
  return decl;
}

// The view has its own revision next to the one in the snapshot, and the replies report it
// separately as applied_view_revision.
NOMVEL_JSON_TYPE(WorkEnvironmentView) {
  using V = WorkEnvironmentView;
  // placements is written even when empty, whereas an empty areas list is left out.
  static const auto& decl = json::record<V>(modules::kWorkEnvironment, "WorkEnvironmentView")
                                .field("revision", &V::revision, json::required)
                                .field("x", &V::x, json::required)
                                .field("y", &V::y, json::required)
                                .field("zoom_milli", &V::zoom_milli, json::required)
                                .field("placements", &V::placements, json::required)
                                .field("areas", &V::areas, json::omit_when_empty)
                                .build();
  return decl;
}

// The snapshot joins the content lists and the view in one record. elements and areas appear even
// when empty, but empty relations and decisions are left out, so a reader must take those two as
// empty when the key is missing. areas here lists the areas themselves, while the areas key inside
// view holds their geometry.
NOMVEL_JSON_TYPE(WorkEnvironmentSnapshot) {
  using S = WorkEnvironmentSnapshot;
  static const auto& decl = json::record<S>(modules::kWorkEnvironment, "WorkEnvironmentSnapshot")
                                .field("version", &S::version, json::required)
                                .field("id", &S::id, json::required)
                                .field("profile", &S::profile, json::required)
                                .field("space", &S::space, json::required)
                                .field("title", &S::title, json::required)
                                .field("lifecycle", &S::lifecycle, json::required)
                                .field("revision", &S::revision, json::required)
                                .field("elements", &S::elements, json::required)
                                .field("areas", &S::areas, json::required)
                                .field("relations", &S::relations, json::omit_when_empty)
                                .field("decisions", &S::decisions, json::omit_when_empty)
                                .field("view", &S::view, json::required)
                                .build();
  return decl;
}

// A short entry for lists of works, with no elements or view. title is required, while name may be
// null, so a reader that shows the name needs a fallback.
NOMVEL_JSON_TYPE(WorkEnvironmentSummary) {
  using S = WorkEnvironmentSummary;
  // touched_ms goes through decimal_text_field, unlike its neighbours: 1500 is written as the text
  // "1500", not as a JSON number, and a reader has to parse it.
  static const auto& decl =
      json::record<S>(modules::kWorkEnvironment, "WorkEnvironmentSummary")
          .field("id", &S::id, json::required)
          .field("space", &S::space, json::required)
          .field("title", &S::title, json::required)
          .field("lifecycle", &S::lifecycle, json::required)
          .field("revision", &S::revision, json::required)
          .field("name", &S::name, json::null_when_none,
                 " What the work's first run called it: its title, else its reply's.")
          .field("requests", &S::requests, json::required,
                 " Every request in the work, first one first, each cut to a line's length.")
          .decimal_text_field("touched_ms", &S::touched_ms, json::required,
                              " When the work was last worked in, Unix epoch milliseconds as decimal text.")
          .field("empty", &S::empty, json::required, " It holds nothing yet.")
          .build();
  return decl;
}

namespace edit {

// Relate calls its field relation because the name kind is already taken by the tag. AssignArea
// covers removal as well: there is no separate edit for taking an element out of an area, so a
// null area stands for membership in none. Add follows the same null rule for a new element.
NOMVEL_JSON_TYPE(WorkEnvironmentEdit) {
  using json::fields;
  // Variant names become the kind texts, so CreateArea is sent as "create_area" and NameLink as
  // "name_link".
  static const auto& decl =
      json::tagged_union<WorkEnvironmentEdit>(modules::kWorkEnvironment, "WorkEnvironmentEdit", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Rename>("Rename", {}, fields<Rename>().field("title", &Rename::title, json::required))
          .variant<SetLifecycle>("SetLifecycle", {},
                                 fields<SetLifecycle>().field("lifecycle", &SetLifecycle::lifecycle, json::required))
          .variant<Add>("Add", {},
                        fields<Add>()
                            .field("reference", &Add::reference, json::required)
                            .field("area", &Add::area, json::null_when_none))
          .variant<Remove>("Remove", {}, fields<Remove>().field("element", &Remove::element, json::required))
          .variant<CreateArea>("CreateArea", {},
                               fields<CreateArea>().field("title", &CreateArea::title, json::required))
          .variant<RenameArea>("RenameArea", {},
                               fields<RenameArea>()
                                   .field("area", &RenameArea::area, json::required)
                                   .field("title", &RenameArea::title, json::required))
          .variant<RemoveArea>("RemoveArea", {},
                               fields<RemoveArea>().field("area", &RemoveArea::area, json::required))
          .variant<AssignArea>("AssignArea", {},
                               fields<AssignArea>()
                                   .field("element", &AssignArea::element, json::required)
                                   .field("area", &AssignArea::area, json::null_when_none))
          .variant<Relate>("Relate", {},
                           fields<Relate>()
                               .field("from", &Relate::from, json::required)
                               .field("to", &Relate::to, json::required)
                               .field("relation", &Relate::relation, json::required))
          .variant<Unrelate>("Unrelate", {},
                             fields<Unrelate>().field("relation", &Unrelate::relation, json::required))
          .variant<Decide>("Decide", " Records or replaces the user's choice about one element.",
                           fields<Decide>()
                               .field("element", &Decide::element, json::required)
                               .field("choice", &Decide::choice, json::required))
          .variant<Undecide>("Undecide", {}, fields<Undecide>().field("element", &Undecide::element, json::required))
          .variant<NameLink>("NameLink",
                             " Names a placed link by what its page says it is; a video's title is\n followed by its "
                             "channel on the next line.",
                             fields<NameLink>()
                                 .field("element", &NameLink::element, json::required)
                                 .field("title", &NameLink::title, json::required))
          .build();
  return decl;
}

}  // namespace edit

namespace intent {

// Edit gives the id of an existing work and an expected value to hold against its state. Create
// has neither, because there is no earlier state to name, and gives the space and title instead.
NOMVEL_JSON_TYPE(WorkEnvironmentIntent) {
  using json::fields;
  // An edit is nested, not merged: the outer object has the kind "edit", and the object under its
  // edit key has a kind of its own, such as "rename". Merged, the two tags would collide.
  static const auto& decl =
      json::tagged_union<WorkEnvironmentIntent>(modules::kWorkEnvironment, "WorkEnvironmentIntent", {},
                                                json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Create>("Create", {},
                           fields<Create>()
                               .field("space", &Create::space, json::required)
                               .field("title", &Create::title, json::required))
          .variant<Edit>("Edit", {},
                         fields<Edit>()
                             .field("id", &Edit::id, json::required)
                             .field("expected", &Edit::expected, json::required)
                             .field("edit", &Edit::edit, json::required))
          .build();
  return decl;
}

}  // namespace intent

namespace call {

// Edits to content go through Command, while Checkpoint sends a whole view and no edit. Command
// puts a command value beside the intent, and the Applied reply has a field of the same name,
// which lets a sender match the two.
NOMVEL_JSON_TYPE(WorkEnvironmentCall) {
  using json::fields;
  // In List, after is written as null when there is none, so the key stays present. limit is
  // required, so a caller has to choose a page size each time.
  static const auto& decl =
      json::tagged_union<WorkEnvironmentCall>(modules::kWorkEnvironment, "WorkEnvironmentCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Checkpoint>("Checkpoint",
                               " Revision-scoped presentation save; stale identities never execute again.",
                               fields<Checkpoint>()
                                   .field("id", &Checkpoint::id, json::required)
                                   .field("expected", &Checkpoint::expected, json::required)
                                   .field("view", &Checkpoint::view, json::required))
          .variant<Open>("Open", " Idempotent user selection; updates only the Space's last-opened Work.",
                         fields<Open>().field("id", &Open::id, json::required))
          .variant<Read>("Read", {}, fields<Read>().field("id", &Read::id, json::required))
          .variant<List>("List", {},
                         fields<List>()
                             .field("space", &List::space, json::required)
                             .field("after", &List::after, json::null_when_none)
                             .field("limit", &List::limit, json::required))
          .variant<Command>("Command", {},
                            fields<Command>()
                                .field("command", &Command::command, json::required)
                                .field("intent", &Command::intent, json::required))
          .build();
  return decl;
}

}  // namespace call

namespace reply {

// Applied reports both a content revision and a view revision, while Checkpointed reports only the
// view's, in line with a call that sends only a view. Both put replayed beside the snapshot, so a
// receiver can tell a repeated request from a first one and still gets the state.
NOMVEL_JSON_TYPE(WorkEnvironmentReply) {
  using json::fields;
  // The three variants that carry a snapshot are marked described_boxed; Page is not. Page writes
  // next and selected as null when there is none, so a reader finds both keys on the last page
  // too.
  static const auto& decl =
      json::tagged_union<WorkEnvironmentReply>(modules::kWorkEnvironment, "WorkEnvironmentReply", {},
                                               json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Checkpointed>(
              "Checkpointed", {},
              fields<Checkpointed>()
                  .field("expected", &Checkpointed::expected, json::required)
                  .field("applied_view_revision", &Checkpointed::applied_view_revision, json::required)
                  .field("replayed", &Checkpointed::replayed, json::required)
                  .field("snapshot", &Checkpointed::snapshot, json::required)
                  .described_boxed())
          .variant<Snapshot>(
              "Snapshot", {},
              fields<Snapshot>().field("snapshot", &Snapshot::snapshot, json::required).described_boxed())
          .variant<Applied>("Applied", {},
                            fields<Applied>()
                                .field("command", &Applied::command, json::required)
                                .field("applied_revision", &Applied::applied_revision, json::required)
                                .field("applied_view_revision", &Applied::applied_view_revision, json::required)
                                .field("replayed", &Applied::replayed, json::required)
                                .field("snapshot", &Applied::snapshot, json::required)
                                .described_boxed())
          .variant<Page>("Page", {},
                         fields<Page>()
                             .field("works", &Page::works, json::required)
                             .field("next", &Page::next, json::null_when_none)
                             .field("selected", &Page::selected, json::null_when_none))
          .build();
  return decl;
}

}  // namespace reply

}  // namespace environment

}  // namespace nomvel::core::work

// Instantiates the members of the reply's variant in this source file. It stands at global scope
// because C++ wants an explicit instantiation in a namespace that encloses the template, and
// nomvel::core::work does not enclose nomvel::base. Such a definition may appear only once in a
// program, so it must not be repeated in another source file.
template class nomvel::base::OutOfLineVariant<nomvel::core::work::environment::WorkEnvironmentReply::Union>;
