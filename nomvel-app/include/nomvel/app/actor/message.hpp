#pragma once
// One message to the browser shell: 128 bytes, 16-byte aligned, its kind in byte 0 and the kind's payload after it.
// The mailbox's merging, priority and class rules read payload fields at fixed byte positions, so the payload is kept
// as bytes rather than as a union of records.
//
// A payload may also own heap values (the inner message of a window envelope, the sender of a reply slot, a shared
// holder): each sits as a pointer in one 8-byte word of the message, and a mask in bytes 2-3 records which words own
// one. The message releases what it owns when it is destroyed, so dropping, evicting or clearing a message closes any
// reply slot inside it and no requester is left waiting. Bytes 2-3 are therefore not payload; no rule reads them.
//
// A message is moved, never copied implicitly: clone() makes the one kind of copy there is, in which a value that
// exists only once (a reply sender) is left out.

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

using platform::Clock;

// Kinds whose layout the mailbox itself fixes; every other kind belongs to the shell and its producers.
inline constexpr std::uint8_t kShellEnvelope = 0;          // bytes 8-15 window, bytes 16-23 the inner message
inline constexpr std::uint8_t kShellEngineEvent = 165;     // byte 16 the event's sub-kind
inline constexpr std::uint8_t kShellShutdown = 166;        // bytes 8-19 deadline, bytes 24-31 acknowledgement sender
inline constexpr std::uint8_t kShellNoMoreMessages = 167;  // never queued: what the consumer gets after the close

// A heap value owned by a message.
class ShellAttachment {
 public:
  virtual ~ShellAttachment() = default;
  // A copy, or null for a value that exists once: the copied message then carries nothing in that word.
  virtual std::unique_ptr<ShellAttachment> clone() const = 0;
};

template <class T>
class ShellAttached final : public ShellAttachment {
 public:
  explicit ShellAttached(T v) : value(std::move(v)) {}
  std::unique_ptr<ShellAttachment> clone() const override {
    if constexpr (requires(const T& v) {
                    { v.clone() } -> std::same_as<T>;
                  }) {
      return std::make_unique<ShellAttached>(value.clone());
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return std::make_unique<ShellAttached>(value);
    } else {
      return nullptr;
    }
  }
  T value;
};

class alignas(16) ShellMessage {
 public:
  static constexpr std::size_t kSize = 128;

  // All 128 bytes zero.
  ShellMessage() noexcept = default;
  explicit ShellMessage(std::uint8_t kind) noexcept { bytes_[0] = kind; }
  ShellMessage(ShellMessage&& other) noexcept;
  ShellMessage& operator=(ShellMessage&& other) noexcept;
  ShellMessage(const ShellMessage&) = delete;
  ShellMessage& operator=(const ShellMessage&) = delete;
  ~ShellMessage();

  // The same bytes, with a copy of every owned value that can be copied; a word whose value cannot be copied is zero
  // and owns nothing in the copy.
  ShellMessage clone() const;

  std::uint8_t kind() const { return bytes_[0]; }
  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

  // Payload fields, little-endian at byte offset `at`. A field outside the message or over a word that owns a value
  // is a programming error and stops the program.
  std::uint8_t byte(std::size_t at) const;
  std::uint32_t u32(std::size_t at) const;
  std::uint64_t word(std::size_t at) const;
  std::array<std::uint8_t, 16> bytes16(std::size_t at) const;
  ShellMessage& set_byte(std::size_t at, std::uint8_t value);
  ShellMessage& set_u32(std::size_t at, std::uint32_t value);
  ShellMessage& set_word(std::size_t at, std::uint64_t value);
  ShellMessage& set_bytes(std::size_t at, std::span<const std::uint8_t> value);

  // A monotonic instant as whole seconds (8 bytes at `seconds_at`) and nanoseconds (4 bytes at `nanos_at`).
  ShellMessage& set_instant(std::size_t seconds_at, std::size_t nanos_at, Clock::time_point instant);
  Clock::time_point instant(std::size_t seconds_at, std::size_t nanos_at) const;

  // Owned values, one per 8-byte word at a multiple of 8 from byte 8 on.
  template <class T>
  ShellMessage& attach(std::size_t at, T value) {
    attach_owned(at, std::make_unique<ShellAttached<T>>(std::move(value)));
    return *this;
  }
  // The value owned at `at` when it is a T.
  template <class T>
  T* attached(std::size_t at) const {
    auto* owned = dynamic_cast<ShellAttached<T>*>(attachment(at));
    return owned ? &owned->value : nullptr;
  }
  // Takes the value owned at `at` out of the message when it is a T; the word becomes zero.
  template <class T>
  std::optional<T> detach(std::size_t at) {
    if (!attached<T>(at)) return std::nullopt;
    auto owned = release_attachment(at);
    return std::move(static_cast<ShellAttached<T>&>(*owned).value);
  }
  bool owns(std::size_t at) const;

  // A window-scoped envelope around `inner`.
  static ShellMessage envelope(std::uint64_t window, ShellMessage inner);
  // The inner message of an envelope; null for any other message (and for an envelope whose inner was taken).
  const ShellMessage* envelope_inner() const;
  // The message below every envelope.
  const ShellMessage& innermost() const;

 private:
  void attach_owned(std::size_t at, std::unique_ptr<ShellAttachment> value);
  ShellAttachment* attachment(std::size_t at) const;
  std::unique_ptr<ShellAttachment> release_attachment(std::size_t at);
  std::uint16_t owned_words() const;
  void set_owned_words(std::uint16_t mask);
  void release_all() noexcept;
  void take(ShellMessage& other) noexcept;
  void check_plain(std::size_t at, std::size_t length) const;

  std::array<std::uint8_t, kSize> bytes_{};
};

static_assert(sizeof(ShellMessage) == 128);
static_assert(alignof(ShellMessage) == 16);

}  // namespace nomvel::app
