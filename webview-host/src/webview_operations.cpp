// Navigation records, the program's Save As, the memory target and deferred new-window answers.

#include "nomvel/webview_host/webview_operations.hpp"

namespace nomvel::webview_host {

bool NavigationRecordTable::record_navigation_start(std::uint64_t id, std::string url) {
  std::lock_guard lock(mutex_);
  if (urls_.size() >= kTrackedNavigationLimit && !urls_.contains(id)) return false;
  urls_.insert_or_assign(id, std::move(url));
  return true;
}

std::optional<std::string> NavigationRecordTable::take_started_navigation(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = urls_.find(id);
  if (found == urls_.end() || !started_.insert(id).second) return std::nullopt;
  return found->second;
}

bool NavigationRecordTable::mark_error_page_navigation(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (!urls_.contains(id)) return false;
  error_pages_.insert(id);
  return true;
}

std::optional<std::pair<std::string, bool>> NavigationRecordTable::finish_navigation_record(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  started_.erase(id);
  const bool error_page = error_pages_.erase(id) != 0;
  const auto found = urls_.find(id);
  if (found == urls_.end()) return std::nullopt;
  std::pair<std::string, bool> record{std::move(found->second), error_page};
  urls_.erase(found);
  return record;
}

std::size_t NavigationRecordTable::size() const {
  std::lock_guard lock(mutex_);
  return urls_.size();
}

std::expected<void, wv::Hr> show_save_as_dialog(wv::WebView& view, const SaveAsPermissionFlag& flag) {
  if (!flag) return std::unexpected(wv::E_ACCESSDENIED);
  auto view25 = view.as_WebView_25();
  if (!view25) return std::unexpected(view25.error());
  if (*view25 == nullptr) return std::unexpected(wv::E_POINTER);
  *flag = true;
  const wv::Hr hr = (*view25)->ShowSaveAsUI([flag](wv::Hr, wv::SaveAsUIResult) { *flag = false; });
  if (hr.failed()) {
    *flag = false;
    return std::unexpected(hr);
  }
  return {};
}

std::expected<void, wv::Hr> set_memory_target_level(wv::WebView& view, std::uint8_t level) {
  if (level > 1) return std::unexpected(wv::E_INVALIDARG);
  auto view19 = view.as_WebView_19();
  if (!view19) return std::unexpected(view19.error());
  if (*view19 == nullptr) return std::unexpected(wv::E_POINTER);
  const wv::Hr hr = (*view19)->put_MemoryUsageTargetLevel(level == 0 ? wv::MemoryUsageTargetLevel::NORMAL
                                                                     : wv::MemoryUsageTargetLevel::LOW);
  if (hr.failed()) return std::unexpected(hr);
  return {};
}

DeferredNewWindowRequest::DeferredNewWindowRequest(std::shared_ptr<wv::NewWindowRequestedEventArgs> args_in,
                                                   std::shared_ptr<wv::Deferral> deferral_in)
    : args(std::move(args_in)), deferral(std::move(deferral_in)) {}

DeferredNewWindowRequest::DeferredNewWindowRequest(DeferredNewWindowRequest&& other) noexcept
    : args(std::move(other.args)), deferral(std::move(other.deferral)), resolved(std::exchange(other.resolved, true)) {}

DeferredNewWindowRequest& DeferredNewWindowRequest::operator=(DeferredNewWindowRequest&& other) noexcept {
  if (this != &other) {
    refuse_unresolved();
    args = std::move(other.args);
    deferral = std::move(other.deferral);
    resolved = std::exchange(other.resolved, true);
  }
  return *this;
}

DeferredNewWindowRequest::~DeferredNewWindowRequest() { refuse_unresolved(); }

void DeferredNewWindowRequest::refuse_unresolved() {
  if (resolved) return;
  resolved = true;
  // An unanswered request opens nothing: WebView2's own handling would open a window of its own.
  if (args) (void)args->put_Handled(true);
  if (deferral) (void)deferral->Complete();
  args.reset();
  deferral.reset();
}

void resolve_new_window_request(DeferredNewWindowRequest request, NewWindowAnswer answer) {
  if (request.args) {
    wv::NewWindowRequestedEventArgs& args = *request.args;
    std::visit(
        [&args](auto& chosen) {
          using Chosen = std::decay_t<decltype(chosen)>;
          if constexpr (std::is_same_v<Chosen, NewWindowUseView>) {
            (void)args.put_NewWindow(std::move(chosen.view));
            (void)args.put_Handled(true);
          } else if constexpr (std::is_same_v<Chosen, NewWindowUseViewAndReport>) {
            const bool handed_over = !args.put_NewWindow(std::move(chosen.view)).failed();
            if (chosen.report) chosen.report(handed_over);
            (void)args.put_Handled(true);
          } else if constexpr (std::is_same_v<Chosen, NewWindowHandled>) {
            (void)args.put_Handled(true);
          } else {
            (void)args.put_Handled(false);
          }
        },
        answer);
  }
  request.resolved = true;
  if (request.deferral) (void)request.deferral->Complete();
  request.args.reset();
  request.deferral.reset();
}

}  // namespace nomvel::webview_host
