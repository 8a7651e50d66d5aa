#include "downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "decisions.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/free_name.hpp"

namespace nomvel::platform::webview2::chromium {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Contexts whose behaviour may be sent again; one is a profile of this browser, so this bounds a profile flood only.
constexpr std::size_t kMaxStartedContexts = 64;

class ChromiumDownload final : public DownloadOperation, public std::enable_shared_from_this<ChromiumDownload> {
 public:
  ChromiumDownload(UiLoop& loop, std::weak_ptr<Downloads> owner, std::string guid, std::string uri,
                   std::string browser_context)
      : loop_(loop),
        owner_(std::move(owner)),
        guid_(std::move(guid)),
        uri_(std::move(uri)),
        browser_context_(std::move(browser_context)) {}

  Result<std::string> get_Uri() override { return uri_; }
  Result<DownloadState> get_State() override { return state_; }
  Result<std::int64_t> get_BytesReceived() override { return received_; }
  Result<std::int64_t> get_TotalBytesToReceive() override { return total_; }
  Result<DownloadInterruptReason> get_InterruptReason() override { return reason_; }
  Result<std::string> get_ResultFilePath() override { return path_; }
  Hr Cancel() override {
    if (state_ != DownloadState::IN_PROGRESS) return S_OK;
    if (auto owner = owner_.lock()) owner->cancel(*this);
    end(DownloadState::INTERRUPTED, DownloadInterruptReason::USER_CANCELED, true);
    return S_OK;
  }
  Hr Pause() override { return E_NOTIMPL; }
  Hr Resume() override { return E_NOTIMPL; }
  Result<bool> get_CanResume() override { return false; }
  Result<EventToken> add_StateChanged(EventHandler<DownloadOperation, EmptyEventArgs> handler) override {
    return state_changed_.add(std::move(handler));
  }
  Hr remove_StateChanged(EventToken token) override { return state_changed_.remove(token); }

  const std::string& guid() const { return guid_; }
  const std::string& browser_context() const { return browser_context_; }
  bool in_progress() const { return state_ == DownloadState::IN_PROGRESS; }
  bool decided() const { return decided_; }
  bool transferred() const { return transferred_; }
  bool cancelled_here() const { return cancelled_here_; }
  void set_cancelled_here() { cancelled_here_ = true; }
  void go_to(std::string path) {
    path_ = std::move(path);
    decided_ = true;
  }
  void set_path(std::string path) { path_ = std::move(path); }
  void counts(std::int64_t received, std::int64_t total) {
    received_ = received;
    total_ = total;
  }
  void set_transferred() { transferred_ = true; }
  // Leaves IN_PROGRESS once; `announce` raises StateChanged on the loop, never inside the call that ended it.
  void end(DownloadState state, DownloadInterruptReason reason, bool announce) {
    if (state_ != DownloadState::IN_PROGRESS) return;
    state_ = state;
    reason_ = reason;
    if (!announce) return;
    (void)loop_.post([self = shared_from_this()] {
      EmptyEventArgs args;
      self->state_changed_.raise(*self, args);
    });
  }

 private:
  UiLoop& loop_;
  std::weak_ptr<Downloads> owner_;
  std::string guid_;
  std::string uri_;
  std::string browser_context_;
  std::string path_;
  std::int64_t received_ = 0;
  std::int64_t total_ = -1;
  DownloadState state_ = DownloadState::IN_PROGRESS;
  DownloadInterruptReason reason_ = DownloadInterruptReason::NONE;
  bool decided_ = false;
  bool transferred_ = false;
  bool cancelled_here_ = false;
  HandlerList<DownloadOperation, EmptyEventArgs> state_changed_;
};

namespace {

class DownloadArgs final : public DownloadStartingEventArgs {
 public:
  using Decided = std::function<void(bool refused, const DownloadArgs&)>;
  DownloadArgs(std::shared_ptr<ChromiumDownload> operation, std::string path, Decided decided)
      : operation_(std::move(operation)),
        path_(std::move(path)),
        point_([this, decided = std::move(decided)](bool refused) { decided(refused, *this); }) {}
  Result<std::shared_ptr<DownloadOperation>> get_DownloadOperation() override {
    return std::static_pointer_cast<DownloadOperation>(operation_);
  }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  Result<std::string> get_ResultFilePath() override { return path_; }
  Hr put_ResultFilePath(std::string path) override {
    // The file is moved there by the layer: a relative path would land wherever the program happens to run.
    if (path.empty() || !fs::path(path).is_absolute()) return E_INVALIDARG;
    path_ = std::move(path);
    return S_OK;
  }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override { return point_.deferral(shared_from_this()); }
  DecisionPoint& point() { return point_; }
  bool cancelled() const { return cancel_; }
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<ChromiumDownload> operation_;
  std::string path_;
  bool cancel_ = false;
  bool handled_ = false;
  DecisionPoint point_;
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of('/');
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

Downloads::Downloads(UiLoop& loop, cdp::Connection& connection, fs::path staging, fs::path default_folder, bool deny)
    : loop_(loop),
      connection_(connection),
      staging_(std::move(staging)),
      default_folder_(std::move(default_folder)),
      deny_(deny) {
  // Staged bytes are the page's, not yet anybody's decision: nobody else may read them, not even for a moment.
  std::error_code ignored;
  fs::create_directories(staging_.parent_path(), ignored);
  if (::mkdir(staging_.c_str(), 0700) != 0) ::chmod(staging_.c_str(), 0700);
}

void Downloads::context_started(const std::string& browser_context) {
  Json params = deny_ ? Json{{"behavior", "deny"}}
                      : Json{{"behavior", "allowAndName"}, {"downloadPath", staging_.string()}, {"eventsEnabled", true}};
  if (!browser_context.empty()) params["browserContextId"] = browser_context;
  if (started_.size() < kMaxStartedContexts) started_.insert(browser_context);
  connection_.send(
      "", "Browser.setDownloadBehavior", params.dump(), [weak = weak_from_this(), browser_context](cdp::Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        if (reply.ok) {
          self->current_ = browser_context;
          return;
        }
        if (!std::exchange(self->refusal_logged_, true)) {
          std::fprintf(stderr, "downloads: the browser cannot take a profile's download staging yet; it waits\n");
        }
      });
}

void Downloads::give_waiting(const std::string& browser_context) {
  if (started_.contains(browser_context) && current_ != browser_context) context_started(browser_context);
}

void Downloads::on_browser_event(std::string_view method, std::string_view params) {
  if (method != "Browser.downloadWillBegin" && method != "Browser.downloadProgress") return;
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  if (method == "Browser.downloadWillBegin") {
    return begin(event.value("frameId", ""), event.value("guid", ""), event.value("url", ""),
                 event.value("suggestedFilename", ""));
  }
  progress(event.value("guid", ""), event.value("state", ""), static_cast<std::int64_t>(event.value("receivedBytes", 0.0)),
           static_cast<std::int64_t>(event.value("totalBytes", -1.0)));
}

void Downloads::begin(const std::string& frame_id, const std::string& guid, std::string url,
                      const std::string& suggested) {
  if (guid.empty() || live_.contains(guid)) return;
  std::optional<DownloadView> view = finder_ ? finder_(frame_id) : std::nullopt;
  auto operation = std::make_shared<ChromiumDownload>(loop_, weak_from_this(), guid, url,
                                                      view ? view->browser_context : std::string());
  live_[guid] = operation;
  // Only proposed: the name the file gets is chosen when it is published, among the names free by then.
  const std::string default_path = (default_folder_ / safe_file_name(suggested)).string();
  // A download no view of ours began (a frame of another process, a closed view) is nobody's to allow: it stops.
  if (!view || view->sender == nullptr) return cancel(*operation);
  if (view->became_download) view->became_download(url);
  // Nobody decides for a view without a handler: its page saves nothing anywhere.
  if (view->handlers->empty()) return cancel(*operation);
  std::weak_ptr<Downloads> weak = weak_from_this();
  auto args = std::make_shared<DownloadArgs>(operation, default_path, [weak, operation](bool refused, const DownloadArgs& decided) {
    auto self = weak.lock();
    if (!self || !operation->in_progress()) return;
    if (refused || decided.cancelled()) {
      self->cancel(*operation);
      // Ended before it started: its handlers are told nothing, as the browser's own download list never showed it.
      operation->end(DownloadState::INTERRUPTED, DownloadInterruptReason::USER_CANCELED, false);
      return;
    }
    operation->go_to(decided.path());
    if (operation->transferred()) self->publish(*operation);
  });
  view->handlers->raise(*view->sender, *args);
  args->point().handlers_done();
}

void Downloads::progress(const std::string& guid, std::string_view state, std::int64_t received, std::int64_t total) {
  const auto found = live_.find(guid);
  if (found == live_.end()) return;
  auto operation = found->second;
  operation->counts(received, total);
  if (state == "completed") {
    operation->set_transferred();
    if (operation->decided()) publish(*operation);
  } else if (state == "canceled") {
    remove_quietly(staging_ / guid);
    live_.erase(guid);
    operation->end(DownloadState::INTERRUPTED,
                   operation->cancelled_here() ? DownloadInterruptReason::USER_CANCELED
                                               : DownloadInterruptReason::NETWORK_FAILED,
                   true);
  }
}

void Downloads::cancel(ChromiumDownload& download) {
  download.set_cancelled_here();
  Json params{{"guid", download.guid()}};
  if (!download.browser_context().empty()) params["browserContextId"] = download.browser_context();
  connection_.send("", "Browser.cancelDownload", params.dump(), [](cdp::Reply) {});
  // The browser may still be writing: what it leaves is removed once it reports the end, and now.
  remove_quietly(staging_ / download.guid());
  if (download.transferred()) live_.erase(download.guid());
}

void Downloads::publish(ChromiumDownload& download) {
  auto keep = download.shared_from_this();
  live_.erase(download.guid());
  std::string target;
  if (auto path = download.get_ResultFilePath()) target = *path;
  if (!target.empty()) {
    const fs::path chosen(target);
    const File staging(::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const File folder(::open(chosen.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staging.is_open() && folder.is_open() && !chosen.filename().empty()) {
      // The file takes the chosen name only when nothing holds it by now, else the next numbered one: it never
      // replaces another download of the same name, a file written there meanwhile or a link.
      const auto moved = move_to_free_name(staging.fd(), download.guid(), folder.fd(), chosen.filename().string(),
                                           AcrossFileSystems::copy);
      if (moved) {
        download.set_path((chosen.parent_path() / *moved).string());
        return download.end(DownloadState::COMPLETED, DownloadInterruptReason::NONE, true);
      }
    }
  }
  remove_quietly(staging_ / download.guid());
  download.end(DownloadState::INTERRUPTED, DownloadInterruptReason::FILE_FAILED, true);
}

}  // namespace nomvel::platform::webview2::chromium
