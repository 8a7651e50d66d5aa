// The contract's records beside the core's command signatures, which name them by path: one registry holds each
// path once, and what the signatures say of a contract record is what the record declares.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/ipc/contract.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/runtime_status.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_events.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "nomvel/ipc/work_sites.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "nomvel/platform/declared_types.hpp"
#include "golden_file.hpp"
#include "refusal_text.hpp"
#include "nomvel_test_paths.hpp"

namespace nomvel::ipc::contract_registry_test {

namespace commands = core::work::commands;
using work::decision::WorkDecisionChoiceV1;
using work::decision::WorkSetDecisionPreferenceArguments;



// Fills registries with the contract's records and with the command signatures, then checks that
// the two agree: the dump against a golden file, counts by module and tag, one entry per path, and
// argument lists against the declared records. Every test that needs a registry builds its own, so
// nothing carries over between tests. This helper walks a type and, recursively, its arguments,
// and gathers the named types the registry cannot find. It must run after registration, since a
// name entered later would still be reported.
void collect_unentered(const json::TypeRef& type, const json::Registry& registry, std::set<std::string>& out) {
  if (type.kind == json::TypeRef::Kind::Named && !registry.find(type.name)) out.insert(type.name);
  for (const auto& a : type.args) collect_unentered(a, registry, out);
}

// Returns a pointer into the vector passed in, so that vector must outlive it; a temporary would
// leave it dangling. Null when no signature has the name.
const commands::CommandSignature* signature_named(const std::vector<commands::CommandSignature>& all,
                                                  std::string_view name) {
  for (const auto& s : all) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The contract's own entries of the dump, the desktop's argument records among them (the core's records they reach
// are in the core's golden file).
std::string contract_dump() {
  json::Registry registry;
  register_contract_records(registry);
  // The dump is read line by line: a line starting with "type " opens an entry, and the lines up
  // to the next one belong to it.
  std::istringstream whole(registry.dump());
  std::string out;
  // Carries the decision made at a type line over to the lines below it. It starts false, so
  // anything before the first type line is dropped.
  bool keep = false;
  for (std::string line; std::getline(whole, line);) {
    if (line.starts_with("type ")) {
      // The contract's own argument records carry no module path; the core's records all do.
      keep = line.starts_with("type nomvel_ipc::") || line.starts_with("type nomvel_desktop_lib::") ||
             line.find("::") == std::string::npos;
    }
    // getline strips the line break, so it is put back to keep the text as dumped.
    if (keep) out += line + "\n";
  }
  return out;
}

// A change to a described record, such as a field added or renamed, changes the dump and so needs
// the golden file changed with it.
TEST(ContractRegistry, DumpMatchesTheGoldenFile) { golden_file::expect_golden(contract_dump(), "registry.golden"); }

// Every type a public header of the contract declares is described by one of its dumps: the records' or the typed
// events'.
TEST(ContractRegistry, EveryDeclaredTypeIsInAGoldenFile) {
  const std::filesystem::path component(NOMVEL_SOURCE_DIR);
  // Looks at the golden files as they stand on disk, not at a fresh dump. It speaks for the
  // current records only together with the golden comparison of registry.golden above.
  const auto missing = platform::declared_types::unlisted(
      component, {component / "tests/registry.golden", component / "tests/events.golden"});
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

// The census of the contract: how many named types each module holds, and how the tagged ones are tagged.
TEST(ContractRegistry, CensusByModuleAndTag) {
  json::Registry registry;
  register_contract_records(registry);
  std::map<std::string, std::size_t> by_module;
  std::map<std::string, std::size_t> by_tag;
  for (const json::TypeEntry* entry : registry.entries()) {
    // The root module is matched whole and the others by the prefix with its colons, so a module
    // whose name merely begins with nomvel_ipc is not counted. The desktop's argument records and
    // those without a module path drop out here.
    if (entry->module != "nomvel_ipc" && !entry->module.starts_with("nomvel_ipc::")) continue;
    ++by_module[entry->module];
    for (const auto& attribute : entry->attributes) {
      if (attribute.key == "tag" && attribute.value) ++by_tag[*attribute.value];
    }
  }
  // Whole maps are compared, so a module that appears or vanishes fails the test just as a changed
  // count does.
  const std::map<std::string, std::size_t> modules{
      {"nomvel_ipc", 115},
      {"nomvel_ipc::time", 11},
      {"nomvel_ipc::zoom", 4},
      {"nomvel_ipc::work", 30},
      {"nomvel_ipc::work::connections", 13},
      {"nomvel_ipc::work::human", 10},
      {"nomvel_ipc::work::personal", 8},
      {"nomvel_ipc::work::sites", 6},
      {"nomvel_ipc::work::decision", 3},
      {"nomvel_ipc::page_assist", 42},
  };
  EXPECT_EQ(by_module, modules);
  std::size_t total = 0;
  for (const auto& [module, count] : by_module) total += count;
  // The sum of the counts above: 115 + 11 + 4 + 30 + 13 + 10 + 8 + 6 + 3 + 42. Changing one of
  // them means changing this too.
  EXPECT_EQ(total, 242u);
  const std::map<std::string, std::size_t> tags{{"kind", 40}, {"type", 5}, {"state", 3}, {"reason", 1}, {"phase", 1}};
  EXPECT_EQ(by_tag, tags);
}

TEST(ContractRegistry, SignaturesAndRecordsHoldOneEntryPerPath) {
  json::Registry registry;
  // The signatures go in first, so they name contract records before those are entered. The check
  // on Placeholder below shows that the record's own form is what remains at such a path.
  const auto signatures = commands::command_signatures(registry);
  register_contract_records(registry);
  // Entered again in the other order: still the same entries.
  const auto size = registry.size();
  commands::command_signatures(registry);
  register_contract_records(registry);
  EXPECT_EQ(registry.size(), size);
  // Compared with an empty list, not tested with empty(), so a failure prints the offending
  // entries.
  EXPECT_EQ(registry.conflicts(), std::vector<std::string>{});
  EXPECT_EQ(registry.dangling_references(), std::vector<std::string>{});
  EXPECT_EQ(registry.unmarked_real_holders(), std::vector<std::string>{});
  for (const char* path : {"nomvel_ipc::OperationAdmission", "nomvel_ipc::work::decision::WorkDecisionChoiceV1"}) {
    const auto* entry = registry.find(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_NE(entry->form, json::TypeEntry::Form::Placeholder) << path;
  }
  // Every type a signature mentions must now be found: arguments, success and failure. A command
  // may have no result, and a result may have no failure type, so both are tested before use.
  std::set<std::string> waiting;
  for (const auto& sig : signatures) {
    for (const auto& a : sig.arguments) collect_unentered(a.type, registry, waiting);
    if (!sig.result) continue;
    collect_unentered(sig.result->success, registry, waiting);
    if (sig.result->failure) collect_unentered(*sig.result->failure, registry, waiting);
  }
  EXPECT_EQ(waiting, std::set<std::string>{});
}

TEST(ContractRegistry, TheDecisionPreferenceSignatureIsItsArgumentRecord) {
  json::Registry registry;
  const auto signatures = commands::command_signatures(registry);
  const auto* signature = signature_named(signatures, "work_set_decision_preference");
  ASSERT_NE(signature, nullptr);
  // A cast to a reference throws std::bad_cast if the declaration is not a record, so the test
  // fails here and never goes on with a null.
  const auto& decl = dynamic_cast<const json::RecordDecl&>(json_type(json::Tag<WorkSetDecisionPreferenceArguments>{}));
  std::vector<commands::CommandArgument> declared;
  for (const auto& field : decl.table().fields) {
    // Built from the field's declared name and its described type, in declaration order; the
    // comparison with the signature below depends on that order.
    declared.push_back({field->name, field->describe(registry)});
    // The wire key must be the one derived from the name for command arguments, as expectedProfile
    // is for expected_profile.
    EXPECT_EQ(field->key, commands::command_argument_key(field->name));
  }
  EXPECT_EQ(signature->arguments, declared);
}

TEST(ContractRegistry, EveryAdmissionAnswerIsAnAdmissionCommand) {
  json::Registry registry;
  // A set, so a name listed twice would count once in the size compared at the end.
  const std::set<std::string_view> listed(kOperationAdmissionCommands.begin(), kOperationAdmissionCommands.end());
  std::size_t answering = 0;
  for (const auto& sig : signatures::collect_command_signatures(registry)) {
    if (!sig.result || sig.result->success != json::TypeRef::named("nomvel_ipc::OperationAdmission")) continue;
    ++answering;
    EXPECT_TRUE(listed.contains(sig.name)) << sig.name;
    // These commands have no separate failure type; the admission itself is the whole answer.
    EXPECT_FALSE(sig.result->fallible()) << sig.name;
  }
  // The loop shows that each answering command is listed. With distinct command names, equal
  // counts give the other direction: no listed command answers with something else.
  EXPECT_EQ(answering, listed.size());
}

TEST(DecisionPreferenceArguments, PassedUnderCamelCaseKeys) {
  using refusal_text::read_back;
  // caller is not a declared argument and is read past, leaving the two declared values intact.
  EXPECT_EQ(json::read<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p","choice":"off","caller":"x"})",
                                                           json::work_conventions),
            (WorkSetDecisionPreferenceArguments{"p", WorkDecisionChoiceV1::Off}));
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p","choice":"standard"})"),
            R"({"expectedProfile":"p","choice":"standard"})");
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p","choice":"Off"})"),
            "refused: unknown variant `Off`, expected one of `recommended`, `standard`, `off`");
  // The snake_case key does not stand in for the camelCase one. The refusal is about the missing
  // expectedProfile, not about an unknown field.
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expected_profile":"p","choice":"off"})"),
            "refused: missing field `expectedProfile`");
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p"})"),
            "refused: missing field `choice`");
  EXPECT_EQ(json::write(WorkDecisionChoiceV1::Recommended), R"("recommended")");
}

}  // namespace nomvel::ipc::contract_registry_test
