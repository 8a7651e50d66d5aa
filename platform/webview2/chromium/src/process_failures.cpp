#include "process_failures.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

// A helper's command line is short; its switches come first.
constexpr std::size_t kCommandLineBytes = 4'096;

std::optional<std::uint32_t> pid_of_name(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

ProcessKind process_kind_of_command_line(std::string_view command_line) {
  constexpr std::string_view kType = "--type=";
  while (!command_line.empty()) {
    // The browser's helpers rewrite their command line as one text whose arguments are separated by spaces.
    const auto end = command_line.find_first_of(std::string_view("\0 ", 2));
    const std::string_view argument = command_line.substr(0, end);
    if (argument.starts_with(kType)) {
      const std::string_view type = argument.substr(kType.size());
      if (type == "renderer") return ProcessKind::RENDERER;
      if (type == "gpu-process") return ProcessKind::GPU;
      // The zygote forks the sandboxed processes: the helper of their sandbox.
      if (type == "zygote") return ProcessKind::SANDBOX_HELPER;
      return ProcessKind::UTILITY;
    }
    if (end == std::string_view::npos) break;
    command_line.remove_prefix(end + 1);
  }
  // A program of its own below the browser (a crash handler): a utility as far as the engine is concerned.
  return ProcessKind::UTILITY;
}

std::vector<ProcessInfo> list_browser_processes(pid_t browser) {
  std::vector<ProcessInfo> listed;
  if (browser <= 0 || !read_process_stat(static_cast<std::uint32_t>(browser))) return listed;
  // Each process's children, from one pass over /proc (a process that ends meanwhile is simply absent).
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const auto pid = pid_of_name(entry->path().filename().native());
    if (!pid) continue;
    if (const auto stat = read_process_stat(*pid)) children[stat->parent].push_back(*pid);
  }
  listed.push_back(ProcessInfo{ProcessKind::BROWSER, static_cast<std::int32_t>(browser)});
  std::vector<std::uint32_t> level{static_cast<std::uint32_t>(browser)};
  while (!level.empty() && listed.size() < kMaxListedProcesses) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t parent : level) {
      const auto found = children.find(parent);
      if (found != children.end()) next.insert(next.end(), found->second.begin(), found->second.end());
    }
    std::ranges::sort(next);
    for (const std::uint32_t pid : next) {
      if (listed.size() >= kMaxListedProcesses) break;
      std::string command_line;
      if (auto file = real_file_system().open("/proc/" + std::to_string(pid) + "/cmdline", OpenMode::read)) {
        if (auto text = file->read_up_to(kCommandLineBytes)) command_line = std::move(*text);
      }
      listed.push_back(ProcessInfo{process_kind_of_command_line(command_line), static_cast<std::int32_t>(pid)});
    }
    level = std::move(next);
  }
  return listed;
}

// ---------------------------------------------------------------------------------------------------------------
// The shared tick.

void SharedTick::join(std::move_only_function<void()> check) {
  waiting_.push_back(std::move(check));
  if (armed_) return;
  armed_ = true;
  std::weak_ptr<SharedTick> weak = weak_from_this();
  loop_.start_timer(interval_, [weak] {
    if (auto self = weak.lock()) self->fire();
  });
}

void SharedTick::fire() {
  armed_ = false;
  // Taken out first: the checks join again for the next tick, which re-arms the timer.
  for (auto& check : std::exchange(waiting_, {})) check();
}

// ---------------------------------------------------------------------------------------------------------------
// A view's failures.

void ViewProcessFailures::start() {
  std::weak_ptr<ViewProcessFailures> weak = weak_from_this();
  tick_->join([weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void ViewProcessFailures::tick() {
  if (closed_ || browser_gone_) return;
  // A hidden view is not probed, and a crashed one has no renderer to probe: a probe still out stops counting.
  if (!visible_() || crashed_) {
    probe_sent_.reset();
    hang_reported_.reset();
    ++probe_number_;
  } else if (!probe_sent_) {
    probe_sent_ = loop_.clock().now();
    const std::uint64_t number = ++probe_number_;
    std::weak_ptr<ViewProcessFailures> weak = weak_from_this();
    probe_([weak, number] {
      auto self = weak.lock();
      if (!self || self->probe_number_ != number) return;
      self->probe_sent_.reset();
      self->hang_reported_.reset();  // it answers again: a later hang is a new one
    });
  } else if (const auto now = loop_.clock().now(); now - hang_reported_.value_or(*probe_sent_) >= kUnresponsiveAfter) {
    // Told again each kUnresponsiveAfter while the probe stays unanswered, as WebView2 goes on telling it: a person
    // who chose to wait is asked again once that wait is over.
    hang_reported_ = now;
    raise(ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE);
  }
  start();
}

void ViewProcessFailures::on_event(std::string_view method) {
  if (method == "Inspector.targetCrashed") return renderer_crashed();
  // A document committed after a crash runs in a new renderer: a later crash is reported again.
  if (method == "Page.frameNavigated") crashed_ = false;
}

void ViewProcessFailures::renderer_crashed() {
  if (crashed_ || closed_ || browser_gone_) return;
  crashed_ = true;
  probe_sent_.reset();
  hang_reported_.reset();
  ++probe_number_;
  if (gone_) gone_();
  raise(ProcessFailedKind::RENDER_PROCESS_EXITED);
  // After the handlers, so that a call one of them made fails with the rest.
  if (renderer_ended_ && !closed_) renderer_ended_();
}

void ViewProcessFailures::browser_exited() {
  if (closed_ || browser_gone_) return;
  browser_gone_ = true;
  // Told first: what was in flight ends after, unless the view's handler closed the view.
  raise(ProcessFailedKind::BROWSER_PROCESS_EXITED);
  if (gone_) gone_();
}

void ViewProcessFailures::raise(ProcessFailedKind kind) {
  if (closed_ || sender_ == nullptr) return;
  ProcessFailedArgs args(kind);
  failed.raise(*sender_, args);
}

void ViewProcessFailures::close() {
  closed_ = true;
  ++probe_number_;
}

// ---------------------------------------------------------------------------------------------------------------
// The GPU process.

void GpuProcessWatch::start() {
  if (!browser_handle_) {
    if (auto identity = read_process_identity(static_cast<std::uint32_t>(browser_))) {
      if (auto handle = ProcessHandle::open(*identity)) browser_handle_.emplace(std::move(*handle));
    }
  }
  std::weak_ptr<GpuProcessWatch> weak = weak_from_this();
  tick_->join([weak] {
    if (auto self = weak.lock()) self->check();
  });
}

void GpuProcessWatch::check() {
  if (stopped_) return;
  if (gpu_ && gpu_->signalled()) {
    gpu_.reset();
    // The browser's own end is reported as such, not as its GPU process's.
    if (browser_handle_ && !browser_handle_->signalled()) ended_();
  }
  if (!gpu_) {
    for (const ProcessInfo& info : list_browser_processes(browser_)) {
      if (info.kind != ProcessKind::GPU) continue;
      if (auto identity = read_process_identity(static_cast<std::uint32_t>(info.process_id))) {
        if (auto handle = ProcessHandle::open(*identity)) gpu_.emplace(std::move(*handle));
      }
      break;
    }
  }
  if (!stopped_) start();
}

}  // namespace nomvel::platform::webview2::chromium
