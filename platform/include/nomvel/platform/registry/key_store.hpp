#pragma once
// Volatile keys: keys that vanish when the machine restarts. Linux has no registry, so each key is a small file
// under the user's state folder ($XDG_STATE_HOME/nomvel/<folder>/<key>) that carries the boot id it was made in;
// a key written during another boot reads as absent and is swept away. A folder carries the boot it was opened in
// as well (its ".boot" file), so that it too reads as absent in another boot, while the root folder stays. The runtime
// folder ($XDG_RUNTIME_DIR) is not used because it is wiped at logout while processes that the keys speak for may
// survive it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/fs_error.hpp"

namespace nomvel::platform::registry {

// A value of any other type than the plain number: the type number and its bytes, at most kTypedValueLimit of them.
struct TypedValue {
  std::string name;
  std::uint32_t type = 0;
  std::string bytes;
  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

inline constexpr std::size_t kTypedValueLimit = 16'384;

struct KeyValues {
  std::vector<std::pair<std::string, std::uint32_t>> values;
  std::vector<TypedValue> typed;
  // A number or a typed value of that name.
  bool has(std::string_view name) const;
};

class VolatileKeyStore {
 public:
  virtual ~VolatileKeyStore() = default;

  // Creates the folder of keys when missing and forgets the keys of earlier boots.
  virtual std::expected<void, FsError> open_folder(std::string_view folder) = 0;
  // True when the key was made new; false when a key of this boot already had that name.
  virtual std::expected<bool, FsError> create_key(std::string_view folder, std::string_view key) = 0;
  // Not found when the key is absent or was made during an earlier boot.
  virtual std::expected<KeyValues, FsError> read_key(std::string_view folder, std::string_view key) = 0;
  // Creates the key when absent, then sets the value.
  virtual std::expected<void, FsError> set_value(std::string_view folder, std::string_view key,
                                                 std::string_view value, std::uint32_t data) = 0;
  // Not found when there was no key of that name.
  virtual std::expected<void, FsError> delete_key(std::string_view folder, std::string_view key) = 0;

  // Whether the root folder, which stands for the program's own key, exists; it outlives every boot.
  virtual std::expected<bool, FsError> has_root() = 0;
  // Creates the root folder when missing; true when it was made new.
  virtual std::expected<bool, FsError> create_root() = 0;
  // Whether the folder exists and was opened during this boot (a folder is as volatile as its keys).
  virtual std::expected<bool, FsError> has_folder(std::string_view folder) = 0;
  // The folders of this boot, and the keys of this boot in a folder, in no particular order.
  virtual std::expected<std::vector<std::string>, FsError> list_folders() = 0;
  virtual std::expected<std::vector<std::string>, FsError> list_keys(std::string_view folder) = 0;
  // Creates the key when absent, then sets a typed value; a value of that name, number or typed, is replaced.
  virtual std::expected<void, FsError> set_typed_value(std::string_view folder, std::string_view key,
                                                       std::string_view value, std::uint32_t type,
                                                       std::string_view bytes) = 0;
  // Removes a folder that holds no key of this boot; invalid input when it still holds one.
  virtual std::expected<void, FsError> delete_folder(std::string_view folder) = 0;
};

class BootScopedKeyStore final : public VolatileKeyStore {
 public:
  // `root` is the folder that stands for the program's own key; `boot_id` tells this boot from the others.
  BootScopedKeyStore(std::string root, std::string boot_id);

  // The store of the current user in the current boot.
  static std::expected<BootScopedKeyStore, FsError> for_current_user();

  const std::string& root() const { return root_; }
  const std::string& boot_id() const { return boot_id_; }

  std::expected<void, FsError> open_folder(std::string_view folder) override;
  std::expected<bool, FsError> create_key(std::string_view folder, std::string_view key) override;
  std::expected<KeyValues, FsError> read_key(std::string_view folder, std::string_view key) override;
  std::expected<void, FsError> set_value(std::string_view folder, std::string_view key, std::string_view value,
                                         std::uint32_t data) override;
  std::expected<void, FsError> delete_key(std::string_view folder, std::string_view key) override;
  std::expected<bool, FsError> has_root() override;
  std::expected<bool, FsError> create_root() override;
  std::expected<bool, FsError> has_folder(std::string_view folder) override;
  std::expected<std::vector<std::string>, FsError> list_folders() override;
  std::expected<std::vector<std::string>, FsError> list_keys(std::string_view folder) override;
  std::expected<void, FsError> set_typed_value(std::string_view folder, std::string_view key, std::string_view value,
                                               std::uint32_t type, std::string_view bytes) override;
  std::expected<void, FsError> delete_folder(std::string_view folder) override;

 private:
  std::expected<void, FsError> update_key(std::string_view folder, std::string_view key, std::string_view value,
                                          const std::uint32_t* data, const TypedValue* typed);

  std::string root_;
  std::string boot_id_;
};

// The kernel's id of the running boot (/proc/sys/kernel/random/boot_id), without its line feed.
std::expected<std::string, FsError> read_boot_id();
// "$XDG_STATE_HOME/nomvel", or "$HOME/.local/state/nomvel" when the variable is unset or not absolute.
std::expected<std::string, FsError> user_state_folder();

}  // namespace nomvel::platform::registry
