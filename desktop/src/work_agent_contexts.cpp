#include "nomvel/desktop/work_agent_contexts.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/work_agent_task/page_look.hpp"
#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/semantic_capture.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::desktop {

namespace {

enum class SlotState : std::uint8_t { Free, Opening, Open, Retiring };

// Work's contexts live in private profiles: their data is never meant to last.
constexpr std::uint8_t kWorkContextPersistence = 1;

engine::ViewKey fresh_key() {
  const core::Ulid id = core::new_ulid();
  return {id.hi, id.lo};
}

// The answers the engine gives before a navigation is admitted; any other answer comes after its stamp was taken.
bool refused_before_admission(std::uint8_t outcome) {
  return outcome == engine::kAgentUnsupported || outcome == engine::kAgentBusy ||
         outcome == engine::kAgentOccupied || outcome == engine::kAgentStale;
}

}  // namespace

namespace {

namespace w32 = platform::win32;

// A context's page while the person has it: the window it is shown in, and where its view was before. Its handles
// are used on the UI thread only.
struct PagePresentation {
  w32::HWND window = w32::kNoWindow;
  w32::HWND parent = w32::kNoWindow;
  w32::RECT bounds{};
  bool visible = true;
  std::weak_ptr<platform::webview2::Controller> controller;
};

}  // namespace

struct WorkAgentContexts::Shared {
  struct Slot {
    engine::ViewKey profile;
    engine::ViewKey context;
    SlotState state = SlotState::Free;
    engine::AgentLifecycleStamp admitted;
    // The page moved on its own within its site: the engine kept `admitted` as the base the next step rejoins from.
    bool replaced = false;
    bool lost = false;
    std::string location;
    Lost on_lost;
    // Set from `present` until the page is withdrawn.
    std::shared_ptr<PagePresentation> presentation;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<engine::EnginePort> engine;
  engine::SharedAgentContext agent;
  engine::SharedAgentPort port;
  std::array<Slot, engine::kAgentTableCapacity> slots;
  std::uint64_t next_operation = 0;
  bool closed = false;
  // Every retirement so far erased its profile's data.
  bool every_erasure_done = true;

  Slot* find(const engine::ViewKey& context, SlotState state) {
    const auto found = std::ranges::find_if(slots, [&](const Slot& s) { return s.state == state && s.context == context; });
    return found == slots.end() ? nullptr : &*found;
  }
  // The slot that holds `context` in any state but free.
  Slot* holding(std::size_t index, const engine::ViewKey& context) {
    Slot& slot = slots[index];
    return slot.state != SlotState::Free && slot.context == context ? &slot : nullptr;
  }
  void set_state(Slot& slot, SlotState state) {
    slot.state = state;
    changed.notify_all();
  }
};

namespace {

using Shared = WorkAgentContexts::Shared;

// Starts one engine step of the agent side; false when the port did not take it (the sink is then never called).
bool start_step(Shared& shared, std::uint8_t sub_kind, engine::AgentEngineRequest step, engine::AgentResultSink sink) {
  engine::SharedAgentContext agent;
  engine::SharedAgentPort port;
  engine::AgentOperationRequest request;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.agent) return false;
    agent = shared.agent;
    port = shared.port;
    request.operation_id = ++shared.next_operation;
  }
  request.kind = 0;
  request.sub_kind = sub_kind;
  request.steps_recorded = sub_kind;
  // A request in its settled state with a second part can be answered when the engine closes it.
  request.state_byte = 2;
  request.second_part = engine::AgentRequestSecondPart{0, {1}};
  request.settle = [](std::uint8_t code) { return std::optional<std::string>(std::to_string(code)); };
  request.task = std::make_shared<engine::AgentRequestSlot>(
      engine::AgentTaskRequest{engine::kAgentTaskEngine, std::move(step), {}, {}});
  // The sink may run before the call returns: no lock is held across it.
  return engine::admit_and_start_agent_operation(*agent, engine::make_agent_port_handle(port), std::move(request),
                                                 std::move(sink)) == engine::kAgentSettled;
}

// The stamp of the slot's next navigation: one step on from the last admitted one, or, after the page moved on its own,
// the two steps the engine's rejoin of that move expects.
engine::StoredAgentStamp navigation_stamp(const Shared::Slot& slot) {
  engine::StoredAgentStamp next{slot.admitted, 0, 0};
  const std::uint64_t step = slot.replaced ? 2 : 1;
  next.stamp.counters[1] += step;
  next.stamp.counters[3] += step;
  return next;
}

// The stamp of the slot's close, strict in the same way: a navigation's, with the lifecycle counters stepped too.
engine::StoredAgentStamp close_stamp(const Shared::Slot& slot) {
  engine::StoredAgentStamp next = navigation_stamp(slot);
  next.stamp.counters[0] += 1;
  next.stamp.counters[4] += 1;
  return next;
}

// What the engine tells the context's owner outside its steps' answers, on the engine's UI thread: where the page is
// (and, when it moved on its own within its site, the stamp its next step rejoins from), and its loss, which the holder
// hears once.
engine::AgentRuntimeSink runtime_sink(const std::shared_ptr<Shared>& shared, std::size_t index,
                                      const engine::ViewKey& context) {
  const std::weak_ptr<Shared> weak = shared;
  engine::AgentRuntimeSink sink;
  sink.result = [weak, index, context](const engine::AgentStateNotice& notice) {
    const auto owner = weak.lock();
    if (!owner || notice.identity != context) return;
    std::lock_guard lock(owner->mutex);
    Shared::Slot* slot = owner->holding(index, context);
    if (slot == nullptr) return;
    slot->location = notice.location;
    if (notice.replacement) {
      slot->admitted = notice.stamp;
      slot->replaced = true;
    }
  };
  sink.failure = [weak, index, context](const engine::AgentPortFailure& failure) {
    const auto owner = weak.lock();
    if (!owner || failure.words[0] != context.high || failure.words[1] != context.low) return;
    WorkAgentContexts::Lost told;
    {
      std::lock_guard lock(owner->mutex);
      Shared::Slot* slot = owner->holding(index, context);
      if (slot == nullptr || slot->lost) return;
      slot->lost = true;
      told = std::move(slot->on_lost);
    }
    if (told) told(context);
  };
  return sink;
}

// Erases the profile's data; the slot is free again once the engine answered.
void erase_slot_profile(const std::shared_ptr<Shared>& shared, std::size_t index,
                        WorkAgentContexts::Retired retired) {
  std::shared_ptr<engine::EnginePort> engine;
  engine::ViewKey profile;
  {
    std::lock_guard lock(shared->mutex);
    engine = shared->engine;
    profile = shared->slots[index].profile;
  }
  const auto done = [shared, index, retired = std::move(retired)](std::uint8_t outcome) {
    const bool erased = outcome == engine::kErasureOutcomeErased;
    {
      std::lock_guard lock(shared->mutex);
      if (!erased) shared->every_erasure_done = false;
      // An erased profile stays refused for good: the slot's next context gets a profile of its own.
      if (erased) shared->slots[index].profile = fresh_key();
      shared->slots[index].on_lost = nullptr;  // nothing of a retired context is told any more
      shared->set_state(shared->slots[index], SlotState::Free);
    }
    if (retired) retired(erased);
  };
  if (!engine) return done(engine::kErasureOutcomeNotErased);
  engine->erase_profile(profile, done);
}

// Closes the slot's context, then erases its profile (which also ends a context the close could not end).
void retire_slot(const std::shared_ptr<Shared>& shared, std::size_t index, WorkAgentContexts::Retired retired) {
  engine::AgentEngineRequest close;
  close.sub_kind = 2;
  {
    std::lock_guard lock(shared->mutex);
    close.control = engine::AgentLifecycleRequest{engine::kAgentLifecycleClose, close_stamp(shared->slots[index])};
  }
  auto erase = std::make_shared<WorkAgentContexts::Retired>(std::move(retired));
  const bool started = start_step(*shared, 2, std::move(close), [shared, index, erase](engine::AgentTerminalEvent) {
    erase_slot_profile(shared, index, std::move(*erase));
  });
  if (!started) erase_slot_profile(shared, index, std::move(*erase));
}

}  // namespace

WorkAgentContexts::WorkAgentContexts(platform::Clock& clock) : clock_(clock), shared_(std::make_shared<Shared>()) {
  for (Shared::Slot& slot : shared_->slots) slot.profile = fresh_key();
}

WorkAgentContexts::~WorkAgentContexts() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
}

bool WorkAgentContexts::attach(std::shared_ptr<engine::EnginePort> engine) {
  if (!engine) return false;
  std::lock_guard lock(shared_->mutex);
  if (shared_->engine) return false;
  const auto agent = engine::open_agent_context(engine->agent_context_slot());
  if (!agent) return false;
  shared_->engine = std::move(engine);
  shared_->agent = *agent;
  shared_->port = engine::make_agent_port(nullptr);
  return true;
}

bool WorkAgentContexts::open(Built built, Lost lost) {
  std::size_t index = 0;
  engine::AgentEngineRequest step;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || !shared_->agent) return false;
    const auto free = std::ranges::find(shared_->slots, SlotState::Free, &Shared::Slot::state);
    if (free == shared_->slots.end()) return false;
    index = static_cast<std::size_t>(free - shared_->slots.begin());
    free->context = fresh_key();
    free->admitted = engine::AgentLifecycleStamp{};
    free->admitted.identity = free->context;
    free->replaced = false;
    free->lost = false;
    free->location.clear();
    free->on_lost = std::move(lost);
    free->presentation.reset();
    shared_->set_state(*free, SlotState::Opening);
    engine::AgentConstructionRequest construct;
    construct.identity = free->context;
    construct.profile = free->profile;
    construct.persistence = kWorkContextPersistence;
    construct.stamp = free->admitted;
    construct.runtime_sink = runtime_sink(shared_, index, free->context);
    step.construct = construct;
  }
  const auto shared = shared_;
  const bool started = start_step(*shared_, 0, std::move(step), [shared, index, built](engine::AgentTerminalEvent e) {
    // A construction the engine ended without building it (dropped, or closed for a broken request) answers 6, which
    // no context of Work's mode carries as its built kind.
    const bool refused = e.flags[0] || e.outcome == engine::kAgentNativeFailure;
    bool closed = false;
    engine::ViewKey context;
    {
      std::lock_guard lock(shared->mutex);
      Shared::Slot& slot = shared->slots[index];
      context = slot.context;
      closed = shared->closed;
      shared->set_state(slot, refused || closed ? SlotState::Retiring : SlotState::Open);
    }
    // A refused construction may have left its profile's folder: it goes as a retired context's does. A context built
    // after the owner closed is retired at once.
    if (refused) {
      erase_slot_profile(shared, index, {});
    } else if (closed) {
      retire_slot(shared, index, {});
    }
    if (built) built(refused || closed ? std::nullopt : std::optional(context));
  });
  if (started) return true;
  std::lock_guard lock(shared_->mutex);
  shared_->set_state(shared_->slots[index], SlotState::Free);
  return false;
}

bool WorkAgentContexts::navigate(const engine::ViewKey& context, std::string url, Landed landed) {
  std::size_t index = 0;
  engine::StoredAgentStamp next;
  bool rejoining = false;
  {
    std::lock_guard lock(shared_->mutex);
    Shared::Slot* slot = shared_->find(context, SlotState::Open);
    if (slot == nullptr) return false;
    index = static_cast<std::size_t>(slot - shared_->slots.data());
    next = navigation_stamp(*slot);
    rejoining = slot->replaced;
  }
  engine::AgentEngineRequest step;
  step.sub_kind = 1;
  step.navigate = engine::AgentNavigateRequest{0, next, std::move(url), std::nullopt};
  const auto shared = shared_;
  const auto answered = [shared, index, context, next, rejoining, landed](engine::AgentTerminalEvent e) {
    const bool arrived = e.outcome == engine::kAgentAccepted;
    {
      std::lock_guard lock(shared->mutex);
      if (Shared::Slot* slot = shared->holding(index, context)) {
        // A step that rejoins the page's own move takes its stamp before any other check.
        if (rejoining || !refused_before_admission(e.outcome)) {
          slot->admitted = next.stamp;
          slot->replaced = false;
        }
        if (arrived) slot->location = e.text;
      }
    }
    if (!landed) return;
    if (arrived) return landed(std::move(e.text));
    landed(std::unexpected(e.outcome));
  };
  return start_step(*shared_, 1, std::move(step), answered);
}

bool WorkAgentContexts::retire(const engine::ViewKey& context, Retired retired) {
  // The page goes back into its hidden container before its view closes: the window it was shown in would take the
  // view's own window with it.
  withdraw(context);
  std::size_t index = 0;
  {
    std::lock_guard lock(shared_->mutex);
    Shared::Slot* slot = shared_->find(context, SlotState::Open);
    if (slot == nullptr) return false;
    index = static_cast<std::size_t>(slot - shared_->slots.data());
    shared_->set_state(*slot, SlotState::Retiring);
  }
  retire_slot(shared_, index, std::move(retired));
  return true;
}

std::size_t WorkAgentContexts::held() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(shared_->slots, [](const Shared::Slot& s) { return s.state != SlotState::Free; }));
}

bool WorkAgentContexts::lost(const engine::ViewKey& context) const {
  std::lock_guard lock(shared_->mutex);
  const Shared::Slot* slot = shared_->find(context, SlotState::Open);
  return slot != nullptr && slot->lost;
}

std::string WorkAgentContexts::location(const engine::ViewKey& context) const {
  std::lock_guard lock(shared_->mutex);
  const Shared::Slot* slot = shared_->find(context, SlotState::Open);
  return slot != nullptr ? slot->location : std::string();
}

namespace {

// A look's, an action's or a screenshot's answer that goes to its holder once: one the loop or the host drops unrun is
// answered as having no context when its last closure goes, wherever that is.
template <class T = std::string>
struct OnceReply {
  using Told = std::function<void(std::expected<T, std::uint8_t>)>;
  OnceReply(Told told, std::uint8_t dropped) : told(std::move(told)), dropped(dropped) {}
  ~OnceReply() { answer(std::unexpected(dropped)); }
  void answer(std::expected<T, std::uint8_t> value) {
    if (auto once = std::exchange(told, nullptr)) once(std::move(value));
  }
  Told told;
  std::uint8_t dropped = 0;
};

// Runs `start` with the context's native view (none when the engine lost it) as a task of the engine host on its UI
// thread; false when the context is not open or was lost.
bool on_context_native(const std::shared_ptr<WorkAgentContexts::Shared>& shared, const engine::ViewKey& context,
                       std::function<void(const engine::AgentNativeContext*)> start) {
  engine::SharedAgentContext agent;
  {
    std::lock_guard lock(shared->mutex);
    const WorkAgentContexts::Shared::Slot* slot = shared->find(context, SlotState::Open);
    if (slot == nullptr || slot->lost || !shared->agent || !shared->agent->dispatcher) return false;
    agent = shared->agent;
  }
  auto on_host = [context, start = std::move(start)](engine::EngineHost& host) {
    const engine::AgentNativeContext* native = nullptr;
    if (engine::AgentTaskHost* tasks = host.agent_tasks()) {
      const auto& agents = tasks->ops.host.agents;
      if (const auto found = agents.find(context);
          found != agents.end() && !found->second.flags.renderer_lost && !found->second.flags.browser_exited)
        native = &found->second.native;
    }
    start(native);
  };
  // On the UI thread the call enters the engine host as a task of its own; a closure refused on the way is dropped,
  // and the reply it held answers.
  (void)agent->dispatcher([on_host = std::make_shared<decltype(on_host)>(std::move(on_host))] {
    (void)engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt,
                                      [on_host](engine::EngineHost& host) { (*on_host)(host); });
  });
  return true;
}

// The context's page view, for the roads that need nothing else of it.
bool on_context_view(const std::shared_ptr<WorkAgentContexts::Shared>& shared, const engine::ViewKey& context,
                     std::function<void(std::shared_ptr<platform::webview2::WebView>)> start) {
  return on_context_native(shared, context, [start = std::move(start)](const engine::AgentNativeContext* native) {
    start(native != nullptr ? native->web_view : nullptr);
  });
}

}  // namespace

bool WorkAgentContexts::look(const engine::ViewKey& context, std::string command, std::size_t limit, Looked looked) {
  auto reply = std::make_shared<OnceReply<>>(std::move(looked), kLookNoContext);
  const bool asked = on_context_view(shared_, context, [reply, command = std::move(command), limit](auto view) {
    start_page_look(view, command, limit,
                    [reply](std::expected<std::string, std::uint8_t> answer) { reply->answer(std::move(answer)); });
  });
  // A look not taken is answered by its false alone.
  if (!asked) reply->told = nullptr;
  return asked;
}

bool WorkAgentContexts::act(const engine::ViewKey& context, PageActionCommand command, Acted acted) {
  auto reply = std::make_shared<OnceReply<>>(std::move(acted), kActNoContext);
  const bool asked = on_context_view(shared_, context, [reply, command = std::move(command)](auto view) {
    start_page_action(view, command,
                      [reply](std::expected<std::string, std::uint8_t> verdict) { reply->answer(std::move(verdict)); });
  });
  if (!asked) reply->told = nullptr;
  return asked;
}

bool WorkAgentContexts::screenshot(const engine::ViewKey& context, std::chrono::milliseconds within, Shot shot) {
  auto reply = std::make_shared<OnceReply<engine::WorkFrame>>(std::move(shot), kShotNoContext);
  const bool asked = on_context_native(shared_, context, [reply, within](const engine::AgentNativeContext* native) {
    if (native == nullptr || !native->web_view || !native->controller)
      return reply->answer(std::unexpected(kShotNoContext));
    // The capture answers on the UI thread's timers; should it never answer, the deadline does, and whichever comes
    // second finds the reply taken. A deadline that cannot be armed starts no capture.
    auto deadline = std::make_shared<std::optional<engine::NativeTimerHandle>>();
    *deadline = engine::arm_native_timeout(engine::NativeTimerPool::General, within,
                                           [reply] { reply->answer(std::unexpected(kShotTimedOut)); });
    if (!*deadline) return reply->answer(std::unexpected(kShotNoImage));
    engine::capture_view_screenshot(*native->web_view, *native->controller,
                                    [reply, deadline](std::optional<engine::WorkFrame> frame) {
                                      if (*deadline) engine::cancel_native_timer(**deadline);
                                      if (!frame) return reply->answer(std::unexpected(kShotNoImage));
                                      reply->answer(std::move(*frame));
                                    });
  });
  if (!asked) reply->told = nullptr;
  return asked;
}

namespace {

constexpr std::u16string_view kPresentedPageClass = u"NomvelWorkPageForPerson";

// The windows of the pages shown to the person, as their UI thread alone reads and writes them: the view each one
// holds, which follows the window's size, and what the person's close of it does.
struct PresentedWindow {
  std::weak_ptr<platform::webview2::Controller> controller;
  std::function<void()> on_close;
};
std::map<w32::HWND, PresentedWindow>& presented_windows() {
  thread_local std::map<w32::HWND, PresentedWindow> windows;
  return windows;
}

// The page fills the window, whatever size the person gives it; closing the window hands the page back.
w32::LRESULT presented_page_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  auto& windows = presented_windows();
  const auto found = windows.find(window);
  if (message == w32::WM_SIZE && found != windows.end()) {
    w32::RECT inside{};
    const auto controller = found->second.controller.lock();
    if (controller && webview_host::host_win32::GetClientRect(window, &inside) && !inside.empty()) {
      (void)controller->put_Bounds(w32::RECT{0, 0, inside.width(), inside.height()});
    }
  }
  if (message == w32::WM_CLOSE && found != windows.end()) {
    // The close puts the page back and destroys this window, which leaves the table first.
    if (auto on_close = std::exchange(found->second.on_close, nullptr)) on_close();
    return 0;
  }
  // A window destroyed by anything else leaves the table too; the page's withdrawal still puts its view back.
  if (message == w32::WM_NCDESTROY && found != windows.end()) windows.erase(found);
  return webview_host::host_win32::DefWindowProcW(window, message, wparam, lparam);
}

std::string presented_title(std::string_view host) {
  return std::string(WorkAgentContexts::kPresentedTitlePrefix) +
         core::utf8::clip_with_ellipsis(core::utf8::to_valid_lossy(host), 253);
}

// The work area of the screen the view's container is on, as far as the window system knows it.
ScreenRect work_area_of(w32::WindowSystem& windows, w32::HWND container) {
  w32::MONITORINFO info{};
  const auto monitor = windows.MonitorFromWindow(container, w32::MONITOR_DEFAULTTOPRIMARY);
  if (!windows.GetMonitorInfoW(monitor, &info)) return {};
  return {info.rcWork.left, info.rcWork.top, info.rcWork.width(), info.rcWork.height()};
}

// Moves the view of `controller` into a new window of its own, shown at its first size; none when any part of it
// fails (the view is then left where it was).
std::optional<PagePresentation> show_view_in_window(const std::shared_ptr<platform::webview2::Controller>& controller,
                                                    std::string_view title) {
  namespace wv = platform::webview2;
  w32::WindowSystem* windows = webview_host::host_windows();
  if (windows == nullptr || !controller) return std::nullopt;
  PagePresentation shown;
  const auto parent = controller->get_ParentWindow();
  const auto bounds = controller->get_Bounds();
  const auto visible = controller->get_IsVisible();
  if (!parent || !bounds || !visible) return std::nullopt;
  shown.parent = *parent;
  shown.bounds = *bounds;
  shown.visible = *visible;
  shown.controller = controller;
  if (bounds->width() <= 0 || bounds->height() <= 0) return std::nullopt;
  const ScreenRect place = presented_page_placement(bounds->width(), bounds->height(), work_area_of(*windows, *parent));
  (void)windows->RegisterClassW(w32::WNDCLASSW{presented_page_proc, kPresentedPageClass});
  shown.window = windows->CreateWindowExW(0, kPresentedPageClass, {}, w32::WS_CLIPCHILDREN, place.x, place.y,
                                          place.width, place.height, w32::kNoWindow);
  if (shown.window == w32::kNoWindow) return std::nullopt;
  (void)windows->display().set_title(shown.window, title);
  w32::RECT inside{};
  if (!windows->GetClientRect(shown.window, &inside) || inside.empty()) inside = {0, 0, place.width, place.height};
  if (controller->put_ParentWindow(shown.window).failed() ||
      controller->put_Bounds(w32::RECT{0, 0, inside.width(), inside.height()}).failed() ||
      controller->put_IsVisible(true).failed()) {
    (void)controller->put_ParentWindow(shown.parent);
    (void)controller->put_Bounds(shown.bounds);
    (void)windows->DestroyWindow(shown.window);
    return std::nullopt;
  }
  (void)windows->ShowWindow(shown.window, w32::SW_SHOW);
  (void)windows->SetForegroundWindow(shown.window);
  (void)controller->MoveFocus(wv::MoveFocusReason::PROGRAMMATIC);
  return shown;
}

// Puts the view back where it was and lets the window go, once: a withdrawal and the person's close may both come.
// A view that went with its context leaves an empty window.
void end_presentation(PagePresentation& shown) {
  if (shown.window == w32::kNoWindow) return;
  const w32::HWND window = std::exchange(shown.window, w32::kNoWindow);
  presented_windows().erase(window);
  if (const auto controller = shown.controller.lock()) {
    (void)controller->put_ParentWindow(shown.parent);
    (void)controller->put_Bounds(shown.bounds);
    (void)controller->put_IsVisible(shown.visible);
  }
  (void)webview_host::host_win32::DestroyWindow(window);
}

}  // namespace

ScreenRect presented_page_placement(std::int32_t view_width, std::int32_t view_height, const ScreenRect& work_area) {
  std::int32_t width = std::max(view_width, WorkAgentContexts::kPresentedMinWidth);
  std::int32_t height = std::max(view_height, WorkAgentContexts::kPresentedMinHeight);
  if (work_area.width <= 0 || work_area.height <= 0) return {work_area.x, work_area.y, width, height};
  width = std::min(width, work_area.width);
  height = std::min(height, work_area.height);
  return {work_area.x + (work_area.width - width) / 2, work_area.y + (work_area.height - height) / 2, width, height};
}

bool WorkAgentContexts::present(const engine::ViewKey& context, std::string_view host, Shown shown, Closed closed) {
  auto presentation = std::make_shared<PagePresentation>();
  std::size_t index = 0;
  {
    std::lock_guard lock(shared_->mutex);
    Shared::Slot* slot = shared_->find(context, SlotState::Open);
    if (slot == nullptr || slot->lost || slot->presentation) return false;
    slot->presentation = presentation;
    index = static_cast<std::size_t>(slot - shared_->slots.data());
  }
  auto reply = std::make_shared<OnceReply<bool>>(
      [shown = std::move(shown)](std::expected<bool, std::uint8_t> answer) { shown(answer.value_or(false)); }, 0);
  const auto shared = shared_;
  const bool asked = on_context_native(
      shared_, context,
      [shared, index, context, presentation, reply, closed = std::move(closed),
       title = presented_title(host)](const engine::AgentNativeContext* native) mutable {
        // A withdrawal heard before the page was shown leaves it hidden.
        {
          std::lock_guard lock(shared->mutex);
          Shared::Slot* slot = shared->holding(index, context);
          if (slot == nullptr || slot->presentation != presentation) return reply->answer(false);
        }
        auto made = native != nullptr ? show_view_in_window(native->controller, title) : std::nullopt;
        bool kept = false;
        if (made) {
          std::lock_guard lock(shared->mutex);
          Shared::Slot* slot = shared->holding(index, context);
          kept = slot != nullptr && slot->presentation == presentation;
          if (kept) *presentation = *made;
        }
        if (made && !kept) end_presentation(*made);
        if (kept) {
          presented_windows()[presentation->window] = {
              presentation->controller, [shared, index, context, presentation, closed = std::move(closed)] {
                bool held = false;
                {
                  std::lock_guard lock(shared->mutex);
                  Shared::Slot* slot = shared->holding(index, context);
                  held = slot != nullptr && slot->presentation == presentation;
                  if (held) slot->presentation.reset();
                }
                end_presentation(*presentation);
                if (held && closed) closed();
              }};
        }
        if (!made) {
          std::lock_guard lock(shared->mutex);
          Shared::Slot* slot = shared->holding(index, context);
          if (slot != nullptr && slot->presentation == presentation) slot->presentation.reset();
        }
        reply->answer(kept);
      });
  if (asked) return true;
  reply->told = nullptr;
  std::lock_guard lock(shared_->mutex);
  if (Shared::Slot* slot = shared_->holding(index, context); slot != nullptr && slot->presentation == presentation) {
    slot->presentation.reset();
  }
  return false;
}

void WorkAgentContexts::withdraw(const engine::ViewKey& context) {
  std::shared_ptr<PagePresentation> presentation;
  engine::SharedAgentContext agent;
  {
    std::lock_guard lock(shared_->mutex);
    const auto found = std::ranges::find_if(shared_->slots, [&](const Shared::Slot& s) {
      return s.state != SlotState::Free && s.context == context && s.presentation;
    });
    if (found == shared_->slots.end()) return;
    presentation = std::move(found->presentation);
    agent = shared_->agent;
  }
  if (!agent || !agent->dispatcher) return;
  // Posted behind the presentation itself, so a page still being shown is put back once it is.
  (void)agent->dispatcher([presentation] { end_presentation(*presentation); });
}

bool WorkAgentContexts::presented(const engine::ViewKey& context) const {
  std::lock_guard lock(shared_->mutex);
  const Shared::Slot* slot = shared_->find(context, SlotState::Open);
  return slot != nullptr && slot->presentation != nullptr;
}

bool WorkAgentContexts::active() { return held() > 0; }

bool WorkAgentContexts::prove_complete_cleanup(platform::Clock::time_point deadline) {
  std::vector<std::size_t> open;
  std::vector<engine::ViewKey> contexts;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    for (std::size_t i = 0; i < shared_->slots.size(); ++i) {
      if (shared_->slots[i].state != SlotState::Open) continue;
      shared_->set_state(shared_->slots[i], SlotState::Retiring);
      open.push_back(i);
      contexts.push_back(shared_->slots[i].context);
    }
  }
  // As a retirement does: a page shown to the person goes back before its view closes.
  for (const engine::ViewKey& context : contexts) withdraw(context);
  for (const std::size_t index : open) retire_slot(shared_, index, {});
  std::unique_lock lock(shared_->mutex);
  const bool ended = clock_.wait_until(lock, shared_->changed, deadline, [&] {
    return std::ranges::all_of(shared_->slots, [](const Shared::Slot& s) { return s.state == SlotState::Free; });
  });
  return ended && shared_->every_erasure_done;
}

}  // namespace nomvel::desktop
