#pragma once
// The small checks around a Work resource's observation on the UI thread: whether the observation window is still
// placed under the owner it was clipped to (its placement asks on every step), and the table of the sites a
// profile has open, counted per committed document, which Work reads to tell which sites the person is on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::engine {

// ---- The clip owner ---------------------------------------------------------------------------------------------

// The check record's state while the window is placed under its owner.
inline constexpr std::uint8_t kClipOwnerPlaced = 1;

struct ClipOwnerCheck {
  platform::win32::HWND observation = platform::win32::kNoWindow;
  platform::win32::HWND owner = platform::win32::kNoWindow;
  std::uintptr_t token = 0;
  platform::Clock::time_point deadline{};
  std::shared_ptr<std::atomic<std::uint8_t>> state = std::make_shared<std::atomic<std::uint8_t>>(0);
};

// True only while the record is placed, before its deadline, with both windows alive, the owner the observation
// window's parent and its clip property (`kObservationClipProperty`) holding the token.
bool clip_owner_still_valid(const ClipOwnerCheck& check, platform::win32::WindowSystem& windows,
                            platform::Clock& clock);

// ---- Site presence ----------------------------------------------------------------------------------------------

inline constexpr std::size_t kSitePresenceCapacity = 256;

struct SitePresenceKey {
  ViewKey profile;
  std::string host;  // lower case
  friend bool operator==(const SitePresenceKey&, const SitePresenceKey&) = default;
};
struct SitePresenceKeyHash {
  std::size_t operator()(const SitePresenceKey& key) const noexcept;
};

// (profile, host) to the count of documents committed there. A new pair arriving while the table holds more than
// 255 entries empties it first, so the table never holds more than 256.
class SitePresenceTable {
 public:
  // Counts one document of the pair; the host is stored lower-cased.
  void record(const ViewKey& profile, std::string_view host);
  std::optional<std::uint64_t> count(const ViewKey& profile, std::string_view host) const;
  std::size_t size() const { return counts_.size(); }

 private:
  std::unordered_map<SitePresenceKey, std::uint64_t, SitePresenceKeyHash> counts_;
};

// The commit of a document in a content view: once the view's gates passed for the document (`gates_passed`), its
// committed URL must still be the document's, and its host is counted for the view's profile. False when nothing was
// counted (no profile, not the committed document, a URL without a host).
bool record_site_presence(SitePresenceTable& table, bool gates_passed, ViewCell& cell, std::uint64_t document,
                          const std::optional<ViewKey>& profile);

}  // namespace nomvel::engine
