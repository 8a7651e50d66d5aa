#pragma once
// The in-memory stream that a view's capture is written into. The engine hands its own write-only stream to
// CapturePreview so that a page can never make it hold an unbounded image: the stream refuses to grow past its
// ceiling, and the first misuse or overflow sticks, so the creator can tell a whole capture from a cut one. It keeps
// the IStream method set and answers with IStream's result codes. UI thread only: the browser writes on it there,
// and a call that finds the record borrowed (a re-entrant one) marks the stream failed instead of waiting.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

// Every creator bounds its captures to 16 MiB.
inline constexpr std::uint64_t kCaptureStreamCeiling = 16'777'216;
// Small buffers grow by this step; larger ones double.
inline constexpr std::size_t kCaptureGrowthStep = 65'536;

// Sticky: once not healthy, a stream never becomes healthy again.
enum class CaptureStreamState : std::uint8_t { Full = 0, Failed = 1, Healthy = 2 };

// What the stream holds. `capacity` is the room reserved so far, kept apart from the string's own figure so that
// the growth steps are exactly ours.
struct CaptureBytes {
  std::string data;
  std::size_t capacity = 0;
  std::uint64_t position = 0;
};

// Shared by the stream object and its creator, who reads the bytes once the capture completed.
struct CaptureStreamBuffer {
  explicit CaptureStreamBuffer(std::uint64_t ceiling) : ceiling(ceiling) {}
  BorrowCell<CaptureBytes> bytes;
  const std::uint64_t ceiling;
  // Outside the borrow, so that a call finding the bytes borrowed can still mark the stream failed.
  CaptureStreamState state = CaptureStreamState::Healthy;
};

// The answers of `grow_capture_buffer`.
enum class CaptureGrowth : std::uint8_t { ReservationFailed = 1, Room = 3 };

// Makes room for the bytes up to `end` (at most `ceiling`): nothing when the capacity already reaches it; otherwise
// the capacity grows by 64 KiB while at most 64 KiB, else doubles, at least to `end` and never beyond the ceiling.
CaptureGrowth grow_capture_buffer(CaptureBytes& bytes, std::uint64_t end, std::uint64_t ceiling);

// IStream's seek origins.
inline constexpr std::uint32_t kStreamSeekSet = 0;
inline constexpr std::uint32_t kStreamSeekCur = 1;
inline constexpr std::uint32_t kStreamSeekEnd = 2;
inline constexpr std::uint32_t kStorageTypeStream = 2;  // STGTY_STREAM

// STATSTG as the stream fills it: no name, all times 0.
struct CaptureStreamStat {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::uint64_t created = 0;
  std::uint64_t accessed = 0;
  std::uint32_t mode = 0;
  std::uint32_t locks_supported = 0;
  std::array<std::uint8_t, 16> clsid{};
  std::uint32_t state_bits = 0;
  friend bool operator==(const CaptureStreamStat&, const CaptureStreamStat&) = default;
};

// The IStream members, in vtable order. Only Write is part of the web-view layer's stream interface; the rest refuse
// or report as IStream does.
class BoundedCaptureStream final : public platform::webview2::CaptureStream {
 public:
  using Hr = platform::webview2::Hr;

  explicit BoundedCaptureStream(std::shared_ptr<CaptureStreamBuffer> buffer) : buffer_(std::move(buffer)) {}

  Hr Read(void* data, std::uint32_t count, std::uint32_t* read);
  Hr Write(const void* data, std::uint32_t count, std::uint32_t* written) override;
  Hr Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position);
  Hr SetSize(std::uint64_t size);
  Hr CopyTo(platform::webview2::CaptureStream* target, std::uint64_t count, std::uint64_t* read,
            std::uint64_t* written);
  Hr Commit(std::uint32_t flags);
  Hr Revert();
  Hr LockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lock_type);
  Hr UnlockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lock_type);
  Hr Stat(CaptureStreamStat* stat, std::uint32_t flag);
  Hr Clone(std::shared_ptr<BoundedCaptureStream>* clone);

 private:
  std::shared_ptr<CaptureStreamBuffer> buffer_;
};

// A new buffer with the ceiling and the stream that writes into it.
struct BoundedCapture {
  std::shared_ptr<CaptureStreamBuffer> buffer;
  std::shared_ptr<BoundedCaptureStream> stream;
};
BoundedCapture new_bounded_capture(std::uint64_t ceiling = kCaptureStreamCeiling);

// The bytes of a finished capture, moved out and the buffer emptied (a cut capture's too, so that its memory goes at
// once); none from a stream not in its good state, or one in use at that moment, whose bytes are then left alone.
std::optional<std::string> take_capture_bytes(CaptureStreamBuffer& buffer);

}  // namespace nomvel::engine
