/*
 * Feeds a host under test from fields the test fills, and keeps what the host sends back. Apart
 * from `page_reading_supported` and the two clock reads, which leave no line, the port operations
 * go through `enter`, which appends a line to `calls_` and runs the hook. They then answer from a
 * script field or with a fixed result, often an empty one or a refusal. Payloads worth comparing
 * whole go into lists of their own after that, under `mutex_` again. A test fills the script,
 * passes `ports()` to the host, runs it, and reads copies of the records.
 */
#pragma once
// A scriptable stand-in for the page-assist host's ten ports: each answers what the test set and records every call
// as one line ("clear_marks t1"), in order, under its own mutex. `on_call`, when set, runs at the start of every
// operation that is not reached from inside another `on_call` on the same thread: a test that calls back into the
// host from there proves that no port is called with the host's mutex held.

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/page_assist/host/ports.hpp"

namespace nomvel::page_assist::testing {

class RecordingPorts final : public PageAssistPagePort,
                             public PageAssistSpacePort,
                             public PageAssistModelPort,
                             public PageAssistEventSink,
                             public PageAssistClock,
                             public PageAssistSettingsPort,
                             public PageAssistWorkPort,
                             public SiteStyleStore,
                             public ConversationStore,
                             public PageAssistLog,
                             public std::enable_shared_from_this<RecordingPorts> {
 public:
  // ---- Script (set before the host runs, or under `lock`) ----
  std::map<std::string, std::string, std::less<>> space_profiles;
  std::map<std::string, TurnTabFacts, std::less<>> tabs;
  std::map<std::string, std::string, std::less<>> stored_texts;  // by conversation id
  std::vector<StoredConversationRow> listed;
  bool save_answer = true;
  bool delete_answer = true;
  bool jump_answer = true;
  // The clocks stand still until a test stores a new value. They are atomic because they are read
  // without `mutex_`, so a test may move them while the host runs on another thread.
  std::atomic<std::uint64_t> monotonic{0};
  std::atomic<std::uint64_t> unix_time{1'700'000'000'000};
  std::function<void()> on_call;

  // ---- Records ----
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<ipc::page_assist::PageAssistChangedV1> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::vector<StoredConversationWrite> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_records() {
    // Empties the four records in one locked step and leaves the script as it is, so a test can
    // drop the calls of its setup phase and check just what follows.
    std::lock_guard lock(mutex_);
    calls_.clear();
    changes_.clear();
    saved_.clear();
    log_.clear();
  }

  // The ten ports over this one object.
  PageAssistHostPorts ports() {
    // The object must already be owned by a `shared_ptr`, for example from `std::make_shared`. On
    // a plain local object `shared_from_this` throws `std::bad_weak_ptr`.
    auto self = shared_from_this();
    return {self, self, self, self, self, self, self, self, self, self};
  }

  // ---- 1 ----
  bool page_reading_supported() override { return true; }
  std::optional<TurnTabFacts> tab_facts(std::string_view tab) override {
    enter("tab_facts {}", tab);
    // Locked after `enter`, not around it: `enter` takes the same non-recursive mutex and would
    // deadlock. The hook has also finished by now, so a tab it adds is found by this very call.
    std::lock_guard lock(mutex_);
    const auto found = tabs.find(tab);
    if (found == tabs.end()) return std::nullopt;
    return found->second;
  }
  asio::awaitable<TurnPageRead> read_tab_page(std::string tab, std::uint64_t) override {
    // The body of an `asio::awaitable` starts when it is awaited, so this line, like those of the
    // other coroutine ports, marks the await and not the creation of the awaitable.
    enter("read_tab_page {}", tab);
    co_return std::unexpected(TurnReadFailure::Unreadable);
  }
  asio::awaitable<std::optional<RawPageOutline>> tab_style_outline(std::string tab, std::uint64_t) override {
    enter("tab_style_outline {}", tab);
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<std::uint8_t>> mark_items(std::string tab, std::uint64_t,
                                                        std::vector<PageAssistItemMark>) override {
    enter("mark_items {}", tab);
    co_return std::vector<std::uint8_t>{};
  }
  bool jump_to_cite(std::string_view tab, std::uint64_t generation, std::uint16_t passage,
                    std::string_view quote) override {
    enter("jump_to_cite {} {} {} {}", tab, generation, passage, quote);
    return jump_answer;
  }
  void focus_marks(std::string_view tab, std::uint64_t generation, std::optional<std::uint8_t> item) override {
    // A missing item is written as 0: tab "t1", generation 4 and no item give "focus_marks t1 4
    // 0", while item 2 gives "focus_marks t1 4 2".
    enter("focus_marks {} {} {}", tab, generation, item ? static_cast<int>(*item) : 0);
  }
  void clear_marks(std::string_view tab) override { enter("clear_marks {}", tab); }
  void remove_pick_outline(std::string_view tab, std::uint64_t pick) override {
    enter("remove_pick_outline {} {}", tab, pick);
  }
  void end_picking(std::string_view tab) override { enter("end_picking {}", tab); }
  void set_site_stylesheet(std::string_view profile, std::string_view site, std::string_view) override {
    // The last argument is left out of the line, so a test can see for which profile and site this
    // was called but not with what text.
    enter("set_site_stylesheet {} {}", profile, site);
  }
  void set_tab_indicator(std::string_view tab, TabIndicator mode) override {
    // The mode is recorded as its number, so expected lines depend on the enumerator values of
    // `TabIndicator`.
    enter("set_tab_indicator {} {}", tab, static_cast<int>(mode));
  }

  // ---- 2 ----
  std::optional<std::string> profile_of_space(std::string_view space) override {
    enter("profile_of_space {}", space);
    std::lock_guard lock(mutex_);
    const auto found = space_profiles.find(space);
    if (found == space_profiles.end()) return std::nullopt;
    return found->second;
  }
  std::vector<PageAssistListedTab> tabs_of_space(std::string_view, std::string_view space) override {
    enter("tabs_of_space {}", space);
    return {};
  }
  asio::awaitable<std::optional<std::string>> open_tab(std::string, std::string, std::string address,
                                                       std::optional<std::string>, bool) override {
    enter("open_tab {}", address);
    co_return std::nullopt;
  }
  bool navigate_tab(std::string_view, std::string_view, std::string_view tab, std::string_view) override {
    enter("navigate_tab {}", tab);
    return false;
  }
  std::optional<std::string> search_address(std::string_view, std::string_view query) override {
    enter("search_address {}", query);
    return std::nullopt;
  }

  // ---- 3 ----
  asio::awaitable<PageAssistModelFor> model_for_reply(std::string profile, std::string) override {
    // Answers with a missing-key failure, so a host on these ports gets no model from here. A test
    // that needs one has to supply another model port.
    enter("model_for_reply {}", profile);
    co_return std::unexpected(
        agentic::provider_transport::lead_failure(agentic::provider_transport::LeadModelFailureKind::MissingKey));
  }

  // ---- 4 ----
  void emit_change(const ipc::page_assist::PageAssistChangedV1& change) override {
    // The short line is recorded first and the whole change is stored after the hook returns. A
    // hook that reads `changes()` during this call therefore does not find this change yet.
    enter("emit_change {} {}", change.conversation, change.seq);
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
  }

  // ---- 5 (read under the host's mutex: never calls back) ----
  std::uint64_t monotonic_ms() override { return monotonic.load(); }
  std::uint64_t unix_ms() override { return unix_time.load(); }

  // ---- 6 ----
  bool ai_enabled_for_page(const PageAssistTabFacts&) override {
    enter("ai_enabled_for_page");
    return true;
  }

  // ---- 7 ----
  asio::awaitable<std::vector<ipc::page_assist::PageAssistBringV1>> prepare_brings(std::string profile, std::string,
                                                                                   PageAssistHandOffRequest) override {
    enter("prepare_brings {}", profile);
    co_return std::vector<ipc::page_assist::PageAssistBringV1>{};
  }

  // ---- 8 ----
  std::vector<StoredPageStyle> load_site_styles(std::string_view profile) override {
    enter("load_site_styles {}", profile);
    return {};
  }
  bool save_site_styles(std::string_view profile, std::span<const StoredPageStyle>) override {
    enter("save_site_styles {}", profile);
    return true;
  }

  // ---- 9 ----
  std::vector<StoredConversationRow> list_conversations(std::string_view profile, std::uint32_t limit) override {
    enter("list_conversations {} {}", profile, limit);
    // The script is returned whole: neither the profile nor the limit filters it. A test that
    // cares about the limit checks the recorded line, such as "list_conversations p1 50".
    std::lock_guard lock(mutex_);
    return listed;
  }
  std::optional<std::string> load_conversation(std::string_view profile, std::string_view id) override {
    enter("load_conversation {} {}", profile, id);
    std::lock_guard lock(mutex_);
    // Looked up by conversation id alone. The profile appears in the recorded line but does not
    // choose the text.
    const auto found = stored_texts.find(id);
    if (found == stored_texts.end()) return std::nullopt;
    return found->second;
  }
  bool save_conversation(std::string_view profile, const StoredConversationWrite& write) override {
    enter("save_conversation {} {}", profile, write.row.id);
    std::lock_guard lock(mutex_);
    // The write is kept even when `save_answer` is false, so `saved()` lists attempts, not
    // successes. It does not feed `stored_texts` either, so a later load answers what the test
    // scripted.
    saved_.push_back(write);
    return save_answer;
  }
  bool delete_conversation(std::string_view profile, std::string_view id) override {
    enter("delete_conversation {} {}", profile, id);
    // Removes nothing from `stored_texts` or `listed`; a deleted conversation can still be loaded
    // unless the test erases it.
    return delete_answer;
  }

  // ---- 10 ----
  void log_line(std::string_view text) override {
    // The text stays out of the call line and goes to `log_`, so call lists can be compared
    // without depending on log wording.
    enter("log_line");
    std::lock_guard lock(mutex_);
    log_.emplace_back(text);
  }

 private:
  template <class... Args>
  void enter(fmt::format_string<Args...> format, Args&&... args) {
    {
      // The inner scope releases the mutex before the hook runs, which lets the hook read
      // `calls()` or reach a port again without locking it twice. Formatting copies the arguments
      // into the line, so views need not outlive the call.
      std::lock_guard lock(mutex_);
      calls_.push_back(fmt::format(format, std::forward<Args>(args)...));
    }
    static thread_local bool inside = false;
    if (!on_call || inside) return;
    inside = true;
    on_call();
    inside = false;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<ipc::page_assist::PageAssistChangedV1> changes_;
  std::vector<StoredConversationWrite> saved_;
  std::vector<std::string> log_;
};

}  // namespace nomvel::page_assist::testing
