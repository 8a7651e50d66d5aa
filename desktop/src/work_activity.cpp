#include "nomvel/desktop/work_activity.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "nomvel/store/work_frames.hpp"

namespace nomvel::desktop::work_activity {

namespace {

bool lists_run(const std::vector<ids::WorkExecutionId>& runs, ids::WorkExecutionId run) {
  return std::ranges::find(runs, run) != runs.end();
}

bool same_frame_name(const core::work::WorkFrameRecord& a, const core::work::WorkFrameRecord& b) {
  return a.attempt == b.attempt && a.step == b.step;
}

// Only the registry holds it: the run loop dropped the source.
bool source_gone(const std::shared_ptr<WorkFrameSource>& source) { return source.use_count() == 1; }

bool write_frame(const std::filesystem::path& folder, ids::WorkId work, const WorkFrame& frame) {
  return store::write_work_frame(folder, work, frame.record, std::as_bytes(std::span(*frame.png))).has_value();
}

}  // namespace

void WorkFrameSource::add_frame(WorkFrame frame) {
  std::shared_ptr<const std::function<void()>> notifier;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(frame));
    notifier = notifier_;
  }
  if (notifier && *notifier) (*notifier)();
}

std::vector<WorkFrame> WorkFrameSource::take_pending_frames() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, {});
}

bool WorkFrameSource::attach_notifier(std::function<void()> notifier) {
  std::lock_guard lock(mutex_);
  if (notifier_) return false;
  notifier_ = std::make_shared<const std::function<void()>>(std::move(notifier));
  return true;
}

void merge_kept_frames(std::vector<WorkFrame>& kept, std::vector<WorkFrame> fresh) {
  std::erase_if(kept, [&](const WorkFrame& old) {
    return std::ranges::any_of(fresh, [&](const WorkFrame& f) { return same_frame_name(f.record, old.record); });
  });
  const std::size_t room = fresh.size() >= kKeptFramesPerSource ? 0 : kKeptFramesPerSource - fresh.size();
  if (kept.size() > room) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(room));
  std::ranges::move(fresh, std::back_inserter(kept));
}

WorkActivityRegistry::WorkActivityRegistry(std::optional<std::filesystem::path> frames_folder, platform::Clock& clock)
    : frames_folder_(std::move(frames_folder)), clock_(clock) {}

void WorkActivityRegistry::set_frame_listener(FrameListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::make_shared<const FrameListener>(std::move(listener));
}

void WorkActivityRegistry::record_work_activity(const WorkRunReport& report) {
  const std::shared_ptr<WorkFrameSource> source = report.frames.lock();
  std::shared_ptr<const FrameListener> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (source && listener && *listener) {
    (void)source->attach_notifier([listener, run = report.execution.to_string()] { (*listener)(run); });
  }

  std::optional<std::pair<ids::WorkId, std::shared_ptr<WorkFrameSource>>> evicted;
  if (source) {
    (void)sources_.with([&](FrameSources& sources) {
      if (sources.size() >= kFrameSourcesBeforeEviction && !sources.contains(report.work)) {
        const auto gone = std::ranges::find_if(sources, [](const auto& entry) { return source_gone(entry.second); });
        if (gone != sources.end()) {
          evicted.emplace(gone->first, std::move(gone->second));
          sources.erase(gone);
        }
      }
      sources[report.work] = source;
    });
  }

  // Frames that leave with their source are written once, without a retry.
  if (evicted) {
    auto frames = evicted->second->take_pending_frames();
    if (frames_folder_) {
      for (const WorkFrame& frame : frames) {
        if (frame.persisted || !frame.png) continue;
        if (write_frame(*frames_folder_, evicted->first, frame)) append_stored(evicted->first, frame.record);
      }
    }
  }

  (void)live_.with([&](std::map<ids::WorkId, WorkRunReport>& live) {
    std::erase_if(live, [](const auto& entry) { return entry.second.live.expired(); });
    if (live.size() < kMaxLiveRuns) live.insert_or_assign(report.work, report);
  });
}

std::vector<ipc::work::WorkSignalV1> WorkActivityRegistry::read_live_activity(const WorkActivityScope& scope) {
  auto views = live_.with([&](std::map<ids::WorkId, WorkRunReport>& live) {
    std::erase_if(live, [](const auto& entry) { return entry.second.live.expired(); });
    std::vector<ipc::work::WorkSignalV1> out;
    for (const auto& [work, report] : live) {
      const auto state = report.live.lock();
      if (!state) continue;
      auto view = state->activity_view();
      if (!view || !view->active) continue;
      auto& signal = view->signal;
      if (view->current) {
        signal.owner = scope.owner;
        signal.basis_revision = scope.basis_revision;
      }
      if (signal.owner != scope.owner || signal.profile != scope.profile || signal.work != scope.work ||
          signal.basis_revision != scope.basis_revision) {
        continue;
      }
      if (!lists_run(scope.runs, signal.execution) || lists_run(scope.excluded, signal.execution)) continue;
      out.push_back(std::move(view->signal));
    }
    return out;
  });
  return views ? std::move(*views) : std::vector<ipc::work::WorkSignalV1>{};
}

std::vector<CollectedWorkFrame> WorkActivityRegistry::collect_work_frames(const WorkFramesRequest& request) {
  const FrameSourceKey key{request.work, request.execution};
  auto answer = sources_.with([&](FrameSources& sources) {
    return kept_.with([&](KeptFrames& kept) {
      if (const auto found = sources.find(request.work); found != sources.end() && found->second->key() == key) {
        auto fresh = found->second->take_pending_frames();
        if (!fresh.empty()) {
          auto entry = kept.by_source.find(key);
          if (entry == kept.by_source.end()) {
            if (kept.by_source.size() >= kMaxKeptSources) kept.by_source.erase(kept.by_source.begin());
            entry = kept.by_source.emplace(key, std::vector<WorkFrame>{}).first;
          }
          merge_kept_frames(entry->second, std::move(fresh));
        }
        if (source_gone(found->second)) sources.erase(found);
      }
      std::erase_if(kept.by_source, [&](const auto& entry) {
        return entry.first.work == request.work && !lists_run(request.runs, entry.first.execution);
      });

      persist_kept_frames(request.work, kept);

      std::vector<CollectedWorkFrame> out;
      for (auto& record : refresh_stored(request.work)) {
        if (lists_run(request.runs, record.execution)) out.push_back({std::move(record), nullptr});
      }
      // A kept frame stands for its stored copy, unless the copy on disk is newer.
      for (const auto& [source, frames] : kept.by_source) {
        if (source.work != request.work) continue;
        for (const WorkFrame& frame : frames) {
          const auto same = std::ranges::find_if(
              out, [&](const CollectedWorkFrame& o) { return same_frame_name(o.record, frame.record); });
          if (same == out.end()) {
            out.push_back({frame.record, frame.png});
          } else if (same->record.generation <= frame.record.generation) {
            *same = {frame.record, frame.png};
          }
        }
      }
      return out;
    });
  });
  if (!answer || !*answer) return {};
  return std::move(**answer);
}

std::optional<std::vector<std::byte>> WorkActivityRegistry::frame_image(ids::WorkAttemptId attempt,
                                                                        ids::WorkStepId step) {
  const auto named = [&](const core::work::WorkFrameRecord& record) {
    return record.attempt == attempt && record.step == step;
  };
  auto kept = kept_.with([&](KeptFrames& frames) {
    std::shared_ptr<const std::vector<std::byte>> newest;
    std::uint32_t generation = 0;
    for (const auto& [source, list] : frames.by_source) {
      for (const WorkFrame& frame : list) {
        if (!frame.png || !named(frame.record) || (newest && frame.record.generation < generation)) continue;
        newest = frame.png;
        generation = frame.record.generation;
      }
    }
    return newest;
  });
  if (kept && *kept) return **kept;
  if (!frames_folder_) return std::nullopt;
  const auto work = stored_.with([&](StoredFrames& stored) -> std::optional<ids::WorkId> {
    for (const auto& [owner, records] : stored) {
      if (std::ranges::any_of(records, named)) return owner;
    }
    return std::nullopt;
  });
  if (!work || !*work) return std::nullopt;
  // The file is read outside every lock: it may take a while, and a frame written meanwhile lands by rename.
  return store::read_work_frame_image(*frames_folder_, **work, attempt, step);
}

void WorkActivityRegistry::persist_kept_frames(ids::WorkId work, KeptFrames& kept) {
  if (!frames_folder_) return;
  (void)bookkeeping_.with([&](Bookkeeping& books) {
    const auto now = clock_.now();
    for (auto& [source, frames] : kept.by_source) {
      if (source.work != work) continue;
      for (WorkFrame& frame : frames) {
        if (frame.persisted || !frame.png) continue;
        const WrittenFrame name{work, frame.record.attempt, frame.record.step, frame.record.generation};
        if (books.written.contains(name)) {
          frame.persisted = true;
          continue;
        }
        const auto retry = books.retry_at.find(name);
        if (retry != books.retry_at.end() && now < retry->second) continue;
        if (retry == books.retry_at.end() && books.written.size() >= kMaxRememberedWrites) {
          // A remembered write matters only while its frame is kept; forgetting the others keeps later frames
          // from never being written once 128 writes were made.
          std::erase_if(books.written, [&](const WrittenFrame& written) {
            return std::ranges::none_of(kept.by_source, [&](const auto& entry) {
              return std::ranges::any_of(entry.second, [&](const WorkFrame& k) {
                return WrittenFrame{entry.first.work, k.record.attempt, k.record.step, k.record.generation} ==
                       written;
              });
            });
          });
          if (books.written.size() >= kMaxRememberedWrites) continue;
        }
        if (!write_frame(*frames_folder_, work, frame)) {
          books.retry_at.insert_or_assign(name, now + kFrameWriteRetry);
          continue;
        }
        books.written.insert(name);
        books.retry_at.erase(name);
        frame.persisted = true;
        append_stored(work, frame.record);
      }
    }
  });
}

void WorkActivityRegistry::append_stored(ids::WorkId work, const core::work::WorkFrameRecord& record) {
  (void)stored_.with([&](StoredFrames& stored) {
    if (const auto found = stored.find(work); found != stored.end()) found->second.push_back(record);
  });
}

std::vector<core::work::WorkFrameRecord> WorkActivityRegistry::refresh_stored(ids::WorkId work) {
  if (!frames_folder_) return {};
  auto listed = store::list_work_frames(*frames_folder_, work, work);
  (void)stored_.with([&](StoredFrames& stored) {
    if (!stored.contains(work) && stored.size() >= kMaxStoredWorks) stored.erase(stored.begin());
    stored.insert_or_assign(work, listed);
  });
  return listed;
}

}  // namespace nomvel::desktop::work_activity
