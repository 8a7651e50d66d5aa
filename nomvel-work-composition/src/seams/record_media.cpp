/*
 * Renders record media events, fetch statuses and crop geometry as short text. An event becomes
 * its name followed by " name=value" words: the variant's index picks the name, then a visitor
 * appends the fields to the same string. The name tables rely on position, so they must change
 * together with the variant and the enumeration they mirror.
 */
#include "nomvel/work_composition/seams/record_media.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace nomvel::work_composition::seams {

namespace {

namespace media_event = record_media_event;

// Looked up by variant index, so entry n must name alternative n of RecordMediaEvent.
constexpr std::array<std::string_view, 7> kRecordMediaEventNames = {
    "OriginalRead", "OwnerRefused", "Source", "PublicAssetAuthority", "PublicAssetResolution", "Admitted", "Settled"};

// One " name=value" word per field, in declaration order.
struct MediaEventFields {
  // Refers to the caller's string, which must outlive the visitor; this is also why the const call
  // operators can append to it.
  std::string& out;
  void operator()(const media_event::OriginalRead& e) const { add("status", e.status); }
  // Carries no fields, so the detail is the bare event name; the overload is still needed because
  // std::visit must accept every alternative.
  void operator()(const media_event::OwnerRefused&) const {}
  void operator()(const media_event::Source& e) const {
    add("observed_images", e.observed_images);
    add("eligible_image_geometry", e.eligible_image_geometry);
    add("structural_candidates", e.structural_candidates);
    add("saturated_candidates", e.saturated_candidates);
    add("identity_roles", e.identity_roles);
    add("identity_fields", e.identity_fields);
    add("self_image_pairs", e.self_image_pairs);
    add("records", e.records);
    add("identity_sources", e.identity_sources);
    add("same_capture_pairs", e.same_capture_pairs);
    add("related_pairs", e.related_pairs);
  }
  void operator()(const media_event::PublicAssetAuthority& e) const {
    add("isolated_public", e.isolated_public);
    add("public_policy", e.public_policy);
    add("identified_account", e.identified_account);
    add("request_present", e.request_present);
    add("private_session", e.private_session);
    add("read", e.read);
    add("has_goal", e.has_goal);
    add("entry", e.entry);
    add("view", e.view);
    add("allow_edits", e.allow_edits);
    add("hold_typing", e.hold_typing);
  }
  void operator()(const media_event::PublicAssetResolution& e) const {
    add("original_public", e.original_public);
    add("sign_in_resumed", e.sign_in_resumed);
  }
  void operator()(const media_event::Admitted& e) const {
    add("plans", e.plans);
    add("original_crop_permits", e.original_crop_permits);
    add("native_started", e.native_started);
    add("public_asset_retry", e.public_asset_retry);
    add("work_memory", e.work_memory);
  }
  void operator()(const media_event::Settled& e) const {
    add("native_images", e.native_images);
    add("native_fetch", e.native_fetch);
    add("public_fetch", e.public_fetch);
    add("native_crop", e.native_crop);
    add("stored", e.stored);
  }
  template <class Value>
  void add(std::string_view name, Value value) const {
    // A byte is widened to unsigned so that it prints as a number. Other types go to fmt as they
    // are, so a bool prints as "true" or "false".
    if constexpr (std::is_same_v<Value, std::uint8_t>) {
      fmt::format_to(std::back_inserter(out), " {}={}", name, static_cast<unsigned>(value));
    } else {
      fmt::format_to(std::back_inserter(out), " {}={}", name, value);
    }
  }
};

}  // namespace

// Takes the raw byte, so a value beyond the table is possible and is named as TransportRefused.
// That fallback uses the enumerator as an index, which again ties the table to the enumeration's
// order.
std::string_view media_fetch_status_name(std::uint8_t status) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "Pending",         "MissingSource", "Detached",   "ChangedText",      "ChangedIdentity",
      "ChangedBoundary", "ChangedUrl",    "NotVisible", "NotLoaded",        "PrivacyRefused",
      "InvalidRequest",  "Busy",          "Fetched",    "TransportRefused", "CropNotAuthorized"};
  return status < kNames.size() ? kNames[status] : kNames[static_cast<std::size_t>(MediaFetchStatus::TransportRefused)];
}

// Position comes first, then size: x 10, y 20, width 300 and height 200 give "10,20,300x200".
std::string crop_geometry_text(const CropGeometry& geometry) {
  return fmt::format("{},{},{}x{}", geometry.x, geometry.y, geometry.width, geometry.height);
}

std::string_view record_media_event_name(const RecordMediaEvent& event) {
  return kRecordMediaEventNames[event.index()];
}

std::string record_media_event_detail(const RecordMediaEvent& event) {
  // The name goes in first because the visitor only appends. An OriginalRead with a numeric status
  // of 3 gives "OriginalRead status=3".
  std::string out(record_media_event_name(event));
  std::visit(MediaEventFields{out}, event);
  return out;
}

}  // namespace nomvel::work_composition::seams
