#pragma once
// Key material, credentials and secret plaintexts in memory that is overwritten with zeros before it is released, on
// every path: destruction, assignment over it, and explicit wiping. Kept at the bottom of the component stack so
// that the web-view layer, which hands sign-in answers on to the browser, wipes them the same way the vault does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::platform {

// Overwrites the bytes in a way the optimiser may not drop.
void wipe_bytes(void* data, std::size_t size) noexcept;
// Wipes the string's characters and empties it.
void wipe_text(std::string& text) noexcept;

// Memory for readers and buffers that pass secrets through: every block is wiped over its whole size before it goes
// back to the heap. Thread-safe; lives for the whole process.
std::pmr::memory_resource* wiping_memory() noexcept;

// A fixed-size buffer of secret bytes, held in its own allocation so that moving it never leaves a copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  void reset() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A text that is wiped when it goes away (a revealed password, a decrypted note).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  // Copies `text` straight into the text's one allocation, with no temporary copy left behind.
  static SecretText copy_of(std::string_view text);
  SecretText(const SecretText& other) = default;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe_text(other.text_); }
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe_text(text_); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace nomvel::platform
