#pragma once
// User content in the pages of the content views. Each entry (a user script, or a style turned into its wrapper
// script) is registered with the view as a script for new documents, in the isolated world of its owner: the
// browser's own content in one world, each principal in a world of its own, so that neither the page's scripts nor
// another owner's reach its globals (the DOM is shared, so a style still reaches the page). A view built for a
// profile gets the host's own content and the profile's scoped content before its first document; a scope's new
// content replaces its earlier registrations in the running views of its profile and runs at once in their current
// documents. What already ran in a document stays there until the view's next document. UI thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/injected_content.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

class EngineHost;

inline constexpr std::string_view kUserContentWorldPrefix = "nomvel-user-content";
// The browser's answers to the registrations and runs are short; a longer one is not read.
inline constexpr std::size_t kUserContentAnswerLimit = 4'096;
// An entry run in an open document is the body of a function that then answers this; a new line first, so that a
// line comment at the entry's end closes.
inline constexpr std::string_view kUserContentRan = "U1";
inline constexpr std::string_view kUserContentRanCheck = "\n;return 'U1'}";

// The world an entry runs in: the prefix for the browser's own content, then "-userscript-" and the script set's
// id, or "-extension-" and the extension's 32 lower-case hexadecimal digits, for a principal's.
std::string user_content_world(const core::UserScriptOwner& world);

// Where a view's registrations came from: the host's own table (under its owner key) or a scope of the view's profile
// (under the scope's owner).
struct ViewContentSource {
  std::uint8_t table = 0;  // 0: the host's global owner, 1: an owner of the host's table, 2: a scope
  core::Ulid owner;
  friend constexpr auto operator<=>(const ViewContentSource&, const ViewContentSource&) = default;
};

// What a view has registered, by source: the generation installed and the browser's identifiers of its scripts as
// they were answered. An identifier answered for a generation no longer installed is removed when it arrives.
struct ViewUserContent {
  struct Installed {
    std::uint64_t generation = 0;
    std::vector<std::string> scripts;
  };
  std::map<ViewContentSource, Installed> installed;
  bool page_events = false;  // the view's protocol session has its page events on
};

// Registers `registration`'s entries with the view under `source`, after removing what the source had registered
// there; `run_now` also runs them once in the main frame of the view's open document, each as the body of a function
// in its owner's world. An empty registration only withdraws.
void install_view_user_content(const std::shared_ptr<platform::webview2::WebView>& web_view,
                               const std::shared_ptr<ViewUserContent>& record, ViewContentSource source,
                               const UserContentRegistration& registration, bool run_now);

// A script asked for the main frame only runs in a document that is its window's top one: same-site frames share
// the main document's registrations, so the registration itself cannot keep them out. `window.top` cannot be
// redefined by a page.
inline constexpr std::string_view kMainFrameGuardHead = "if(window===window.top){\n";
inline constexpr std::string_view kMainFrameGuardTail = "\n}";
bool runs_in_main_frame_only(const InjectionEntry& entry);
// The text registered for `entry`: its source, inside the main-frame guard when it asks for the main frame only.
std::string document_script_source(const InjectionEntry& entry);

// One script of a new view's initialization list, with the source it came from and that source's generation.
struct InitializationScript {
  ViewContentSource source;
  std::uint64_t generation = 0;
  InjectionEntry entry;
};
// The process-wide scripts keep room for this many before the profile's.
inline constexpr std::size_t kProcessWideScriptRoom = 6;
// A new view's initialization list: the process-wide scripts (the global owner's, then each named owner's in key
// order), followed by the scripts registered for `profile`'s scopes in scope order. Either table may be absent.
std::vector<InitializationScript> initialization_scripts(const UserContentTable* process,
                                                         const UserContentScopes* registered, const ViewKey& profile);

// A script the view runs when each document is created, and whether it runs in the main frame only.
struct DocumentCreationScript {
  InitializationScript script;
  bool main_frame_only = false;
};
// The scripts of `list` run at document creation, in list order.
std::vector<DocumentCreationScript> document_creation_scripts(const std::vector<InitializationScript>& list);
// Registers the scripts with a new view before any document of its own, each source's scripts as one registration,
// and answers the view's record of them.
std::shared_ptr<ViewUserContent> install_document_creation_scripts(
    const std::shared_ptr<platform::webview2::WebView>& web_view, const std::vector<DocumentCreationScript>& scripts);

// The scope's registration as the host now holds it, in every running view (and the warm spare) of its profile.
void install_scope_in_running_views(EngineHost& host, const UserContentScopeKey& key);

}  // namespace nomvel::engine
