/*
 * Clears the website data of a work item and answers true or false through a shared completion. If
 * a live view shows the partition, the clear runs through that view's WebView2 profile; otherwise
 * a separate thread runs the supplied clear, provided the partition is not in use. Refusals and
 * failed starts answer false at once.
 */
#include "nomvel/engine/work_data_clear.hpp"

#include <utility>

#include "nomvel/core/routines.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

namespace work_data_clear {

// A missing completion is allowed, and the result of delivering is ignored because the completion
// may already hold an answer.
void tell(const SharedBoolCompletion& answer, bool cleared) {
  if (answer) static_cast<void>(answer->deliver(cleared));
}

}  // namespace work_data_clear

// Each step can fail in two ways, with an error or with a null result, and a null becomes an error
// code of its own. The profile is returned with the interface obtained from it, so it stays owned
// for as long as that interface is used.
std::expected<ProfileClearInterface, wv::Hr> webview_profile_clear_interface(wv::WebView& view) {
  auto view13 = view.as_WebView_13();
  if (!view13) return std::unexpected(view13.error());
  if (*view13 == nullptr) return std::unexpected(wv::E_NOINTERFACE);
  auto profile = (*view13)->get_Profile();
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::unexpected(wv::E_POINTER);
  auto profile2 = (*profile)->as_Profile2();
  if (!profile2) return std::unexpected(profile2.error());
  if (*profile2 == nullptr) return std::unexpected(wv::E_NOINTERFACE);
  return ProfileClearInterface{std::move(*profile), *profile2};
}

// Success here means only that the clear has begun; whether it worked reaches the completion
// later, through the callback.
wv::Hr start_profile_browsing_data_clear(const ProfileClearInterface& clear, const SharedBoolCompletion& answer) {
  if (clear.clear == nullptr) return wv::E_POINTER;
  return clear.clear->ClearBrowsingDataAll(
      [answer](wv::Hr done, wv::ClearBrowsingDataOutcome) { work_data_clear::tell(answer, done.succeeded()); });
}

bool clear_profile_browsing_data(wv::WebView& view, const SharedBoolCompletion& answer) {
  const auto clear = webview_profile_clear_interface(view);
  return clear && start_profile_browsing_data_clear(*clear, answer).succeeded();
}

std::string work_partition_name(const WebsiteDataId& partition) {
  return std::string(kWorkPartitionPrefix) + core::hex_lower(partition);
}

std::optional<base::Thread> clear_work_website_data(WorkDataHost& host, core::Ulid work, SharedBoolCompletion answer,
                                                    WorkPartitionClear clear) {
  if (host.work_tombstoned(work)) {
    work_data_clear::tell(answer, false);
    return std::nullopt;
  }
  const WebsiteDataId partition = website_data_identity(work);
  if (const auto view = host.agent_partition_view(work, work_partition_name(partition))) {
    // A completion that already answered keeps its answer: the slot takes one.
    if (!clear_profile_browsing_data(*view, answer)) work_data_clear::tell(answer, false);
    return std::nullopt;
  }
  if (host.partition_in_use(partition) || !clear) {
    work_data_clear::tell(answer, false);
    return std::nullopt;
  }
  // The answer is captured by copy, so it can still be given below if the thread does not start.
  // The engine root is read here on the calling thread, and a started thread passes to the caller.
  auto thread = base::Thread::start(
      std::string(kWorkDataClearName),
      [work, partition, root = host.engine_root(), answer, clear = std::move(clear)]() mutable {
        work_data_clear::tell(answer, clear(work, partition, root));
      });
  if (thread) return std::move(*thread);
  work_data_clear::tell(answer, false);
  return std::nullopt;
}

}  // namespace nomvel::engine
