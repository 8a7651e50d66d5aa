#pragma once
// The asynchronous settings, permission and content-blocker commands: reading one setting (storage on the blocking
// pool, the Work screenshots switch live), and the four questions to the shell (the saved site decisions, the
// blocker's status and statistics, the element picker). Each question is one at a time across the process: a
// single-flight flag is raised before the shell is asked and lowered when the reply came, the wait ended or the
// future was dropped. Every wait has a limit, so a shell that keeps a reply object never locks a command.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/desktop/command_future.hpp"

namespace nomvel::app {
class AppStorePort;
}
namespace nomvel::app::work_page {
class WorkScreenshotsSwitch;
}

namespace nomvel::desktop {

// How long each question waits for the shell, counted from the mailbox's acceptance. The reads are answered from
// the shell's own state, like the other eight-second reads; the picker waits for a person to pick an element.
inline constexpr std::chrono::seconds kSitePermissionsReplyLimit{8};
inline constexpr std::chrono::seconds kBlockerStatusReplyLimit{8};
inline constexpr std::chrono::seconds kBlockerStatsReplyLimit{8};
inline constexpr std::chrono::seconds kBlockerPickerReplyLimit{300};

// One command's process-wide flag: raised by compare-and-swap; the hold lowers it once, when lowered by hand or
// when it is destroyed (a dropped future).
class SingleFlightFlag {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() { lower(); }
    void lower() {
      if (flag_ != nullptr) std::exchange(flag_, nullptr)->raised_.store(false);
    }

   private:
    friend class SingleFlightFlag;
    explicit Hold(SingleFlightFlag* flag) : flag_(flag) {}
    SingleFlightFlag* flag_;
  };
  // None while another hold has it raised.
  std::optional<Hold> try_raise() {
    bool lowered = false;
    if (!raised_.compare_exchange_strong(lowered, true)) return std::nullopt;
    return Hold(this);
  }
  bool raised() const { return raised_.load(); }

 private:
  std::atomic<bool> raised_{false};
};

struct SettingsFutureFlags {
  SingleFlightFlag blocker_picker;
  SingleFlightFlag blocker_stats;
  SingleFlightFlag blocker_status;
  SingleFlightFlag site_permissions;
  SingleFlightFlag web_extension_retry;
};
// The process's five flags.
SettingsFutureFlags& settings_future_flags();

// `setting_get`'s answer for a key of the table from its stored text: "search.shortcuts" in its normal form (the
// empty text for a stored list that does not read), every other text unchanged; none stays none.
std::optional<std::string> normalize_search_shortcuts_value(std::string_view key, std::optional<std::string> stored);
// The read itself, on the calling thread: none for a key outside the table or without a store; "work.screenshots"
// from the switch (none without one), never from storage.
std::optional<std::string> read_setting_for_front_end(std::string_view key, app::AppStorePort* store,
                                                      const app::work_page::WorkScreenshotsSwitch* screenshots);

// A question asked: the reply's receiver, the raised flag's hold and the wait's limit.
template <class T>
struct AskedShell {
  base::ReplyReceiver<T> reply;
  SingleFlightFlag::Hold hold;
  std::chrono::seconds limit;
};
// Everything up to the send, then what the reply (none: refused, dropped or late) is answered with.
template <class T>
struct ShellQuestion {
  std::expected<AskedShell<T>, CommandAnswer> (*ask)(const CommandCall& call);
  CommandAnswer (*answer)(std::optional<T> reply);
};

// The body of a question: asked, awaited within its limit on the runtime's timer, the flag lowered, answered.
template <class T, class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_shell_question(const CommandCall& call, ShellQuestion<T> question) {
  auto asked = question.ask(call);
  if (!asked) co_return std::move(asked).error();
  auto reply = co_await app::wait_for_reply_within<T, Timer>(asked->reply, asked->limit);
  asked->hold.lower();
  co_return question.answer(reply ? std::optional<T>(std::move(*reply)) : std::nullopt);
}

// The questions, for the bodies and for tests that run them on the manual clock.
ShellQuestion<app::ShellOptionalReply> site_permissions_question();
ShellQuestion<app::ShellKind140Reply> blocker_status_question();
ShellQuestion<app::ShellOptionalReply> blocker_stats_question();
ShellQuestion<app::ShellOptionalReply> blocker_picker_question();

// The asynchronous body of one of these commands, or none for any other.
AsyncCommandBody settings_future_body(std::string_view name);

}  // namespace nomvel::desktop
