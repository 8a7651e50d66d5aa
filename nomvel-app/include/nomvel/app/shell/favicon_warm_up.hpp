#pragma once
// The warm-up of the rasters a window is about to show: when a window shows a profile's space, the stored icons of
// that space's pages (then of the profile's other tabs) are read in one job on the store reader's icon-batch slot, so
// that the sidebar shows its icons without a fetch per tab. Only the newest warm-up counts: a newer one replaces the
// waiting job and the record its answer is checked against.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::url {
class Url;
}  // namespace nomvel::url

namespace nomvel::app {

struct ShellState;
class FaviconCache;

// The read kind at 16 of a warm-up's store read result; the read id at 24, the `WarmUpRasters` attached at 32.
inline constexpr std::uint64_t kWarmUpResult = 2;
inline constexpr std::size_t kWarmUpKeyLimit = 512;

struct WarmUpRasters {
  core::ids::ProfileId profile;
  core::ids::SpaceId space;
  std::vector<std::string> keys;  // the keys the job asked for, echoed
  std::vector<StoredPageIcon> rows;
};

// Adds the URL's origin text and its page key, each once, to their lists; neither for a URL without an origin.
void collect_icon_keys(const url::Url& url, std::set<std::string>& seen, std::vector<std::string>& origins,
                       std::vector<std::string>& pages);
// The keys of a warm-up: the space's items depth first, then the tabs of the profile's other spaces; at most 512
// origins, then page keys up to 512 keys in all, the origins first.
std::vector<std::string> warm_up_keys(const ShellState& state, core::ids::ProfileId profile, core::ids::SpaceId space);
// Places the warm-up job in the reader's icon-batch slot and records it; with nothing to read, or no reader taking
// the job, nothing is recorded.
void warm_favicons(ShellState& state, core::ids::ProfileId profile, core::ids::SpaceId space);
// True when the message is a warm-up's result (taken or dropped): kept only when it answers the recorded warm-up with
// exactly its keys and the space is still the profile's. Its rasters go into the cache, the tabs are projected again
// when any was kept, and the space's Favorites still without an icon are probed.
bool take_warm_up_result(ShellState& state, FaviconCache& cache, ShellMessage& message);

}  // namespace nomvel::app
