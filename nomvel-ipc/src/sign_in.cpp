/*
 * Reads sign-in credentials from JSON and keeps secret text in memory that is overwritten before
 * it is freed. The codec copies a secret into a SecretText, whose block comes from the reader's
 * memory or else from secret_memory. SecretText is the sole owner of that block: a move hands it
 * over, and release wipes it and gives it back.
 */
#include "nomvel/ipc/sign_in.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "module_paths.hpp"
#include "secret_codec.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

void* WipingMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  return upstream_->allocate(bytes, alignment);
}

void WipingMemory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  // The wipe comes first, since upstream_ may hand the block out again once it is returned.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is about to
  // be freed.
  OPENSSL_cleanse(p, bytes);
  upstream_->deallocate(p, bytes, alignment);
}

WipingMemory& secret_memory() {
  static WipingMemory memory;
  return memory;
}

SecretText::SecretText(std::string_view text, std::pmr::memory_resource* memory) : memory_(memory) {
  if (text.empty()) return;
  data_ = static_cast<char*>(memory_->allocate(text.size(), alignof(char)));
  std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
  capacity_ = text.size();
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      memory_(other.memory_) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old block is wiped and returned with its own size and resource before those are
    // overwritten. memory_ then follows data_, because a block must go back to the resource it
    // came from.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    memory_ = other.memory_;
  }
  return *this;
}

SecretText::~SecretText() { release(); }

void SecretText::release() noexcept {
  if (!data_) return;
  OPENSSL_cleanse(data_, size_);
  size_ = 0;
  // The whole block as well: nothing of an earlier, longer text may stay behind the length.
  OPENSSL_cleanse(data_, capacity_);
  memory_->deallocate(data_, capacity_, alignof(char));
  data_ = nullptr;
  capacity_ = 0;
}

NOMVEL_JSON_TYPE(SignInCredentials) {
  using T = SignInCredentials;
  static const auto& decl = json::record<T>(modules::kLib, "SignInCredentials")
                                .field("username", &T::username, json::required)
                                .field("password", &T::password, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// A SecretText in the result keeps a pointer to the resource it was allocated from, so that
// resource must outlive it.
std::expected<SignInCredentials, std::string> read_sign_in_credentials(std::string_view text, WipingMemory& memory) {
  auto read = json::read<SignInCredentials>(text, json::ReadOptions{json::Rules::FrontEnd, true, &memory});
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<SignInCredentials, std::string> SignInCredentials::read_argument(std::string_view text) {
  return read_sign_in_credentials(text, secret_memory());
}

}  // namespace nomvel::ipc
