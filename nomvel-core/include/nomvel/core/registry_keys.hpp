#pragma once
// Registry keys as the WebView2 runtime bookkeeping uses them: create, open, read, write and delete keys and values
// through the registry functions, every failure the Windows error code of the call that failed.
//
// The functions sit behind a table of their own. On Linux the table is `KeyStoreRegistry`, which keeps the keys in
// the platform key store with the registry's rules: "\" separates the parts of a path, names compare without regard
// to case, a volatile key holds only volatile children, a key with children is not deleted and each handle carries
// the access it was opened with. The store keeps the program's own key "Software\Nomvel" under the current user's
// root (persistent: it is the store's root folder), volatile keys one level below it (the store's folders, which
// vanish with the boot) and volatile keys below those (the store's keys, which hold the values); a key anywhere else
// cannot be made (ERROR_ACCESS_DENIED) and is never found.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::platform::registry {
class VolatileKeyStore;
}

namespace nomvel::core::registry {

// An open key as the registry functions name it.
using Hkey = std::uintptr_t;
// The predefined root of the current user: never closed.
inline constexpr Hkey kCurrentUser = 0x8000'0001;

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBadFileType = 222;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorRegistryIoFailed = 1016;
inline constexpr std::uint32_t kErrorChildMustBeVolatile = 1021;

inline constexpr std::uint32_t kOptionNonVolatile = 0;
inline constexpr std::uint32_t kOptionVolatile = 1;

inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyNotify = 0x0010;
inline constexpr std::uint32_t kReadControl = 0x0002'0000;
inline constexpr std::uint32_t kKeyRead = kReadControl | kKeyQueryValue | kKeyEnumerateSubKeys | kKeyNotify;  // 0x20019

inline constexpr std::uint32_t kCreatedNewKey = 1;
inline constexpr std::uint32_t kOpenedExistingKey = 2;

// Value types 0 to 11; 4 is the 32-bit number, least significant byte first.
inline constexpr std::uint32_t kTypeNone = 0;
inline constexpr std::uint32_t kTypeDword = 4;
inline constexpr std::uint32_t kLargestValueType = 11;

// What `read_value` starts with before the registry reports a larger size.
inline constexpr std::uint32_t kFirstReadBytes = 2048;

// The registry functions, with their argument shapes: names are UTF-16 with a terminating zero, sizes in bytes.
class RegistryFunctions {
 public:
  virtual ~RegistryFunctions() = default;
  virtual std::uint32_t create_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options, std::uint32_t access,
                                      Hkey* result, std::uint32_t* disposition) = 0;
  virtual std::uint32_t open_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options, std::uint32_t access,
                                    Hkey* result) = 0;
  // On success or ERROR_MORE_DATA `size` becomes the value's size; `type` is set on success.
  virtual std::uint32_t query_value_ex(Hkey key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                                       std::uint32_t* size) = 0;
  virtual std::uint32_t set_value_ex(Hkey key, const char16_t* name, std::uint32_t reserved, std::uint32_t type,
                                     const std::uint8_t* data, std::uint32_t size) = 0;
  virtual std::uint32_t delete_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t access,
                                      std::uint32_t reserved) = 0;
  virtual std::uint32_t close_key(Hkey key) = 0;
  // The text behind the last failure on this thread's calls, when the functions know more than the code.
  virtual std::string failure_cause() const { return {}; }
};

// A failure: the Windows error code, and what lay behind it when that is known.
struct RegistryError {
  std::uint32_t code = kErrorSuccess;
  std::string cause;
  // The cause when there is one, else "registry error <code>".
  std::string message() const;
  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

// An open key, closed when its owner lets it go; the predefined roots are never closed.
class Key {
 public:
  Key(RegistryFunctions& functions, Hkey handle) : functions_(&functions), handle_(handle) {}
  static Key current_user(RegistryFunctions& functions) { return Key(functions, kCurrentUser); }
  Key(Key&& other) noexcept : functions_(other.functions_), handle_(other.handle_) { other.handle_ = 0; }
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { release(); }

  Hkey handle() const { return handle_; }
  RegistryFunctions& functions() const { return *functions_; }

 private:
  void release();
  RegistryFunctions* functions_;
  Hkey handle_;
};

struct CreatedKey {
  Key key;
  bool created = false;  // false: the key existed and was opened
};

struct RegistryValue {
  std::vector<std::uint8_t> bytes;
  std::uint32_t type = kTypeNone;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// A path holding NUL or an empty part, or a name that is not UTF-8, is refused with ERROR_INVALID_PARAMETER before
// any call.
std::expected<CreatedKey, RegistryError> create_key(const Key& parent, std::string_view path, std::uint32_t options,
                                                    std::uint32_t access);
std::expected<Key, RegistryError> open_key(const Key& parent, std::string_view path, std::uint32_t options,
                                           std::uint32_t access);
// Grows its buffer to the size the registry reports as often as the registry answers ERROR_MORE_DATA; a type above
// 11 is refused with ERROR_BAD_FILE_TYPE.
std::expected<RegistryValue, RegistryError> read_value(const Key& key, std::string_view name);
// A type above 11 is refused with ERROR_BAD_FILE_TYPE before any call.
std::expected<void, RegistryError> write_value(const Key& key, std::string_view name, const RegistryValue& value);
std::expected<void, RegistryError> write_u32_value(const Key& key, std::string_view name, std::uint32_t value);
std::expected<void, RegistryError> delete_key(const Key& parent, std::string_view path, std::uint32_t access);

// The registry functions over the platform key store (see the top of this file). Safe to share between threads.
class KeyStoreRegistry final : public RegistryFunctions {
 public:
  explicit KeyStoreRegistry(platform::registry::VolatileKeyStore& store) : store_(store) {}

  std::uint32_t create_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options, std::uint32_t access,
                              Hkey* result, std::uint32_t* disposition) override;
  std::uint32_t open_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options, std::uint32_t access,
                            Hkey* result) override;
  std::uint32_t query_value_ex(Hkey key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                               std::uint32_t* size) override;
  std::uint32_t set_value_ex(Hkey key, const char16_t* name, std::uint32_t reserved, std::uint32_t type,
                             const std::uint8_t* data, std::uint32_t size) override;
  std::uint32_t delete_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t access,
                              std::uint32_t reserved) override;
  std::uint32_t close_key(Hkey key) override;
  std::string failure_cause() const override;

  // The handles open now (the predefined roots not counted).
  std::size_t open_handles() const;

 private:
  // A key by its parts below the current user's root, as the store spells them.
  struct Node {
    std::vector<std::string> parts;
    std::uint32_t access = 0;
  };
  enum class Found : std::uint8_t { yes, no, failed };

  bool node_of(Hkey key, Node& out) const;
  // The key at `sub_key` below `parent` when it exists, with its parts as the store spells them; else the code.
  std::uint32_t existing(Hkey parent, const char16_t* sub_key, std::vector<std::string>& spelt);
  // Whether the key exists, with its parts as the store spells them.
  Found find(const std::vector<std::string>& parts, std::vector<std::string>& spelt);
  Hkey add_handle(Node node);

  platform::registry::VolatileKeyStore& store_;
  mutable std::mutex mutex_;
  std::map<Hkey, Node> handles_;
  Hkey next_handle_ = 0x1000;
};

}  // namespace nomvel::core::registry
