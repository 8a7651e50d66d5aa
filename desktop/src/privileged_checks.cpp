#include "nomvel/desktop/privileged_checks.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "nomvel/core/routines.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::desktop {

namespace privileged_checks {

// The chrome's rows, found by comparing each row's identifier in script rather than by a selector built from text.
constexpr std::string_view kRowsOf =
    "const rowsOf = (id) => Array.from(document.querySelectorAll('[data-nomvel-tab-id]'))"
    ".filter((row) => row.dataset.nomvelTabId === id);\n"
    "const rowAgrees = (row, tab) => { const label = row.querySelector('[data-nomvel-tab-label]');"
    " return (row.dataset.nomvelTabUrl ?? '') === (tab.url ?? '') &&"
    " row.dataset.nomvelProjectionRevision === tab.projection_revision &&"
    " label !== null && label.textContent === tab.title; };\n"
    // Sets a stale address field and lets the front-end take the change; true when the field shows the host.
    "const addressShows = (field, host) => { if (field.value !== host) { field.value = host;"
    " field.dispatchEvent(new Event('input', {bubbles: true})); } return field.value === host; };\n"
    "const shell = () => document.querySelector('[data-nomvel-active-tab]');\n"
    "const shellActive = (element) => element.dataset.nomvelActiveTab ?? '';\n";

std::string browser_return_script(std::string_view items_json, std::string_view token_json) {
  std::string script = "(() => {\n";
  script += kRowsOf;
  script += "const items = ";
  script += items_json;
  script += ";\nconst token = ";
  script += token_json;
  script += ";\nwindow.dispatchEvent(new CustomEvent(";
  json::append_escaped(script, kBrowserReturnEvent);
  script += R"js(, {detail: items}));
const root = shell();
const active = items.active ?? '';
if (root === null || root.dataset.nomvelSurface !== 'browse' || shellActive(root) !== active) return '';
const tab = (items.tabs ?? []).find((candidate) => candidate.id === active);
if (tab !== undefined) {
  const rows = rowsOf(tab.id);
  if (rows.length !== 1 || !rowAgrees(rows[0], tab)) return '';
  const field = document.querySelector('[data-nomvel-address]');
  if (!(field instanceof HTMLInputElement)) return '';
  const failure = tab.failure ?? null;
  const failed = failure !== null && (failure.covers_page === true ||
      (!tab.loading && (tab.url == null || (tab.availability ?? {}).state === 'sleeping')));
  const shown = failed ? failure.url : tab.url;
  let host = '';
  if (shown != null) {
    try { host = new URL(shown).host; } catch (error) { return ''; }
  }
  if (!addressShows(field, host)) return '';
  const newTab = (tab.content ?? 'web') === 'web' && tab.url == null && !tab.loading && !failed;
  if ((document.querySelector('[data-nomvel-new-tab]') !== null) !== newTab) return '';
}
document.documentElement.getBoundingClientRect();
return token;
})())js";
  return script;
}

std::string tab_presentation_script(std::string_view event_json, std::string_view tab_json,
                                    std::string_view active_json, std::string_view token_json, bool settings_surface) {
  std::string script = "(() => {\n";
  script += kRowsOf;
  script += "const rejected = ";
  json::append_escaped(script, kPresentationRejected);
  script += ";\ntry {\nconst tab = ";
  script += tab_json;
  script += ";\nconst active = ";
  script += active_json;
  script += ";\nconst token = ";
  script += token_json;
  script += ";\nconst settingsSurface = ";
  script += settings_surface ? "true" : "false";
  script += ";\nwindow.dispatchEvent(new CustomEvent(";
  script += event_json;
  script += R"js(, {detail: {tab, active}}));
const root = shell();
const activeText = active ?? '';
if (settingsSurface) {
  return root !== null && root.dataset.nomvelSurface === 'settings' && shellActive(root) === activeText ? token : rejected;
}
// A background tab may have no row on screen (a closed folder, another space); only a row that exists must agree.
const row = rowsOf(tab.id)[0];
if (row === undefined && active === tab.id) return rejected;
if (row !== undefined && !rowAgrees(row, tab)) return rejected;
if (root === null || shellActive(root) !== activeText) return rejected;
if (active === tab.id) {
  const field = document.querySelector('[data-nomvel-address]');
  if (!(field instanceof HTMLInputElement)) return rejected;
  if (!addressShows(field, new URL(tab.url).host)) return rejected;
  if (document.querySelector('[data-nomvel-new-tab]') !== null) return rejected;
}
document.documentElement.getBoundingClientRect();
return token;
} catch (error) { return rejected; }
})())js";
  return script;
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

// True when the result is the JSON string of the token.
bool answers_token(const ScriptResult& result, const std::string& token_json) {
  return result.has_value() && *result == token_json;
}

// The one-shot channel of a return-to-browser verdict: the first verdict sent stays.
struct ReturnChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bool> verdict;

  void send(bool value) {
    {
      const std::lock_guard lock(mutex);
      if (verdict) return;
      verdict = value;
    }
    ready.notify_all();
  }
};

// Held by the result callback: a callback released without a result sends false.
struct ReturnSender {
  std::shared_ptr<ReturnChannel> channel;
  std::string token_json;
  ReturnSender(std::shared_ptr<ReturnChannel> c, std::string t) : channel(std::move(c)), token_json(std::move(t)) {}
  ReturnSender(const ReturnSender&) = delete;
  ReturnSender& operator=(const ReturnSender&) = delete;
  ~ReturnSender() { channel->send(false); }
};

void finish_browser_return(ReturnSender& sender, const ScriptResult& result) {
  sender.channel->send(answers_token(result, sender.token_json));
}

// The tab presentation's completion, taken once.
struct PresentationCompletion {
  std::mutex mutex;
  app::PresentationCallback completion;
};

void finish_tab_presentation(PresentationCompletion& wrapper, const std::string& token_json,
                             const ScriptResult& result) {
  app::PresentationCallback taken;
  {
    const std::lock_guard lock(wrapper.mutex);
    taken = std::exchange(wrapper.completion, nullptr);
  }
  if (taken) taken(answers_token(result, token_json) ? 1 : 0);
}

}  // namespace privileged_checks

namespace pcheck = privileged_checks;

std::string browser_return_token(std::uint64_t request) {
  return std::string(kBrowserReturnTokenPrefix) + std::to_string(request);
}

std::string tab_presentation_token(std::string_view tab_id, std::uint64_t request) {
  return std::string(kPresentationTokenPrefix) + std::string(tab_id) + ":" + core::fixed_hex_lower(request, 32);
}

std::uint8_t project_browser_return(PrivilegedCheckHost& host, std::string_view label, std::uint64_t request,
                                    const ipc::ItemsState& layout, app::ReturnLayoutCompletion completion) {
  const auto items = json::write_checked(layout);
  if (!items) return kCheckNotHanded;
  const auto token = pcheck::json_text(browser_return_token(request));
  auto channel = std::make_shared<pcheck::ReturnChannel>();
  auto sender = std::make_shared<pcheck::ReturnSender>(channel, token);
  const bool evaluated =
      host.evaluate_with_result(label, pcheck::browser_return_script(*items, token),
                                [sender](const ScriptResult& result) { pcheck::finish_browser_return(*sender, result); });
  sender.reset();  // from here on only the callback holds the sender
  if (!evaluated) return kCheckNotHanded;
  platform::Clock& clock = host.clock();
  auto wait = [channel, completion, &clock, deadline = clock.now() + kBrowserReturnWait] {
    std::unique_lock lock(channel->mutex);
    static_cast<void>(clock.wait_until(lock, channel->ready, deadline, [&] { return channel->verdict.has_value(); }));
    const bool verdict = channel->verdict.value_or(false);
    // Whatever arrives later is ignored.
    if (!channel->verdict) channel->verdict = false;
    lock.unlock();
    if (completion) completion(verdict);
  };
  // Without a runtime to wait on, the check cannot be timed: it fails rather than leaving the shell waiting.
  if (!host.spawn_task(wait)) {
    channel->send(false);
    if (completion) completion(false);
  }
  return kCheckHandedToChrome;
}

std::uint8_t evaluate_tab_presentation(PrivilegedCheckHost& host, std::string_view label,
                                       const app::PresentationRequest& request, app::PresentationCallback completion) {
  if (!presentation_is_consistent(request)) return kCheckNotHanded;
  const auto tab = json::write_checked(request.projection);
  if (!tab) return kCheckNotHanded;
  const std::string active =
      request.focused_active_item ? pcheck::json_text(request.focused_active_item->to_string()) : "null";
  const std::string token = pcheck::json_text(tab_presentation_token(request.item.to_string(), request.view_generation));
  auto wrapper = std::make_shared<pcheck::PresentationCompletion>();
  wrapper->completion = std::move(completion);
  const bool evaluated = host.evaluate_with_result(
      label, pcheck::tab_presentation_script(pcheck::json_text(kPresentationTabEvent), *tab, active, token,
                                      request.settings_shown),
      [wrapper, token_json = token](const ScriptResult& result) {
        pcheck::finish_tab_presentation(*wrapper, token_json, result);
      });
  if (!evaluated) {
    host.log_line(kPresentationNotAdmittedLine);
    return kCheckNotHanded;
  }
  return kCheckHandedToChrome;
}

void toggle_window_fullscreen(FullscreenHost& host, std::uint64_t window) {
  const auto current = host.window_is_fullscreen(window);
  const bool was_fullscreen = current.value_or(false);
  if (!was_fullscreen) host.set_caption_hidden_reason(window, kCaptionFullscreenReason, true);
  const bool succeeded = host.set_window_fullscreen(window, !was_fullscreen);
  host.set_caption_hidden_reason(window, kCaptionFullscreenReason, was_fullscreen != succeeded);
}

}  // namespace nomvel::desktop
