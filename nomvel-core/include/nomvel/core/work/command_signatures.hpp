#pragma once
// The signatures of the typed commands that carry Work, model, decision, resource, page and browser-shell calls: the
// data the command registry and the front-end's call bindings are generated from. Each command's arguments are one
// declared record, read from the JSON object the front-end passes (camelCase keys); the signature takes its argument
// names and types from that declaration, so the reader and the description cannot drift apart. A command whose
// arguments are a record of the front-end contract (which sits above the core) names them by path here, and the
// contract's own tests hold the two to each other.
//
// Arguments that the host supplies (`caller`, `app`, `shell`, `extensions`) reach the command but are never part of
// a signature or of the passed object, so no front-end value can stand in for them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::core::work::commands {

// ---- Records the signatures name that belong to the desktop ---------------------------------------------------------

// One extension entry of the sidebar's context menu.
struct SidebarMenuExtension {
  std::string id;
  std::string label;
  std::optional<std::string> icon;  // 32×32 RGBA, base64
  bool enabled = false;
  friend bool operator==(const SidebarMenuExtension&, const SidebarMenuExtension&) = default;
};

// A tab's page source as the viewer shows it.
struct PageSourceView {
  std::string url;
  std::string text;
  bool truncated = false;  // the page was longer than the engine reads
  friend bool operator==(const PageSourceView&, const PageSourceView&) = default;
};

NOMVEL_JSON_TYPE(SidebarMenuExtension);
NOMVEL_JSON_TYPE(PageSourceView);

// ---- The passed arguments of each command --------------------------------------------------------------------------
// Unknown keys are skipped: nothing but the declared arguments is ever read from the front-end's object.

struct WorkEditDraftArguments {
  std::string expected_profile;
  ids::WorkId work;
  WorkRevision expected_revision;
  ids::WorkCommandId command;
  ids::WorkExecutionId execution;
  ids::WorkArtifactId artifact;
  std::string body;
};
struct WorkOperationStatusArguments {
  std::string expected_profile;
  ids::WorkId work;
  ids::WorkCommandId operation;
  bool acknowledge = false;
};
struct WorkContextPreviewArguments {
  std::string expected_profile;
  context::WorkContextPurpose purpose = context::WorkContextPurpose::Planning;
  context::WorkContextSelectionV1 selection;
};
struct MediaOpenArguments {
  std::string expected_profile;
  std::string id;
};
struct WorkRevealPathArguments {
  std::string expected_profile;
  std::string path;
};
struct WorkSetProviderKeyArguments {
  std::string expected_profile;
  model::WorkModelProvider provider = model::WorkModelProvider::OpenAi;
  std::string key;
};
struct WorkMoreModelsArguments {
  std::string expected_profile;
  model::WorkModelProvider provider = model::WorkModelProvider::OpenAi;
};
struct PageAssistCiteArguments {
  std::string conversation;
  std::uint32_t reply = 0;
  std::uint8_t n = 0;
};
struct PageStyleRemoveArguments {
  std::string tab;
  std::string style;
};
struct WebExtensionUninstallArguments {
  std::string id;
};
struct TabSetMutedArguments {
  std::string id;
  bool muted = false;
};
struct SpacesReorderArguments {
  std::string space;
  std::optional<std::string> before;  // none: to the end
};
struct SidebarMenuPopupArguments {
  double x = 0;
  double y = 0;
  std::optional<bool> site_protected;
  bool can_hide = false;
  bool can_clear_data = false;
  std::vector<SidebarMenuExtension> extensions;
  bool manage_extensions = false;
};
struct ResourceCallArguments {
  std::string expected_profile;
  ::nomvel::core::resources::ResourceCall call;
};
struct BrowserOpenUrlArguments {
  std::string url;
  bool new_tab = false;
};
struct PageSourceArguments {
  std::string id;
};
struct ResourceCloseReadyArguments {
  std::string token;
  bool success = false;
};

NOMVEL_JSON_TYPE(WorkEditDraftArguments);
NOMVEL_JSON_TYPE(WorkOperationStatusArguments);
NOMVEL_JSON_TYPE(WorkContextPreviewArguments);
NOMVEL_JSON_TYPE(MediaOpenArguments);
NOMVEL_JSON_TYPE(WorkRevealPathArguments);
NOMVEL_JSON_TYPE(WorkSetProviderKeyArguments);
NOMVEL_JSON_TYPE(WorkMoreModelsArguments);
NOMVEL_JSON_TYPE(PageAssistCiteArguments);
NOMVEL_JSON_TYPE(PageStyleRemoveArguments);
NOMVEL_JSON_TYPE(WebExtensionUninstallArguments);
NOMVEL_JSON_TYPE(TabSetMutedArguments);
NOMVEL_JSON_TYPE(SpacesReorderArguments);
NOMVEL_JSON_TYPE(SidebarMenuPopupArguments);
NOMVEL_JSON_HOLDS_REALS(SidebarMenuPopupArguments);
NOMVEL_JSON_TYPE(ResourceCallArguments);
NOMVEL_JSON_TYPE(BrowserOpenUrlArguments);
NOMVEL_JSON_TYPE(PageSourceArguments);
NOMVEL_JSON_TYPE(ResourceCloseReadyArguments);

// ---- Signatures ------------------------------------------------------------------------------------------------------

struct CommandArgument {
  std::string name;  // as the command declares it ("expected_profile"); passed under command_argument_key(name)
  json::TypeRef type;
  friend bool operator==(const CommandArgument&, const CommandArgument&) = default;
};

// A plain or optional answer, or a fallible one with a success and a failure type.
struct CommandResult {
  json::TypeRef success;
  std::optional<json::TypeRef> failure;
  bool fallible() const { return failure.has_value(); }
  // The answer's description: a fallible answer is the generic result bound to its two sides.
  json::TypeRef type() const { return failure ? json::TypeRef::result(success, *failure) : success; }
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

struct CommandSignature {
  std::string name;
  bool asynchronous = true;
  std::vector<CommandArgument> arguments;  // the passed ones, in order
  // None when the command declares no result at all, which the bindings tell apart from a result of nothing.
  std::optional<CommandResult> result;
  std::string doc;  // with its leading blank, or empty
  std::optional<std::string> deprecation;
};

// "Nothing": one side of a fallible result that carries no value (JSON null).
json::TypeRef unit_type();

// The signatures in the order the command registry lists them, entering every named type they use in `registry`.
// Answers and arguments of the front-end contract and the desktop that the core does not declare are named by their
// registry path; their own layers enter them when they register.
std::vector<CommandSignature> command_signatures(json::Registry& registry);

// The key an argument is passed under: the camelCase form of its name ("expected_profile" as "expectedProfile"); a
// name without "_" is passed as it is.
std::string command_argument_key(std::string_view name);

// The host-supplied arguments a command receives before its passed ones: these 18 commands and those the front-end
// contract describes (empty for a command not listed here).
std::span<const std::string_view> command_host_arguments(std::string_view command);

// One line: name, "async" or "sync", the arguments with their types and the result ("a: string -> result<bool,
// unit>"; no arrow for a command that declares no result); for logs and tests.
std::string describe_command_signature(const CommandSignature& signature);

}  // namespace nomvel::core::work::commands
