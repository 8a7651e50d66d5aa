// The typed events of the front-end's bindings, the generic list, nullable and fallible descriptions, and the
// typed-command builder that collects them at start-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/typed_events.hpp"
#include "nomvel/json/declare.hpp"
#include "golden_file.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::ipc::typed_events_test {

namespace d = desktop;
namespace commands = core::work::commands;

// Counts from 1 so that 0 can mean the name isn't in the table. A test comparing with a position
// therefore also fails when the event has been removed.
std::size_t position_of(std::string_view name) {
  const auto rows = typed_events();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return i + 1;
  }
  return 0;
}

// Runs the builder the way start-up does, with the real command signatures described into the
// registry it passes in. Tests that only look at descriptions leave the dispatcher null; the
// invocation test hands in its own.
TypedCommandBuilder started(std::shared_ptr<const InvokeDispatcher> dispatcher = nullptr) {
  return build_typed_commands(std::move(dispatcher), [](json::Registry& r) { return commands::command_signatures(r); });
}

// Describing the same generic a second time must return an equal reference and leave the
// registry's size alone. Signatures name the same lists and results again and again, and each
// repeat would otherwise add an entry.
TEST(GenericDescriptions, EachGenericAndEachElementIsRegisteredOnce) {
  json::Registry registry;
  // The inner add runs first and supplies the element's reference, so the element is registered
  // along with the list.
  const auto list = registry.list_of(registry.add<OperationDisposition>());
  const std::size_t after_list = registry.size();
  EXPECT_EQ(registry.list_of(registry.add<OperationDisposition>()), list);
  EXPECT_EQ(registry.size(), after_list);
  // A list of a record no signature uses still registers that record.
  ASSERT_NE(registry.find("nomvel_ipc::OperationDisposition"), nullptr);
  ASSERT_NE(registry.find("generic::List"), nullptr);

  // The unit type fills the error side, for calls whose failure carries no data.
  const auto result = registry.result_of(registry.add<BlockerStatsView>(), commands::unit_type());
  const std::size_t after_result = registry.size();
  EXPECT_EQ(registry.result_of(registry.add<BlockerStatsView>(), commands::unit_type()), result);
  EXPECT_EQ(registry.size(), after_result);
  // The reference prints its actual arguments; the registered entry looked up next is written in
  // terms of its parameters.
  EXPECT_EQ(result.to_string(), "result<nomvel_ipc::BlockerStatsView, unit>");

  const auto* generic = registry.find("generic::Result");
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->form, json::TypeEntry::Form::Generic);
  // One entry serves every pair of types. Its fields refer to T and E by name, as primitives and
  // not as named records, and the check at the end finds no reference without an entry.
  EXPECT_EQ(generic->parameters, (std::vector<std::string>{"T", "E"}));
  ASSERT_EQ(generic->fields.size(), 2u);
  EXPECT_EQ(generic->fields[0].name, "ok");
  EXPECT_EQ(generic->fields[0].type, json::TypeRef::primitive("T"));
  EXPECT_EQ(generic->fields[1].name, "err");
  EXPECT_EQ(generic->fields[1].type, json::TypeRef::primitive("E"));
  EXPECT_EQ(registry.dangling_references(), std::vector<std::string>{});
}

TEST(GenericDescriptions, APickedFolderIsAResultOfANullableReference) {
  const FallibleResult* pick = nullptr;
  for (const auto& r : fallible_results()) {
    // The row's `commands` is searched rather than compared, since it may name more than this
    // command. The pointer is used after the loop, so the rows must outlive the call that returned
    // them.
    if (r.commands.find("work_pick_folder") != std::string_view::npos) pick = &r;
  }
  ASSERT_NE(pick, nullptr);
  json::Registry registry;
  // Describing has two effects: it returns the type and enters the records it names into the
  // registry. The lookups further down depend on the second.
  const auto type = pick->describe(registry);
  // An assertion, because only a result is sure to have the two arguments indexed next: success
  // first, failure second.
  ASSERT_EQ(type.kind, json::TypeRef::Kind::Result);
  EXPECT_EQ(type.args[0], json::TypeRef::optional(json::TypeRef::named("nomvel_ipc::WorkFolderAdmitV1")));
  EXPECT_EQ(type.args[1], commands::unit_type());
  // The nullable side is boxed: the generic box is registered beside the record.
  EXPECT_NE(registry.find("generic::Box"), nullptr);
  EXPECT_NE(registry.find("nomvel_ipc::WorkFolderAdmitV1"), nullptr);

  // Every listed pair is a result whose named types all entered the registry.
  for (const auto& r : fallible_results()) {
    // A fresh registry for each row. With a shared one, a type entered by an earlier row could
    // hide that a later row forgot to register it.
    json::Registry each;
    const auto t = r.describe(each);
    EXPECT_EQ(t.kind, json::TypeRef::Kind::Result) << r.commands;
    EXPECT_EQ(each.dangling_references(), std::vector<std::string>{}) << r.commands;
  }
}

// A command that can't fail is described by its bare success type; one that can is wrapped in the
// result of both sides. The registry is filled while the signatures are made, which is what the
// last check looks at.
TEST(GenericDescriptions, FallibleCommandAnswersAreTheGenericResult) {
  json::Registry registry;
  std::size_t fallible = 0;
  for (const auto& sig : commands::command_signatures(registry)) {
    // Commands without a described answer have nothing to compare.
    if (!sig.result) continue;
    if (!sig.result->fallible()) {
      EXPECT_EQ(sig.result->type(), sig.result->success) << sig.name;
      continue;
    }
    // Counted so that the test can't pass merely because no signature took this branch.
    ++fallible;
    EXPECT_EQ(sig.result->type(), json::TypeRef::result(sig.result->success, *sig.result->failure)) << sig.name;
  }
  EXPECT_GT(fallible, 0u);
  EXPECT_NE(registry.find("generic::Result"), nullptr);
}

// There are two orders to keep. The table holds the events in a set sequence, where inserting one
// shifts all positions after it; the builder hands them out sorted by name.
TEST(TypedEventTable, ThirtyFourEventsInTheirOrderAndTheBuilderInNameOrder) {
  EventTable table;
  register_typed_events(table);
  EXPECT_EQ(table.size(), 34u);
  EXPECT_EQ(position_of("nomvel:keymap-changed"), 1u);
  EXPECT_EQ(position_of("operation-processed"), 34u);
  EXPECT_EQ(position_of("blocker-status-changed"), 32u);
  EXPECT_EQ(position_of("browser-credential-capability-changed"), 24u);
  EXPECT_EQ(position_of("downloads-changed"), 16u);

  const auto builder = started();
  ASSERT_EQ(builder.events().size(), 34u);
  std::vector<std::string> names;
  for (const auto& [name, description] : builder.events()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // These three stand in the opposite order in the table, at 32, 24 and 16, so the builder can't
  // be passing the table's order through.
  const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("blocker-status-changed"), at("browser-credential-capability-changed"));
  EXPECT_LT(at("browser-credential-capability-changed"), at("downloads-changed"));
  // These checks return the offending names and not a yes or no, so comparing with an empty list
  // prints the culprits when one fails.
  EXPECT_EQ(builder.registry().conflicts(), std::vector<std::string>{});
  EXPECT_EQ(builder.registry().dangling_references(), std::vector<std::string>{});
  EXPECT_EQ(builder.registry().unmarked_real_holders(), std::vector<std::string>{});
  EXPECT_FALSE(builder.commands().empty());
}

TEST(TypedEventTableDeathTest, ARepeatedNameStopsStartUp) {
  // The statement runs in a child process, so the table is filled inside it and the abort doesn't
  // end the test run. The producer is taken from the table's first row, the keymap event, which
  // shows that the name alone makes the clash.
  EXPECT_DEATH(
      {
        EventTable table;
        register_typed_events(table);
        register_event(table, "tab-changed", typed_events()[0].producer);
      },
      "Another event with name tab-changed is already registered!");
}

// Splits the table into three groups that must add up to its 34 rows: 8 with one name for both
// sides, 24 with a DOM name of their own and 2 without any.
TEST(TypedEventNames, EightShareTheirDomNameAndTwoAreNeverDispatched) {
  std::size_t same = 0, own = 0;
  std::set<std::string_view> declared_only;
  for (const auto& row : typed_events()) {
    // Names are held to between 10 and 39 characters, both ends included.
    EXPECT_GE(row.name.size(), 10u) << row.name;
    EXPECT_LE(row.name.size(), 39u) << row.name;
    // Tested first because the other branches dereference the optional.
    if (!row.dom_event) {
      declared_only.insert(row.name);
    } else if (*row.dom_event == row.name) {
      ++same;
      EXPECT_TRUE(row.name.starts_with("nomvel:")) << row.name;
    } else {
      // When the names differ, the prefix tells them apart: the DOM name carries "nomvel:" and the
      // event's name does not.
      ++own;
      EXPECT_TRUE(row.dom_event->starts_with("nomvel:")) << row.name;
      EXPECT_FALSE(row.name.starts_with("nomvel:")) << row.name;
    }
  }
  EXPECT_EQ(same, 8u);
  EXPECT_EQ(own, 24u);
  EXPECT_EQ(declared_only, (std::set<std::string_view>{"nomvel:swipe", "browser-credential-capability-changed"}));
  // The DOM name can't be worked out from the event's name: tab-changed loses its ending, while
  // nomvel:voice-changed keeps it. It has to be looked up.
  EXPECT_EQ(dom_event_of("tab-changed"), "nomvel:tab");
  EXPECT_EQ(dom_event_of("items-changed"), "nomvel:items");
  EXPECT_EQ(dom_event_of("nomvel:voice-changed"), "nomvel:voice-changed");
  // An empty answer covers both a declared event without a DOM name and a name that isn't in the
  // table, so it can't be used to tell whether an event exists.
  EXPECT_EQ(dom_event_of("nomvel:swipe"), std::nullopt);
  EXPECT_EQ(dom_event_of("browser-credential-capability-changed"), std::nullopt);
  EXPECT_EQ(dom_event_of("no-such-event"), std::nullopt);
}

// The writer is a plain function pointer, so the lambdas in the table must not capture anything;
// in return, every row can build a payload of its own type. An empty `json` marks a row that the
// loop skips.
struct PayloadRow {
  std::string (*write)();
  std::string_view json;
};

// Used twice, once inside the event and once on its own, so the two texts can be compared without
// spelling out the members left at their defaults.
MediaPlayerView player() {
  MediaPlayerView v;
  v.tab_id = "t1";
  v.title = "Song";
  v.artist = "Band";
  return v;
}

// The second row is picked by its index in the test below, so a new row must not go in front of
// it. Real numbers keep a decimal point even when they are whole: the swipe's -2 and 10 are
// written as -2.0 and 10.0.
const PayloadRow kPayloads[] = {
    {[] { return json::write_checked(d::MediaPlayerChanged{}).value(); }, "null"},
    // The view itself, compared below.
    {[] { return json::write_checked(d::MediaPlayerChanged{player()}).value(); }, ""},
    {[] { return json::write(d::UiCommand{"tab.close"}); }, R"("tab.close")"},
    {[] { return json::write(d::keymap::KeymapChanged{}); }, R"({"version":1})"},
    {[] { return json::write(d::work_models::WorkModelsChanged{}); }, R"({"version":1})"},
    {[] { return json::write(d::DownloadsChanged{"p1"}); }, R"({"profile":"p1"})"},
    {[] { return json::write(d::ResourceChanged{"p1", d::ResourceChangeKind::TaskList, "r", "7"}); },
     R"({"profile":"p1","kind":"task_list","id":"r","revision":"7"})"},
    {[] { return json::write(d::NoteOpenRequested{"p1", "n"}); }, R"({"profile":"p1","id":"n"})"},
    {[] { return json::write(d::voice::VoiceChanged{3, d::voice::VoicePhaseV1::Listening, {}, {}, {}, {}}); },
     R"({"take":3,"phase":"listening","engine":null,"partial":null,"text":null,"fault":null})"},
    {[] {
       // After the phase come engine, partial, text and fault, by position. The empty braces in
       // between hold the places of the two texts, which are written as null.
       return json::write(d::voice::VoiceChanged{3, d::voice::VoicePhaseV1::Failed, d::voice::VoiceEngineV1::OnDevice,
                                                 {}, {}, d::voice::VoiceFaultV1::MicrophoneDenied});
     },
     R"({"take":3,"phase":"failed","engine":"on_device","partial":null,"text":null,"fault":"microphone_denied"})"},
    {[] { return json::write(d::voice::VoiceLevels{2, {0, 55, 100}}); }, R"({"take":2,"levels":[0,55,100]})"},
    {[] { return json::write(d::voice::VoiceEngineV1::OpenAi); }, R"("open_ai")"},
    {[] { return json::write_checked(d::swipe::SwipeScroll{d::swipe::SwipePhase::Lifted, 1.5, -2, 10}).value(); },
     R"({"phase":"lifted","dx":1.5,"dy":-2.0,"time":10.0})"},
    {[] {
       namespace bi = d::browser_import;
       // The two empty braces after the count of 4 are `total` and `problem`: a job that doesn't
       // know its total reports null, not 0.
       return json::write(bi::ImportJobView{
           "edge", "Default", {{bi::ImportKindView::History, bi::ImportStateView::Running, 4, {}, {}}}, false, false});
     },
     R"({"source":"edge","profile":"Default","kinds":[{"kind":"history","state":"running","done":4,"total":null,)"
     R"("problem":null}],"finished":false,"cancelled":false})"},
    {[] {
       return json::write(d::browser_credentials::BrowserCredentialCapabilityChanged{
           {false, d::browser_credentials::BrowserPasskeyAuthorizationView::NotDetermined, false}});
     },
     R"({"system_password_autofill":false,"passkey_authorization":"not_determined",)"
     R"("can_request_passkey_authorization":false})"},
    {[] { return json::write(d::WorkDecisionPreferenceChanged{{"p1"}}); }, R"({"profile":"p1"})"},
};

// A wrapper leaves no trace of itself in the text: a UiCommand is a bare string, and a
// MediaPlayerChanged is either null or the view. A plain record is an object even when it holds a
// single field.
TEST(TypedEventPayloads, WrappersCrossAsTheirPayloadAndPlainRecordsAsObjects) {
  for (const auto& row : kPayloads) {
    if (row.json.empty()) continue;
    EXPECT_EQ(row.write(), row.json);
  }
  EXPECT_EQ(kPayloads[1].write(), json::write_checked(player()).value());
  // Guards the comparison above, which would also hold if both sides were written as null.
  EXPECT_TRUE(kPayloads[1].write().starts_with(R"({"tab_id":"t1",)"));
  // The downloads event is written as the decision preference's change is.
  EXPECT_EQ(json::write(d::DownloadsChanged{"p1"}), json::write(work::decision::WorkDecisionPreferenceChangedV1{"p1"}));
}

TEST(TypedEventDescriptions, DesktopRecordsWithTheirDocsAndDistinctIdentities) {
  const auto builder = started();
  const auto& registry = builder.registry();
  std::set<TypeIdentity> identities;
  for (const auto& [name, description] : builder.events()) {
    identities.insert(description.identity);
    // The lookup below goes by the payload's name, so the payload must be a reference to a named
    // type.
    ASSERT_EQ(description.payload.kind, json::TypeRef::Kind::Named) << name;
    const auto* entry = registry.find(description.payload.name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_TRUE(entry->module.starts_with("nomvel_desktop_lib")) << name;
    // Being found isn't enough: an entry still in the Placeholder form doesn't count as a
    // description.
    EXPECT_NE(entry->form, json::TypeEntry::Form::Placeholder) << name;
  }
  // A set drops repeats, so 34 identities for 34 events means that no two share one.
  EXPECT_EQ(identities.size(), 34u);

  const auto* tab = registry.find("nomvel_desktop_lib::TabChanged");
  ASSERT_NE(tab, nullptr);
  // The description has to agree with the text that crosses: a wrapper written as its payload is
  // Transparent, and its definition points at the payload's type.
  EXPECT_EQ(tab->form, json::TypeEntry::Form::Transparent);
  EXPECT_EQ(tab->definition, json::TypeRef::named("nomvel_ipc::TabView"));
  const auto* media = registry.find("nomvel_desktop_lib::MediaPlayerChanged");
  ASSERT_NE(media, nullptr);
  // The optional here is what allows this event to be null.
  EXPECT_EQ(media->definition, json::TypeRef::optional(json::TypeRef::named("nomvel_ipc::MediaPlayerView")));
  EXPECT_EQ(registry.find("nomvel_desktop_lib::UiCommand")->definition, json::TypeRef::string());
  // Docs are kept as they were taken in, including the leading space, and for longer ones the line
  // break with the space after it.
  EXPECT_EQ(registry.find("nomvel_desktop_lib::page_assist::PageAssistChanged")->doc,
            " One change to an assistant conversation.");
  EXPECT_EQ(registry.find("nomvel_desktop_lib::voice::VoiceLevels")->doc,
            " Input levels in percent, one per 40 ms of audio, oldest first; they\n arrive about ten times a second.");
  EXPECT_EQ(registry.find("nomvel_desktop_lib::keymap::KeymapChanged")->doc, " The keymap changed; read it again.");
  EXPECT_NE(registry.find("nomvel_desktop_lib::notes::NotesChanged"), nullptr);
  EXPECT_NE(registry.find("nomvel_core::notes::NoteChanges"), nullptr);
}

// The event records' entries and identities, compared byte for byte with the golden file.
std::string events_dump() {
  // The builder's events come sorted by name, so moving a row in the event table doesn't change
  // this dump.
  const auto builder = started();
  std::string out;
  for (const auto& [name, description] : builder.events()) {
    out += "event " + name + " " + description.identity.hex() + " " + description.payload.to_string() + "\n";
  }
  std::istringstream whole(builder.registry().dump());
  // A "type " line decides for itself and for the lines below it, up to the next such line.
  // Starting at false drops whatever stands before the first.
  bool keep = false;
  for (std::string line; std::getline(whole, line);) {
    if (line.starts_with("type ")) {
      // Keeps the desktop library's own records and the generic forms. Entries of other modules
      // are left out, so their details don't end up in the golden file.
      keep = line.starts_with("type nomvel_desktop_lib") || line.starts_with("type generic::");
    }
    // getline strips the line end, so it is put back for the byte comparison.
    if (keep) out += line + "\n";
  }
  return out;
}

// Renaming an event or changing its identity, its payload or a desktop record alters the dump, so
// the golden file has to change along with it.
TEST(TypedEventDescriptions, DumpMatchesTheGoldenFile) { golden_file::expect_golden(events_dump(), "events.golden"); }

// The builder decides nothing about a command itself: it passes on the name and the resolver, and
// returns the dispatcher's own answer to whether the call was taken.
TEST(TypedCommandBuilder, EveryInvocationGoesToTheDispatcher) {
  // Captured by reference in the dispatcher, so it must outlive every invoke below.
  std::vector<std::string> seen;
  auto dispatcher = std::make_shared<const InvokeDispatcher>(
      [&seen](std::string_view command, const FrontEndInvocation&, const platform::host::InvokeBody&,
              const platform::host::InvokeResolver& resolver) {
        // Recorded before the name is judged, so commands that aren't taken are seen as well.
        seen.emplace_back(command);
        if (command != "known") return false;
        resolver.resolve("true");
        return true;
      });
  const auto builder = started(dispatcher);
  const platform::host::InvokeContext context("main", nullptr, nullptr, nullptr, 0);
  const platform::host::InvokeBody body{std::string("{}")};
  std::vector<platform::host::InvokeAnswer> answers;
  const platform::host::InvokeResolver resolver(
      [&answers](platform::host::InvokeAnswer answer) { answers.push_back(std::move(answer)); });
  EXPECT_TRUE(builder.invoke("known", context, body, resolver));
  EXPECT_FALSE(builder.invoke("other", context, body, resolver));
  EXPECT_EQ(seen, (std::vector<std::string>{"known", "other"}));
  // A builder without a dispatcher takes no call and returns false instead of failing.
  EXPECT_FALSE(TypedCommandBuilder().invoke("known", context, body, resolver));
  // The dispatcher answers through the call's own resolver.
  EXPECT_EQ(answers, (std::vector<platform::host::InvokeAnswer>{{true, "true"}}));
}

}  // namespace nomvel::ipc::typed_events_test
