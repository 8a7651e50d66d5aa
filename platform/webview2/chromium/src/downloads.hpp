#pragma once
// Downloads of one browser process. Every browser context of the process saves its downloads under their ids into the
// layer's private staging folder (0700) and reports them to the browser session. A download begun by a view's page
// raises the view's DownloadStarting with its operation: cancelled (or refused by a dropped deferral), the browser
// stops it and the staged bytes are removed; a view without a DownloadStarting handler has every download stopped
// so. Otherwise the finished file is moved from staging to the result path (copied when the two lie on different
// file systems) and the operation completes; a name already held by then is never replaced, the file takes the next
// free "<stem> (n)<extension>" and the operation's result path names it. The bytes reach staging before the
// decision, but nowhere else. The browser keeps nothing for a later resume: Pause and Resume answer E_NOTIMPL.
// A loader that refuses downloads (the privileged windows') has the browser deny every one: none is raised.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// A file name a server suggested, made safe to join to a folder: its last path part, without control characters;
// "download" when nothing usable is left (empty, "." or "..").
std::string safe_file_name(std::string_view suggested);

// The view a download belongs to: the one whose page's main frame began it.
struct DownloadView {
  WebView* sender = nullptr;
  HandlerList<WebView, DownloadStartingEventArgs>* handlers = nullptr;
  std::string browser_context;  // empty for the default profile's
  std::shared_ptr<void> keep;   // keeps the view's records while its event is raised
  // The view's navigation to the download's address, if one is open, turned into this download.
  std::function<void(std::string_view url)> became_download;
};

class ChromiumDownload;

class Downloads : public std::enable_shared_from_this<Downloads> {
 public:
  // `staging` is made (0700) when missing; `default_folder` is the folder of the result path a download proposes.
  Downloads(UiLoop& loop, cdp::Connection& connection, std::filesystem::path staging,
            std::filesystem::path default_folder, bool deny);

  using ViewFinder = std::function<std::optional<DownloadView>(const std::string& frame_id)>;
  void set_view_finder(ViewFinder finder) { finder_ = std::move(finder); }
  // Sets a browser context's download behaviour; sent before its first page loads. The browser refuses it for a
  // context other than the one of the profile whose window came last, and holds one context's at a time: taking
  // another's, it no longer stages the earlier one's downloads (they go where it puts them itself).
  void context_started(const std::string& browser_context);
  // Sends a started context's behaviour again unless it is the one the browser took last: at its pages' main-frame
  // navigations and commits, when its window is likely the one in use, and so before a download of the page's could
  // begin.
  void give_waiting(const std::string& browser_context);
  // An event of the browser session.
  void on_browser_event(std::string_view method, std::string_view params);

  const std::filesystem::path& staging() const { return staging_; }

  // Used by the operations.
  void cancel(ChromiumDownload& download);
  void publish(ChromiumDownload& download);

 private:
  void begin(const std::string& frame_id, const std::string& guid, std::string url, const std::string& suggested);
  void progress(const std::string& guid, std::string_view state, std::int64_t received, std::int64_t total);

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::filesystem::path staging_;
  std::filesystem::path default_folder_;
  bool deny_;
  ViewFinder finder_;
  std::map<std::string, std::shared_ptr<ChromiumDownload>, std::less<>> live_;  // by guid, until they end
  std::set<std::string> started_;                                               // contexts whose behaviour was sent
  std::optional<std::string> current_;  // the context whose behaviour the browser took last
  bool refusal_logged_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
