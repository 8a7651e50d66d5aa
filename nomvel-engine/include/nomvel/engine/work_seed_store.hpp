#pragma once
// The work seed store: a folder of stamp files in a Work agent profile's data folder. Origin stamps say on which
// origins of a host agent contexts of the profile started; address stamps say that a step on an address finished in
// time. A stamp exists only as a single-link file of the user's, mode 0600, holding exactly "CWS1\n", with an exact
// name; the folder and every folder above it are held open while the store is, and their identities are checked
// again on each use (a rename by the same user is noticed, not prevented). Nothing found wrong is ever repaired: an
// invalid stamp stays invalid and is never overwritten.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nomvel::engine {

inline constexpr std::string_view kWorkSeedFolder = "work-seed-v1";
inline constexpr std::string_view kSeedStampContent = "CWS1\n";
inline constexpr std::size_t kSeedStoreEntryLimit = 4096;
inline constexpr std::size_t kSeedStoreHostLimit = 256;
inline constexpr std::size_t kSeedStoreOriginsPerHost = 8;
inline constexpr std::size_t kSeedStoreAncestorLimit = 128;
inline constexpr std::size_t kSeedAddressLimit = 2048;
inline constexpr std::size_t kSeedContextIdLimit = 128;
// The domain tag hashed before an address stamp's fields: 18 bytes ending in NUL, fixed for this format version.
inline constexpr std::string_view kSeedAddressTag{"nomvel seed addr1\0", 18};

enum class SeedStamp : std::uint8_t { Missing, Valid, Invalid };

class WorkSeedStore {
 public:
  WorkSeedStore(WorkSeedStore&& other) noexcept;
  WorkSeedStore& operator=(WorkSeedStore&& other) noexcept;
  WorkSeedStore(const WorkSeedStore&) = delete;
  WorkSeedStore& operator=(const WorkSeedStore&) = delete;
  // Removes the pin file and closes every descriptor.
  ~WorkSeedStore();

  const std::string& path() const { return path_; }
  int folder_fd() const { return folder_fd_; }
  const std::string& pin_name() const { return pin_name_; }

 private:
  friend std::optional<WorkSeedStore> open_work_seed_store(std::string_view root);
  WorkSeedStore() = default;
  void close();

  std::string path_;
  std::vector<int> ancestors_;  // from "/" down to the root
  int folder_fd_ = -1;
  int pin_fd_ = -1;
  std::string pin_name_;
};

std::optional<WorkSeedStore> open_work_seed_store(std::string_view root);

// Stamps are named relative to the store's folder.
SeedStamp read_seed_stamp(const WorkSeedStore& store, std::string_view name);
bool write_seed_stamp(const WorkSeedStore& store, std::string_view name);

std::string origin_stamp_name(std::string_view host, bool https, std::uint16_t port);
bool stamp_origin(const WorkSeedStore& store, std::string_view host, bool https, std::uint16_t port);
// The host's origins as sorted (port, https) pairs.
std::optional<std::vector<std::pair<std::uint16_t, bool>>> list_origin_stamps(const WorkSeedStore& store,
                                                                              std::string_view host);

// None when the identifier is not 1 to 128 ASCII bytes, or the address is longer than 2,048 bytes or not in the
// form the URL parser writes back.
std::optional<std::string> address_stamp_name(std::string_view context_id, std::string_view address);
SeedStamp check_address_stamp(const WorkSeedStore& store, std::string_view context_id, std::string_view address);

}  // namespace nomvel::engine
