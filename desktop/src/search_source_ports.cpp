#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "curl_transfer.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/launcher_messages.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/search_sources.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

namespace {

// The suggestions of an engine's endpoint: HTTPS only, no redirect, within the time and size limits.
std::optional<std::string> fetch_suggestion_answer(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlEasy easy(curl_easy_init());
  if (!easy) return std::nullopt;
  CURL* e = easy.get();
  BoundedBody answer{kMaxSuggestionAnswerBytes};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kSuggestionConnectLimit).count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kSuggestionRequestLimit).count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxSuggestionAnswerBytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep_bounded_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  const CURLcode done = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (done != CURLE_OK || answer.too_long || status < 200 || status > 299) return std::nullopt;
  return std::move(answer.body);
}

// The program's side of the sources: the scope and launcher the shell reported, the settings store, the network,
// and the shell's mailbox. No notes library runs in this program, so the notes source finds nothing to ask.
class ProgramSearchSourcePorts final : public SearchSourcePorts {
 public:
  ProgramSearchSourcePorts(platform::host::Application& app, std::weak_ptr<const AppServices> services)
      : app_(app), services_(std::move(services)) {}

  std::optional<SearchSourceScope> scope() override {
    const auto state = app_.state().try_state<NewTabSearchState>();
    const auto scope = state ? state->scope() : std::nullopt;
    if (!scope) return std::nullopt;
    return SearchSourceScope{scope->window_id, scope->profile_id, scope->space_id, scope->is_private};
  }
  bool launcher_shows(std::string_view session_id) override {
    const auto launcher = app_.state().try_state<LauncherWindow>();
    return launcher && launcher->shows_session(session_id);
  }
  bool notes_enabled() override {
    const auto keymap = app_.state().try_state<Keymap>();
    return !keymap || keymap->feature_enabled("notes");
  }
  std::optional<std::vector<FoundNote>> list_notes(std::string_view, std::string_view, std::size_t) override {
    return std::nullopt;
  }
  std::optional<SuggestionSettings> read_suggestion_settings() override {
    const auto store = app_.state().try_state<app::AppStorePort>();
    if (!store) return std::nullopt;
    return suggestion_settings_from(store->read_application_setting(core::setting_key::kSearchEngine),
                                    app::read_consented_switch(*store, core::setting_key::kSearchSuggestions),
                                    store->read_application_setting(core::setting_key::kSearchShortcuts));
  }
  std::optional<std::string> fetch_suggestions(const std::string& url) override { return fetch_suggestion_answer(url); }
  void add_results(std::uint64_t window, const ipc::SearchContext& context,
                   std::vector<ipc::SearchResult> results) override {
    send(window, app::search_answer_message(false, context, context.request_id, std::move(results)));
  }
  void no_sources(std::uint64_t window, const ipc::SearchContext& context) override {
    send(window, app::search_answer_message(true, context, context.request_id, {}));
  }

 private:
  void send(std::uint64_t window, app::ShellMessage message) {
    const auto services = services_.lock();
    if (services)
      static_cast<void>(app::try_send_to_shell_actor(services->shell.window_scoped(window), std::move(message)));
  }

  platform::host::Application& app_;
  std::weak_ptr<const AppServices> services_;
};

}  // namespace

std::shared_ptr<SearchSources> program_search_sources(platform::host::Application& app,
                                                      std::weak_ptr<const AppServices> services) {
  AsyncRuntime* runtime = process_async_runtime();
  if (runtime == nullptr) return nullptr;
  return std::make_shared<SearchSources>(std::make_shared<ProgramSearchSourcePorts>(app, std::move(services)),
                                         async_context(*runtime).get_executor());
}

}  // namespace nomvel::desktop
