#pragma once
// The page memory query: how much memory the pages of some views use. Each view's main frame is mapped to its
// frame id; each web-view environment hosting one of them is asked for its processes with the frames they serve,
// and every renderer's private bytes are split evenly among its distinct frames. One `MemoryReport` per view that
// got a share; views, environments and processes that cannot be read are simply left out. UI thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/page_memory.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class Environment;
struct ProcessExtendedInfo;
struct ProcessInfo;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

inline constexpr std::size_t kMaxMemoryProcesses = 1'024;
inline constexpr std::size_t kMaxMemoryFramesPerProcess = 4'096;

struct PageMemoryQuery {
  std::vector<ViewKey> views;
  std::array<std::uint8_t, 16> identity{};
};

// A mapped main frame: its view, the view's profile (none when the host does not know it) and its event target.
struct MemoryFrameView {
  ViewKey view;
  std::optional<ViewKey> profile;
  SharedViewEventTarget target;
};
using MemoryFrameMap = std::unordered_map<std::uint32_t, MemoryFrameView>;

// The private bytes of a process (the pages it holds for itself alone); none when it cannot be read.
using ProcessPrivateBytes = std::function<std::optional<std::uint64_t>(std::int32_t process)>;
// The real reader: the process's private clean and dirty pages.
std::optional<std::uint64_t> read_process_private_bytes(std::int32_t process);

// The key under which an environment's last process failure is noted (the address of its identity object).
PageMemoryKey page_memory_key(const platform::webview2::Environment& environment);

// Whether an environment is asked now: an environment that failed less than 10 seconds ago is asked only when its
// process list (the first 1,024 entries) shows a GPU process again, which also forgets the failure; an older
// failure is forgotten. `list` is called only for a recent failure.
bool environment_memory_due(PageMemoryKey key,
                            const std::function<std::optional<std::vector<platform::webview2::ProcessInfo>>()>& list);

// The bytes per frame id: each renderer's private bytes split evenly (integer division) among its distinct frames,
// summed over the renderers with saturation. Only renderers count; processes and frames past the limits are ignored.
std::unordered_map<std::uint32_t, std::uint64_t> frame_memory_shares(
    std::span<const platform::webview2::ProcessExtendedInfo> processes, const ProcessPrivateBytes& private_bytes);

// The completion of an environment's process query: one `MemoryReport` per mapped view with bytes.
void page_memory_answer(const MemoryFrameMap& frames, bool succeeded,
                        std::span<const platform::webview2::ProcessExtendedInfo> processes,
                        const ProcessPrivateBytes& private_bytes);

void page_memory_query_task(ViewTaskHost& host, const PageMemoryQuery& query,
                            ProcessPrivateBytes private_bytes = read_process_private_bytes);

}  // namespace nomvel::engine
