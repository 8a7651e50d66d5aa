#include "nomvel/work_composition/durable_runtime/record_media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "nomvel/agentic/agent_protocol/page_media.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/durable_runtime/page_accounting.hpp"

namespace nomvel::work_composition::durable_runtime {

namespace {

namespace media_event = seams::record_media_event;

agentic::agent_protocol::WallTime media_wall_time(platform::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(nanoseconds.count())};
}

std::uint32_t media_count(std::size_t size) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

std::array<std::uint8_t, 16> big_endian_words(const std::array<std::uint64_t, 2>& words) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < 2; ++word) {
    for (std::size_t i = 0; i < 8; ++i) bytes[word * 8 + i] = static_cast<std::uint8_t>(words[word] >> (56 - 8 * i));
  }
  return bytes;
}

}  // namespace

std::string_view media_fetch_stage_name(const seams::MediaCandidate& candidate) {
  return agentic::agent_protocol::media_failure_stage_name(candidate.fetch_stage);
}

media_event::PublicAssetAuthority public_asset_authority(const std::array<std::uint8_t, 12>& shape) {
  return {.isolated_public = shape[1],
          .public_policy = shape[2],
          .identified_account = shape[3],
          .request_present = shape[4],
          .private_session = shape[5],
          .read = shape[6],
          .has_goal = shape[7],
          .entry = shape[8],
          .view = shape[9],
          .allow_edits = shape[10],
          .hold_typing = shape[11]};
}

void PageRecordMedia::emit(const seams::RecordMediaEvent& media_event) const {
  if (observers_.media != nullptr) observers_.media->observe_record_media(media_event);
}

void PageRecordMedia::write(std::string_view line) const {
  if (observers_.log != nullptr) observers_.log->observe_line(line);
}

void PageRecordMedia::admit(const MediaAdmission& admission) {
  if (admitted_) return;
  admitted_ = true;

  // 1-2. The plan is optional; without one there is nothing to fetch and no source to report.
  seams::MediaSourceCounts counts;
  if (auto plan = admission.record.take_media_plan()) {
    counts = plan->counts;
    emit(counts);
    candidates_ = std::move(plan->candidates);
  }

  // 3. Only a candidate still bound to the live page may be cropped from the original capture.
  const auto now = media_wall_time(admission.clock);
  const auto permits = std::ranges::count_if(candidates_, [&](const seams::MediaCandidate& candidate) {
    return candidate.binding != nullptr && agentic::agent_protocol::bound_target_still_current(*candidate.binding, now);
  });

  // 4-6.
  emit(authority_);
  const bool sign_in_resumed = admission.resume_mode == 0 || admission.resume_mode == 2;
  emit(media_event::PublicAssetResolution{.original_public = admission.hold != nullptr,
                                          .sign_in_resumed = static_cast<std::uint8_t>(sign_in_resumed)});
  std::uint8_t in_place = 0;
  if (admission.hold != nullptr) in_place = admission.hold->page_readable_in_place().value_or(0);
  emit(media_event::OriginalRead{.status = in_place});

  // 7. A page that may be read in place before any resume has public records whose pictures the agent side fetches
  // again from their public addresses: their native candidates go.
  const bool public_asset_retry = in_place == 1 && admission.resume_mode == kResumeModeUnset;
  if (public_asset_retry) {
    std::vector<std::uint16_t> public_records;
    if (admission.extraction != nullptr) {
      public_records = public_picture_records(admission.collection, *admission.extraction);
    }
    std::erase_if(candidates_, [&](const seams::MediaCandidate& candidate) {
      return std::ranges::find(public_records, candidate.record) != public_records.end();
    });
    write(fmt::format("work: phase=record_media public_candidates={} native_supplements={}; content=redacted",
                      public_records.size(), candidates_.size()));
  }

  // 8-9. With nothing started there is nothing to wait for.
  bool native_started = false;
  if (!candidates_.empty()) {
    native_started = admission.record.admit_media_plan(seams::MediaPlan{counts, candidates_}, public_asset_retry);
  }
  settled_ = !native_started;

  // 10.
  const auto plans = media_count(candidates_.size());
  const auto crop_permits = media_count(static_cast<std::size_t>(permits));
  emit(media_event::Admitted{.plans = plans,
                             .original_crop_permits = crop_permits,
                             .native_started = native_started,
                             .public_asset_retry = public_asset_retry,
                             .work_memory = admission.work_memory});
  write(
      fmt::format("work: phase=page event=record_media_admitted plans={} original_crop_permits={} native_started={}; "
                  "content=redacted",
                  plans, crop_permits, native_started));
}

asio::awaitable<void> PageRecordMedia::settle(MediaSettling step) {
  if (!settling()) co_return;
  // 1.
  auto taken = step.record.take_settled_media();
  if (!taken) co_return;
  // 2.
  settled_ = true;
  settled_media_ = std::move(*taken);
  for (const seams::MediaCandidate& candidate : candidates_) {
    write(fmt::format("work: phase=record_media record={} outcome={} fetch_stage={}; content=redacted",
                      candidate.record, seams::media_fetch_status_name(candidate.fetch_status),
                      media_fetch_stage_name(candidate)));
  }

  // 3.
  media_event::Settled counts{.native_images = media_count(settled_media_.size())};
  for (const seams::SettledMedia& picture : settled_media_) {
    if (picture.fetch_kind == seams::kNativeCrop) {
      ++counts.native_crop;
    } else if (picture.fetch_kind == seams::kPublicFetch) {
      ++counts.public_fetch;
    } else {
      ++counts.native_fetch;
    }
  }

  // 4. Every skip is silent: only the stored count shows it.
  const std::size_t stored_before = stored_.size();
  const auto lease = step.services.page_lease();
  if (step.outcome != nullptr && lease != nullptr) {
    const auto outcome = big_endian_words(step.outcome->identity());
    for (std::size_t i = 0; i < settled_media_.size(); ++i) {
      const seams::SettledMedia& picture = settled_media_[i];
      if ((picture.flags & seams::kCropGeometryPresent) != 0) {
        write(fmt::format("work: phase=page event=record_crop_geometry geometry={}; content=redacted",
                          seams::crop_geometry_text(picture.geometry)));
      }
      const bool planned = std::ranges::any_of(candidates_, [&](const seams::MediaCandidate& candidate) {
        return candidate.record == picture.record && candidate.identity == picture.identity;
      });
      if (!planned || picture.bytes == nullptr) continue;
      const auto sealed = step.outcome->seal_archived_source(picture.record);
      if (!sealed) continue;
      if (!step.services.run_running() || step.services.run_deadline() <= step.clock.now()) continue;
      seams::RecordMediaStoreRequest request{.ids = step.services.run_ids(),
                                             .lease = lease,
                                             .outcome = outcome,
                                             .sealed = *sealed,
                                             .record = picture.record,
                                             .width = picture.width,
                                             .height = picture.height,
                                             .fetch_kind = picture.fetch_kind,
                                             .bytes = picture.bytes,
                                             .digest = core::work::sha256_hex(*picture.bytes)};
      auto answer = co_await step.services.await_record_media_store(std::move(request));
      if (answer) stored_.push_back(std::move(*answer));
    }
  }

  // 5.
  counts.stored = media_count(stored_.size() - stored_before);
  emit(counts);
  write(fmt::format(
      "work: phase=page event=record_media_settled native_images={} native_fetch={} public_fetch={} native_crop={} "
      "stored={}; content=redacted",
      counts.native_images, counts.native_fetch, counts.public_fetch, counts.native_crop, counts.stored));
}

void PageRecordMedia::release() {
  candidates_ = {};
  settled_media_ = {};
  stored_ = {};
}

bool page_agent_producing(const std::array<std::uint8_t, 2>& production) {
  return production[0] == 2 || (production[0] == 0 && production[1] != 0);
}

bool page_run_may_stop(bool outcome_arrived, bool media_expected, bool media_settled,
                       const std::array<std::uint8_t, 2>& production) {
  const bool awaited = !outcome_arrived || (media_expected && !media_settled);
  return !(awaited && page_agent_producing(production));
}

}  // namespace nomvel::work_composition::durable_runtime
