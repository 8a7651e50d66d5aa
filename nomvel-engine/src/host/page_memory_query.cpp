/*
 * Estimates how much private memory each queried view's page uses and emits one report per view
 * that has a figure and an event target. The query task groups the views by environment and asks
 * each environment for its processes and their frames. When an answer arrives, each renderer's
 * private bytes are split evenly among its frames, and the shares are added up per view through
 * the frame map built beforehand. An environment with a noted failure is asked again only once its
 * process list shows a GPU process.
 */
#include "nomvel/engine/page_memory_query.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // The comparison subtracts instead of adding, so the test itself cannot overflow. With a two
  // below the maximum and b equal to 5, the result is the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// "Private_Clean:      12 kB": the number of kibibytes after the field's name.
std::optional<std::uint64_t> smaps_kibibytes(std::string_view line, std::string_view field) {
  if (!line.starts_with(field)) return std::nullopt;
  line.remove_prefix(field.size());
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  // The rest of the line must be exactly one space and kB. An empty or overflowing number sets the
  // error code, so it is refused as well.
  if (error != std::errc() || std::string_view(end, line.data() + line.size()) != " kB") return std::nullopt;
  return value;
}

}  // namespace

// The result is the sum of the two private fields in bytes: 12 kB clean and 30 kB dirty give 42 *
// 1024 = 43008. An unreadable file gives nothing rather than zero, so the process is left out of
// the shares.
std::optional<std::uint64_t> read_process_private_bytes(std::int32_t process) {
  if (process <= 0) return std::nullopt;
  std::ifstream rollup("/proc/" + std::to_string(process) + "/smaps_rollup");
  if (!rollup) return std::nullopt;
  std::uint64_t kibibytes = 0;
  int fields = 0;
  for (std::string line; std::getline(rollup, line);) {
    for (const std::string_view field : {"Private_Clean:", "Private_Dirty:"}) {
      if (const auto value = smaps_kibibytes(line, field)) {
        kibibytes = add_saturating(kibibytes, *value);
        ++fields;
      }
    }
  }
  // Both fields must have been read exactly once. A missing or repeated field would give a wrong
  // total, so it counts as no answer.
  if (fields != 2) return std::nullopt;
  return kibibytes > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : kibibytes * 1024;
}

// The key is the object's address, so it identifies an environment only while that object lives.
// The query task holds a shared pointer to it while using the key.
PageMemoryKey page_memory_key(const wv::Environment& environment) {
  return reinterpret_cast<PageMemoryKey>(&environment);
}

// The list function is called only when a failure is still noted, which spares the process query
// in the usual case. No list, or a list without a GPU process among its first kMaxMemoryProcesses
// entries, keeps the failure and answers false.
bool environment_memory_due(PageMemoryKey key,
                            const std::function<std::optional<std::vector<wv::ProcessInfo>>()>& list) {
  if (!check_page_memory(key)) return true;  // no failure noted, or an old one now forgotten
  const auto processes = list ? list() : std::nullopt;
  if (!processes) return false;
  const std::size_t listed = std::min(processes->size(), kMaxMemoryProcesses);
  const bool gpu = std::any_of(processes->begin(), processes->begin() + static_cast<std::ptrdiff_t>(listed),
                               [](const wv::ProcessInfo& p) { return p.kind == wv::ProcessKind::GPU; });
  if (gpu) forget_page_memory(key);
  return gpu;
}

// A renderer with 9000 private bytes and the frame ids 4, 7, 4 gives 4500 to each of 4 and 7. A
// frame listed under several renderers collects a share from each of them.
std::unordered_map<std::uint32_t, std::uint64_t> frame_memory_shares(std::span<const wv::ProcessExtendedInfo> processes,
                                                                     const ProcessPrivateBytes& private_bytes) {
  std::unordered_map<std::uint32_t, std::uint64_t> shares;
  for (const auto& process : processes.first(std::min(processes.size(), kMaxMemoryProcesses))) {
    if (process.process_info.kind != wv::ProcessKind::RENDERER) continue;
    const auto bytes = private_bytes ? private_bytes(process.process_info.process_id) : std::nullopt;
    if (!bytes) continue;
    const auto& frames = process.associated_frame_infos;
    std::vector<std::uint32_t> ids;
    ids.reserve(std::min(frames.size(), kMaxMemoryFramesPerProcess));
    for (std::size_t i = 0; i < frames.size() && i < kMaxMemoryFramesPerProcess; ++i) ids.push_back(frames[i].frame_id);
    // Duplicates must go before the division, or a repeated id would shrink the share of every
    // frame. unique removes only neighbours, hence the sort.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // A renderer without frames has nobody to charge, and going on would divide by zero.
    if (ids.empty()) continue;
    const std::uint64_t share = *bytes / ids.size();
    for (const std::uint32_t id : ids) shares[id] = add_saturating(shares[id], share);
  }
  return shares;
}

// A failed query sends no reports, so receivers are not told of zero bytes. Frames that are not in
// the map are passed over, and their shares are not given to other views.
void page_memory_answer(const MemoryFrameMap& frames, bool succeeded,
                        std::span<const wv::ProcessExtendedInfo> processes, const ProcessPrivateBytes& private_bytes) {
  if (!succeeded) return;
  ViewKeyMap<std::pair<const MemoryFrameView*, std::uint64_t>> per_view;
  std::vector<ViewKey> order;
  for (const auto& [frame, bytes] : frame_memory_shares(processes, private_bytes)) {
    const auto mapped = frames.find(frame);
    if (mapped == frames.end()) continue;
    // The stored pointer refers into the frames map, which stays unchanged for the whole call.
    // Only the first frame found for a view supplies its target and profile.
    auto [entry, inserted] = per_view.try_emplace(mapped->second.view, &mapped->second, 0);
    if (inserted) order.push_back(mapped->second.view);
    entry->second.second = add_saturating(entry->second.second, bytes);
  }
  // One order whatever the frames' order was: by key.
  std::sort(order.begin(), order.end(),
            [](const ViewKey& a, const ViewKey& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; });
  for (const ViewKey& view : order) {
    const auto& [mapped, bytes] = per_view.at(view);
    if (!mapped->target) continue;
    SleepReport report;
    report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
    if (mapped->profile) report.profile = core::ids::ProfileId(core::Ulid{mapped->profile->high, mapped->profile->low});
    report.bytes = bytes;
    emit_view_event(*mapped->target, EngineEvent::of<EngineEventKind::MemoryReport>(std::move(report)));
  }
}

// The reports come later, from the callbacks. A view that lacks a web view, a needed interface, a
// frame id or an environment is skipped without affecting the others.
void page_memory_query_task(ViewTaskHost& host, const PageMemoryQuery& query, ProcessPrivateBytes private_bytes) {
  // The frames of each environment, kept with the environment that answers for them.
  std::vector<std::pair<std::shared_ptr<wv::Environment>, MemoryFrameMap>> environments;
  for (const ViewKey& key : query.views) {
    const auto found = host.views.find(key);
    if (found == host.views.end() || !found->second.native.web_view) continue;
    wv::WebView& web_view = *found->second.native.web_view;
    const auto twenty = web_view.as_WebView_20();
    if (!twenty) continue;
    const auto frame = (*twenty)->get_FrameId();
    if (!frame || *frame == 0) continue;
    const auto two = web_view.as_WebView_2();
    if (!two) continue;
    auto environment = (*two)->get_Environment();
    if (!environment || !*environment) continue;
    const auto profile = host.view_profiles.find(key);
    MemoryFrameView mapped{key, profile == host.view_profiles.end() ? std::nullopt : std::optional(profile->second),
                           found->second.events};
    auto slot = std::find_if(environments.begin(), environments.end(),
                             [&](const auto& e) { return e.first.get() == environment->get(); });
    // Inserting can move the vector's elements, so the iterator returned by insert replaces the
    // old one. The environment is moved only when it is new to the list.
    if (slot == environments.end()) slot = environments.insert(environments.end(), {std::move(*environment), {}});
    slot->second.insert_or_assign(*frame, std::move(mapped));
  }
  // The reader is shared because several callbacks may use it after this task and its parameter
  // are gone.
  auto reader = std::make_shared<ProcessPrivateBytes>(std::move(private_bytes));
  for (auto& [environment, frames] : environments) {
    const bool due = environment_memory_due(page_memory_key(*environment), [&environment]() {
      const auto eight = environment->as_Environment8();
      if (!eight) return std::optional<std::vector<wv::ProcessInfo>>();
      auto listed = (*eight)->GetProcessInfos();
      return listed ? std::optional(std::move(*listed)) : std::nullopt;
    });
    if (!due) continue;
    const auto thirteen = environment->as_Environment13();
    if (!thirteen) continue;
    static_cast<void>((*thirteen)->GetProcessExtendedInfos(
        [frames = std::move(frames), reader](wv::Hr hr, std::vector<wv::ProcessExtendedInfo> processes) {
          page_memory_answer(frames, hr.succeeded(), processes, *reader);
        }));
  }
}

}  // namespace nomvel::engine
