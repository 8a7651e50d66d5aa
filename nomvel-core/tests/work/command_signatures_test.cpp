/*
 * Compares the command signatures with a table kept by hand, and reads command arguments from JSON
 * in the form the front-end sends. command_signatures returns the signatures and enters types they
 * use in the json::Registry it is given; collect_unentered then finds the names that were not
 * entered. The argument tests go through read_args, which turns a refusal into an empty optional.
 * Each test that needs a registry makes its own, so entries do not carry over from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::commands {
namespace work_command_signatures_test {

// One command as the tests expect it. line joins the name, sync or async, the argument names and
// types and the result, so a change to any of these shows as one differing string.
struct Expected {
  std::string line;  // describe_command_signature
  // Arguments supplied by the host, which do not appear in line. Their order counts, because the
  // lists are compared element by element.
  std::vector<std::string_view> host;
  // Kept exactly, with its leading space and line breaks; empty for a command without doc text.
  std::string doc;
};

// Written from the command table: names, types, async flags, results and doc texts.
const std::vector<Expected>& expected() {
  // Entry i is compared with signature i, so a new command needs its row at the same position and
  // not simply at the end. The table is built on the first call and stays alive for the rest of
  // the program, which keeps the returned reference and the views in host valid.
  static const std::vector<Expected> table = {
      {"work_edit_draft async (expected_profile: string, work: nomvel_core::work::ids::WorkId, expected_revision: "
       "nomvel_core::work::WorkRevision, command: nomvel_core::work::ids::WorkCommandId, execution: "
       "nomvel_core::work::ids::WorkExecutionId, artifact: nomvel_core::work::ids::WorkArtifactId, body: string) -> "
       "nomvel_ipc::work::WorkResponseV1",
       {"caller", "app"},
       " Persist only the user's draft body. The original agent artifact and a live\n execution remain unchanged; the "
       "returned user revision can be preserved."},
      {"work_operation_status async (expected_profile: string, work: nomvel_core::work::ids::WorkId, operation: "
       "nomvel_core::work::ids::WorkCommandId, acknowledge: bool) -> nomvel_ipc::work::WorkOperationResponseV1",
       {"caller", "app"},
       ""},
      {"work_context_preview async (expected_profile: string, purpose: nomvel_core::work::context::WorkContextPurpose, "
       "selection: nomvel_core::work::context::WorkContextSelectionV1) -> nomvel_ipc::work::WorkContextPreviewV1",
       {"caller", "app"},
       " Manifest preview for the composer. Bodies never cross this boundary."},
      {"media_open async (expected_profile: string, id: string) -> result<bool, unit>",
       {"caller", "app", "shell"},
       " Opens a non-image asset with the OS default application. The blob is the\n profile's own snapshot; nothing "
       "outside the media store is reachable."},
      {"work_reveal_path async (expected_profile: string, path: string) -> result<bool, unit>",
       {"caller", "app"},
       " Reveals an admitted folder, or a file inside one, in the native file manager."},
      {"work_set_decision_preference async (expected_profile: string, choice: "
       "nomvel_ipc::work::decision::WorkDecisionChoiceV1) -> nomvel_ipc::work::decision::WorkDecisionPreferenceV1",
       {"caller", "app"},
       ""},
      {"work_set_provider_key async (expected_profile: string, provider: nomvel_core::work::model::WorkModelProvider, "
       "key: string) -> nomvel_desktop_lib::work_models::WorkModelsV1",
       {"caller"},
       ""},
      {"work_more_models async (expected_profile: string, provider: nomvel_core::work::model::WorkModelProvider) -> "
       "nomvel_desktop_lib::work_models::WorkMoreModelsV1",
       {"caller"},
       ""},
      {"page_assist_cite async (conversation: string, reply: u32, n: u8) -> bool",
       {"caller"},
       " Brings cite `n` of a reply into view on its page."},
      {"page_style_remove async (tab: string, style: string) -> nomvel_ipc::page_assist::PageStylesV1",
       {"caller"},
       " Deletes one of the site's styles."},
      {"web_extension_uninstall async (id: string) -> result<unit, string>", {"caller", "shell", "extensions"}, ""},
      {"tab_set_muted sync (id: string, muted: bool) -> nomvel_ipc::OperationAdmission", {"caller", "shell"}, ""},
      {"spaces_reorder sync (space: string, before: optional<string>) -> nomvel_ipc::OperationAdmission",
       {"caller", "shell"},
       ""},
      {"sidebar_menu_popup sync (x: f64, y: f64, site_protected: optional<bool>, can_hide: bool, can_clear_data: bool, "
       "extensions: list<nomvel_desktop_lib::SidebarMenuExtension>, manage_extensions: bool) -> bool",
       {"caller", "app"},
       ""},
      {"resource_call async (expected_profile: string, call: nomvel_core::resources::ResourceCall) -> "
       "nomvel_core::resources::ResourceReply",
       {"caller", "app"},
       ""},
      {"browser_open_url sync (url: string, new_tab: bool) -> nomvel_ipc::OperationAdmission",
       {"caller", "shell"},
       " Opens an address in the focused window. The launcher panel and the history\n surfaces have no tab id to "
       "navigate, and must not be given one."},
      {"page_source async (id: string) -> optional<nomvel_desktop_lib::page_source::PageSourceView>",
       {"caller", "app"},
       ""},
      {"resource_close_ready sync (token: string, success: bool) -> bool", {"caller"}, ""},
  };
  return table;
}

TEST(CommandSignatures, EighteenInRegistryOrder) {
  json::Registry registry;
  const auto signatures = command_signatures(registry);
  // This has to stop the test on a mismatch: the loop uses the signature index on expected() too,
  // and with more signatures than rows it would read past the end of the table.
  ASSERT_EQ(signatures.size(), expected().size());
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const CommandSignature& s = signatures[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(describe_command_signature(s), expected()[i].line);
    EXPECT_EQ(s.doc, expected()[i].doc);
    EXPECT_FALSE(s.deprecation);
    const auto host = command_host_arguments(s.name);
    EXPECT_EQ(std::vector<std::string_view>(host.begin(), host.end()), expected()[i].host);
    // The front-end never passes what the host supplies.
    for (const auto& a : s.arguments) {
      EXPECT_EQ(std::find(host.begin(), host.end(), a.name), host.end()) << a.name;
    }
  }
  EXPECT_TRUE(command_host_arguments("tabs_clos").empty());  // a name no table lists
}

// Adds each named type that the registry cannot find, then goes on into the type arguments whether
// or not the name was found, so a type wrapped in an optional or a list is reached as well. Fields
// of entered types are not followed. The set keeps one copy of a name, however many commands use
// it.
void collect_unentered(const json::TypeRef& type, const json::Registry& registry, std::set<std::string>& out) {
  if (type.kind == json::TypeRef::Kind::Named && !registry.find(type.name)) out.insert(type.name);
  for (const auto& a : type.args) collect_unentered(a, registry, out);
}

TEST(CommandSignatures, NamedTypesAreEnteredOnceAndTheRestAreOtherLayersAnswers) {
  json::Registry registry;
  const auto signatures = command_signatures(registry);
  EXPECT_TRUE(registry.conflicts().empty());
  // An unentered name in a signature does not count as dangling: this is empty although the
  // waiting set further down holds seven names.
  EXPECT_TRUE(registry.dangling_references().empty());
  for (const char* path : {"nomvel_core::work::ids::WorkId", "nomvel_core::work::WorkRevision",
                           "nomvel_desktop_lib::SidebarMenuExtension",
                           "nomvel_desktop_lib::page_source::PageSourceView", "generic::List", "generic::Box",
                           "nomvel_core::resources::ResourceCall", "nomvel_core::resources::ResourceReply",
                           "nomvel_desktop_lib::work_models::WorkModelsV1",
                           "nomvel_desktop_lib::work_models::WorkMoreModelsV1"}) {
    EXPECT_NE(registry.find(path), nullptr) << path;
  }
  std::set<std::string> waiting;
  for (const auto& sig : signatures) {
    for (const auto& a : sig.arguments) collect_unentered(a.type, registry, waiting);
    // The result is tested before it is dereferenced, and so is its failure type below. The two
    // sides are walked separately because either may name a type: result<unit, string> has a
    // failure type, a plain bool answer has none.
    if (!sig.result) continue;
    collect_unentered(sig.result->success, registry, waiting);
    if (sig.result->failure) collect_unentered(*sig.result->failure, registry, waiting);
  }
  // The comparison is exact in both directions. Once one of these types is entered by
  // command_signatures it must leave this list, and a signature that uses another unentered type
  // must add it.
  EXPECT_EQ(waiting, (std::set<std::string>{
                         "nomvel_ipc::OperationAdmission",
                         "nomvel_ipc::page_assist::PageStylesV1",
                         "nomvel_ipc::work::WorkContextPreviewV1",
                         "nomvel_ipc::work::WorkOperationResponseV1",
                         "nomvel_ipc::work::WorkResponseV1",
                         "nomvel_ipc::work::decision::WorkDecisionChoiceV1",
                         "nomvel_ipc::work::decision::WorkDecisionPreferenceV1",
                     }));
  // A second collection refers to the same entries.
  const auto size = registry.size();
  // Called for its effect on the registry alone. The size shows that no name was added, and the
  // conflicts show that entering the same types twice is not taken for two rival definitions.
  command_signatures(registry);
  EXPECT_EQ(registry.size(), size);
  EXPECT_TRUE(registry.conflicts().empty());
}

// Each underscore is dropped and the letter after it raised, while the first letter stays small:
// can_clear_data gives canClearData. A name without an underscore is its own key.
TEST(CommandSignatures, ArgumentKeysAreCamelCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"expected_profile", "expectedProfile"}, {"expected_revision", "expectedRevision"},
      {"new_tab", "newTab"},                   {"site_protected", "siteProtected"},
      {"can_hide", "canHide"},                 {"can_clear_data", "canClearData"},
      {"manage_extensions", "manageExtensions"}, {"body", "body"},
      {"n", "n"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(command_argument_key(name), key);
}

// Reads `text` as T: the value, or none when refused.
template <class T>
std::optional<T> read_args(std::string_view text) {
  // The reason for a refusal is lost here, so tests that expect one have to use texts with a
  // single possible cause.
  auto read = json::read<T>(text, json::work_conventions);
  if (!read) return std::nullopt;
  return *read;
}

TEST(CommandArguments, PassedUnderCamelCaseKeysWithTheirTypes) {
  // 255 and 4294967295 are the largest u8 and u32, so both fields are read at their upper end; the
  // refused texts below include one more than each.
  EXPECT_EQ(read_args<PageAssistCiteArguments>(R"({"conversation":"c1","reply":4294967295,"n":255})")->n, 255);
  EXPECT_EQ(read_args<PageAssistCiteArguments>(R"({"conversation":"c1","reply":4294967295,"n":0})")->reply,
            4294967295u);
  // Each text departs from a valid one in a single place, so nothing else can explain its refusal.
  // Numbers are neither rounded nor wrapped: 1.5 and 256 are refused for n, as is "7" in quotes
  // for reply.
  const std::string_view refused[] = {
      R"({"conversation":"c1","reply":7,"n":256})",
      R"({"conversation":"c1","reply":4294967296,"n":1})",
      R"({"conversation":"c1","reply":7,"n":-1})",
      R"({"conversation":"c1","reply":7,"n":1.5})",
      R"({"conversation":"c1","reply":7})",
      R"({"conversation":"c1","reply":"7","n":1})",
  };
  for (auto text : refused) EXPECT_FALSE(read_args<PageAssistCiteArguments>(text)) << text;

  // A null and a missing key give the same value, so a handler cannot tell them apart.
  EXPECT_EQ(read_args<SpacesReorderArguments>(R"({"space":"s","before":null})")->before, std::nullopt);
  EXPECT_EQ(read_args<SpacesReorderArguments>(R"({"space":"s"})")->before, std::nullopt);
  EXPECT_EQ(read_args<SpacesReorderArguments>(R"({"space":"s","before":"t"})")->before, "t");

  const auto popup = read_args<SidebarMenuPopupArguments>(
      R"({"x":10.5,"y":-3.25,"siteProtected":null,"canHide":true,"canClearData":false,)"
      R"("extensions":[{"id":"e","label":"E","icon":null,"enabled":true}],"manageExtensions":true})");
  ASSERT_TRUE(popup);
  // 10.5 and -3.25 have exact binary forms, so comparing the doubles with == is sound here.
  EXPECT_EQ(popup->x, 10.5);
  EXPECT_EQ(popup->y, -3.25);
  EXPECT_EQ(popup->site_protected, std::nullopt);
  EXPECT_TRUE(popup->can_hide);
  EXPECT_EQ(popup->extensions, (std::vector<SidebarMenuExtension>{{"e", "E", std::nullopt, true}}));
  EXPECT_TRUE(popup->manage_extensions);
  // The snake_case names are not the keys.
  EXPECT_FALSE(read_args<SidebarMenuPopupArguments>(
      R"({"x":1,"y":2,"site_protected":true,"can_hide":true,"can_clear_data":false,"extensions":[],)"
      R"("manage_extensions":false})"));

  // caller and app are names the host supplies. Sent by the front-end they are unknown keys and
  // are skipped, even with a number for app, and do not make the read fail.
  const auto draft = read_args<WorkEditDraftArguments>(
      R"({"expectedProfile":"p","work":"01ARZ3NDEKTSV4RRFFQ69G5FAV","expectedRevision":"42",)"
      R"("command":"01ARZ3NDEKTSV4RRFFQ69G5FAW","execution":"01ARZ3NDEKTSV4RRFFQ69G5FAX",)"
      R"("artifact":"01ARZ3NDEKTSV4RRFFQ69G5FAY","body":"text","caller":"main","app":1})");
  ASSERT_TRUE(draft);
  // The revision travels as the string "42" and becomes a number only in the struct.
  EXPECT_EQ(draft->expected_revision.value(), 42);
  EXPECT_EQ(draft->body, "text");
  // The same arguments with the revision as a bare 42, which is enough for a refusal.
  EXPECT_FALSE(read_args<WorkEditDraftArguments>(
      R"({"expectedProfile":"p","work":"01ARZ3NDEKTSV4RRFFQ69G5FAV","expectedRevision":42,)"
      R"("command":"01ARZ3NDEKTSV4RRFFQ69G5FAW","execution":"01ARZ3NDEKTSV4RRFFQ69G5FAX",)"
      R"("artifact":"01ARZ3NDEKTSV4RRFFQ69G5FAY","body":"text"})"));

  EXPECT_TRUE(read_args<BrowserOpenUrlArguments>(R"({"url":"https://a.example/","newTab":true})")->new_tab);

  const auto preview = read_args<WorkContextPreviewArguments>(
      R"({"expectedProfile":"p","purpose":"public_read",)"
      R"("selection":{"environment":"01ARZ3NDEKTSV4RRFFQ69G5FAV","items":[],"tabs":true}})");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->purpose, context::WorkContextPurpose::PublicRead);
  EXPECT_TRUE(preview->selection.tabs);
  // selection has no default: a preview request without it is refused, not read as an empty
  // selection.
  EXPECT_FALSE(read_args<WorkContextPreviewArguments>(R"({"expectedProfile":"p","purpose":"public_read"})"));

  // Providers go by their written name, xai. The enumerator's spelling, XAi, is refused in the
  // next check.
  EXPECT_EQ(read_args<WorkSetProviderKeyArguments>(R"({"expectedProfile":"p","provider":"xai","key":"k"})")->provider,
            model::WorkModelProvider::XAi);
  EXPECT_FALSE(read_args<WorkMoreModelsArguments>(R"({"expectedProfile":"p","provider":"XAi"})"));

  const auto resource = read_args<ResourceCallArguments>(
      R"({"expectedProfile":"p","call":{"kind":"get","id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"},"caller":"main"})");
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->expected_profile, "p");
  EXPECT_EQ(resource->call, (resources::ResourceCall{resources::call::Get{"01ARZ3NDEKTSV4RRFFQ69G5FAV"}}));
  // The call must be an object that carries its kind, so the bare string "get" does not do, even
  // though it names a known kind. The last text spells the profile key in snake_case, which leaves
  // expectedProfile missing.
  for (const char* text : {
           R"({"expectedProfile":"p","call":"get"})",
           R"({"expectedProfile":"p"})",
           R"({"expected_profile":"p","call":{"kind":"get","id":"x"}})",
       }) {
    EXPECT_FALSE(read_args<ResourceCallArguments>(text)) << text;
  }
}

TEST(CommandRecords, JsonForms) {
  // An icon that is none keeps its key and is written as null, so a reader on the other side finds
  // the same four keys with or without one.
  EXPECT_EQ(json::write(SidebarMenuExtension{"e", "E", std::nullopt, false}),
            R"({"id":"e","label":"E","icon":null,"enabled":false})");
  EXPECT_EQ(json::write(PageSourceView{"https://a.example/", "<p>", true}),
            R"({"url":"https://a.example/","text":"<p>","truncated":true})");

  // "page_source" answers null when there is no source view.
  std::string out;
  // The optional is the whole answer here and not a field of a record, so it goes through its
  // codec directly. The writer puts its text into out, which therefore has to outlive it.
  json::Writer writer(out);
  json::ValueCodec<std::optional<PageSourceView>>::write(writer, std::nullopt);
  EXPECT_EQ(out, "null");
}

TEST(CommandRecords, RegistryEntries) {
  json::Registry r;
  r.add<SidebarMenuExtension>();
  r.add<PageSourceView>();
  // The dump is compared as one string, so field order, indentation and doc texts all count. The
  // two records treat unknown keys differently: an extra key is skipped in a SidebarMenuExtension
  // and refused in a PageSourceView. Changing either rule changes which texts can be read, and
  // shows up here.
  EXPECT_EQ(r.dump(),
            "type nomvel_desktop_lib::SidebarMenuExtension\n"
            "  record\n"
            "  unknown_keys skip\n"
            "  field id: string\n"
            "  field label: string\n"
            "  field icon: optional<string>\n"
            "    doc \" 32×32 RGBA, base64, as the frame already holds it.\"\n"
            "  field enabled: bool\n"
            "type nomvel_desktop_lib::page_source::PageSourceView\n"
            "  record\n"
            "  unknown_keys refuse\n"
            "  field url: string\n"
            "  field text: string\n"
            "  field truncated: bool\n"
            "    doc \" The page was longer than the engine reads.\"\n");
}

}  // namespace
}  // namespace nomvel::core::work::commands
