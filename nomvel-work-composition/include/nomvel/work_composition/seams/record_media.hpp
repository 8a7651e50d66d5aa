#pragma once
// What the record media of a page run take from their neighbours: the page-run record's media plan, its admission
// and the settled pictures (the product resources own the record), the controller's hand-over hold asked whether
// the page may be read in place, the page agent's outcome data (its identity and the seal of one record's archived
// source), the services context through which a settled picture is stored in Work storage, and the desktop's
// process-wide record-media observer with the events it is given. Every answer is a value; a refusal shows only as
// none or false.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/bound_target.hpp"
#include "nomvel/work_composition/seams/work_run.hpp"

// What the Work store answers for a stored picture; declared beside the collected records that cite it, whose header
// reaches the page-run record's through the page outcome and so cannot be included here.
namespace nomvel::work_composition::open_objective {
struct RecordMediaItem;
}

namespace nomvel::work_composition::seams {

// The lease on the Work page resource a page run holds; the page-run record's accessors define it. Record media
// only pass it on to the store.
struct PageLease;

using MediaIdentity = std::array<std::uint8_t, 32>;

// One byte; values above 14 read as `TransportRefused`.
enum class MediaFetchStatus : std::uint8_t {
  Pending,
  MissingSource,
  Detached,
  ChangedText,
  ChangedIdentity,
  ChangedBoundary,
  ChangedUrl,
  NotVisible,
  NotLoaded,
  PrivacyRefused,
  InvalidRequest,
  Busy,
  Fetched,
  TransportRefused,
  CropNotAuthorized,
};
std::string_view media_fetch_status_name(std::uint8_t status);

// What the agent side found on the page when it planned the media: eleven counts.
struct MediaSourceCounts {
  std::uint32_t observed_images = 0;
  std::uint32_t eligible_image_geometry = 0;
  std::uint32_t structural_candidates = 0;
  std::uint32_t saturated_candidates = 0;
  std::uint32_t identity_roles = 0;
  std::uint32_t identity_fields = 0;
  std::uint32_t self_image_pairs = 0;
  std::uint32_t records = 0;
  std::uint32_t identity_sources = 0;
  std::uint32_t same_capture_pairs = 0;
  std::uint32_t related_pairs = 0;
  friend bool operator==(const MediaSourceCounts&, const MediaSourceCounts&) = default;
};

// One picture of one collected record.
struct MediaCandidate {
  std::uint16_t record = 0;
  // Its binding to the page as the agent observed it; shared with the agent side, which keeps its live identity.
  std::shared_ptr<const agentic::agent_protocol::BoundTarget> binding;
  MediaIdentity identity{};
  std::uint8_t fetch_status = static_cast<std::uint8_t>(MediaFetchStatus::Pending);
  std::uint8_t fetch_stage = 0;
  // What the agent side fetches or crops the picture from; held, never read here.
  std::shared_ptr<const void> source;
};

struct MediaPlan {
  MediaSourceCounts counts;
  std::vector<MediaCandidate> candidates;
};

// The crop of a native capture a picture was cut from, in CSS pixels of the page.
struct CropGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CropGeometry&, const CropGeometry&) = default;
};
// "x,y,WxH": no spaces, so the line that carries it keeps one field per word.
std::string crop_geometry_text(const CropGeometry& geometry);

// The fetch kinds of a settled picture; any other value is a native fetch.
inline constexpr std::uint8_t kPublicFetch = 0;
inline constexpr std::uint8_t kNativeCrop = 2;
inline constexpr std::uint8_t kCropGeometryPresent = 1;

// One fetched picture as the agent side settled it.
struct SettledMedia {
  std::uint8_t flags = 0;  // bit 0: `geometry` is present
  CropGeometry geometry;
  std::shared_ptr<const std::string> bytes;
  MediaIdentity identity{};
  std::uint16_t record = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t fetch_kind = kPublicFetch;
};

// The page-run record's media accessors, each one copy or one update under the record's lock.
class PageRunMedia {
 public:
  virtual ~PageRunMedia() = default;
  virtual std::optional<MediaPlan> take_media_plan() = 0;
  // True when the record is `Terminal`, waiting for a plan and before its deadline; it then keeps the plan and
  // wakes the browser shell. `public_asset_retry`: the agent side fetches the public records' pictures again.
  virtual bool admit_media_plan(MediaPlan plan, bool public_asset_retry) = 0;
  virtual std::optional<std::vector<SettledMedia>> take_settled_media() = 0;
};

// The controller's hand-over hold of the page.
class MediaHandOverHold {
 public:
  virtual ~MediaHandOverHold() = default;
  // The in-place read status of the run's current page (1: it may be read in place); none when the run has no
  // current page. The agent side's `page_readable_in_place` of its page registry answers it.
  virtual std::optional<std::uint8_t> page_readable_in_place() = 0;
};

// What record media read of the page agent's outcome data.
class MediaOutcome {
 public:
  virtual ~MediaOutcome() = default;
  virtual std::array<std::uint64_t, 2> identity() const = 0;
  // The 32-byte sealed identity of record `record`'s archived source; none is a refusal.
  virtual std::optional<MediaIdentity> seal_archived_source(std::uint16_t record) const = 0;
};

using StoredRecordMedia = open_objective::RecordMediaItem;

// One prepared request to store a settled picture.
struct RecordMediaStoreRequest {
  WorkRunIds ids;
  std::shared_ptr<const PageLease> lease;
  // The outcome data's identity, its two words big-endian.
  std::array<std::uint8_t, 16> outcome{};
  MediaIdentity sealed{};
  std::uint16_t record = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t fetch_kind = kPublicFetch;
  std::shared_ptr<const std::string> bytes;
  // The SHA-256 of `bytes`, 64 lower-case hexadecimal digits.
  std::string digest;
};

// The services context of a page run's record media, built from its page lease and Work run.
class RecordMediaServices {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~RecordMediaServices() = default;
  virtual WorkRunIds run_ids() const = 0;
  virtual std::shared_ptr<const PageLease> page_lease() const = 0;
  // The run's state is running (7).
  virtual bool run_running() = 0;
  // The instant the run's remaining active time runs out.
  virtual Instant run_deadline() = 0;
  // The stored record, or none; never fails the caller. Cancelled when the awaiting runtime is dropped.
  virtual asio::awaitable<std::optional<StoredRecordMedia>> await_record_media_store(
      RecordMediaStoreRequest request) = 0;
};

// The events the record-media observer is given, by kind in the order of the variant.
namespace record_media_event {
struct OriginalRead {
  std::uint8_t status = 0;
  friend bool operator==(const OriginalRead&, const OriginalRead&) = default;
};
struct OwnerRefused {
  friend bool operator==(const OwnerRefused&, const OwnerRefused&) = default;
};
using Source = MediaSourceCounts;
struct PublicAssetAuthority {
  std::uint8_t isolated_public = 0;
  std::uint8_t public_policy = 0;
  std::uint8_t identified_account = 0;
  std::uint8_t request_present = 0;
  std::uint8_t private_session = 0;
  std::uint8_t read = 0;
  std::uint8_t has_goal = 0;
  std::uint8_t entry = 0;
  std::uint8_t view = 0;
  std::uint8_t allow_edits = 0;
  std::uint8_t hold_typing = 0;
  friend bool operator==(const PublicAssetAuthority&, const PublicAssetAuthority&) = default;
};
struct PublicAssetResolution {
  std::uint8_t original_public = 0;
  std::uint8_t sign_in_resumed = 0;
  friend bool operator==(const PublicAssetResolution&, const PublicAssetResolution&) = default;
};
struct Admitted {
  std::uint32_t plans = 0;
  std::uint32_t original_crop_permits = 0;
  bool native_started = false;
  bool public_asset_retry = false;
  bool work_memory = false;
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct Settled {
  std::uint32_t native_images = 0;
  std::uint32_t native_fetch = 0;
  std::uint32_t public_fetch = 0;
  std::uint32_t native_crop = 0;
  std::uint32_t stored = 0;
  friend bool operator==(const Settled&, const Settled&) = default;
};
}  // namespace record_media_event

using RecordMediaEvent =
    std::variant<record_media_event::OriginalRead, record_media_event::OwnerRefused, record_media_event::Source,
                 record_media_event::PublicAssetAuthority, record_media_event::PublicAssetResolution,
                 record_media_event::Admitted, record_media_event::Settled>;

std::string_view record_media_event_name(const RecordMediaEvent& event);
// The event's name and its fields as "name=value" words, in declaration order: what the desktop's observer writes
// into "work: phase=record_media detail={}; content=redacted".
std::string record_media_event_detail(const RecordMediaEvent& event);

// Installed once by the desktop when a Work session starts.
class RecordMediaObserver {
 public:
  virtual ~RecordMediaObserver() = default;
  virtual void observe_record_media(const RecordMediaEvent& event) = 0;
};

}  // namespace nomvel::work_composition::seams
