/*
 * Plays the native side for tests of the shell event sink: queries are answered from fixed window
 * numbers and public fields a test can set, and commands are turned into short text lines. Scripts
 * meant for a web view are parsed back into label, event name and detail, so a test compares
 * events and not script text. Posted tasks are held until the test runs them, which lets it look
 * at the state before and after the main thread's turn. Nothing here locks, so calls and checks
 * must not overlap across threads.
 */
#pragma once
// The web-view host and the window chrome as the shell event sink sees them, recording what it is asked to do.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/extensions/surfaces.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/launcher.hpp"

namespace shell_event_host_stand_in {

using namespace nomvel;

struct Emitted {
  std::string label;
  std::string name;
  std::string detail;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

// The web-view host and the window chrome as the sink sees them: window 1 is "main", window 3 "browser-3", and the
// panel serves window 3. Every native call is written to `natives`; posted tasks wait in `posted`.
class Host final : public desktop::ShellEventHost {
 public:
  // Windows listed here lose their label in webview_label_for_window only;
  // browser_window_for_label, has_browser_webview and `views` still answer as before.
  std::set<std::uint64_t> closing;
  std::vector<Emitted> emitted;
  std::vector<std::string> natives;
  std::vector<std::string> logs;
  std::vector<std::function<void()>> posted;
  bool policy_state = true;
  bool switch_state = true;
  bool space_theme_changed = false;  // what update_spaces_menu_state answers
  // The transparent comparator lets take_pending_switch_change look up a string_view token without
  // building a std::string.
  std::map<std::string, desktop::PendingSwitchChange, std::less<>> pending_switches;
  std::optional<std::string> saved;
  std::vector<std::string> views = {"main", "panel", "browser-3", "settings"};

  // Runs one round of tasks. The queue is moved out first, so a task that posts another appends to
  // a fresh `posted` and does not disturb the loop; the new task waits for the next call. The
  // clear is needed because a moved-from vector has no promised content.
  void run_posted() {
    auto tasks = std::move(posted);
    posted.clear();
    for (auto& task : tasks) task();
  }
  // Hands over the events so far and leaves the list empty, so the next check sees only what came
  // after this call.
  std::vector<Emitted> take() { return std::exchange(emitted, {}); }

  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    if (closing.contains(window)) return std::nullopt;
    if (window == 1) return "main";
    if (window == 3) return "browser-3";
    return std::nullopt;
  }
  std::optional<std::uint64_t> browser_window_for_label(std::string_view label) override {
    if (label == "main") return 1;
    if (label == "browser-3") return 3;
    return std::nullopt;
  }
  std::vector<std::string> webview_labels() override { return views; }
  // Reads the script back into its event name and detail.
  void evaluate_script(std::string_view label, std::string script) override {
    // Example: window.dispatchEvent(new CustomEvent("items",{detail:{"a":1}})); gives the name
    // items and the detail {"a":1}. The three pieces must match the sink's script text exactly,
    // spaces included.
    constexpr std::string_view head = "window.dispatchEvent(new CustomEvent(\"";
    constexpr std::string_view middle = "\",{detail:";
    constexpr std::string_view tail = "}));";
    // A failed ASSERT returns from this method, so a script of another shape fails the test and
    // adds no event. As `head` holds no closing brace, it cannot overlap `tail`, and the length
    // computed below cannot wrap under zero.
    ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
    const std::string_view body =
        std::string_view(script).substr(head.size(), script.size() - head.size() - tail.size());
    // The first match ends the name; the same text inside the detail stays part of the detail.
    const std::size_t split = body.find(middle);
    ASSERT_NE(split, std::string_view::npos);
    emitted.push_back(
        {std::string(label), std::string(body.substr(0, split)), std::string(body.substr(split + middle.size()))});
  }
  // Reports success without running the task: its effects appear only after run_posted.
  bool post_to_main_thread(std::function<void()> task) override {
    posted.push_back(std::move(task));
    return true;
  }
  void set_application_theme(desktop::ThemeChoice theme) override {
    natives.push_back("theme " + std::to_string(static_cast<int>(theme)));
  }
  // Answers false while show and set_focus answer true; all three are recorded whatever they
  // answer.
  bool unminimize(std::string_view label) override { return note("unminimize ", label, false); }
  bool show(std::string_view label) override { return note("show ", label, true); }
  bool set_focus(std::string_view label) override { return note("focus ", label, true); }
  void log_line(std::string_view line) override { logs.emplace_back(line); }
  std::optional<std::uint64_t> panel_host_window_id() override { return 3; }
  void update_panel_search_context(const ipc::SearchContext* context) override {
    natives.push_back("panel search context " + (context ? context->session_id : std::string("none")));
  }
  void update_tab_switcher(std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherState* state) override {
    // A null state is written as the session's end: window 1 with session 7 gives "switcher 1 7
    // end", and with a state "switcher 1 7 open".
    natives.push_back(fmt_window("switcher ", window) + " " + std::to_string(session) + (state ? " open" : " end"));
  }
  bool update_spaces_menu_state(std::uint64_t window, const ipc::ItemsState&) override {
    natives.push_back(fmt_window("spaces menu ", window));
    return space_theme_changed;
  }
  bool hand_outcome_to_panel(const ipc::OperationDisposition& outcome) override {
    natives.push_back("panel outcome " + outcome.operation_id);
    return true;
  }
  bool has_browser_webview(std::uint64_t window) override { return window == 1 || window == 3; }
  void apply_page_fullscreen_follow(std::uint64_t window, bool enter) override {
    natives.push_back(fmt_window(enter ? "fullscreen enter " : "fullscreen leave ", window));
  }
  void run_window_command(std::uint64_t window, std::string_view id) override {
    natives.push_back(fmt_window("window command ", window) + " " + std::string(id));
  }
  void cancel_search_provider_requests() override { natives.push_back("cancel searches"); }
  void show_focus_round_notification(std::string_view alert) override {
    natives.push_back("focus alert " + std::string(alert));
  }
  void store_recently_closed(std::uint64_t window, const std::vector<core::BoundedClosedTab>& tabs) override {
    // Only the number of tabs is kept, so a test cannot tell from this entry which tabs were
    // stored.
    natives.push_back(fmt_window("recently closed ", window) + " " + std::to_string(tabs.size()));
  }
  void start_extension_surface_task(std::uint64_t window, const core::extensions::LogicalExtensionSurface&) override {
    natives.push_back(fmt_window("extension surface ", window));
  }
  void keep_web_extension_access_request(const ipc::WebExtensionAccessRequestView& request) override {
    natives.push_back("access request kept " + request.request);
  }
  bool has_shortcut_policy_state() override { return policy_state; }
  void set_work_pane_shown(bool shown) override { natives.push_back(std::string("work pane ") + (shown ? "1" : "0")); }
  void set_feature_switch(std::string_view key, std::string_view value) override {
    natives.push_back("feature " + std::string(key) + "=" + std::string(value));
  }
  void set_ui_language(std::string_view language) override { natives.push_back("language " + std::string(language)); }
  void track_items(std::uint64_t window, const ipc::ItemsState&) override {
    natives.push_back(fmt_window("assist items ", window));
  }
  void track_tab(std::uint64_t window, const ipc::TabView&) override {
    natives.push_back(fmt_window("assist tab ", window));
  }
  void page_assist_setting_changed(std::string_view key, std::string_view value) override {
    natives.push_back("assist setting " + std::string(key) + "=" + std::string(value));
  }
  void network_consent_setting_changed(std::string_view key) override {
    natives.push_back("consent setting " + std::string(key));
  }
  bool appearance_setting_changed(std::string_view key, std::string_view value) override {
    natives.push_back("appearance setting " + std::string(key) + "=" + std::string(value));
    // Every key is recorded, but only "appearance" is answered with true.
    return key == "appearance";
  }
  void store_window_material(std::string_view material) override {
    natives.push_back("material " + std::string(material));
  }
  void set_window_controls_pinned(bool pinned) override { natives.push_back(pinned ? "pinned" : "unpinned"); }
  std::optional<std::string> saved_appearance() override { return saved; }
  // Ignores the window and leaves no entry in `natives`. Any text but exactly "dark" counts as
  // light, the empty one included.
  bool appearance_is_dark(std::optional<std::uint64_t>, std::string_view appearance) override {
    return appearance == "dark";
  }
  void apply_window_appearance(std::string_view label, bool dark) override {
    natives.push_back("appearance " + std::string(label) + (dark ? " dark" : " light"));
  }
  bool has_switch_state() override { return switch_state; }
  std::optional<desktop::PendingSwitchChange> take_pending_switch_change(std::string_view token) override {
    const auto found = pending_switches.find(token);
    if (found == pending_switches.end()) return std::nullopt;
    // Copied before the erase, which invalidates `found`. A token therefore works once: asking
    // again gives nullopt, as an unknown token does.
    auto change = found->second;
    pending_switches.erase(found);
    return change;
  }
  void set_switch_value(std::string_view key, bool value) override {
    natives.push_back("switch " + std::string(key) + (value ? "=true" : "=false"));
  }
  void abort_switch_tasks() override { natives.push_back("abort switch tasks"); }

 private:
  bool note(std::string_view what, std::string_view label, bool answer) {
    natives.push_back(std::string(what) + std::string(label));
    return answer;
  }
  // The caller's text brings its own trailing space: "spaces menu " with window 3 gives "spaces
  // menu 3".
  static std::string fmt_window(std::string_view what, std::uint64_t window) {
    return std::string(what) + std::to_string(window);
  }
};

}  // namespace shell_event_host_stand_in
