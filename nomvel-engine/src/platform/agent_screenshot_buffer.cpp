/*
 * Gives a writer an in-memory stream with a byte ceiling, and its owner a way to take the finished
 * bytes. Both share one CaptureStreamBuffer: the first fault moves its state from Healthy to
 * Failed or Full, and nothing here moves it back. Write and SetSize pass through
 * grow_capture_buffer before they touch the data, so a failed allocation becomes a Full answer
 * instead of an exception. When writing is over the owner calls take_capture_bytes, which gives
 * bytes only from a healthy buffer.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/engine/capture_stream.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace capture_stream {

// A stream that is not healthy answers by its state, for every later call.
wv2::Hr unhealthy_answer(CaptureStreamState state) {
  return state == CaptureStreamState::Full ? wv2::STG_E_MEDIUMFULL : wv2::STG_E_INVALIDFUNCTION;
}

// The first fault wins: on a buffer that is already Full this changes nothing and answers
// STG_E_MEDIUMFULL.
wv2::Hr mark_failed(CaptureStreamBuffer& buffer) {
  if (buffer.state == CaptureStreamState::Healthy) buffer.state = CaptureStreamState::Failed;
  return unhealthy_answer(buffer.state);
}

wv2::Hr mark_full(CaptureStreamBuffer& buffer) {
  if (buffer.state == CaptureStreamState::Healthy) buffer.state = CaptureStreamState::Full;
  return unhealthy_answer(buffer.state);
}

bool healthy(const CaptureStreamBuffer& buffer) { return buffer.state == CaptureStreamState::Healthy; }

}  // namespace capture_stream

// The capacity is the figure last reserved here, not the string's own. With a step of S it goes
// from 0 to S, S to 2S, 2S to 4S, so many small writes cost few reallocations. Growth stops at the
// ceiling unless end itself lies above it; the stream methods test the ceiling before they call.
CaptureGrowth grow_capture_buffer(CaptureBytes& bytes, std::uint64_t end, std::uint64_t ceiling) {
  if (bytes.capacity >= end) return CaptureGrowth::Room;
  const std::uint64_t stepped =
      bytes.capacity <= kCaptureGrowthStep ? bytes.capacity + kCaptureGrowthStep : std::uint64_t{bytes.capacity} * 2;
  const std::uint64_t wanted = std::min(std::max(end, stepped), std::max(ceiling, end));
  if (wanted > bytes.data.max_size()) return CaptureGrowth::ReservationFailed;
  try {
    bytes.data.reserve(static_cast<std::size_t>(wanted));
  } catch (const std::bad_alloc&) {
    return CaptureGrowth::ReservationFailed;
  } catch (const std::length_error&) {
    return CaptureGrowth::ReservationFailed;
  }
  // Recorded only after the reservation succeeded, so a refusal leaves the old figure true.
  bytes.capacity = static_cast<std::size_t>(wanted);
  return CaptureGrowth::Room;
}

// An unsupported call spoils the whole capture: it answers E_NOTIMPL itself, but the buffer is no
// longer healthy and take_capture_bytes then yields nothing. The other methods that answer
// E_NOTIMPL do the same.
wv2::Hr BoundedCaptureStream::Read(void*, std::uint32_t, std::uint32_t* read) {
  if (read != nullptr) *read = 0;
  (void)capture_stream::mark_failed(*buffer_);
  return wv2::E_NOTIMPL;
}

wv2::Hr BoundedCaptureStream::Write(const void* data, std::uint32_t count, std::uint32_t* written) {
  using namespace capture_stream;
  CaptureStreamBuffer& buffer = *buffer_;
  if (written != nullptr) *written = 0;
  if (data == nullptr) {
    (void)mark_failed(buffer);
    return wv2::STG_E_INVALIDPOINTER;
  }
  if (!healthy(buffer)) return unhealthy_answer(buffer.state);
  auto bytes = buffer.bytes.try_borrow_mut();
  if (!bytes) return mark_failed(buffer);
  const std::uint64_t position = bytes->position;
  // The subtraction comes first so that position + count cannot wrap. With a ceiling of 10 and a
  // position of 8, a count of 2 fits, while a count of 3 marks the buffer full and writes none of
  // it.
  if (count > std::numeric_limits<std::uint64_t>::max() - position || position + count > buffer.ceiling) {
    return mark_full(buffer);
  }
  if (count == 0) return wv2::S_OK;
  const std::uint64_t end = position + count;
  if (grow_capture_buffer(*bytes, end, buffer.ceiling) != CaptureGrowth::Room) return mark_full(buffer);
  // Seek may have left the position past the data: with 4 bytes held and position 10, writing 3
  // gives 13 bytes, of which bytes 4 to 9 are zero. A write inside the data keeps the tail behind
  // it.
  if (bytes->data.size() < end) bytes->data.resize(static_cast<std::size_t>(end), '\0');
  std::memcpy(bytes->data.data() + position, data, count);
  bytes->position = end;
  if (written != nullptr) *written = count;
  return wv2::S_OK;
}

wv2::Hr BoundedCaptureStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position) {
  using namespace capture_stream;
  CaptureStreamBuffer& buffer = *buffer_;
  if (origin > kStreamSeekEnd) return mark_failed(buffer);
  if (!healthy(buffer)) return unhealthy_answer(buffer.state);
  auto bytes = buffer.bytes.try_borrow_mut();
  if (!bytes) return mark_failed(buffer);
  const std::uint64_t base = origin == kStreamSeekSet ? 0 : origin == kStreamSeekCur ? bytes->position
                                                                                     : bytes->data.size();
  std::uint64_t target = 0;
  if (offset < 0) {
    // Negated without overflow, also for the most negative offset.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return mark_failed(buffer);
    target = base - back;
  } else {
    const auto forward = static_cast<std::uint64_t>(offset);
    if (forward > std::numeric_limits<std::uint64_t>::max() - base) return mark_failed(buffer);
    target = base + forward;
  }
  // A target past the data is allowed up to the ceiling, and no byte is added until a write. From
  // the end of 100 bytes, -30 lands on 70, while -101 has already failed above.
  if (target > buffer.ceiling) return mark_full(buffer);
  bytes->position = target;
  if (new_position != nullptr) *new_position = target;
  return wv2::S_OK;
}

// Shrinking drops the tail and growing adds zeros; the position stays where it was, even past the
// new end.
wv2::Hr BoundedCaptureStream::SetSize(std::uint64_t size) {
  using namespace capture_stream;
  CaptureStreamBuffer& buffer = *buffer_;
  if (!healthy(buffer)) return unhealthy_answer(buffer.state);
  auto bytes = buffer.bytes.try_borrow_mut();
  if (!bytes) return mark_failed(buffer);
  if (size > buffer.ceiling) return mark_full(buffer);
  if (grow_capture_buffer(*bytes, size, buffer.ceiling) != CaptureGrowth::Room) return mark_full(buffer);
  bytes->data.resize(static_cast<std::size_t>(size), '\0');
  return wv2::S_OK;
}

wv2::Hr BoundedCaptureStream::CopyTo(wv2::CaptureStream*, std::uint64_t, std::uint64_t* read, std::uint64_t* written) {
  if (read != nullptr) *read = 0;
  if (written != nullptr) *written = 0;
  (void)capture_stream::mark_failed(*buffer_);
  return wv2::E_NOTIMPL;
}

wv2::Hr BoundedCaptureStream::Commit(std::uint32_t) {
  if (!capture_stream::healthy(*buffer_)) return capture_stream::unhealthy_answer(buffer_->state);
  return wv2::S_OK;
}

wv2::Hr BoundedCaptureStream::Revert() {
  (void)capture_stream::mark_failed(*buffer_);
  return wv2::E_NOTIMPL;
}

wv2::Hr BoundedCaptureStream::LockRegion(std::uint64_t, std::uint64_t, std::uint32_t) {
  (void)capture_stream::mark_failed(*buffer_);
  return wv2::E_NOTIMPL;
}

wv2::Hr BoundedCaptureStream::UnlockRegion(std::uint64_t, std::uint64_t, std::uint32_t) {
  (void)capture_stream::mark_failed(*buffer_);
  return wv2::E_NOTIMPL;
}

wv2::Hr BoundedCaptureStream::Stat(CaptureStreamStat* stat, std::uint32_t) {
  using namespace capture_stream;
  CaptureStreamBuffer& buffer = *buffer_;
  if (stat == nullptr) {
    (void)mark_failed(buffer);
    return wv2::STG_E_INVALIDPOINTER;
  }
  if (!healthy(buffer)) return unhealthy_answer(buffer.state);
  // A shared borrow is enough to read the length; only a writer in progress is a conflict.
  auto bytes = buffer.bytes.try_borrow();
  if (!bytes) return mark_failed(buffer);
  *stat = CaptureStreamStat{};
  stat->type = kStorageTypeStream;
  stat->size = bytes->data.size();
  stat->mode = 1;
  return wv2::S_OK;
}

wv2::Hr BoundedCaptureStream::Clone(std::shared_ptr<BoundedCaptureStream>* clone) {
  if (clone != nullptr) clone->reset();
  (void)capture_stream::mark_failed(*buffer_);
  return wv2::E_NOTIMPL;
}

BoundedCapture new_bounded_capture(std::uint64_t ceiling) {
  auto buffer = std::make_shared<CaptureStreamBuffer>(ceiling);
  auto stream = std::make_shared<BoundedCaptureStream>(buffer);
  return {std::move(buffer), std::move(stream)};
}

// The storage is emptied even when the buffer is not healthy, so a partial capture is dropped and
// never handed out. A healthy buffer without writes gives an empty string, not nullopt.
std::optional<std::string> take_capture_bytes(CaptureStreamBuffer& buffer) {
  auto held = buffer.bytes.try_borrow_mut();
  if (!held) return std::nullopt;
  std::string bytes = std::exchange(held->data, {});
  // Must fall together with the data: a stale figure would let grow_capture_buffer answer Room
  // with nothing reserved.
  held->capacity = 0;
  held->position = 0;
  if (buffer.state != CaptureStreamState::Healthy) return std::nullopt;
  return bytes;
}

}  // namespace nomvel::engine
