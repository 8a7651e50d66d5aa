#include <algorithm>
#include <new>

#include "nomvel/platform/credentials/credential_store.hpp"

namespace nomvel::platform::credentials {

namespace {

// Counts the UTF-16 code units of `text`; false for anything that is not UTF-8 (overlong forms, surrogates, code
// points past U+10FFFF, cut sequences), which no keyring could take as a name.
bool utf16_units_of(std::string_view text, std::size_t& units) {
  units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      length = 1;
      point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
        (length == 4 && (point < 0x10000 || point > 0x10FFFF))) {
      return false;
    }
    units += point >= 0x10000 ? 2 : 1;
    i += length;
  }
  return true;
}

bool credential_name_fits(std::string_view name, std::size_t max_units) {
  if (!name.starts_with(kTargetPrefix)) return false;
  if (name.find_first_of(std::string_view("\0*", 2)) != std::string_view::npos) return false;
  std::size_t units = 0;
  return utf16_units_of(name, units) && units <= max_units;
}

}  // namespace

std::string_view credential_store_error_name(CredentialStoreError error) {
  switch (error) {
    case CredentialStoreError::NotFound: return "not found";
    case CredentialStoreError::Platform: return "platform";
    case CredentialStoreError::Invalid: return "invalid";
    case CredentialStoreError::Capacity: return "capacity";
    case CredentialStoreError::Busy: return "busy";
  }
  return "platform";
}

bool credential_target_is_valid(std::string_view target) { return credential_name_fits(target, kMaxTargetUtf16Units); }

bool credential_prefix_is_valid(std::string_view prefix) {
  return credential_name_fits(prefix, kMaxEnumerationPrefixUtf16Units);
}

std::expected<SecretBytes, CredentialStoreError> credential_read(CredentialStore& store, std::string_view target) {
  if (!credential_target_is_valid(target)) return std::unexpected(CredentialStoreError::Invalid);
  try {
    auto read = store.read(target);
    if (!read) return std::unexpected(read.error());
    // Another program may have put more under one of our names; it is refused rather than cut, and wiped unread
    // when `read` goes.
    if (read->size() > kMaxCredentialBytes) return std::unexpected(CredentialStoreError::Invalid);
    return read;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CredentialStoreError::Capacity);
  }
}

std::expected<void, CredentialStoreError> credential_write(CredentialStore& store, std::string_view target,
                                                           std::span<const std::uint8_t> secret) {
  if (!credential_target_is_valid(target) || secret.size() > kMaxCredentialBytes) {
    return std::unexpected(CredentialStoreError::Invalid);
  }
  try {
    // The layer's own copy, so that the caller's buffer is not held while the backend works; wiped on every path.
    const SecretBytes copy(secret);
    return store.write(target, copy.bytes());
  } catch (const std::bad_alloc&) {
    return std::unexpected(CredentialStoreError::Capacity);
  }
}

std::expected<void, CredentialStoreError> credential_write(CredentialStore& store, std::string_view target,
                                                           std::string_view secret) {
  return credential_write(store, target,
                          std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
}

std::expected<void, CredentialStoreError> credential_delete(CredentialStore& store, std::string_view target) {
  if (!credential_target_is_valid(target)) return std::unexpected(CredentialStoreError::Invalid);
  try {
    auto removed = store.remove(target);
    if (!removed && removed.error() != CredentialStoreError::NotFound) return removed;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CredentialStoreError::Capacity);
  }
}

std::expected<bool, CredentialStoreError> credential_exists(CredentialStore& store, std::string_view target) {
  auto read = credential_read(store, target);
  if (read) return true;
  if (read.error() == CredentialStoreError::NotFound) return false;
  return std::unexpected(read.error());
}

std::expected<std::vector<std::string>, CredentialStoreError> enumerate_credentials(CredentialStore& store,
                                                                                    std::string_view prefix) {
  if (!credential_prefix_is_valid(prefix)) return std::unexpected(CredentialStoreError::Invalid);
  try {
    auto listed = store.enumerate(prefix);
    if (!listed) return listed;
    if (listed->size() > kMaxEnumeratedCredentials) return std::unexpected(CredentialStoreError::Capacity);
    std::erase_if(*listed, [prefix](const std::string& name) { return !name.starts_with(prefix); });
    // A name no keyring of ours could have written under this prefix is another program's interference: the whole
    // answer is refused, so that no caller acts on a list it cannot trust.
    if (!std::ranges::all_of(*listed, [](const std::string& name) { return credential_target_is_valid(name); })) {
      return std::unexpected(CredentialStoreError::Invalid);
    }
    std::ranges::sort(*listed);
    listed->erase(std::ranges::unique(*listed).begin(), listed->end());
    return listed;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CredentialStoreError::Capacity);
  }
}

}  // namespace nomvel::platform::credentials
