#include "browsing_data.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "cookies.hpp"
#include "profiles.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

struct StorageKind {
  BrowsingDataKinds kind;
  const char* types;
};
constexpr StorageKind kStorageKinds[] = {
    {BrowsingDataKinds::FILE_SYSTEMS, "file_systems"},
    {BrowsingDataKinds::INDEXED_DB, "indexeddb"},
    {BrowsingDataKinds::LOCAL_STORAGE, "local_storage"},
    {BrowsingDataKinds::WEB_SQL, "websql"},
    {BrowsingDataKinds::CACHE_STORAGE, "cache_storage"},
    {BrowsingDataKinds::ALL_DOM_STORAGE, "file_systems,indexeddb,local_storage,websql,cache_storage"},
    {BrowsingDataKinds::SERVICE_WORKERS, "service_workers"},
};

// One clear in flight: its commands answered so far, and whether any failed.
struct ClearRun {
  ClearBrowsingDataCompleted completed;
  ClearBrowsingDataOutcome outcome;
  int outstanding = 0;
  bool failed = false;
  void answered(bool ok) {
    failed = failed || !ok;
    if (--outstanding == 0 && completed) std::exchange(completed, nullptr)(failed ? E_FAIL : S_OK, outcome);
  }
};

}  // namespace

std::string storage_types_of(BrowsingDataKinds kinds) {
  if (has_any(kinds, BrowsingDataKinds::ALL_SITE | BrowsingDataKinds::ALL_PROFILE)) return "all";
  std::set<std::string> types;
  for (const StorageKind& entry : kStorageKinds) {
    if (!has_any(kinds, entry.kind)) continue;
    std::string_view list = entry.types;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      types.emplace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  std::string joined;
  for (const std::string& type : types) joined += (joined.empty() ? "" : ",") + type;
  return joined;
}

bool clears_cookies(BrowsingDataKinds kinds) {
  return has_any(kinds, BrowsingDataKinds::COOKIES | BrowsingDataKinds::ALL_SITE | BrowsingDataKinds::ALL_PROFILE);
}

bool clears_disk_cache(BrowsingDataKinds kinds) {
  return has_any(kinds, BrowsingDataKinds::DISK_CACHE | BrowsingDataKinds::ALL_PROFILE);
}

std::vector<std::string> origins_to_clear(const std::set<std::string>& committed, const std::vector<Cookie>& cookies) {
  std::set<std::string> origins = committed;
  for (const Cookie& cookie : cookies) {
    const std::string_view host = std::string_view(cookie.domain).substr(cookie.domain.starts_with('.') ? 1 : 0);
    if (host.empty()) continue;
    origins.insert("http://" + std::string(host));
    origins.insert("https://" + std::string(host));
  }
  return {origins.begin(), origins.end()};
}

Hr ChromiumProfile::ClearBrowsingData(BrowsingDataKinds kinds, ClearBrowsingDataCompleted completed) {
  return clear(kinds, false, std::move(completed));
}

Hr ChromiumProfile::ClearBrowsingDataInTimeRange(BrowsingDataKinds kinds, double start_time, double end_time,
                                                 ClearBrowsingDataCompleted completed) {
  if (!(start_time <= end_time)) return E_INVALIDARG;
  // The browser clears no time ranges: the kinds are cleared whole, and the completion says so.
  return clear(kinds, true, std::move(completed));
}

Hr ChromiumProfile::ClearBrowsingDataAll(ClearBrowsingDataCompleted completed) {
  if (!completed) return E_POINTER;
  if (!services_->dispose) return clear(static_cast<BrowsingDataKinds>(0xFFFF'FFFFu), false, std::move(completed));
  // A disposable profile goes whole: its browser ends and its folder is deleted.
  std::weak_ptr<ProfileCookies> cookies = cookies_;
  return services_->dispose([cookies, completed = std::move(completed)](Hr hr, ClearBrowsingDataOutcome outcome) mutable {
    if (auto store = cookies.lock(); store && hr.succeeded()) store->dispose();
    completed(hr, outcome);
  });
}

Hr ChromiumProfile::clear(BrowsingDataKinds kinds, bool range_ignored, ClearBrowsingDataCompleted completed) {
  if (!completed) return E_POINTER;
  if (cookies_->disposed() || connection_.ended()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // The site settings are the layer's own table, not the browser's.
  if (permissions_ && has_any(kinds, BrowsingDataKinds::SETTINGS | BrowsingDataKinds::ALL_PROFILE)) {
    permissions_->clear_settings();
  }
  auto run = std::make_shared<ClearRun>();
  run->completed = std::move(completed);
  run->outcome.range_ignored = range_ignored;
  // The commands are sent once the origins are known; one count stands for the sending itself, so that the run
  // completes after every command was sent and answered.
  auto send_all = [weak = weak_from_this(), run, kinds](std::vector<std::string> origins) {
    auto self = weak.lock();
    if (!self) return run->answered(false);
    auto command = [&](const std::string& method, std::string params) {
      ++run->outstanding;
      self->connection_.send(self->page_.session, method, params, [run](cdp::Reply reply) { run->answered(reply.ok); });
    };
    if (const std::string types = storage_types_of(kinds); !types.empty()) {
      for (const std::string& origin : origins) {
        command("Storage.clearDataForOrigin", nlohmann::json{{"origin", origin}, {"storageTypes", types}}.dump());
      }
    }
    if (clears_cookies(kinds)) command("Network.clearBrowserCookies", "");
    if (clears_disk_cache(kinds)) command("Network.clearBrowserCache", "");
    run->answered(true);
  };
  run->outstanding = 1;
  if (storage_types_of(kinds).empty()) {
    // Answered on the loop even when nothing is asked of the browser.
    connection_.send("", "Browser.getVersion", "", [send_all](cdp::Reply) mutable { send_all({}); });
    return S_OK;
  }
  // The cookies' hosts are read before any cookie is cleared.
  cookies_->list_all([send_all, committed = origins_, run](Hr hr, std::vector<Cookie> cookies) mutable {
    if (hr.failed()) run->failed = true;
    send_all(origins_to_clear(committed, cookies));
  });
  return S_OK;
}

}  // namespace nomvel::platform::webview2::chromium
