#include "nomvel/engine/engine_port.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/platform/freed_secret_spy.hpp"
#include "host/thread_cells.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace engine_port_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;

// A guard against a hang, never a timing: every wait ends as soon as its event happened.
constexpr auto kGuard = 10s;

constexpr ViewKey kView{1, 1};
constexpr ViewKey kProfile{2, 2};
constexpr ViewKey kOtherProfile{2, 3};
constexpr std::uint64_t kNavigationWord = 44;
constexpr std::string_view kAllowedLink = "mailto:a@b.example";

// One task the host ran: its operation and what it named.
struct Ran {
  int operation = 0;
  ViewKey view{};
  std::optional<std::string> text;
  std::uint64_t window = 0;
  std::vector<ViewKey> views;
};

// The task bodies: each task is noted, and a reply it carries is answered with a success value.
class RecordingBodies final : public PortTaskBodies {
 public:
  void run_port_task(EngineHost&, PortTask& task) override {
    if (on_task) on_task(task);
    std::visit(
        [](auto& reply) {
          using R = std::decay_t<decltype(reply)>;
          if constexpr (std::is_same_v<R, PayloadReply>) {
            if (reply) reply(PortPayload{});
          } else if constexpr (std::is_same_v<R, FlagReply>) {
            if (reply) reply(true);
          } else if constexpr (std::is_same_v<R, ByteReply>) {
            if (reply) reply(9);
          } else if constexpr (std::is_same_v<R, PreviewReply>) {
            if (reply) reply(std::vector<std::uint8_t>{1});
          }
        },
        task.call.reply);
    if (auto* charge = task.call.second_payload.get<UserContentCharge>(); charge != nullptr && settle_charges) {
      charge->settle();
    }
    if (count_only) {
      ++counted;
      return;
    }
    std::lock_guard lock(mutex);
    ran.push_back(Ran{task.operation, task.call.view, task.call.text, task.call.window, task.call.views});
  }
  std::vector<Ran> take() {
    std::lock_guard lock(mutex);
    return std::exchange(ran, {});
  }
  bool count_only = false;
  // Runs first in every task, on the UI thread (set before anything is handed over).
  std::function<void(const PortTask&)> on_task;
  std::atomic<bool> settle_charges{false};
  std::atomic<int> counted{0};

 private:
  std::mutex mutex;
  std::vector<Ran> ran;
};

// The UI-thread stand-in: a thread of its own with the real engine host installed, running the closures handed to
// it in order. It refuses closures on demand, and holds them back on demand.
class UiStandIn final : public MainLoopDispatcher {
 public:
  explicit UiStandIn(std::shared_ptr<RecordingBodies> bodies) : bodies_(std::move(bodies)) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_.emplace(std::move(*nomvel::base::Thread::start("engine-port-ui", [this, &started] {
      PreparedHostInputs inputs;
      inputs.port_tasks = bodies_;
      EXPECT_TRUE(install_host_cell(std::move(inputs)).has_value());
      started.set_value(std::this_thread::get_id());
      serve();
    })));
    ui_ = id.get();
  }
  ~UiStandIn() override { stop(); }
  // Runs what is queued and ends the thread; called from another thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      stopping_ = true;
    }
    changed_.notify_all();
    static_cast<void>(thread_->join_until(nomvel::platform::Clock::time_point::max()));
  }

  bool run_on_main_loop(MainLoopClosure closure) override {
    ++offered;
    if (refusing) return false;
    if (std::this_thread::get_id() == ui_) {
      closure();
      return true;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(closure));
    }
    changed_.notify_all();
    return true;
  }

  // Runs `body` on the UI thread after everything handed over before it, and waits for it.
  void run(std::move_only_function<void()> body) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&] {
        body();
        done.set_value();
      });
    }
    changed_.notify_all();
    ASSERT_EQ(finished.wait_for(kGuard), std::future_status::ready);
  }
  void settle() {
    run([] {});
  }
  // The host refuses every later post.
  void close_host() {
    run([] { set_host_closed(); });
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  std::atomic<bool> refusing{false};
  std::atomic<int> offered{0};

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || (!held_ && !queue_.empty()); });
      if (queue_.empty() || held_) return;
      auto closure = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      closure();
      closure = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<RecordingBodies> bodies_;
  std::optional<nomvel::base::Thread> thread_;
  std::thread::id ui_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MainLoopClosure> queue_;
  bool held_ = false;
  bool stopping_ = false;
};

// What the port is given in place of the stand-in itself. A closure still queued on the UI thread can hold the
// port's state, and so the dispatcher: were that the stand-in, the UI thread could drop the last hold on itself and
// wait in its own join. The rig alone owns the stand-in; once it is going, the port's posts are refused.
class UiHandle final : public MainLoopDispatcher {
 public:
  explicit UiHandle(const std::shared_ptr<UiStandIn>& ui) : ui_(ui) {}
  bool run_on_main_loop(MainLoopClosure closure) override {
    const std::shared_ptr<UiStandIn> ui = ui_.lock();
    return ui != nullptr && ui->run_on_main_loop(std::move(closure));
  }

 private:
  std::weak_ptr<UiStandIn> ui_;
};

// The erasure watchdog: keeps what it was started with, for a test to time out by hand.
class RecordingWatchdog final : public ErasureWatchdog {
 public:
  void start(const SharedProfileErasure& erasure) override {
    std::lock_guard lock(mutex);
    started.push_back(erasure);
  }
  void stop(const SharedProfileErasure& erasure) override {
    std::lock_guard lock(mutex);
    stopped.push_back(erasure);
  }
  std::mutex mutex;
  std::vector<SharedProfileErasure> started;
  std::vector<SharedProfileErasure> stopped;
};

class RecordingLauncher final : public ExternalLinkLauncher {
 public:
  bool launch(std::string_view link) override {
    std::lock_guard lock(mutex);
    argv.push_back({"open", std::string(link)});
    return answer;
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> argv;
  bool answer = true;
};

// A port over a fresh registry, sink and UI thread, with the view registered under its profile.
struct Rig {
  // First, so that they outlive the UI thread that may still report into them.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<EngineEventKind> events;
  std::vector<std::uint64_t> serials;  // the serial of each view report among them

  explicit Rig(std::bitset<kEnginePortOperationCount + 1> unperformed = {}) {
    EnginePortParts parts;
    parts.unperformed = unperformed;
    parts.dispatcher = std::make_shared<UiHandle>(ui);
    parts.event_router = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      std::lock_guard lock(mutex);
      events.push_back(event.kind());
      if (const auto* report = event.as<ViewReport>()) serials.push_back(report->serial);
    };
    parts.registry = registry;
    parts.sink = sink;
    parts.failure = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      failures.emplace_back(text);
    };
    parts.links = launcher;
    parts.erasure_watchdog = watchdog;
    parts.capabilities = 0x25;
    port.emplace(std::move(parts));
    std::lock_guard lock(registry->mutex);
    live = *register_view(registry->state, kView, kProfile);
  }
  void end_view() {
    std::lock_guard lock(registry->mutex);
    retire_view(registry->state, kView);
  }
  void refuse_view_profile() {
    std::lock_guard lock(registry->mutex);
    ASSERT_TRUE(refuse_profile(registry->state, kProfile));
  }
  void close_registry() {
    std::lock_guard lock(registry->mutex);
    close_view_registry(registry->state);
  }
  std::vector<std::string> failure_texts() {
    std::lock_guard lock(mutex);
    return failures;
  }
  std::vector<EngineEventKind> event_kinds() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::uint64_t> event_serials() {
    std::lock_guard lock(mutex);
    return serials;
  }

  std::shared_ptr<RecordingBodies> bodies = std::make_shared<RecordingBodies>();
  std::shared_ptr<UiStandIn> ui = std::make_shared<UiStandIn>(bodies);
  // Ends the UI thread from the test's own, once the port is gone and before the stand-in goes.
  struct UiStop {
    std::shared_ptr<UiStandIn> ui;
    ~UiStop() { ui->stop(); }
  } ui_stop{ui};
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<RecordingWatchdog> watchdog = std::make_shared<RecordingWatchdog>();
  SharedViewRegistry registry = new_view_registry();
  SharedCallerSink sink = new_caller_sink();
  std::optional<EnginePort> port;
  ViewLiveFlag live;
};

// What the replies of a call were given, as text ("none", "false", "true", a number, "some").
struct Replies {
  std::mutex mutex;
  std::vector<std::string> given;
  void note(std::string text) {
    std::lock_guard lock(mutex);
    given.push_back(std::move(text));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(given, {});
  }
  PayloadReply payload() {
    return [this](std::optional<PortPayload> p) { note(p ? "some" : "none"); };
  }
  FlagReply flag() {
    return [this](bool f) { note(f ? "true" : "false"); };
  }
  ByteReply byte() {
    return [this](std::uint8_t b) { note(std::to_string(b)); };
  }
  PreviewReply preview() {
    return [this](std::optional<std::vector<std::uint8_t>> p) { note(p ? "some" : "none"); };
  }
};

// The answer of a call as one number: a `PortAnswer`, 1/0 for true/false, the byte answered, or -1 for none.
int flag(bool f) { return f ? 1 : 0; }
int answer(PortAnswer a) { return static_cast<int>(a); }

// Calls operation `n` with arguments that pass every bound, naming the rig's view and profile.
int invoke(EnginePort& port, int n, Replies& replies) {
  const ViewKey v = kView;
  const ViewKey p = kProfile;
  const ViewKey views[] = {kView};
  switch (n) {
    case 1: return flag(port.replace_host_snapshot({}));
    case 2: return flag(port.set_view_muted_unchecked(v, true));
    case 3: return flag(port.attach_profile_record(p, {}));
    case 4: return flag(port.release_profile_record({}, p, true));
    case 5: return flag(port.settle_pending_completion({}, {}));
    case 6: return flag(port.run_element_picker(v, {}));
    case 7: return flag(port.replace_profile_scriptlets({}, p));
    case 8: port.note_profile_checked(); return -1;
    case 9: return flag(port.replace_profile_site_set(p, {}));
    case 10: return flag(port.replace_download_site_rules(p, {}));
    case 11: port.prepare_spare_view(p, {}, replies.payload()); return -1;
    case 12: port.prepare_spare_view_with_options(p, {}, replies.flag()); return -1;
    case 13: return flag(port.replace_profile_style_rules(p, {}, "rules"));
    case 14: return flag(port.clear_profile_browsing_data(p, {}, replies.byte()));
    case 15: return flag(port.control_download(7, 1));
    case 16: return flag(port.create_view({9, 9}, p, "https://a.example/", {}));
    case 17: return flag(port.create_view_flagged({9, 9}, p, "https://a.example/", {}));
    case 18: return flag(port.transfer_view_to_window(v, 3, replies.byte()));
    case 19: return flag(port.navigate_view(v, "https://a.example/", kNavigationWord));
    case 20: return answer(port.acknowledge_view_presentation(v, 1));
    case 21: return answer(port.reload_view(v));
    case 22: return answer(port.reload_view_ignoring_cache(v));
    case 23: return answer(port.stop_view_loading(v));
    case 24: return answer(port.go_back(v));
    case 25: return answer(port.go_forward(v));
    case 26: return answer(port.query_navigation_history(v, 4));
    case 27: return answer(port.go_to_history_entry(v, 1, "https://a.example/"));
    case 28: return flag(port.request_tab_preview(v, {}, replies.preview()));
    case 29: return answer(port.close_view(v));
    case 30: {
      ContentLayout layout;
      layout.views = {v};
      return answer(port.apply_content_layout(3, std::move(layout)));
    }
    case 31: return answer(port.update_drop_indicator(3, {}));
    case 32: return answer(port.update_resize_guide(3, {}));
    case 33: return answer(port.set_chrome_stacking(3, 1, {}, true));
    case 34: return answer(port.note_window_chrome(3, 5));
    case 35: return answer(port.set_view_zoom(v, 1.5, 1));
    case 36: return answer(port.set_view_muted(v, true));
    case 37: return flag(port.capability_query_a());
    case 38: return answer(port.watch_view_media(v));
    case 39: return answer(port.control_view_media(v, kMediaActionSeek, 12.5));
    case 40: return answer(port.find_in_page(v, "needle"));
    case 41: return flag(port.show_store_button(v, {}));
    case 42: return answer(port.unsupported_operation_a());
    case 43: return answer(port.extract_page_html(v));
    case 44: return answer(port.show_save_as_ui(v));
    case 45: return answer(port.unsupported_operation_b());
    case 46: return port.zero_query();
    case 47: return answer(port.unsupported_operation_c());
    case 48: return answer(port.discard_password_capture(v));
    case 49: return answer(port.pull_view_cosmetics(v));
    case 50: return answer(port.watch_view_favicon(v, "https://a.example/icon.png"));
    case 51: return flag(port.capability_query_b());
    case 52: return flag(port.discard_tab_view(v, 5));
    case 53: return flag(port.begin_discard_probe(v, 5));
    case 54: return flag(port.end_discard_probe(v, 5));
    case 55: return flag(port.erase_discard_restoration(p, true, v, 1));
    case 56: return answer(port.show_print_ui(v));
    case 57: return answer(port.open_devtools_window(v));
    case 58: return answer(port.open_link_externally(kAllowedLink));
    case 59: return answer(port.admit_user_content(1, p, 1, PortPayload::of(nomvel::core::UserContentSet{})));
    case 60: port.set_shortcut_policy({}); return -1;
    case 61: port.set_proxy_settings(false, "proxy.example", 3128); return -1;
    case 62: return flag(port.keep_spare_profile(p, 1));
    case 63: return flag(port.reapply_content_policies());
    case 64: return flag(port.discard_tab_views(views, 5));
    case 65: return flag(port.set_content_policy_enabled(true));
    case 66: return flag(port.import_cookies({}));
    case 67: return answer(port.apply_extension_browser_surface(p, {}));
    case 68: return answer(port.start_profile_extensions(p, {}));
    case 69: return answer(port.close_extension_surface({4, 4}, {4, 5}));
    case 70: return answer(port.handle_extension_window_request({}));
    case 71: return answer(port.unsupported_operation_d());
    case 72: return answer(port.open_extension_popup({4, 4}, p, {}));
    case 73: return answer(port.extension_data_answer({}));
    case 74: return answer(port.extension_data_change({}));
    case 75: return answer(port.query_extension_window(p, {{4, 4}}));
    case 76: return answer(port.query_extension_tabs(p, {}));
    case 77: return answer(port.settle_extension_browser_request({}, {}));
    case 78: return answer(port.unsupported_operation_e());
    case 79: return answer(port.check_view_site(v, "https://a.example"));
    case 80: return answer(port.pull_content_styles(v, "https://a.example/"));
    case 81: return answer(port.query_view_cookies(v, {}, replies.payload()));
    case 82: return answer(port.answer_download_site_request(v, 6, true));
    case 83: return answer(port.end_unresponsive_page(v));
    case 84: return flag(port.capability_query_c());
    case 85: return answer(port.decide_automatic_pip(v, true));
    case 86: return flag(port.decide_automatic_pip_everywhere());
    case 87: return answer(port.refresh_view_presentation(v));
    case 88: return answer(port.unsupported_operation_f());
    case 89: return answer(port.set_content_rule_policy(p, {}, {}));
    case 90: return flag(port.is_engine_ready());
    case 91: return port.engine_capabilities();
    case 92: port.erase_profile(p, [&replies](std::uint8_t outcome) { replies.note(std::to_string(outcome)); }); return -1;
    case 93: return flag(port.begin_native_cleanup(replies.flag()));
  }
  ADD_FAILURE() << "no operation " << n;
  return -1;
}

// What a handed-over or refused operation answers in its form.
int handed(const PortOperation& row, bool accepted) {
  switch (row.answer) {
    case PortAnswerForm::Answer: return accepted ? 0 : 1;
    case PortAnswerForm::Flag: return accepted ? 1 : 0;
    default: return -1;
  }
}

// The failure value a reply operation's reply gets.
std::string failure_value(int n) {
  switch (n) {
    case 12:
    case 93: return "false";
    case 14: return "3";
    case 18: return "0";
    default: return "none";
  }
}
std::string success_value(int n) {
  switch (n) {
    case 12:
    case 93: return "true";
    case 14:
    case 18: return "9";
    default: return "some";
  }
}
bool carries_reply(int n) { return n == 11 || n == 12 || n == 14 || n == 18 || n == 28 || n == 81 || n == 93; }

// The fixed answers and the port-local rows, by number.
int fixed_answer(int n) {
  switch (n) {
    case 37:
    case 51:
    case 84: return 1;
    case 42:
    case 45:
    case 47:
    case 71:
    case 73:
    case 74:
    case 77:
    case 78:
    case 88: return 2;
    case 34:
    case 46:
    case 90: return 0;  // not ready: nothing announced yet
    case 91: return 0x25;
    default: return -1;
  }
}

bool view_checked(PortCheck check) {
  return check == PortCheck::View || check == PortCheck::ViewNoProbe || check == PortCheck::ViewList;
}
bool profile_checked(PortCheck check) {
  return check == PortCheck::Profile || check == PortCheck::ProfileAndLedger;
}

enum class Scenario { LiveView, ClosedView, RefusedProfile, RefusedLoop, RefusedPost, Unperformed };
const char* name_of(Scenario s) {
  switch (s) {
    case Scenario::LiveView: return "live view";
    case Scenario::ClosedView: return "closed view";
    case Scenario::RefusedProfile: return "refused profile";
    case Scenario::RefusedLoop: return "refused main-loop hand-off";
    case Scenario::RefusedPost: return "refused host post";
    case Scenario::Unperformed: return "a row the bodies do not carry out";
  }
  return "";
}

TEST(EnginePortTable, HoldsTheNinetyThreeOperationsInOrder) {
  ASSERT_EQ(kEnginePortOperations.size(), 93u);
  for (std::size_t i = 0; i < kEnginePortOperations.size(); ++i) {
    EXPECT_EQ(kEnginePortOperations[i].number, i + 1);
    EXPECT_FALSE(kEnginePortOperations[i].name.empty());
  }
  EXPECT_EQ(port_operation(29).task_class, HostTaskClass::ViewClose);
  EXPECT_EQ(port_operation(29).key, HostTaskKeyKind::RetireView);
  EXPECT_EQ(port_operation(92).task_class, HostTaskClass::ProfileErasure);
  EXPECT_EQ(port_operation(93).task_class, HostTaskClass::Closing);
  EXPECT_EQ(port_operation(54).key, HostTaskKeyKind::DiscardCompletion);
  EXPECT_EQ(port_operation(55).key, HostTaskKeyKind::DiscardRestorationErasure);
}

// Every row, in each of the five situations the port must tell apart.
TEST(EnginePortTable, EveryRowAnswersAndReportsByItsCheckAndFamily) {
  for (const Scenario scenario :
       {Scenario::LiveView, Scenario::ClosedView, Scenario::RefusedProfile, Scenario::RefusedLoop,
        Scenario::RefusedPost, Scenario::Unperformed}) {
    for (const PortOperation& row : kEnginePortOperations) {
      const int n = row.number;
      if (n == 92) continue;  // an erasure's reply waits for its outcome: see the erasure cases
      SCOPED_TRACE(std::string(name_of(scenario)) + ": " + std::to_string(n) + " " + std::string(row.name));
      std::bitset<kEnginePortOperationCount + 1> unperformed;
      if (scenario == Scenario::Unperformed) unperformed.set(static_cast<std::size_t>(n));
      Rig rig(unperformed);
      Replies replies;
      switch (scenario) {
        case Scenario::ClosedView: rig.end_view(); break;
        case Scenario::RefusedProfile: rig.refuse_view_profile(); break;
        case Scenario::RefusedLoop: rig.ui->refusing = true; break;
        case Scenario::RefusedPost: rig.ui->close_host(); break;
        case Scenario::LiveView:
        case Scenario::Unperformed: break;
      }
      const int got = invoke(*rig.port, n, replies);
      rig.ui->settle();
      const auto ran = rig.bodies->take();
      const auto failures = rig.failure_texts();
      const auto events = rig.event_kinds();
      const auto given = replies.take();

      if (row.family == PortFamily::Local) {
        EXPECT_EQ(got, fixed_answer(n));
        EXPECT_EQ(rig.ui->offered, 0);
        EXPECT_TRUE(ran.empty());
        continue;
      }

      // Closing retires the id whatever the registry holds, so no check refuses it. A row nothing carries out is
      // refused as a check would refuse it, but for the port's own links and the rows with admissions of their own.
      const bool own_admission = n == 29 || n == 30 || n == 59 || n == 92;
      const bool refused_by_check =
          (scenario == Scenario::Unperformed && row.family != PortFamily::Link && !own_admission) ||
          (n != 29 && ((scenario == Scenario::ClosedView && view_checked(row.check)) ||
                       (scenario == Scenario::RefusedProfile &&
                        (view_checked(row.check) || profile_checked(row.check) || row.check == PortCheck::Register)) ||
                       (n == 30 && (scenario == Scenario::ClosedView || scenario == Scenario::RefusedProfile))));
      const bool refused_by_loop = scenario == Scenario::RefusedLoop;
      const bool accepted = !refused_by_check && !refused_by_loop;
      EXPECT_EQ(got, handed(row, accepted));
      EXPECT_EQ(rig.ui->offered, refused_by_check ? 0 : 1);

      const bool posts = row.family != PortFamily::Link;
      const bool runs = accepted && scenario != Scenario::RefusedPost;
      if (posts && runs) {
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].operation, n);
        if ((view_checked(row.check) && row.check != PortCheck::ViewList) || n == 29) {
          EXPECT_EQ(ran[0].view, kView);
        }
      } else {
        EXPECT_TRUE(ran.empty());
      }
      if (row.family == PortFamily::Link) {
        std::lock_guard lock(rig.launcher->mutex);
        EXPECT_EQ(rig.launcher->argv.size(), accepted ? 1u : 0u);
      }

      // The family's report when the host refused the task; nothing in every other case.
      std::vector<std::string> expected_failures;
      std::vector<EngineEventKind> expected_events;
      if (accepted && scenario == Scenario::RefusedPost) {
        if (row.family == PortFamily::View) expected_failures = {std::string(kActiveItemNotAdmitted)};
        if (n == 31) expected_failures = {std::string(kDropIndicatorNotAdmitted)};
        if (n == 32) expected_failures = {std::string(kResizeGuideNotAdmitted)};
        if (n == 33) expected_failures = {std::string(kChromeStackingNotAdmitted)};
        if (n == 19) expected_events = {EngineEventKind::NavigationSettled};
        if (n == 53) expected_events = {EngineEventKind::WakeSettled};
        if (n == 29) expected_failures = {std::string(kCloseNotAdmittedByHost)};
        if (n == 30) expected_failures = {std::string(kLayoutNotAdmittedByHost)};
        if (n == 55) expected_failures = {std::string(kRestorationErasureNotAdmittedByHost)};
        if (n == 60) expected_failures = {std::string(kShortcutPolicyNotAdmittedByHost)};
        if (n == 89) expected_failures = {std::string(kContentRulePolicyNotAdmittedByHost)};
        if (n == 67) expected_failures = {std::string(kExtensionSurfaceNotAdmittedByHost)};
        if (n == 59) expected_failures = {std::string(kUserContentNotAdmittedByHost)};
        if (n == 16 || n == 17) expected_events = {EngineEventKind::ViewCreationFailed};
      }
      if (scenario == Scenario::RefusedLoop) {
        if (n == 29) expected_failures = {std::string(kCloseNotAdmittedByLoop)};
        if (n == 30) expected_failures = {std::string(kLayoutRejectedByLoop)};
        if (n == 55) expected_failures = {std::string(kRestorationErasureNotAdmittedByLoop)};
        if (n == 60) expected_failures = {std::string(kShortcutPolicyNotAdmittedByLoop)};
        if (n == 89) expected_failures = {std::string(kContentRulePolicyNotAdmittedByLoop)};
      }
      EXPECT_EQ(failures, expected_failures);
      EXPECT_EQ(events, expected_events);
      // A navigation that did not start is answered under its request word.
      if (n == 19 && !expected_events.empty()) {
        EXPECT_EQ(rig.event_serials(), std::vector<std::uint64_t>{kNavigationWord});
      }

      // Replies: the task's success, the failure value when the hand-off or the post was refused, the refusal of
      // 14 and 81 only when their check refused, and nothing when their task was dropped.
      std::vector<std::string> expected_replies;
      if (carries_reply(n)) {
        const bool slot = row.family == PortFamily::Reply;
        if (runs) {
          expected_replies = {success_value(n)};
        } else if (refused_by_check) {
          expected_replies = {failure_value(n)};
        } else if (slot) {
          expected_replies = {failure_value(n)};
        }
      }
      EXPECT_EQ(given, expected_replies);
      if ((n == 16 || n == 17) && scenario == Scenario::RefusedLoop) {
        std::lock_guard lock(rig.registry->mutex);
        EXPECT_FALSE(rig.registry->state.views.contains(ViewKey{9, 9}));
      }
      if (n == 53 && !runs) {
        std::lock_guard lock(rig.registry->mutex);
        const auto it = rig.registry->state.views.find(kView);
        if (it != rig.registry->state.views.end()) {
          EXPECT_FALSE(it->second.pending_discard);
        }
      }
    }
  }
}

TEST(EnginePortClose, AClosedViewIsRetiredForGoodAndACloseFromInsideADeliveryIsTerminal) {
  Rig rig;
  EXPECT_EQ(rig.port->close_view(kView), PortAnswer::Handed);
  {
    std::lock_guard lock(rig.registry->mutex);
    EXPECT_FALSE(register_view(rig.registry->state, kView, kProfile));
  }
  EXPECT_EQ(rig.port->reload_view(kView), PortAnswer::Refused);
  rig.ui->settle();
  ASSERT_EQ(rig.bodies->take().size(), 1u);

  // An id never registered is still retired, and its close still handed over.
  constexpr ViewKey never{8, 8};
  EXPECT_EQ(rig.port->close_view(never), PortAnswer::Handed);
  {
    std::lock_guard lock(rig.registry->mutex);
    EXPECT_FALSE(register_view(rig.registry->state, never, kProfile));
  }
  rig.ui->settle();
  const auto closed = rig.bodies->take();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].operation, 29);
  EXPECT_EQ(closed[0].view, never);
  EXPECT_TRUE(rig.failure_texts().empty());

  Rig inside;
  ASSERT_TRUE(raise_sink_delivery_depth());
  EXPECT_EQ(inside.port->close_view(kView), PortAnswer::Refused);
  ASSERT_TRUE(lower_sink_delivery_depth());
  EXPECT_EQ(inside.failure_texts(), std::vector<std::string>{std::string(kCloseReentered)});
  EXPECT_EQ(inside.port->reload_view(kView), PortAnswer::Refused);
  EXPECT_EQ(inside.ui->offered, 0);
}

// ---- Content layouts ---------------------------------------------------------------------------------------------

ContentLayout layout_of(std::vector<ViewKey> views) {
  ContentLayout layout;
  layout.views = std::move(views);
  return layout;
}

TEST(EnginePortLayout, OnlyTheNewestLayoutOfAWindowIsPostedAndASplitViewPlacesItsLeaves) {
  Rig rig;
  constexpr ViewKey second{1, 2};
  {
    std::lock_guard lock(rig.registry->mutex);
    ASSERT_TRUE(register_view(rig.registry->state, second, kProfile));
  }
  rig.ui->hold(true);
  EXPECT_EQ(rig.port->apply_content_layout(3, layout_of({kView})), PortAnswer::Handed);
  ContentLayout split;
  split.split = nomvel::core::SplitTree::leaf(nomvel::core::ids::ItemId(nomvel::core::Ulid{1, 1}));
  ASSERT_TRUE(nomvel::core::split_tree_insert_beside(*split.split, nomvel::core::ids::ItemId(nomvel::core::Ulid{1, 1}),
                                                     nomvel::core::ids::ItemId(nomvel::core::Ulid{1, 2}),
                                                     nomvel::core::SplitAxis::SideBySide, false));
  EXPECT_EQ(rig.port->apply_content_layout(3, std::move(split)), PortAnswer::Handed);
  EXPECT_EQ(rig.port->apply_content_layout(4, layout_of({second})), PortAnswer::Handed);
  EXPECT_EQ(rig.ui->queued(), 1u);  // one drain for all three
  rig.ui->hold(false);
  rig.ui->settle();
  const auto ran = rig.bodies->take();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].window, 3u);
  EXPECT_EQ(ran[0].views, (std::vector<ViewKey>{kView, second}));
  EXPECT_EQ(ran[1].window, 4u);
  // A later layout schedules a drain of its own.
  EXPECT_EQ(rig.port->apply_content_layout(3, layout_of({kView})), PortAnswer::Handed);
  rig.ui->settle();
  EXPECT_EQ(rig.bodies->take().size(), 1u);
}

// A tab preview the shell asked for after a layout, but before the layout's drain ran, is captured first: the image
// is of what the tab showed before the layout changed its window. It is answered once, by that capture alone.
TEST(EnginePortLayout, APreviewWaitingWhenTheLayoutsDrainRunsIsCapturedBeforeTheLayouts) {
  Rig rig;
  std::mutex order_mutex;
  std::vector<int> order;
  rig.bodies->on_task = [&](const PortTask& task) {
    std::lock_guard lock(order_mutex);
    order.push_back(task.operation);
  };
  Replies replies;
  rig.ui->hold(true);
  ASSERT_EQ(rig.port->apply_content_layout(3, layout_of({kView})), PortAnswer::Handed);
  ASSERT_TRUE(rig.port->request_tab_preview(kView, {}, replies.preview()));
  rig.ui->hold(false);
  rig.ui->settle();
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{28, 30}));
  EXPECT_EQ(replies.take(), std::vector<std::string>{"some"});
}

TEST(EnginePortLayout, TooManyLeavesAnEndedViewOrASixtyFifthWindowAreRefused) {
  Rig rig;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rig.port->apply_content_layout(3, layout_of(std::vector<ViewKey>(1'025, kView))), PortAnswer::Refused);
  EXPECT_EQ(rig.port->apply_content_layout(3, layout_of({kView, ViewKey{7, 7}})), PortAnswer::Refused);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kLayoutNamedEndedView) + "\n" +
                                                        std::string(kLayoutNamedEndedView) + "\n");
  EXPECT_EQ(rig.ui->offered, 0);

  rig.ui->hold(true);
  for (std::uint64_t window = 0; window < 64; ++window) {
    ASSERT_EQ(rig.port->apply_content_layout(window, layout_of({kView})), PortAnswer::Handed);
  }
  EXPECT_EQ(rig.port->apply_content_layout(64, layout_of({kView})), PortAnswer::Refused);
  EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(kLayoutWindowBound)});
  rig.ui->hold(false);
  rig.ui->settle();
  EXPECT_TRUE(rig.bodies->take().empty());  // the table was emptied and the registry closed
}

// A layout handed over while the drain runs (here from inside a layout task) waits for exactly one more drain; when
// the loop refuses that drain, the engine fails.
TEST(EnginePortLayout, LayoutsArrivingDuringADrainScheduleOneMoreDrain) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the next drain refused" : "the next drain taken");
    Rig rig;
    bool arrived = false;
    rig.bodies->on_task = [&](const PortTask& task) {
      if (task.operation != 30 || std::exchange(arrived, true)) return;
      EXPECT_EQ(rig.port->apply_content_layout(4, layout_of({kView})), PortAnswer::Handed);
      EXPECT_EQ(rig.port->apply_content_layout(5, layout_of({kView})), PortAnswer::Handed);
      rig.ui->refusing = refuse;
    };
    EXPECT_EQ(rig.port->apply_content_layout(3, layout_of({kView})), PortAnswer::Handed);
    rig.ui->settle();
    EXPECT_EQ(rig.ui->offered, 2) << "the first drain and one more";
    std::vector<std::uint64_t> windows;
    for (const Ran& ran : rig.bodies->take()) windows.push_back(ran.window);
    if (refuse) {
      EXPECT_EQ(windows, std::vector<std::uint64_t>{3});
      EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(kCoalescedLayoutRejectedByLoop)});
      rig.ui->refusing = false;
      EXPECT_EQ(rig.port->apply_content_layout(3, layout_of({kView})), PortAnswer::Refused) << "the registry closed";
    } else {
      EXPECT_EQ(windows, (std::vector<std::uint64_t>{3, 4, 5}));
      EXPECT_TRUE(rig.failure_texts().empty());
      // The table is idle again: the next layout schedules a drain of its own.
      EXPECT_EQ(rig.port->apply_content_layout(3, layout_of({kView})), PortAnswer::Handed);
      rig.ui->settle();
      EXPECT_EQ(rig.ui->offered, 3);
    }
  }
}

// ---- Bounds ------------------------------------------------------------------------------------------------------

// Calls `operation` on another thread while this one holds the registry: an answer proves it locked nothing.
PortAnswer without_registry(Rig& rig, std::function<PortAnswer(EnginePort&)> operation) {
  std::unique_lock lock(rig.registry->mutex);
  auto answered = std::async(std::launch::async, [&] { return operation(*rig.port); });
  EXPECT_EQ(answered.wait_for(kGuard), std::future_status::ready);
  return answered.get();
}

TEST(EnginePortBounds, OutOfBoundArgumentsAreRefusedWithoutTheRegistry) {
  Rig rig;
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double factor : {0.299, 3.001, inf, -inf, nan}) {
    SCOPED_TRACE(factor);
    EXPECT_EQ(without_registry(rig, [&](EnginePort& p) { return p.set_view_zoom(kView, factor, 1); }),
              PortAnswer::Refused);
  }
  for (const double seek : {inf, -inf, nan}) {
    EXPECT_EQ(without_registry(rig, [&](EnginePort& p) { return p.control_view_media(kView, kMediaActionSeek, seek); }),
              PortAnswer::Refused);
  }
  const std::string too_long_find(1'025, 'a');
  const std::string too_long_icon(2'049, 'a');
  EXPECT_EQ(without_registry(rig, [&](EnginePort& p) { return p.find_in_page(kView, ""); }), PortAnswer::Refused);
  EXPECT_EQ(without_registry(rig, [&](EnginePort& p) { return p.find_in_page(kView, too_long_find); }),
            PortAnswer::Refused);
  EXPECT_EQ(without_registry(rig, [&](EnginePort& p) { return p.watch_view_favicon(kView, too_long_icon); }),
            PortAnswer::Refused);
  EXPECT_EQ(rig.ui->offered, 0);

  // The bounds themselves pass, and a media action without a position needs none.
  const std::string longest_find(1'024, 'a');
  const std::string longest_icon(2'048, 'a');
  EXPECT_EQ(rig.port->set_view_zoom(kView, 0.3, 1), PortAnswer::Handed);
  EXPECT_EQ(rig.port->set_view_zoom(kView, 3.0, 1), PortAnswer::Handed);
  EXPECT_EQ(rig.port->find_in_page(kView, std::nullopt), PortAnswer::Handed);
  EXPECT_EQ(rig.port->find_in_page(kView, longest_find), PortAnswer::Handed);
  EXPECT_EQ(rig.port->watch_view_favicon(kView, longest_icon), PortAnswer::Handed);
  EXPECT_EQ(rig.port->control_view_media(kView, 0, nan), PortAnswer::Handed);
  rig.ui->settle();
  EXPECT_EQ(rig.bodies->take().size(), 6u);
}

// ---- Liveness ----------------------------------------------------------------------------------------------------

TEST(EnginePortLiveness, AClosedRegistryRefusesViewsAndProfilesWhileFixedAnswersGoOn) {
  Rig rig;
  {
    std::lock_guard lock(rig.registry->mutex);
    rig.registry->state.ready_announced = true;
  }
  rig.close_registry();
  Replies replies;
  for (const PortOperation& row : kEnginePortOperations) {
    if (!view_checked(row.check) && !profile_checked(row.check)) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(invoke(*rig.port, row.number, replies), handed(row, false));
  }
  EXPECT_EQ(rig.ui->offered, 0);
  EXPECT_TRUE(rig.port->is_engine_ready());
  EXPECT_EQ(rig.port->unsupported_operation_a(), PortAnswer::Unsupported);
}

TEST(EnginePortLiveness, AViewThatEndsAfterTheHandOffGetsNoTaskAndNoReport) {
  Rig rig;
  rig.ui->hold(true);
  EXPECT_EQ(rig.port->reload_view(kView), PortAnswer::Handed);
  EXPECT_EQ(rig.port->update_drop_indicator(3, {}), PortAnswer::Handed);
  rig.end_view();
  rig.ui->hold(false);
  rig.ui->settle();
  const auto ran = rig.bodies->take();
  ASSERT_EQ(ran.size(), 1u);  // the window operation names no view
  EXPECT_EQ(ran[0].operation, 31);
  EXPECT_TRUE(rig.failure_texts().empty());
}

// Keeps the closure it is handed, for the test to run where it likes.
class KeepingDispatcher final : public MainLoopDispatcher {
 public:
  bool run_on_main_loop(MainLoopClosure closure) override {
    kept = std::move(closure);
    return true;
  }
  MainLoopClosure kept;
};

TEST(EnginePortLiveness, AClosureWhoseViewEndedAfterTheHandOffPostsNothing) {
  Rig rig;
  auto keeping = std::make_shared<KeepingDispatcher>();
  EnginePortParts parts;
  parts.dispatcher = keeping;
  parts.registry = rig.registry;
  parts.sink = rig.sink;
  EnginePort port(std::move(parts));
  EXPECT_EQ(port.reload_view(kView), PortAnswer::Handed);
  rig.end_view();
  std::optional<std::size_t> queued;
  rig.ui->run([&] {
    // Inside a running task a post waits in the host queue, where it can be counted.
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost&) {
      keeping->kept();
      queued = host_cells::queue().try_borrow()->size();
    }));
  });
  EXPECT_EQ(queued, 0u);
  keeping->kept = nullptr;  // the kept closure holds the port, which holds this dispatcher
}

TEST(EnginePortLiveness, AViewThatEndsBeforeItsTaskRunsIsLeftAlone) {
  Rig rig;
  // Posted from inside a running task, the second task waits in the host queue; the view ends in between.
  rig.ui->run([&] {
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost&) {
      EXPECT_EQ(rig.port->reload_view(kView), PortAnswer::Handed);
      rig.end_view();
    }));
  });
  EXPECT_TRUE(rig.bodies->take().empty());
  EXPECT_TRUE(rig.failure_texts().empty());
}

TEST(EnginePortLiveness, AViewEndedBetweenTheHandOffAndARefusedPostIsNotReported) {
  Rig rig;
  rig.ui->close_host();
  rig.ui->hold(true);
  EXPECT_EQ(rig.port->go_back(kView), PortAnswer::Handed);
  rig.end_view();
  rig.ui->hold(false);
  rig.ui->settle();
  EXPECT_TRUE(rig.failure_texts().empty());
  // A live one is: the registry closes with the report.
  Rig live;
  live.ui->close_host();
  EXPECT_EQ(live.port->go_back(kView), PortAnswer::Handed);
  live.ui->settle();
  EXPECT_EQ(live.failure_texts(), std::vector<std::string>{std::string(kActiveItemNotAdmitted)});
  EXPECT_EQ(live.port->go_back(kView), PortAnswer::Refused);
}

// The navigation relay: an item closed before the relay runs gets no task and no answer, whether the host would have
// taken the task or refused it; a live item whose task is refused hears kind 21 under its request word.
TEST(EnginePortLiveness, ANavigationOfAClosedItemPostsAndSendsNothing) {
  struct Case {
    const char* name;
    bool host_refuses;
    bool item_closed;
    std::vector<EngineEventKind> events;
  };
  const Case cases[] = {
      {"closed, host open", false, true, {}},
      {"closed, host refusing", true, true, {}},
      {"live, host refusing", true, false, {EngineEventKind::NavigationSettled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.host_refuses) rig.ui->close_host();
    rig.ui->hold(true);
    EXPECT_TRUE(rig.port->navigate_view(kView, "https://a.example/", 41));
    if (c.item_closed) rig.end_view();
    rig.ui->hold(false);
    rig.ui->settle();
    EXPECT_TRUE(rig.bodies->take().empty());
    EXPECT_EQ(rig.event_kinds(), c.events);
    if (!c.events.empty()) EXPECT_EQ(rig.event_serials(), std::vector<std::uint64_t>{41});
    EXPECT_TRUE(rig.failure_texts().empty());
  }
}

// ---- Threads -----------------------------------------------------------------------------------------------------

TEST(EnginePortThreads, DiscardingManyViewsHandsNothingOverPastItsBounds) {
  Rig rig;
  std::vector<ViewKey> many(1'025, kView);
  EXPECT_FALSE(rig.port->discard_tab_views(many, 1));
  many.resize(1'024);
  {
    std::lock_guard lock(rig.registry->mutex);
    ASSERT_TRUE(refuse_profile(rig.registry->state, kOtherProfile));  // not the listed views' profile
  }
  EXPECT_FALSE(rig.port->discard_tab_views(many, 1));
  EXPECT_EQ(rig.ui->offered, 0);
}

TEST(EnginePortThreads, ASuspensionListIsHandedOverOnlyWithinItsBoundWhileEveryViewIsRegistered) {
  Rig rig;
  constexpr ViewKey kUnregistered{0x0197'0000'0000'0077, 77};
  EXPECT_FALSE(rig.port->apply_suspension_candidates(std::vector<ViewKey>(1'025, kView), 1));
  EXPECT_FALSE(rig.port->apply_suspension_candidates(std::vector<ViewKey>{kView, kUnregistered}, 1));
  EXPECT_EQ(rig.ui->offered, 0);
  EXPECT_TRUE(rig.port->apply_suspension_candidates(std::vector<ViewKey>(1'024, kView), 1));
  EXPECT_TRUE(rig.port->apply_suspension_candidates({}, 2));
  EXPECT_EQ(rig.ui->offered, 2);
  {
    std::lock_guard lock(rig.registry->mutex);
    rig.registry->state.closed = true;
  }
  EXPECT_FALSE(rig.port->apply_suspension_candidates(std::vector<ViewKey>{kView}, 3));
  EXPECT_EQ(rig.ui->offered, 2);
}

TEST(EnginePortThreads, OnTheUiThreadTheTaskRunsInsideTheCall) {
  Rig rig;
  rig.ui->run([&] {
    EXPECT_EQ(rig.port->stop_view_loading(kView), PortAnswer::Handed);
    const auto ran = rig.bodies->take();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].operation, 23);
  });
}

// The downloads question: a host without a download manager has nothing downloading; a question the loop or the
// host does not take is dropped unanswered, never answered as nothing downloading.
TEST(EnginePortDownloads, AHostWithoutADownloadManagerIsNotBusyAndAnUntakenQuestionGoesUnanswered) {
  enum class Refusal { None, Loop, Host };
  struct Case {
    const char* name;
    Refusal refusal;
    bool handed;
    const char* heard;
  };
  for (const Case& c : {Case{"no download manager", Refusal::None, true, "false"},
                        Case{"the loop refuses", Refusal::Loop, false, "none"},
                        Case{"the host takes no more", Refusal::Host, true, "none"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.refusal == Refusal::Loop) rig.ui->refusing = true;
    if (c.refusal == Refusal::Host) rig.ui->close_host();
    auto heard = std::make_shared<std::string>("none");
    auto dropped = std::make_shared<std::promise<void>>();
    struct Drop {
      std::shared_ptr<std::promise<void>> dropped;
      ~Drop() { dropped->set_value(); }
    };
    auto drop = std::shared_ptr<Drop>(new Drop{dropped});
    auto ended = dropped->get_future();
    EXPECT_EQ(rig.port->query_downloads_busy([heard, drop = std::move(drop)](bool busy) mutable {
      *heard = busy ? "true" : "false";
    }), c.handed);
    ASSERT_EQ(ended.wait_for(kGuard), std::future_status::ready) << "the answer was kept";
    EXPECT_EQ(*heard, c.heard);
  }
}

TEST(EnginePortThreads, ClosuresFromOneThreadRunInCallOrder) {
  Rig rig;
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_TRUE(rig.port->navigate_view(kView, sent.back()));
  }
  rig.ui->settle();
  std::vector<std::string> seen;
  for (const Ran& ran : rig.bodies->take()) seen.push_back(ran.text.value_or(""));
  EXPECT_EQ(seen, sent);
}

TEST(EnginePortThreads, TheCapturelessOperationsAllocateNothing) {
  Rig rig;
  rig.bodies->count_only = true;
  rig.ui->run([&] {
    for (const auto operation : {&EnginePort::reapply_content_policies, &EnginePort::decide_automatic_pip_everywhere}) {
      const auto before = nomvel::platform::allocations_on_this_thread();
      EXPECT_TRUE(((*rig.port).*operation)());
      EXPECT_EQ(nomvel::platform::allocations_on_this_thread(), before);
    }
  });
  EXPECT_EQ(rig.bodies->counted, 2);
}

// An older request not yet taken is answered with none when a newer one replaces it; only the newest is served.
TEST(EnginePortThreads, TheNewestPreviewRequestIsServedAndAnOlderOneAnsweredNone) {
  Rig rig;
  Replies replies;
  rig.ui->hold(true);
  EXPECT_TRUE(rig.port->request_tab_preview(kView, {}, replies.preview()));
  EXPECT_TRUE(rig.port->request_tab_preview(kView, {}, replies.preview()));
  EXPECT_EQ(replies.take(), std::vector<std::string>{"none"});
  rig.ui->hold(false);
  rig.ui->settle();
  EXPECT_EQ(rig.bodies->take().size(), 1u);
  EXPECT_EQ(replies.take(), std::vector<std::string>{"some"});

  // A request the loop refused is taken back out of the port with what it carried.
  auto options = std::make_shared<int>(1);
  const std::weak_ptr<int> carried = options;
  rig.ui->refusing = true;
  EXPECT_FALSE(rig.port->request_tab_preview(kView, PortPayload::of(std::move(options)), replies.preview()));
  EXPECT_EQ(replies.take(), std::vector<std::string>{"none"});
  EXPECT_TRUE(carried.expired());
}

TEST(EnginePortThreads, ADiscardProbeIsBegunOncePerView) {
  Rig rig;
  EXPECT_TRUE(rig.port->begin_discard_probe(kView, 1));
  EXPECT_FALSE(rig.port->begin_discard_probe(kView, 2));
  rig.ui->settle();
  EXPECT_EQ(rig.bodies->take().size(), 1u);
}

// A probe the host refused reports the view kept and lets go of the view's one probe, so the next may begin.
TEST(EnginePortThreads, ADiscardProbeTheHostRefusedFreesTheViewForTheNext) {
  Rig rig;
  rig.ui->close_host();
  EXPECT_TRUE(rig.port->begin_discard_probe(kView, 1));
  rig.ui->settle();
  EXPECT_EQ(rig.events, std::vector{EngineEventKind::WakeSettled});
  EXPECT_TRUE(rig.port->begin_discard_probe(kView, 2)) << "the refused probe no longer holds the view";
  rig.ui->settle();
  EXPECT_EQ(rig.events, (std::vector{EngineEventKind::WakeSettled, EngineEventKind::WakeSettled}));
}

// The desktop's dispatcher over the UI loop: at once on the loop's thread, queued from any other, refused while the
// loop's channel is full and once the loop is closed (the closure dropped unrun).
TEST(EnginePortDispatcher, RunsAtOnceOnTheLoopQueuesFromElsewhereAndRefusesWhenFullOrClosed) {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop(clock);
  UiLoopDispatcher dispatcher(loop);
  std::vector<int> ran;
  EXPECT_TRUE(dispatcher.run_on_main_loop([&] { ran.push_back(1); }));
  EXPECT_EQ(ran, std::vector<int>{1});
  auto queued = std::async(std::launch::async, [&] { return dispatcher.run_on_main_loop([&] { ran.push_back(2); }); });
  ASSERT_EQ(queued.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(queued.get());
  EXPECT_EQ(ran.size(), 1u);
  loop.run_until_idle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  auto dropped = std::make_shared<int>(0);
  for (std::size_t i = 0; i < nomvel::platform::kLoopPostBound; ++i) ASSERT_TRUE(loop.post([] {}));
  auto full = std::async(std::launch::async, [&] { return dispatcher.run_on_main_loop([dropped] {}); });
  ASSERT_EQ(full.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(full.get());
  EXPECT_EQ(dropped.use_count(), 1);
  loop.run_until_idle();
  loop.close();
  auto refused = std::async(std::launch::async, [&] { return dispatcher.run_on_main_loop([dropped] {}); });
  ASSERT_EQ(refused.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(dropped.use_count(), 1);
}

// ---- Port-local state, links and the proxy ------------------------------------------------------------------------

TEST(EnginePortLocal, WindowChromeIsStoredPerWindow) {
  Rig rig;
  EXPECT_EQ(rig.port->note_window_chrome(3, 5), PortAnswer::Handed);
  EXPECT_EQ(rig.port->note_window_chrome(3, 6), PortAnswer::Handed);
  EXPECT_EQ(rig.port->window_chrome(3), 6u);
  EXPECT_EQ(rig.port->window_chrome(4), std::nullopt);
  EXPECT_EQ(rig.port->engine_capabilities(), 0x25);
}

// 73, 74 and 77 take nothing over: what they are given is released before they answer.
TEST(EnginePortLocal, TheDroppingOperationsReleaseWhatTheyAreGiven) {
  Rig rig;
  std::vector<std::weak_ptr<int>> held;
  const auto payload = [&held] {
    auto value = std::make_shared<int>(7);
    held.push_back(value);
    return PortPayload::of(std::move(value));
  };
  EXPECT_EQ(rig.port->extension_data_answer(payload()), PortAnswer::Unsupported);
  EXPECT_EQ(rig.port->extension_data_change(payload()), PortAnswer::Unsupported);
  EXPECT_EQ(rig.port->settle_extension_browser_request(payload(), payload()), PortAnswer::Unsupported);
  ASSERT_EQ(held.size(), 4u);
  for (const auto& weak : held) EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rig.ui->offered, 0);
}

// ---- The agent-context slot -----------------------------------------------------------------------------------------

bool agent_slot_closed(EnginePort& port) {
  return port.agent_context_slot().state.recover([](AgentContextSlotState& s, bool) { return s.closed; });
}

// The agent side opens the port's one context; the engine's cleanup seals its port and closes it for good, and
// hands the cleanup over all the same.
TEST(EnginePortAgentSlot, CleanupClosesTheOneContextAndItsPort) {
  Rig rig;
  const auto context = open_agent_context(rig.port->agent_context_slot());
  ASSERT_TRUE(context);
  EXPECT_FALSE(open_agent_context(rig.port->agent_context_slot())) << "one context per engine port";
  const SharedAgentPort agent_port = make_agent_port(nullptr);
  ASSERT_TRUE((*context)->state.with([&](AgentContextState& s) { s.main_port = agent_port; }));
  EXPECT_FALSE(agent_slot_closed(*rig.port));

  std::vector<bool> replies;
  EXPECT_TRUE(rig.port->begin_native_cleanup([&replies](bool done) { replies.push_back(done); }));
  rig.ui->settle();
  EXPECT_TRUE(agent_slot_closed(*rig.port));
  EXPECT_TRUE((*context)->state.recover([](AgentContextState& s, bool) { return s.closed; }));
  EXPECT_TRUE(agent_port->state.recover([](AgentPortState& s, bool) { return s.sealed; }));
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_TRUE(rig.failure_texts().empty());
}

// A holder of the slot's lock failed: cleanup empties the slot anyway and reports that once, however often it runs.
TEST(EnginePortAgentSlot, APoisonedSlotIsEmptiedAnywayAndReportedOnce) {
  Rig rig;
  const auto context = open_agent_context(rig.port->agent_context_slot());
  ASSERT_TRUE(context);
  try {
    (void)rig.port->agent_context_slot().state.with([](AgentContextSlotState&) -> int {
      throw std::runtime_error("holder failed");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(rig.port->begin_native_cleanup([](bool) {}));
  EXPECT_TRUE(rig.port->begin_native_cleanup([](bool) {}));
  rig.ui->settle();
  EXPECT_TRUE(agent_slot_closed(*rig.port));
  EXPECT_TRUE((*context)->state.recover([](AgentContextState& s, bool) { return s.closed; }));
  EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(kAgentPortSlotFailure)});
}

TEST(EnginePortLinks, OnlyLinksAnotherApplicationMayOpenReachTheLauncher) {
  Rig rig;
  for (const std::string_view link : {std::string_view("mailto:a@b.example"), std::string_view("vscode://x")}) {
    EXPECT_EQ(rig.port->open_link_externally(link), PortAnswer::Handed) << link;
  }
  for (const std::string_view link :
       {"https://a.example/", "file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "FILE:/x",
        "ssh://user:secret@host.example/"}) {
    EXPECT_EQ(rig.port->open_link_externally(link), PortAnswer::Refused) << link;
  }
  rig.ui->settle();
  std::lock_guard lock(rig.launcher->mutex);
  const std::vector<std::vector<std::string>> expected = {{"open", "mailto:a@b.example"}, {"open", "vscode://x"}};
  EXPECT_EQ(rig.launcher->argv, expected);
}

TEST(EnginePortLinks, ALinkNoApplicationTookIsReported) {
  Rig rig;
  rig.launcher->answer = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rig.port->open_link_externally(kAllowedLink), PortAnswer::Handed);
  rig.ui->settle();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kNoApplicationOpenedAllowedLink) + "\n");
}

TEST(EnginePortProxy, OnlyAnAcceptedAddressIsStoredAndWrittenAsOneSwitch) {
  Rig rig;
  rig.port->set_proxy_settings(false, "proxy.example", 3128);
  const std::vector<std::string> first = {"--disable-features=msWebOOUI,msPdfOOUI",
                                          "--proxy-server=http://proxy.example:3128"};
  EXPECT_EQ(webview2_browser_arguments(), first);
  struct Refused {
    std::string_view host;
    std::uint16_t port;
  };
  for (const Refused& refused : {Refused{"a b", 80}, Refused{"-foo", 80}, Refused{"", 80}, Refused{"ok.example", 0}}) {
    rig.port->set_proxy_settings(true, refused.host, refused.port);
    EXPECT_EQ(webview2_browser_arguments(), first) << refused.host << ":" << refused.port;
  }
  rig.port->set_proxy_settings(false, "::1", 8080);
  const std::vector<std::string> ipv6 = {"--disable-features=msWebOOUI,msPdfOOUI", "--proxy-server=http://[::1]:8080"};
  EXPECT_EQ(webview2_browser_arguments(), ipv6);
  rig.port->set_proxy_settings(true, "10.0.0.1", 1080);
  EXPECT_EQ(webview2_browser_arguments().back(), "--proxy-server=socks5://10.0.0.1:1080");
}

// Each profile whose browser the host holds keeps its old proxy until it restarts, and is announced so.
TEST(EnginePortProxy, EveryProfileWithARunningBrowserIsAnnouncedAsNeedingARestart) {
  std::vector<EngineEvent> events;
  PreparedHostInputs inputs;
  inputs.wiring.events = [&events](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(std::move(event)); };
  EngineHost host(std::move(inputs));
  announce_proxy_restarts(host);
  EXPECT_TRUE(events.empty());
  host.view_construction().captured_environments.emplace(ViewKey{7, 9}, CapturedEnvironment{});
  announce_proxy_restarts(host);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), EngineEventKind::ProfileRestartRequired);
  ASSERT_NE(events[0].as<ProfileReport>(), nullptr);
  EXPECT_EQ(events[0].as<ProfileReport>()->profile, nomvel::core::ids::ProfileId(nomvel::core::Ulid{7, 9}));
}

// ---- User content ------------------------------------------------------------------------------------------------

namespace uc = nomvel::core;

// A bundle that passes the validator with `bytes` of source (at most 16 MiB): scripts of up to 2 MiB, spread over
// four owners so that no owner passes its own bound.
PortPayload bundle_of(std::uint64_t bytes) {
  static const auto whole = std::make_shared<const std::string>(uc::kUserScriptMaxSourceBytes, 'a');
  uc::UserContentSet set;
  for (std::uint64_t n = 0; bytes > 0; ++n) {
    const std::uint64_t size = std::min(bytes, uc::kUserScriptMaxSourceBytes);
    const auto owner = uc::UserScriptOwner::extension({static_cast<std::uint8_t>(1 + n % 4)});
    set.scripts.push_back({owner, owner,
                           size == whole->size() ? whole : std::make_shared<const std::string>(size, 'a'),
                           uc::ids::ScriptId(uc::Ulid{0, n + 1}), {}, 0, 0});
    bytes -= size;
  }
  return PortPayload::of(std::move(set));
}
PortPayload rejected_bundle() {
  uc::UserContentSet set;
  set.scripts.push_back({uc::UserScriptOwner::builtin(), uc::UserScriptOwner::builtin(),
                         std::make_shared<const std::string>(""), uc::ids::ScriptId(uc::Ulid{0, 1}), {}, 0, 0});
  return PortPayload::of(std::move(set));
}
ViewKey profile_n(std::uint64_t n) { return ViewKey{9, n}; }

struct LedgerSnapshot {
  std::size_t pending = 0;
  std::size_t profiles = 0;
  std::uint64_t bytes = 0;
  bool closed = false;
  friend bool operator==(const LedgerSnapshot&, const LedgerSnapshot&) = default;
};
LedgerSnapshot snapshot(UserContentLedger& ledger) {
  std::lock_guard lock(ledger.mutex);
  return {ledger.pending.size(), ledger.profiles.size(), ledger.bytes, ledger.closed};
}

TEST(EnginePortUserContent, ChargesAreBoundedByBytesPendingEntriesAndProfiles) {
  constexpr std::uint64_t kHalf = uc::kUserContentMaxSourceBytes;  // 16 MiB, the most one bundle may carry
  Rig rig;
  auto& ledger = *rig.port->user_content_ledger();
  rig.ui->hold(true);  // the charges stay pending
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(1), 1, bundle_of(kHalf)), PortAnswer::Handed);
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(2), 1, bundle_of(kHalf - 1)), PortAnswer::Handed);
  // One byte past 32 MiB is refused; exactly 32 MiB, for a new profile, is admitted.
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(3), 1, bundle_of(2)), PortAnswer::Refused);
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(3), 1, bundle_of(1)), PortAnswer::Handed);
  EXPECT_EQ(snapshot(ledger), (LedgerSnapshot{3, 3, kMaxChargedUserContentBytes, false}));
  // The same (scope, profile) while its charge is pending, then a fifth pending charge.
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(1), 2, bundle_of(0)), PortAnswer::Refused);
  EXPECT_EQ(rig.port->admit_user_content(2, profile_n(1), 2, bundle_of(0)), PortAnswer::Handed);
  EXPECT_EQ(rig.port->admit_user_content(3, profile_n(1), 2, bundle_of(0)), PortAnswer::Refused);
  // Refused before the ledger: a zero owner key, a bundle the validator rejects, a payload that is no bundle.
  rig.ui->hold(false);
  rig.ui->settle();
  EXPECT_EQ(rig.port->admit_user_content(0, profile_n(1), 3, bundle_of(1)), PortAnswer::Refused);
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(1), 3, rejected_bundle()), PortAnswer::Refused);
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(1), 3, PortPayload{}), PortAnswer::Refused);
  EXPECT_EQ(rig.ui->offered, 4);
  // Every task ran unsettled: each charge and each profile it added is given back.
  EXPECT_EQ(rig.bodies->take().size(), 4u);
  EXPECT_EQ(snapshot(ledger), (LedgerSnapshot{}));
  EXPECT_TRUE(rig.failure_texts().empty());
}

TEST(EnginePortUserContent, SettledProfilesStayChargedUpToSixtyFour) {
  Rig rig;
  rig.bodies->settle_charges = true;
  for (std::uint64_t n = 0; n < kMaxChargedUserContentProfiles; ++n) {
    ASSERT_EQ(rig.port->admit_user_content(1, profile_n(n), 1, bundle_of(10)), PortAnswer::Handed);
    rig.ui->settle();
  }
  EXPECT_EQ(snapshot(*rig.port->user_content_ledger()), (LedgerSnapshot{0, 64, 0, false}));
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(64), 1, bundle_of(10)), PortAnswer::Refused);
  // A profile already charged still may be charged again.
  EXPECT_EQ(rig.port->admit_user_content(1, profile_n(0), 2, bundle_of(10)), PortAnswer::Handed);
  rig.ui->settle();
}

TEST(EnginePortUserContent, ARefusedClosureReleasesItsChargeAndAClosedProfileDropsIt) {
  Rig rig;
  auto& ledger = *rig.port->user_content_ledger();
  rig.ui->refusing = true;
  EXPECT_EQ(rig.port->admit_user_content(1, kProfile, 1, bundle_of(100)), PortAnswer::Refused);
  EXPECT_EQ(snapshot(ledger), (LedgerSnapshot{}));
  EXPECT_TRUE(rig.failure_texts().empty());

  // The profile refused between the hand-off and the closure: dropped without a post or a word.
  rig.ui->refusing = false;
  rig.ui->hold(true);
  EXPECT_EQ(rig.port->admit_user_content(1, kProfile, 1, bundle_of(100)), PortAnswer::Handed);
  rig.refuse_view_profile();
  rig.ui->hold(false);
  rig.ui->settle();
  EXPECT_TRUE(rig.bodies->take().empty());
  EXPECT_EQ(snapshot(ledger), (LedgerSnapshot{}));
  EXPECT_TRUE(rig.failure_texts().empty());
}

TEST(EnginePortUserContent, AReleaseThatNoLongerMatchesTheLedgerClosesIt) {
  const UserContentChargeKey key{1, kProfile};
  struct Case {
    const char* name;
    std::vector<PendingUserContentCharge> pending;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"missing entry", {}, 10},
      {"other generation", {{key, 2, 10}}, 10},
      {"total too small", {{key, 1, 10}}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ledger = std::make_shared<UserContentLedger>();
    ledger->pending = c.pending;
    ledger->bytes = c.total;
    { UserContentCharge charge(ledger, {key, 1, 10}, false); }
    EXPECT_TRUE(snapshot(*ledger).closed);
  }
  auto ledger = std::make_shared<UserContentLedger>();
  ledger->pending = {{key, 1, 10}};
  ledger->bytes = 10;
  ledger->profiles.insert(kProfile);
  { UserContentCharge charge(ledger, {key, 1, 10}, true); }
  EXPECT_EQ(snapshot(*ledger), (LedgerSnapshot{}));
  // A closed ledger admits nothing more.
  Rig rig;
  {
    auto& open = *rig.port->user_content_ledger();
    std::lock_guard lock(open.mutex);
    open.closed = true;
  }
  EXPECT_EQ(rig.port->admit_user_content(1, kProfile, 1, bundle_of(1)), PortAnswer::Refused);
}

// ---- Profile erasure ---------------------------------------------------------------------------------------------

// An erasure's reply: the outcome and the name of the thread it arrived on.
struct ErasureReply {
  std::promise<std::pair<std::uint8_t, std::string>> promise;
  std::future<std::pair<std::uint8_t, std::string>> future = promise.get_future();
  ErasureOutcomeCallback callback() {
    return [this](std::uint8_t outcome) { promise.set_value({outcome, nomvel::base::current_thread_name()}); };
  }
  std::pair<std::uint8_t, std::string> get() {
    EXPECT_EQ(future.wait_for(kGuard), std::future_status::ready);
    return future.get();
  }
};
const std::string kErasureThread(kErasureCallerThreadName);

TEST(EnginePortErasure, FromInsideADeliveryTheSinkClosesAndOutcomeOneArrivesOffThread) {
  Rig rig;
  ErasureReply reply;
  ASSERT_TRUE(raise_sink_delivery_depth());
  rig.port->erase_profile(kProfile, reply.callback());
  ASSERT_TRUE(lower_sink_delivery_depth());
  EXPECT_EQ(reply.get(), std::make_pair(std::uint8_t{1}, kErasureThread));
  EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(kErasureReentered)});
  EXPECT_EQ(rig.ui->offered, 0);
  std::lock_guard lock(rig.sink->mutex);
  EXPECT_TRUE(rig.sink->closed);
}

TEST(EnginePortErasure, AnErasureTombstonesItsProfileAndARunningOneAnswersAtOnce) {
  Rig rig;
  rig.ui->hold(true);
  ErasureReply first;
  rig.port->erase_profile(kProfile, first.callback());
  EXPECT_EQ(rig.port->reload_view(kView), PortAnswer::Refused);  // its views are dead to the caller
  EXPECT_EQ(rig.port->admit_user_content(1, kProfile, 1, bundle_of(1)), PortAnswer::Refused);
  ErasureReply second;
  rig.port->erase_profile(kProfile, second.callback());
  ASSERT_EQ(second.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // answered inside the call
  EXPECT_EQ(second.get().first, 1);
  EXPECT_EQ(rig.ui->offered, 1);
  rig.ui->hold(false);
  rig.ui->settle();
  const auto ran = rig.bodies->take();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].operation, 92);
  // The host finishes: the outcome goes to the reply directly, and a late timeout changes nothing.
  std::lock_guard lock(rig.watchdog->mutex);
  ASSERT_EQ(rig.watchdog->started.size(), 1u);
  rig.watchdog->started[0]->complete(0);
  rig.watchdog->started[0]->complete(kErasureOutcomeTimedOut);
  EXPECT_EQ(first.get().first, 0);
  EXPECT_TRUE(rig.failure_texts().empty());
}

TEST(EnginePortErasure, TheSixtyFifthErasureExceedsTheCohort) {
  Rig rig;
  rig.ui->hold(true);
  std::vector<std::unique_ptr<ErasureReply>> replies;
  for (std::uint64_t n = 0; n < kMaxProfileErasures; ++n) {
    replies.push_back(std::make_unique<ErasureReply>());
    rig.port->erase_profile(profile_n(n), replies.back()->callback());
  }
  EXPECT_TRUE(rig.failure_texts().empty());
  ErasureReply last;
  rig.port->erase_profile(profile_n(64), last.callback());
  EXPECT_EQ(last.get(), std::make_pair(std::uint8_t{1}, kErasureThread));
  EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(kErasureCohortExceeded)});
  EXPECT_EQ(rig.ui->offered, 64);
  rig.ui->hold(false);
  rig.ui->settle();
}

// A run that opens and closes many private sessions erases a new profile each time: every proven erasure frees its
// place, so the browser goes on making views and discarding tabs, while each erased id stays refused for good.
TEST(EnginePortErasure, ProvenErasuresNeverUseUpTheRegistry) {
  Rig rig;
  constexpr std::uint64_t kSessions = kMaxRefusedProfiles + kMaxProfileErasures + 5;
  for (std::uint64_t n = 0; n < kSessions; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(rig.port->create_view(ViewKey{8, n}, profile_n(n), "https://a.example/", {}));
    ErasureReply reply;
    rig.port->erase_profile(profile_n(n), reply.callback());
    rig.ui->settle();
    SharedProfileErasure erasure;
    {
      std::lock_guard lock(rig.watchdog->mutex);
      ASSERT_EQ(rig.watchdog->started.size(), n + 1);
      erasure = rig.watchdog->started.back();
    }
    erasure->complete(kErasureOutcomeErased);
    ASSERT_EQ(reply.get().first, kErasureOutcomeErased);
  }
  EXPECT_TRUE(rig.failure_texts().empty());
  EXPECT_TRUE(rig.port->create_view(ViewKey{8, kSessions}, profile_n(kSessions), "https://a.example/", {}));
  EXPECT_EQ(rig.port->reload_view(kView), PortAnswer::Handed);
  const std::array<ViewKey, 1> tab{kView};
  EXPECT_TRUE(rig.port->discard_tab_views(tab, 1));
  // Erased ids stay refused: no new view, no policy, and nothing the engine still sends about them is heard.
  for (const std::uint64_t n : {std::uint64_t{0}, kSessions - 1}) {
    EXPECT_FALSE(rig.port->create_view(ViewKey{7, n}, profile_n(n), "https://a.example/", {}));
    EXPECT_EQ(rig.port->admit_user_content(1, profile_n(n), 1, bundle_of(1)), PortAnswer::Refused);
  }
  std::lock_guard lock(rig.registry->mutex);
  const ViewRegistryState& state = rig.registry->state;
  EXPECT_FALSE(state.closed);
  EXPECT_TRUE(state.erasures.empty());
  EXPECT_TRUE(state.refused_profiles.empty());
  EXPECT_FALSE(profile_may_hear(state, profile_n(3)));
  EXPECT_FALSE(view_profile(state, ViewKey{8, 3}));
}

// An erasure that is not proven keeps its place: its profile still counts as being erased, and erasing it again
// (or a proven profile again, whose data may have come back) runs a new erasure that the registry waits for.
TEST(EnginePortErasure, AnUnprovenOrRepeatedErasureKeepsItsPlace) {
  struct Case {
    const char* name;
    std::uint8_t first_outcome;
  };
  for (const Case& c : {Case{"not erased", kErasureOutcomeNotErased}, Case{"erased, then again", kErasureOutcomeErased}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ErasureReply first;
    rig.port->erase_profile(kOtherProfile, first.callback());
    rig.ui->settle();
    rig.watchdog->started.at(0)->complete(c.first_outcome);
    EXPECT_EQ(first.get().first, c.first_outcome);
    if (c.first_outcome == kErasureOutcomeErased) {
      ErasureReply again;
      rig.port->erase_profile(kOtherProfile, again.callback());
      rig.ui->settle();
    }
    const std::array<ViewKey, 1> tab{kView};
    EXPECT_FALSE(rig.port->discard_tab_views(tab, 1));  // a profile's erasure is still unproven
    std::lock_guard lock(rig.registry->mutex);
    const ViewRegistryState& state = rig.registry->state;
    EXPECT_TRUE(state.refused_profiles.contains(kOtherProfile));
    EXPECT_FALSE(state.erased_profiles.contains(kOtherProfile));
    EXPECT_EQ(state.erasures.size(), 1u);
  }
}

TEST(EnginePortErasure, TheTimeoutAloneReportsOnce) {
  Rig rig;
  ErasureReply reply;
  rig.port->erase_profile(kProfile, reply.callback());
  rig.ui->settle();
  SharedProfileErasure erasure;
  {
    std::lock_guard lock(rig.watchdog->mutex);
    ASSERT_EQ(rig.watchdog->started.size(), 1u);
    EXPECT_TRUE(rig.watchdog->stopped.empty());
    erasure = rig.watchdog->started[0];
  }
  erasure->complete(kErasureOutcomeTimedOut);
  EXPECT_EQ(reply.get(), std::make_pair(kErasureOutcomeTimedOut, kErasureThread));
  EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(kErasureTimedOut)});
  std::lock_guard lock(rig.registry->mutex);
  EXPECT_TRUE(rig.registry->state.closed);
}

// A refused erasure closes the caller's registry, finishes with outcome 1 and reports its refusal; a timeout that
// fires afterwards changes nothing.
TEST(EnginePortErasure, ARefusedErasureFinishesWithOutcomeOneAndReportsOnce) {
  struct Case {
    const char* name;
    bool refuse_loop;
    std::string_view refusal;
    std::string_view thread;  // the loop refuses inside the caller's own call, which must not be re-entered
  };
  for (const Case& c : {Case{"refused by the loop", true, kErasureNotAdmittedByLoop, kErasureCompletionThreadName},
                        Case{"refused by the host", false, kErasureNotAdmittedByHost, ""}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ui->refusing = c.refuse_loop;
    if (!c.refuse_loop) rig.ui->close_host();
    ErasureReply reply;
    rig.port->erase_profile(kProfile, reply.callback());
    rig.ui->settle();
    const auto [outcome, thread] = reply.get();
    EXPECT_EQ(outcome, kErasureOutcomeNotErased);
    if (!c.thread.empty()) EXPECT_EQ(thread, c.thread);
    SharedProfileErasure erasure;
    {
      std::lock_guard lock(rig.watchdog->mutex);
      ASSERT_EQ(rig.watchdog->started.size(), 1u);
      EXPECT_EQ(rig.watchdog->stopped.size(), 1u);
      erasure = rig.watchdog->started[0];
    }
    erasure->complete(kErasureOutcomeTimedOut);
    EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(c.refusal)});
    EXPECT_TRUE(rig.bodies->take().empty());
    std::lock_guard lock(rig.registry->mutex);
    EXPECT_TRUE(rig.registry->state.closed);
    EXPECT_FALSE(rig.registry->state.erasures.at(kProfile)->load());  // no longer counted as running
  }
}

// The host's refusal and the watchdog's timeout, on its own thread, race: the caller hears exactly one outcome and
// exactly one report, whichever wins.
TEST(EnginePortErasure, ARefusalRacingTheWatchdogGivesOneOutcomeAndOneReport) {
  constexpr int kRounds = 100;
  std::array<int, 2> wins{};
  for (int round = 0; round < kRounds; ++round) {
    Rig rig;
    rig.ui->close_host();
    rig.ui->hold(true);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint8_t> outcomes;
    rig.port->erase_profile(kProfile, [&](std::uint8_t outcome) {
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome);
      arrived.notify_all();
    });
    SharedProfileErasure erasure;
    {
      std::lock_guard lock(rig.watchdog->mutex);
      ASSERT_EQ(rig.watchdog->started.size(), 1u);
      erasure = rig.watchdog->started[0];
    }
    std::thread watchdog([erasure] { erasure->complete(kErasureOutcomeTimedOut); });
    rig.ui->hold(false);
    rig.ui->settle();
    watchdog.join();
    std::uint8_t outcome = 0;
    {
      // The timed-out outcome travels on a thread of its own.
      std::unique_lock lock(mutex);
      ASSERT_TRUE(arrived.wait_for(lock, kGuard, [&] { return !outcomes.empty(); }));
      ASSERT_EQ(outcomes.size(), 1u);
      outcome = outcomes[0];
    }
    const auto failures = rig.failure_texts();
    ASSERT_EQ(failures.size(), 1u);
    // Each side reports only when it settled the outcome too, or when the other settled it without reporting yet.
    EXPECT_TRUE(failures[0] == kErasureNotAdmittedByHost || failures[0] == kErasureTimedOut) << failures[0];
    ++wins[outcome == kErasureOutcomeNotErased ? 0 : 1];
  }
  EXPECT_EQ(wins[0] + wins[1], kRounds);
}

// ---- The closures' own checks ------------------------------------------------------------------------------------

// Item tasks of one caller refused in a row: the first report closes the caller's registry, so the second finds its
// view gone and says nothing, and the views' live flags are cleared for any of their tasks still queued.
TEST(EnginePortItems, ItemTasksRefusedInARowGiveOneReport) {
  constexpr ViewKey kSecondView{1, 2};
  Rig rig;
  ViewLiveFlag second;
  {
    std::lock_guard lock(rig.registry->mutex);
    second = *register_view(rig.registry->state, kSecondView, kProfile);
  }
  rig.ui->close_host();
  rig.ui->hold(true);
  EXPECT_EQ(rig.port->reload_view(kView), PortAnswer::Handed);
  EXPECT_EQ(rig.port->go_back(kSecondView), PortAnswer::Handed);
  EXPECT_EQ(rig.port->set_view_zoom(kView, 1.5, 1), PortAnswer::Handed);
  rig.ui->hold(false);
  rig.ui->settle();
  EXPECT_EQ(rig.failure_texts(), std::vector<std::string>{std::string(kActiveItemNotAdmitted)});
  EXPECT_FALSE(flag_reads_live(rig.live));
  EXPECT_FALSE(flag_reads_live(second));
  EXPECT_TRUE(rig.bodies->take().empty());
}

// A shortcut policy whose caller's registry closed between the hand-off and the closure is dropped without a post;
// one refused by the host is reported without a second look.
TEST(EnginePortShortcuts, AShortcutPolicyAfterTheRegistryClosedIsDroppedUnposted) {
  for (const bool host_refuses : {false, true}) {
    SCOPED_TRACE(host_refuses ? "host refuses" : "host takes");
    Rig rig;
    if (host_refuses) rig.ui->close_host();
    rig.ui->hold(true);
    rig.port->set_shortcut_policy({});
    rig.close_registry();
    rig.ui->hold(false);
    rig.ui->settle();
    EXPECT_EQ(rig.ui->offered, 1);
    EXPECT_TRUE(rig.bodies->take().empty());
    EXPECT_TRUE(rig.failure_texts().empty());
  }
}

// The profile-bound policies (extension browser surface, content-rule policy): a profile refused or a registry
// closed between the hand-off and the closure drops the policy without a post or a report, whether the host would
// have taken it or not; a refusal of another profile changes nothing.
TEST(EnginePortIdentity, AnExcludedProfilesPolicyIsDroppedWithoutAPostOrAReport) {
  enum class Change { None, OtherProfileRefused, ProfileRefused, RegistryClosed };
  for (const int n : {67, 89}) {
    for (const Change change : {Change::None, Change::OtherProfileRefused, Change::ProfileRefused,
                                Change::RegistryClosed}) {
      for (const bool host_refuses : {false, true}) {
        SCOPED_TRACE(std::to_string(n) + " change " + std::to_string(static_cast<int>(change)) +
                     (host_refuses ? " host refuses" : " host takes"));
        Rig rig;
        if (host_refuses) rig.ui->close_host();
        rig.ui->hold(true);
        const PortAnswer answer = n == 67 ? rig.port->apply_extension_browser_surface(kProfile, {})
                                          : rig.port->set_content_rule_policy(kProfile, {}, {});
        EXPECT_EQ(answer, PortAnswer::Handed);
        {
          std::lock_guard lock(rig.registry->mutex);
          if (change == Change::OtherProfileRefused) ASSERT_TRUE(refuse_profile(rig.registry->state, kOtherProfile));
          if (change == Change::ProfileRefused) ASSERT_TRUE(refuse_profile(rig.registry->state, kProfile));
          if (change == Change::RegistryClosed) close_view_registry(rig.registry->state);
        }
        rig.ui->hold(false);
        rig.ui->settle();
        const bool wanted = change == Change::None || change == Change::OtherProfileRefused;
        const auto ran = rig.bodies->take();
        EXPECT_EQ(ran.size(), wanted && !host_refuses ? 1u : 0u);
        std::vector<std::string> expected;
        if (wanted && host_refuses) {
          expected = {std::string(n == 67 ? kExtensionSurfaceNotAdmittedByHost : kContentRulePolicyNotAdmittedByHost)};
        }
        EXPECT_EQ(rig.failure_texts(), expected);
      }
    }
  }
}

}  // namespace engine_port_test

namespace engine_port_test {

// A faulty loop that runs the closure on a thread of its own and still answers that it refused it: the calling
// thread's refusal path and the closure then race for the reply slot.
class RacingLoop final : public MainLoopDispatcher {
 public:
  bool run_on_main_loop(MainLoopClosure closure) override {
    threads.emplace_back([closure = std::move(closure)]() mutable { closure(); });
    return false;
  }
  std::vector<std::thread> threads;
};

TEST(EnginePortThreads, AReplyIsCalledOnceWhenTheRefusalAndTheClosureRace) {
  constexpr int kRounds = 200;
  for (const int n : {11, 12, 28, 93}) {
    SCOPED_TRACE(n);
    for (int round = 0; round < kRounds; ++round) {
      auto loop = std::make_shared<RacingLoop>();
      EnginePortParts parts;
      parts.dispatcher = loop;
      parts.registry = new_view_registry();
      parts.sink = new_caller_sink();
      {
        std::lock_guard lock(parts.registry->mutex);
        ASSERT_TRUE(register_view(parts.registry->state, kView, kProfile));
      }
      EnginePort port(std::move(parts));
      Replies replies;
      static_cast<void>(invoke(port, n, replies));
      for (auto& thread : loop->threads) thread.join();
      // The closure's post finds no host on its thread and answers the failure value too, if it won the slot.
      const auto given = replies.take();
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0], failure_value(n));
    }
  }
}

}  // namespace engine_port_test

namespace engine_port_test {

// ---- Save offers ------------------------------------------------------------------------------------------------

// The vault's two calls about a tab's save offer, made from a thread of their own as the vault command makes them.
TEST(EnginePortPasswordOffers, TheOfferIsReadForItsViewProfileAndNumberWhileTheLeaseIsLiveAndGoesOnceSaved) {
  Rig rig;
  const auto now = std::chrono::steady_clock::now();
  rig.ui->run([&] {
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      HostViewEntry& entry = host.views()[kView];
      entry.cell = new_view_cell();
      entry.cell->locked([](ViewCellState& state) {
        ASSERT_TRUE(begin_view_document(state, "https://site.test/login", std::nullopt));
        state.document->phase = DocumentPhase::Committed;
      });
      entry.password_capture = std::make_shared<PasswordCapturePoll>();
      entry.password_capture->profile = kProfile;
      entry.password_capture->records.offer = PasswordSaveOffer{
          "https://site.test", "ann", nomvel::vault::SecretText("pw-1"), now + kPasswordOfferLifetime, 3};
    }));
  });
  std::mutex mutex;
  std::vector<std::string> heard;
  const auto read = [&](ViewKey profile, std::uint32_t number, bool live) {
    auto reply = std::make_shared<nomvel::base::OneShotSlot<WaitingPasswordOfferAnswer>>(
        [&](WaitingPasswordOfferAnswer answer) {
          std::lock_guard lock(mutex);
          heard.push_back(answer ? answer->origin + " " + answer->username.value_or("-") + " " +
                                       std::string(answer->password.view())
                                 : std::to_string(answer.error()));
        });
    const bool taken = rig.port->read_waiting_password_offer(
        {kView, profile, number, std::make_shared<std::atomic<bool>>(live), std::move(reply)});
    rig.ui->settle();
    std::lock_guard lock(mutex);
    return std::pair(taken, std::exchange(heard, {}));
  };
  using Heard = std::pair<bool, std::vector<std::string>>;
  EXPECT_EQ(read(kProfile, 3, true), (Heard{true, {"https://site.test ann pw-1"}}));
  EXPECT_EQ(read(kProfile, 2, true), (Heard{true, {"1"}}));
  EXPECT_EQ(read(kOtherProfile, 3, true), (Heard{true, {"1"}}));
  EXPECT_EQ(read(kProfile, 3, false), (Heard{true, {"1"}}));
  rig.ui->refusing = true;
  EXPECT_EQ(read(kProfile, 3, true), (Heard{false, {"0"}}));
  rig.ui->refusing = false;

  // Saved under another number, the waiting offer stays; under its own, it goes.
  EXPECT_TRUE(rig.port->note_password_offer_saved(kView, 2));
  rig.ui->settle();
  EXPECT_EQ(read(kProfile, 3, true), (Heard{true, {"https://site.test ann pw-1"}}));
  EXPECT_TRUE(rig.port->note_password_offer_saved(kView, 3));
  rig.ui->settle();
  EXPECT_EQ(read(kProfile, 3, true), (Heard{true, {"1"}}));
  rig.ui->run([] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                          [](EngineHost& host) { host.views().clear(); }));
  });
}

// ---- Sign-in answers -----------------------------------------------------------------------------------------------

namespace spy = freed_secret_spy;

std::optional<SignInAnswer> needle_answer() {
  return SignInAnswer{nomvel::vault::SecretText(std::string(spy::kUser)),
                      nomvel::vault::SecretText(std::string(spy::kPassword))};
}

// Whichever way the answer ends before it reaches a prompt, nothing released on the way still holds the user name
// or the password, and only a refusal of a live view is reported.
TEST(EnginePortSignIn, NoPathReleasesTheCredentialsUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  ASSERT_TRUE(spy::install());
  // The spy sees a secret left in a released block.
  EXPECT_GE(spy::leaked_while([] { std::string copy(std::string(spy::kPassword) + std::string(40, '!')); }), 1);

  enum class Path { ViewGoneAtTheCall, LoopRefuses, ViewEndsAfterTheHandOff, HostRefuses, DroppedWithTheLoop,
                    RunsWithoutAView, ViewEndsBeforeTheRun };
  struct Case {
    const char* name;
    Path path;
    PortAnswer answer;
    bool reported;
  };
  const Case cases[] = {
      {"the view is gone at the call", Path::ViewGoneAtTheCall, PortAnswer::Refused, false},
      {"the main loop refuses the closure", Path::LoopRefuses, PortAnswer::Refused, false},
      {"the view ends after the hand-off", Path::ViewEndsAfterTheHandOff, PortAnswer::Handed, false},
      {"the engine host refuses the task", Path::HostRefuses, PortAnswer::Handed, true},
      {"the closure goes with the loop unrun", Path::DroppedWithTheLoop, PortAnswer::Handed, false},
      {"the task runs for a view the host does not hold", Path::RunsWithoutAView, PortAnswer::Handed, false},
      {"the view ends before the task runs", Path::ViewEndsBeforeTheRun, PortAnswer::Handed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto keeping = std::make_shared<KeepingDispatcher>();
    std::optional<EnginePort> kept_port;
    if (c.path == Path::DroppedWithTheLoop) {
      EnginePortParts parts;
      parts.dispatcher = keeping;
      parts.registry = rig.registry;
      parts.sink = rig.sink;
      kept_port.emplace(std::move(parts));
    }
    if (c.path == Path::ViewGoneAtTheCall) rig.end_view();
    if (c.path == Path::LoopRefuses) rig.ui->refusing = true;
    if (c.path == Path::HostRefuses) rig.ui->close_host();
    std::optional<PortAnswer> answer;
    const int leaked = spy::leaked_while([&] {
      switch (c.path) {
        case Path::DroppedWithTheLoop:
          answer = kept_port->answer_http_auth(kView, 3, needle_answer());
          keeping->kept = nullptr;
          break;
        case Path::ViewEndsAfterTheHandOff:
          rig.ui->hold(true);
          answer = rig.port->answer_http_auth(kView, 3, needle_answer());
          rig.end_view();
          rig.ui->hold(false);
          rig.ui->settle();
          break;
        case Path::ViewEndsBeforeTheRun:
          // Posted from inside a running task, the answer's task waits in the host queue while the view ends.
          rig.ui->run([&] {
            ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost&) {
              answer = rig.port->answer_http_auth(kView, 3, needle_answer());
              rig.end_view();
            }));
          });
          break;
        default:
          answer = rig.port->answer_http_auth(kView, 3, needle_answer());
          rig.ui->settle();
          break;
      }
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(spy::frees.load(), 0);
    EXPECT_EQ(rig.failure_texts(),
              c.reported ? std::vector<std::string>{std::string(kActiveItemNotAdmitted)} : std::vector<std::string>{});
  }
#endif
}

}  // namespace engine_port_test
