#include <utility>

#include "nomvel/engine/operation_tick.hpp"
#include "nomvel/engine/work_media_batch.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_pump.hpp"

namespace nomvel::engine {

namespace work_media_views {

// A resource's view as its media batch sees it. The table outlives its resources; the resource is found again by
// key at every call, so a view that left the table answers as one that cannot go on.
class ResourceMediaView final : public WorkMediaBatchView {
 public:
  ResourceMediaView(WorkResourceHost& host, ViewKey key, SharedOperation owner,
                    std::shared_ptr<WorkRendering> rendering)
      : host_(host), key_(key), owner_(std::move(owner)), rendering_(std::move(rendering)) {}

  std::uint8_t prepare_rendering() override {
    return rendering_ ? prepare_work_rendering(*rendering_) : kRenderingFailed;
  }
  std::uint8_t rendering_status() override {
    return rendering_ ? work_rendering_status(*rendering_) : kRenderingFailed;
  }
  bool rendering_ready() override { return rendering_ && work_rendering_ready(*rendering_); }
  std::uint8_t release_rendering() override {
    if (!rendering_) return kRenderingReleased;
    const std::uint8_t released = release_work_rendering(*rendering_);
    if (released == kRenderingReleased) rendering_.reset();
    return released;
  }
  bool no_other_view_presenting() override { return engine::no_other_view_presenting(host_, key_); }
  // The record's navigation scope is its view's: it holds while the view still answers to the batch's owner.
  bool navigation_scope_current() override {
    const WorkResource* resource = find();
    return resource != nullptr && resource->operation == owner_;
  }
  bool target_current(const WorkMediaItemRequest& request) override {
    const WorkResource* resource = find();
    if (resource == nullptr || !resource->guard) return false;
    const auto identity = navigation_identity(*resource->guard);
    return identity && identity->identity == request.target;
  }
  // No fetch outside the page runs on this platform layer: the recorder's public asset is passed over.
  std::optional<PublicAssetReceiver> fetch_public_asset(std::string, platform::Clock::time_point) override {
    return std::nullopt;
  }
  // Nor is a crop captured beside a batch: the batch goes on with its next request.
  bool start_crop(const WorkMediaItemRequest&, std::string,
                  std::move_only_function<void(std::optional<std::string>)>) override {
    return false;
  }
  std::optional<RecordedMediaItem> admit(const WorkMediaItemRequest& request, std::string_view bytes,
                                         std::uint8_t kind) override {
    MediaRecordingContext context;
    context.identity = request.target;
    context.current = [this, request] { return target_current(request); };
    return admit_recorded_media(context, bytes, request.extra, kind);
  }
  // A tick's wake runs as a task of its own, never inside a pass: none is in flight while the batch runs.
  bool tick_in_flight() override { return false; }
  void stop_tick() override {
    if (tick_) stop_operation_tick_timer(*tick_);
    tick_.reset();
  }
  bool start_tick() override {
    tick_ = start_operation_tick_timer(owner_);
    return tick_.has_value();
  }

 private:
  WorkResource* find() {
    const auto found = host_.resources.find(key_);
    return found == host_.resources.end() ? nullptr : &found->second;
  }

  WorkResourceHost& host_;
  ViewKey key_;
  SharedOperation owner_;
  std::shared_ptr<WorkRendering> rendering_;
  std::optional<OperationTick> tick_;
};

void refuse(WorkMediaBatchParts& parts) {
  if (parts.step) advance_operation_on_native_event(*parts.step, kMediaBatchStepFailed, std::nullopt);
}

}  // namespace work_media_views

bool start_work_media_batch(WorkResourceHost& host, WorkResource& resource, WorkMediaBatchParts parts) {
  using namespace work_media_views;
  if (parts.requests.empty() || parts.requests.size() > kMediaBatchRequestLimit || !resource.native_record ||
      !resource.operation || resource.media_batch || view_is_busy(resource) ||
      !view_on_confirmed_page(host, resource) || host.native == nullptr) {
    refuse(parts);
    return false;
  }
  const EngineClockReading now = host.engine_now();
  if (!now.valid || parts.deadline_ms <= now.millis) {
    refuse(parts);
    return false;
  }
  const platform::Clock::time_point until =
      host.clock.now() + std::chrono::milliseconds(parts.deadline_ms - now.millis);
  auto rendering = host.native->create_rendering(resource, until);
  if (!rendering) {
    refuse(parts);
    return false;
  }
  parts.owner = resource.operation;
  parts.guard = resource.guard;
  parts.view =
      std::make_shared<ResourceMediaView>(host, resource.native_record->key, resource.operation, std::move(rendering));
  parts.clock = &host.clock;
  parts.engine_now = host.engine_now;
  SharedOperation owner = resource.operation;
  resource.media_batch = make_work_media_batch(std::move(parts));
  schedule_operation_wake(*owner);
  return resource.media_batch != nullptr;
}

}  // namespace nomvel::engine
