#pragma once
// What the person typed into a sign-in prompt (module "nomvel_ipc"), read from the front-end's `credentials`
// argument. The values are secrets: they can be neither copied nor printed, and every byte of them, and of the
// reader's temporary texts, is wiped before its memory is freed.

#include <cstddef>
#include <expected>
#include <memory_resource>
#include <string>
#include <string_view>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// Memory that wipes every block before handing it back to its upstream.
class WipingMemory final : public std::pmr::memory_resource {
 public:
  explicit WipingMemory(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource()) : upstream_(upstream) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::memory_resource* upstream_;
};

// The process's wiping memory, over new and delete.
WipingMemory& secret_memory();

// A text kept apart from every other: always in a block of its own memory (never inline), moved but never copied,
// and with no way to print it. Released, its bytes in use are overwritten with zero, its length set to 0 and then its
// whole block overwritten too, before the block goes back to its memory.
class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string_view text, std::pmr::memory_resource* memory);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return {data_, size_}; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::pmr::memory_resource* memory_ = nullptr;
};

struct SignInCredentials {
  SecretText username;
  SecretText password;

  // The command argument's reader: the front-end's reading rules, with every temporary text in wiping memory.
  static std::expected<SignInCredentials, std::string> read_argument(std::string_view text);
};
NOMVEL_JSON_TYPE(SignInCredentials);

// Reads the credentials from the argument's JSON text, keeping them and every temporary text in `memory`.
std::expected<SignInCredentials, std::string> read_sign_in_credentials(std::string_view text, WipingMemory& memory);

}  // namespace nomvel::ipc
