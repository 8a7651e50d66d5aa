/*
 * Connects the search sources to the running program: it reports where a search takes place,
 * gathers notes and web suggestions, and posts results to the shell actor of a window. Program
 * state is looked up on each call, so a missing piece gives an empty answer or a default instead
 * of a stale one. Reading notes and fetching suggestions block the calling thread, while results
 * are sent without waiting for a reply.
 */
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/launcher_messages.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/search_sources.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

// The initializer runs once, on first use, and concurrent first callers wait for it. A null client
// would be kept as well, which is why callers test the pointer.
http::HttpClient* suggestion_http_client() {
  static const std::unique_ptr<http::HttpClient> client = [] {
    http::ClientOptions options;
    options.connect_limit = kSuggestionConnectLimit;
    options.request_limit = kSuggestionRequestLimit;
    options.schemes = http::AllowedSchemes::HttpsOnly;
    return http::HttpClient::create(http::process_http_executor(), std::move(options));
  }();
  return client.get();
}

// Blocks in get() until the coroutine ends, and an exception thrown inside it comes out here. Do
// not call it from a thread the HTTP executor needs to make progress: the wait would hold up the
// very work it waits for.
std::optional<std::string> fetch_suggestion_answer(http::HttpClient& client, const std::string& url) {
  // The URL is taken by value, so the coroutine frame owns it. The client is only referenced,
  // which holds because the caller stays in get() until the coroutine is done.
  auto answer = [](http::HttpClient& through, std::string target) -> asio::awaitable<std::optional<std::string>> {
    http::Request request;
    request.url = std::move(target);
    request.headers = {{"Accept", "application/json"}};
    auto response = co_await through.send(std::move(request));
    // A 204 passes this test, while a 304 or a 404 gives no answer, the same as a failed request.
    if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
    // The bounded read keeps a huge answer from filling memory; when it fails, nothing is returned
    // instead of a partial body.
    auto body = co_await http::read_body_within(*response, kMaxSuggestionAnswerBytes);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
  };
  return asio::co_spawn(http::process_http_executor(), answer(client, url), asio::use_future).get();
}

namespace {

// The program's side of the sources: the scope and launcher the shell reported, the settings store, the network,
// the shell's notes of the profile, and the shell's mailbox.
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
    // Without a keymap notes count as enabled; only a keymap that reports the feature off disables
    // them.
    return !keymap || keymap->feature_enabled("notes");
  }
  std::optional<std::vector<FoundNote>> list_notes(std::string_view profile_id, std::string_view text,
                                                   std::size_t limit) override {
    // The locked pointer is held through the wait below, so the services stay alive until this
    // call returns.
    const auto services = services_.lock();
    if (!services) return std::nullopt;
    auto answer = request_source_notes(services->shell, profile_id, text, limit);
    if (!answer) return std::nullopt;
    // The deadline comes from the shell's own clock. A timeout or a closed reply gives none, as
    // does a request that could not be made.
    const auto bytes = answer->recv_until(services->shell.shared().clock.now() + kNotesSourceWait);
    if (!bytes) return std::nullopt;
    return read_source_notes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                             profile_id);
  }
  std::optional<SuggestionSettings> read_suggestion_settings() override {
    const auto store = app_.state().try_state<app::AppStorePort>();
    if (!store) return std::nullopt;
    // The suggestions switch is read through the consent helper, while the engine and the
    // shortcuts are passed on as stored.
    return suggestion_settings_from(store->read_application_setting(core::setting_key::kSearchEngine),
                                    app::read_consented_switch(*store, core::setting_key::kSearchSuggestions),
                                    store->read_application_setting(core::setting_key::kSearchShortcuts));
  }
  std::optional<std::string> fetch_suggestions(const std::string& url) override {
    http::HttpClient* client = suggestion_http_client();
    return client ? fetch_suggestion_answer(*client, url) : std::nullopt;
  }
  void add_results(std::uint64_t window, const ipc::SearchContext& context,
                   std::vector<ipc::SearchResult> results) override {
    // The flag separates the two outcomes: false here, even if the results are empty, and true
    // when there was no source to ask. Both carry the request id from the context.
    send(window, app::search_answer_message(false, context, context.request_id, std::move(results)));
  }
  void no_sources(std::uint64_t window, const ipc::SearchContext& context) override {
    send(window, app::search_answer_message(true, context, context.request_id, {}));
  }

 private:
  // Results are dropped without notice when the services are gone or the shell does not take the
  // message.
  void send(std::uint64_t window, app::ShellMessage message) {
    const auto services = services_.lock();
    if (services)
      static_cast<void>(app::try_send_to_shell_actor(services->shell.window_scoped(window), std::move(message)));
  }

  platform::host::Application& app_;
  // Weak, so that these ports do not keep the services alive; each use locks it for the length of
  // one call.
  std::weak_ptr<const AppServices> services_;
};

}  // namespace

// Gives null when there is no async runtime to run on. The ports keep a plain reference to the
// application, which must outlive the returned object.
std::shared_ptr<SearchSources> program_search_sources(platform::host::Application& app,
                                                      std::weak_ptr<const AppServices> services) {
  AsyncRuntime* runtime = process_async_runtime();
  if (runtime == nullptr) return nullptr;
  return std::make_shared<SearchSources>(std::make_shared<ProgramSearchSourcePorts>(app, std::move(services)),
                                         async_context(*runtime).get_executor());
}

}  // namespace nomvel::desktop
