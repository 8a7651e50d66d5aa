/*
 * Offers registry keys and values with UTF-8 names and typed errors, and implements the underlying
 * registry calls on top of a key store. The free functions validate and convert their arguments,
 * call through the RegistryFunctions that a Key carries, and wrap the result code. In
 * KeyStoreRegistry a handle leads to a Node, which holds the key's path and the access it was
 * opened with; find matches paths against the store without regard to ASCII case. The handle table
 * is guarded by a mutex, while the cause of the last failure is kept per thread. That cause has to
 * be read on the same thread before the next registry call, as error_of does.
 */
#include "nomvel/core/registry_keys.hpp"

#include <cstring>
#include <optional>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace nomvel::core::registry {

namespace {

using platform::FsError;
using platform::FsErrorKind;

// The predefined roots (HKEY_CLASSES_ROOT to HKEY_CURRENT_CONFIG and the performance keys) are never closed.
bool is_predefined(Hkey key) { return key >= 0x8000'0000 && key <= 0x8000'0060; }

// Caller's text to the registry's: UTF-16 with a terminating zero; nothing for a text that is not UTF-8 or holds NUL.
std::optional<std::u16string> to_utf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 needs bytes: one to three bytes give one unit, and
  // four give two. The reserve therefore covers the whole text.
  out.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = utf8::next(text, pos);
    // An embedded NUL has to be refused because callers pass c_str(): the registry would stop
    // reading there and act on a shorter name than the one asked for.
    if (!cp || *cp == 0) return std::nullopt;
    if (*cp >= 0x10000) {
      // Splits a character above U+FFFF into a surrogate pair. For U+1F600 the offset is 0xF600;
      // its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((*cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((*cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*cp));
    }
  }
  return out;  // the terminating zero is the string's own
}

// The way back from to_utf16. A null pointer counts as the empty text, which is a usable value
// name but is later refused as a path by split_path. Unpaired surrogates give nothing, so a
// damaged name cannot turn into a different one.
std::optional<std::string> to_utf8(const char16_t* text) {
  if (!text) return std::string();
  std::string out;
  for (std::size_t i = 0; text[i] != 0; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Reading one unit ahead stays within the text: the current unit is not zero, so the next is
      // at worst the terminating zero, which lies below 0xDC00 and is refused.
      if (text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is U+1F600. The increment inside
      // the expression consumes the second half of the pair.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    utf8::append(out, cp);
  }
  return out;
}

// "\"-separated parts, none empty.
std::optional<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (true) {
    const auto slash = path.find('\\');
    const std::string_view part = path.substr(0, slash);
    // This single test refuses the empty path, a leading or trailing backslash and a doubled one,
    // since each of them yields an empty part.
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// Registry names compare without regard to case. The program's names are ASCII; other characters compare exactly.
bool same_name(std::string_view a, std::string_view b) { return utf8::ascii_iequals(a, b); }

// Call this directly after the failing call. The cause is not part of the code, and any further
// registry call on this thread may clear or replace it.
RegistryError error_of(const RegistryFunctions& functions, std::uint32_t code) {
  return RegistryError{code, functions.failure_cause()};
}

std::unexpected<RegistryError> invalid_parameter() {
  return std::unexpected(RegistryError{kErrorInvalidParameter, {}});
}

// The path as the registry takes it, or the refusal of a path with NUL, an empty part or a byte that is not UTF-8.
std::optional<std::u16string> path_text(std::string_view path) {
  // The parts are thrown away; splitting serves only as the check. An empty path fails it, so a
  // key cannot be opened a second time through an empty path below itself.
  if (!split_path(path)) return std::nullopt;
  return to_utf16(path);
}

// The depths of the keys the store keeps, counted in parts below the current user's root.
constexpr std::size_t kSoftwareDepth = 1;
constexpr std::size_t kProgramDepth = 2;  // "Software\Nomvel": the store's root folder
constexpr std::size_t kFolderDepth = 3;   // volatile: a store folder
constexpr std::size_t kKeyDepth = 4;      // volatile: a store key, which holds values
constexpr std::string_view kSoftware = "Software";
constexpr std::string_view kProgram = "Nomvel";

bool is_volatile_depth(std::size_t depth) { return depth >= kFolderDepth; }

// What lay behind this thread's last failure, and its code when a lookup failed in the store.
thread_local std::string t_cause;
// Set only by store_failure. Since find reports just Found::failed, its callers take the code from
// here.
thread_local std::uint32_t t_code = kErrorSuccess;

// Records the store's message for failure_cause and reduces its error to a registry code. Kinds
// without a counterpart become the general I/O failure, so the message is then the only detail
// left.
std::uint32_t store_failure(const FsError& error) {
  t_cause = error.message;
  switch (error.kind) {
    case FsErrorKind::not_found:
      t_code = kErrorFileNotFound;
      break;
    case FsErrorKind::invalid_input:
      t_code = kErrorInvalidParameter;
      break;
    default:
      t_code = kErrorRegistryIoFailed;
      break;
  }
  return t_code;
}

// Used for every result that does not come from a store error, success included. Clearing the
// cause keeps an older store message from being attached to this result.
std::uint32_t failure(std::uint32_t code) {
  t_cause.clear();
  return code;
}

}  // namespace

std::string RegistryError::message() const {
  if (!cause.empty()) return cause;
  return "registry error " + std::to_string(code);
}

// Releases its own handle before taking the other's, then zeroes the other's so that only one Key
// closes it. Without the self-assignment test the key would close the handle it is meant to keep.
Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    release();
    functions_ = other.functions_;
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

// May be called repeatedly, because the handle is zero afterwards and zero means there is nothing
// to close.
void Key::release() {
  if (handle_ != 0 && !is_predefined(handle_)) functions_->close_key(handle_);
  handle_ = 0;
}

// Makes the key or opens an existing one; the flag in the result says which. The returned Key owns
// the new handle and closes it through the same functions as its parent.
std::expected<CreatedKey, RegistryError> create_key(const Key& parent, std::string_view path, std::uint32_t options,
                                                    std::uint32_t access) {
  const auto wide = path_text(path);
  if (!wide) return invalid_parameter();
  Hkey opened = 0;
  std::uint32_t disposition = 0;
  auto& functions = parent.functions();
  if (const auto code = functions.create_key_ex(parent.handle(), wide->c_str(), options, access, &opened, &disposition);
      code != kErrorSuccess)
    return std::unexpected(error_of(functions, code));
  return CreatedKey{Key(functions, opened), disposition == kCreatedNewKey};
}

std::expected<Key, RegistryError> open_key(const Key& parent, std::string_view path, std::uint32_t options,
                                           std::uint32_t access) {
  const auto wide = path_text(path);
  if (!wide) return invalid_parameter();
  Hkey opened = 0;
  auto& functions = parent.functions();
  if (const auto code = functions.open_key_ex(parent.handle(), wide->c_str(), options, access, &opened);
      code != kErrorSuccess)
    return std::unexpected(error_of(functions, code));
  return Key(functions, opened);
}

std::expected<RegistryValue, RegistryError> read_value(const Key& key, std::string_view name) {
  // 1. The name, a buffer of 2048 bytes, the size variable at 2048 and the type at 0.
  const auto wide = to_utf16(name);
  if (!wide) return invalid_parameter();
  auto& functions = key.functions();
  std::vector<std::uint8_t> buffer(kFirstReadBytes);
  std::uint32_t size = kFirstReadBytes;
  std::uint32_t type = kTypeNone;
  while (true) {
    // 2. The query replaces the size by the value's and sets the type.
    const auto code = functions.query_value_ex(key.handle(), wide->c_str(), &type, buffer.data(), &size);
    if (code == kErrorMoreData) {
      // 3. Grow to at least the reported size, never shrinking, and ask again with that size.
      if (buffer.size() < size) buffer.resize(size);
      size = static_cast<std::uint32_t>(buffer.size());
      continue;
    }
    // 5. Any other failure is the answer.
    if (code != kErrorSuccess) return std::unexpected(error_of(functions, code));
    // 4. The value is the first `size` bytes; the twelve types are 0 to 11.
    if (type > kLargestValueType) return std::unexpected(RegistryError{kErrorBadFileType, {}});
    // Cuts off the unused tail of the buffer. The minimum keeps a reported size above the buffer's
    // from padding the value with zero bytes that were never read.
    buffer.resize(std::min<std::size_t>(size, buffer.size()));
    return RegistryValue{std::move(buffer), type};
  }
}

std::expected<void, RegistryError> write_value(const Key& key, std::string_view name, const RegistryValue& value) {
  if (value.type > kLargestValueType) return std::unexpected(RegistryError{kErrorBadFileType, {}});
  // The registry call takes a 32-bit size, so a longer value has to be refused here before the
  // cast would cut its length short.
  if (value.bytes.size() > UINT32_MAX) return invalid_parameter();
  const auto wide = to_utf16(name);
  if (!wide) return invalid_parameter();
  auto& functions = key.functions();
  if (const auto code = functions.set_value_ex(key.handle(), wide->c_str(), 0, value.type, value.bytes.data(),
                                               static_cast<std::uint32_t>(value.bytes.size()));
      code != kErrorSuccess)
    return std::unexpected(error_of(functions, code));
  return {};
}

// Stores the number with its lowest byte first, whatever the machine's own order: 0x01020304
// becomes the bytes 04 03 02 01. query_value_ex and set_value_ex use the same order.
std::expected<void, RegistryError> write_u32_value(const Key& key, std::string_view name, std::uint32_t value) {
  RegistryValue number{{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)},
                       kTypeDword};
  return write_value(key, name, number);
}

std::expected<void, RegistryError> delete_key(const Key& parent, std::string_view path, std::uint32_t access) {
  const auto wide = path_text(path);
  if (!wide) return invalid_parameter();
  auto& functions = parent.functions();
  if (const auto code = functions.delete_key_ex(parent.handle(), wide->c_str(), access, 0); code != kErrorSuccess)
    return std::unexpected(error_of(functions, code));
  return {};
}

// ---- The registry functions over the key store -----------------------------------------------------------------

bool KeyStoreRegistry::node_of(Hkey key, Node& out) const {
  // The current user's root is not in the handle table. It stands for the empty path with all
  // access bits set, so paths of keys opened from it start at depth 1.
  if (key == kCurrentUser) {
    out = Node{{}, ~std::uint32_t{0}};
    return true;
  }
  std::lock_guard lock(mutex_);
  const auto it = handles_.find(key);
  if (it == handles_.end()) return false;
  // Hands out a copy, so the caller can go on without the lock even if another thread closes the
  // handle in the meantime.
  out = it->second;
  return true;
}

// The counter only moves forward, so the number of a closed handle is not given to the next key
// opened, and a stale handle is reported as invalid.
Hkey KeyStoreRegistry::add_handle(Node node) {
  std::lock_guard lock(mutex_);
  const Hkey handle = next_handle_;
  next_handle_ += 4;
  handles_.emplace(handle, std::move(node));
  return handle;
}

std::size_t KeyStoreRegistry::open_handles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

// The cause belongs to the thread and not to this object: all instances used on one thread share
// it.
std::string KeyStoreRegistry::failure_cause() const { return t_cause; }

// Resolves a path from the current user's root and writes each part into `spelt` as the store
// spells it. If the store has the folder "Abc", asking for "abc" yields "Abc". On Found::no or
// Found::failed `spelt` holds only the parts resolved so far; after a failure the code is in
// t_code. An empty path is the root itself and is always found.
KeyStoreRegistry::Found KeyStoreRegistry::find(const std::vector<std::string>& parts, std::vector<std::string>& spelt) {
  spelt.clear();
  for (std::size_t depth = 1; depth <= parts.size(); ++depth) {
    const std::string& part = parts[depth - 1];
    // The store has no entry for this level, so it counts as existing whenever the name matches,
    // even before the program's root has been made.
    if (depth == kSoftwareDepth) {
      if (!same_name(part, kSoftware)) return Found::no;
      spelt.emplace_back(kSoftware);
    } else if (depth == kProgramDepth) {
      if (!same_name(part, kProgram)) return Found::no;
      auto has = store_.has_root();
      if (!has) {
        store_failure(has.error());
        return Found::failed;
      }
      if (!*has) return Found::no;
      spelt.emplace_back(kProgram);
    } else if (depth == kFolderDepth || depth == kKeyDepth) {
      // The spelling asked for first, then any other spelling of the same name.
      std::expected<bool, FsError> exact = true;
      if (depth == kFolderDepth) {
        // The direct lookup spares listing all names when the spelling is already right. Keys have
        // no such test, so reading the key serves as one, and a successful read leaves `exact`
        // true.
        exact = store_.has_folder(part);
      } else if (auto values = store_.read_key(spelt.back(), part); !values) {
        exact = std::unexpected(values.error());
      }
      // A missing entry is an answer, not a failure. A name the store rejects as invalid is let
      // through as well and goes on to the listing; if no stored name matches there, the key
      // simply does not exist.
      if (!exact && exact.error().kind == FsErrorKind::not_found) exact = false;
      if (!exact && exact.error().kind != FsErrorKind::invalid_input) {
        store_failure(exact.error());
        return Found::failed;
      }
      if (exact && *exact) {
        spelt.push_back(part);
        continue;
      }
      // Keys are listed under the folder as spelt in the store, not as the caller wrote it, since
      // the store is given exact names.
      auto names = depth == kFolderDepth ? store_.list_folders() : store_.list_keys(spelt.back());
      if (!names) {
        store_failure(names.error());
        return Found::failed;
      }
      const std::string* match = nullptr;
      for (const auto& name : *names)
        if (same_name(name, part)) match = &name;
      if (!match) return Found::no;
      spelt.push_back(*match);
    } else {
      return Found::no;  // the store keeps nothing deeper
    }
  }
  return Found::yes;
}

// Walks the path one part at a time, opening what exists and making what is missing, then issues a
// handle. Parts made before a later refusal stay in place. `access` is not checked here but kept
// in the Node, where later calls through the handle test it.
std::uint32_t KeyStoreRegistry::create_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options,
                                              std::uint32_t access, Hkey* result, std::uint32_t* disposition) {
  Node node;
  if (!node_of(parent, node)) return failure(kErrorInvalidHandle);
  if ((node.access & kKeyCreateSubKey) == 0) return failure(kErrorAccessDenied);
  if (options != kOptionNonVolatile && options != kOptionVolatile) return failure(kErrorInvalidParameter);
  const auto path = to_utf8(sub_key);
  if (!path) return failure(kErrorInvalidParameter);
  const auto parts = split_path(*path);
  if (!parts) return failure(kErrorInvalidParameter);
  const bool want_volatile = options == kOptionVolatile;

  // Each missing key along the path is made with the options asked for, as the registry does.
  std::vector<std::string> spelt = node.parts;
  // Ends up describing the last part only: if a folder is made on the way but the final key was
  // already there, the disposition is "opened existing".
  bool created = false;
  for (const auto& part : *parts) {
    std::vector<std::string> target = spelt;
    target.push_back(part);
    const std::size_t depth = target.size();
    std::vector<std::string> found;
    const Found state = find(target, found);
    if (state == Found::failed) return t_code;
    if (state == Found::yes) {
      // Opening a folder of the store is its creation call as well (it sweeps what earlier boots left in it).
      if (depth == kFolderDepth)
        if (auto opened = store_.open_folder(found.back()); !opened) return store_failure(opened.error());
      // Continues with the stored spelling, so the next part is looked up and made under the name
      // the store knows.
      spelt = std::move(found);
      created = false;
      continue;
    }
    // Applies from depth 4 on, where the parent is a store folder or something below it. It must
    // precede the creation branches, because the branch for depth 4 relies on it and does not test
    // `want_volatile` itself.
    if (is_volatile_depth(depth - 1) && !want_volatile) return failure(kErrorChildMustBeVolatile);
    // The program's root can only be made persistent, and the folders below it only volatile. The
    // opposite request, another name at depth 2 or anything below depth 4 ends in the refusal at
    // the bottom of this chain.
    if (depth == kProgramDepth && same_name(part, kProgram) && same_name(spelt[0], kSoftware) && !want_volatile) {
      auto made = store_.create_root();
      if (!made) return store_failure(made.error());
    } else if (depth == kFolderDepth && want_volatile) {
      if (auto opened = store_.open_folder(part); !opened) return store_failure(opened.error());
    } else if (depth == kKeyDepth) {
      if (auto made = store_.create_key(spelt.back(), part); !made) return store_failure(made.error());
    } else {
      // Outside the program's own key, or a key the store cannot keep as asked (a persistent key below it).
      return failure(kErrorAccessDenied);
    }
    // A newly made key takes the spelling the caller used; from then on other spellings are
    // matched to it.
    spelt.push_back(part);
    created = true;
  }
  *result = add_handle(Node{std::move(spelt), access});
  *disposition = created ? kCreatedNewKey : kOpenedExistingKey;
  return failure(kErrorSuccess);
}

// The lookup shared by opening and deleting: it joins the handle's path and the sub-path and
// resolves the whole from the root. Nothing is created. On success `spelt` has the stored names,
// and its length is the depth of the key.
std::uint32_t KeyStoreRegistry::existing(Hkey parent, const char16_t* sub_key, std::vector<std::string>& spelt) {
  Node node;
  if (!node_of(parent, node)) return failure(kErrorInvalidHandle);
  const auto path = to_utf8(sub_key);
  if (!path) return failure(kErrorInvalidParameter);
  const auto parts = split_path(*path);
  if (!parts) return failure(kErrorInvalidParameter);
  std::vector<std::string> target = node.parts;
  target.insert(target.end(), parts->begin(), parts->end());
  switch (find(target, spelt)) {
    case Found::failed:
      // Returned directly and not through failure(), which would clear the message store_failure
      // has just recorded.
      return t_code;
    case Found::no:
      return failure(kErrorFileNotFound);
    case Found::yes:
      break;
  }
  return failure(kErrorSuccess);
}

// Never creates anything, and accepts no option but 0. `result` is written only on success.
std::uint32_t KeyStoreRegistry::open_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options,
                                            std::uint32_t access, Hkey* result) {
  if (options != 0) return failure(kErrorInvalidParameter);
  std::vector<std::string> spelt;
  if (const auto code = existing(parent, sub_key, spelt); code != kErrorSuccess) return code;
  *result = add_handle(Node{std::move(spelt), access});
  return failure(kErrorSuccess);
}

// With `data` null it succeeds and reports the type and length, so a caller can ask for the size
// first. With a buffer that is too small it sets only the needed length and answers "more data",
// leaving `type` and the buffer untouched.
std::uint32_t KeyStoreRegistry::query_value_ex(Hkey key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                                               std::uint32_t* size) {
  Node node;
  if (!node_of(key, node)) return failure(kErrorInvalidHandle);
  if ((node.access & kKeyQueryValue) == 0) return failure(kErrorAccessDenied);
  const auto value_name = to_utf8(name);
  if (!value_name) return failure(kErrorInvalidParameter);
  if (node.parts.size() != kKeyDepth) return failure(kErrorFileNotFound);  // only the store's keys hold values
  auto values = store_.read_key(node.parts[kFolderDepth - 1], node.parts[kKeyDepth - 1]);
  if (!values) return store_failure(values.error());
  std::optional<RegistryValue> found;
  // The store keeps plain numbers apart from typed values, so numbers are turned back into four
  // bytes, lowest first. The typed values are searched second and therefore win if a name occurs
  // in both.
  for (const auto& [n, number] : values->values)
    if (same_name(n, *value_name))
      found = RegistryValue{{static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                             static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)},
                            kTypeDword};
  for (const auto& typed : values->typed)
    if (same_name(typed.name, *value_name))
      found = RegistryValue{std::vector<std::uint8_t>(typed.bytes.begin(), typed.bytes.end()), typed.type};
  if (!found) return failure(kErrorFileNotFound);
  const auto length = static_cast<std::uint32_t>(found->bytes.size());
  if (data && *size < length) {
    *size = length;
    return failure(kErrorMoreData);
  }
  // The length test skips the copy for an empty value, whose data pointer may be null.
  if (data && length > 0) std::memcpy(data, found->bytes.data(), length);
  *size = length;
  if (type) *type = found->type;
  return failure(kErrorSuccess);
}

std::uint32_t KeyStoreRegistry::set_value_ex(Hkey key, const char16_t* name, std::uint32_t reserved, std::uint32_t type,
                                             const std::uint8_t* data, std::uint32_t size) {
  Node node;
  if (!node_of(key, node)) return failure(kErrorInvalidHandle);
  if ((node.access & kKeySetValue) == 0) return failure(kErrorAccessDenied);
  if (reserved != 0 || (size > 0 && !data)) return failure(kErrorInvalidParameter);
  auto value_name = to_utf8(name);
  if (!value_name) return failure(kErrorInvalidParameter);
  if (node.parts.size() != kKeyDepth) return failure(kErrorAccessDenied);
  const std::string& folder = node.parts[kFolderDepth - 1];
  const std::string& store_key = node.parts[kKeyDepth - 1];
  // A value already there keeps its spelling.
  if (auto values = store_.read_key(folder, store_key)) {
    for (const auto& [n, number] : values->values)
      if (same_name(n, *value_name)) *value_name = n;
    for (const auto& typed : values->typed)
      if (same_name(typed.name, *value_name)) *value_name = typed.name;
  }
  std::expected<void, FsError> written;
  // Only a DWORD of exactly four bytes is stored as a number; the bytes 04 03 02 01 become
  // 0x01020304. A DWORD of any other length is kept as typed bytes, so it reads back with the same
  // type and length.
  if (type == kTypeDword && size == 4) {
    const std::uint32_t number = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                                 (static_cast<std::uint32_t>(data[2]) << 16) |
                                 (static_cast<std::uint32_t>(data[3]) << 24);
    written = store_.set_value(folder, store_key, *value_name, number);
  } else {
    // The view is given its length explicitly, so zero bytes inside the value are kept. With size
    // 0 `data` may be null, which makes an empty view.
    written = store_.set_typed_value(folder, store_key, *value_name, type,
                                     std::string_view(reinterpret_cast<const char*>(data), size));
  }
  if (!written) return store_failure(written.error());
  return failure(kErrorSuccess);
}

// Removes a store key, or a store folder that has no keys left. Handles still open on it are not
// dropped from the table; later calls through them reach the store and return its answer.
std::uint32_t KeyStoreRegistry::delete_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t access,
                                              std::uint32_t reserved) {
  // The access flags only choose a 32- or 64-bit view, which this registry does not have.
  if (reserved != 0 || (access & ~std::uint32_t{0x300}) != 0) return failure(kErrorInvalidParameter);
  std::vector<std::string> spelt;
  if (const auto code = existing(parent, sub_key, spelt); code != kErrorSuccess) return code;
  // The length of the resolved path tells what is being deleted: four parts name a key, three a
  // folder.
  if (spelt.size() == kKeyDepth) {
    if (auto deleted = store_.delete_key(spelt[kFolderDepth - 1], spelt[kKeyDepth - 1]); !deleted)
      return store_failure(deleted.error());
    return failure(kErrorSuccess);
  }
  if (spelt.size() == kFolderDepth) {
    auto children = store_.list_keys(spelt.back());
    if (!children) return store_failure(children.error());
    // A key with children stays.
    if (!children->empty()) return failure(kErrorAccessDenied);
    if (auto deleted = store_.delete_folder(spelt.back()); !deleted) return store_failure(deleted.error());
    return failure(kErrorSuccess);
  }
  // The program's own key and the keys above it are not the layer's to remove.
  return failure(kErrorAccessDenied);
}

// Closing a predefined root succeeds without effect. Any other handle can be closed once; a second
// close finds no entry and reports an invalid handle.
std::uint32_t KeyStoreRegistry::close_key(Hkey key) {
  if (is_predefined(key)) return failure(kErrorSuccess);
  std::lock_guard lock(mutex_);
  if (handles_.erase(key) == 0) return failure(kErrorInvalidHandle);
  return failure(kErrorSuccess);
}

}  // namespace nomvel::core::registry
