#pragma once
// The desktop's side of the page assistant: the mirror of the open tabs that the assistant's page operations read,
// the engine hooks that let page queries run (installed while AI is on, removed when it is switched off), and the
// host the page-assistant commands reach, over the page engine. Pages are reached only by posting tasks to the
// engine's UI thread; a refusal there comes back as the operation's empty answer.
//
// Only the command files, the program and their tests include this header: it brings in Asio's coroutine support.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/page_assist_commands.hpp"

namespace nomvel::engine {
class PageEngine;
}
namespace nomvel::ipc {
struct ItemsState;
struct TabView;
}  // namespace nomvel::ipc

namespace nomvel::desktop {

// A mirror holding this many tabs is emptied before a tab it does not hold enters it.
inline constexpr std::size_t kMirroredTabLimit = 4'096;

// What the assistant knows of one open tab from the shell's projections.
struct MirroredTab {
  std::string profile;               // the profile's identifier text
  std::optional<std::string> space;  // the identifier text of the Space whose projection last listed the tab
  bool loading = false;
  std::optional<std::string> address;
  std::string title;
  std::uint64_t changes = 0;  // one more for every accepted address change
  friend bool operator==(const MirroredTab&, const MirroredTab&) = default;
};

// A tab whose page address changed, with its new address.
struct MirroredTabChange {
  std::string tab;
  std::optional<std::string> address;
  friend bool operator==(const MirroredTabChange&, const MirroredTabChange&) = default;
};

class PageAssistTabMirror {
 public:
  // Refreshes the tab from its projection; the profile and the Space when the update carries them. A tab not held
  // yet enters only with a profile. Answers the change when the address differs from the one held.
  std::optional<MirroredTabChange> upsert(const ipc::TabView& view, const std::string* profile,
                                          const std::string* space);
  // Forgets every tab of the profile's Space that `listed` no longer names; answers those tabs.
  std::vector<std::string> drop_unlisted(std::string_view profile, std::string_view space,
                                         std::span<const std::string> listed);
  std::optional<MirroredTab> find(std::string_view tab) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, MirroredTab, std::less<>> tabs_;
};

// The sites whose pages the assistant never reads. The built-in list is not settled yet: until it is, no site is
// refused as sensitive.
inline constexpr std::span<const std::string_view> kBuiltInSensitiveSiteHosts{};

// Whether page queries on the address are refused: its site (the registrable domain of an "http" or "https"
// address's host) is one of the sensitive site hosts. An address without a site is not sensitive.
bool is_sensitive_page_url(std::string_view url, std::span<const std::string_view> sensitive_hosts);

// "ai.enabled" switches AI off only with the exact text "false".
bool ai_setting_switches_off(std::string_view value);

// The page-assistant host of the running program: the tab mirror, the engine hooks and the page operations the
// commands use. Conversations, replies, marks of replies and hand-offs are not kept here: those operations answer
// their refusal values.
class PageAssistDesktop final : public PageAssistHost, public std::enable_shared_from_this<PageAssistDesktop> {
 public:
  // The sensitive hosts' table outlives the host (a built-in table).
  PageAssistDesktop(std::shared_ptr<engine::PageEngine> engine, std::span<const std::string_view> sensitive_hosts);

  // Applies AI's state at start: the engine hooks installed when it is on.
  void start(bool ai_on);
  // The shell's projections of a profile's Space and of one tab.
  void mirror_items_update(const ipc::ItemsState& items);
  void mirror_tab_update(const ipc::TabView& tab);
  // A preference change: "ai.enabled" installs or removes the engine hooks.
  void apply_preference(std::string_view key, std::string_view value);
  bool ai_on() const { return ai_on_.load(); }
  const PageAssistTabMirror& mirror() const { return mirror_; }

  bool open_conversation(std::string_view, std::string_view) override { return false; }
  void close_space_assist(std::string_view) override {}
  bool stop_reply(std::string_view) override { return false; }
  bool new_conversation(std::string_view) override { return false; }
  ipc::page_assist::PageAssistHistoryV1 conversation_history(std::string_view) override { return {}; }
  bool delete_conversation(std::string_view, std::string_view) override { return false; }
  bool resume_reply(std::string_view, std::uint32_t) override { return false; }
  bool cite_into_view(std::string_view, std::uint32_t, std::uint8_t) override { return false; }
  bool focus_mark(std::string_view, std::uint32_t, std::uint16_t, std::optional<std::uint8_t>) override {
    return false;
  }
  bool decide_block(std::string_view, std::uint32_t, std::uint16_t, ipc::page_assist::PageAssistDecisionV1) override {
    return false;
  }
  HandoffStart begin_handoff(std::string_view, std::uint32_t, std::uint16_t) override {
    return HandoffStart::NotOffered;
  }
  asio::awaitable<std::optional<std::string>> start_handoff(std::string, std::uint32_t, std::uint16_t) override;

  bool detach_pick(std::string_view tab, std::uint64_t pick) override;
  void cancel_element_pick(std::string_view tab) override;
  std::optional<PageAssistPageFacts> page_facts(std::string_view tab) override;
  asio::awaitable<std::optional<std::vector<ipc::page_assist::PageAssistFaultV1>>> page_availability(
      std::string tab) override;
  asio::awaitable<PickerOutcome> pick_element(std::string tab) override;
  void keep_pick(std::string_view tab, std::uint64_t pick) override;

 private:
  void set_engine_hooks(bool on);

  std::shared_ptr<engine::PageEngine> engine_;
  std::span<const std::string_view> sensitive_hosts_;
  std::atomic<bool> ai_on_{false};
  PageAssistTabMirror mirror_;
  std::mutex picks_mutex_;
  PageAssistPicks picks_;
};

// What a finished pick read answered: the page's "P:" record with its decimal pick number "p" and readable name "l"
// (its text "t" when it has no name), or how the read ended.
PickerOutcome picker_outcome_of(const std::expected<std::string, std::uint8_t>& answer);

}  // namespace nomvel::desktop
