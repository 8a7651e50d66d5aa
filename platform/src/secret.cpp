/*
 * Zeroes secret bytes before their memory is freed or reused. The byte wipe is the base: the
 * string wipe, the memory resource and the byte buffer all go through it. The two holder classes
 * wipe what they hold before taking a new value, so no old content goes back to the allocator.
 */
#include "nomvel/platform/secret.hpp"

#include <string.h>

#include <algorithm>

namespace nomvel::platform {

void wipe_bytes(void* data, std::size_t size) noexcept {
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

void wipe_text(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and lets the wipe reach bytes past the end that once held text.
  text.resize(text.capacity());
  wipe_bytes(text.data(), text.size());
  text.clear();
}

namespace {

class WipingMemory final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t align) override {
    wipe_bytes(block, bytes);
    std::pmr::new_delete_resource()->deallocate(block, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* wiping_memory() noexcept {
  static WipingMemory memory;
  return &memory;
}

SecretBytes::SecretBytes(std::size_t size) : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.bytes()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Copying first means a failed allocation throws while the old secret is still intact.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Moving straight into data_ would free the old array with its bytes still in it.
    reset();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { reset(); }

void SecretBytes::reset() noexcept {
  // Needs size_ to match the array, so the moves zero it along with the pointer they take.
  wipe_bytes(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

SecretText SecretText::copy_of(std::string_view text) {
  SecretText secret;
  secret.text_.assign(text);
  return secret;
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe_text(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe_text(text_);
    text_ = std::move(other.text_);
    // A short string is copied out of its inline buffer by a move, so the source can still hold
    // the text.
    wipe_text(other.text_);
  }
  return *this;
}

}  // namespace nomvel::platform
