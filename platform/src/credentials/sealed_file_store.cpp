#include "nomvel/platform/credentials/sealed_file_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "nomvel/platform/export_file.hpp"

namespace nomvel::platform::credentials {

namespace {

using Error = CredentialStoreError;

constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kSealHeaderBytes = kSealedFileMagic.size() + kNonceBytes;
// Each entry is a 4-byte length and the target, then a 4-byte length and the secret.
constexpr std::size_t kLengthBytes = 4;

std::unexpected<Error> fail(Error error = Error::Platform) { return std::unexpected(error); }

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// Ours alone: of the kind expected, owned by this user, and closed to everybody else (a folder may be readable by
// others, who still cannot put anything into it).
bool private_to_us(int fd, bool folder) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return false;
  if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) return false;
  if (status.st_uid != ::geteuid()) return false;
  return (status.st_mode & (folder ? 022 : 077)) == 0;
}

// Whether the folder is there (never through a link) and ours.
std::expected<bool, Error> folder_present(const std::string& folder) {
  const File opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.is_open()) {
    if (errno == ENOENT) return false;
    return fail();
  }
  if (!private_to_us(opened.fd(), true)) return fail();
  return true;
}

// Opens one of the two files for reading: absent, or open and checked.
std::expected<std::optional<File>, Error> open_private(FileSystem& files, const std::string& path) {
  auto opened = files.open(path, OpenMode::read);
  if (!opened) {
    if (opened.error().kind == FsErrorKind::not_found) return std::optional<File>();
    return fail();  // a link among them: the open never follows one
  }
  if (!private_to_us(opened->fd(), false)) return fail();
  return std::optional<File>(std::move(*opened));
}

std::expected<std::optional<std::string>, Error> read_sealed(FileSystem& files, const std::string& path) {
  auto opened = open_private(files, path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>();
  // Read to the size it has (a buffer of the bound itself would be zeroed on every read), and one byte more, so that
  // a file that grew meanwhile is still held to the bound.
  const auto status = (*opened)->status();
  if (!status || status->size > kMaxSealedFileBytes) return fail();
  auto text = (*opened)->read_up_to(static_cast<std::size_t>(status->size) + 1);
  if (!text || text->size() > kMaxSealedFileBytes) return fail();
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<SecretBytes>, Error> read_key(FileSystem& files, const std::string& path) {
  auto opened = open_private(files, path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<SecretBytes>();
  // One byte more than a key, read straight into wiped memory, tells a longer file from a key.
  SecretBytes key(kKeyBytes + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read((*opened)->fd(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeyBytes) return fail();
  return std::optional<SecretBytes>(std::move(key));
}

std::string random_suffix() {
  unsigned char bytes[8];
  ::randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A new key, written under a temporary name and linked into place: linking never replaces, so of two stores that
// make a key at once one keeps its own and the other takes it, and no secret is ever sealed with a lost key.
std::expected<SecretBytes, Error> create_key(FileSystem& files, const std::string& folder, const std::string& path) {
  SecretBytes key(kKeyBytes + 1);
  ::randombytes_buf(key.data(), kKeyBytes);
  const std::string temporary = folder + "/." + std::string(kSealedKeyFileName) + "." + random_suffix();
  auto file = files.open(temporary, OpenMode::create_new);
  if (!file) return fail();
  auto written = file->write_all(key.view().substr(0, kKeyBytes));
  if (written) written = file->sync();
  file->close();
  const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  const int link_error = errno;
  static_cast<void>(files.remove_file(temporary));
  if (!written) return fail();
  if (linked != 0) {
    if (link_error != EEXIST) return fail();
    auto theirs = read_key(files, path);
    if (!theirs || !*theirs) return fail();
    return std::move(**theirs);
  }
  if (!sync_directory(folder)) return fail();
  return key;
}

std::uint32_t load_length(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

void store_length(std::uint8_t* at, std::size_t length) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

struct Entry {
  std::string_view target;
  std::span<const std::uint8_t> secret;
};

// The entries of an opened image, pointing into it. The seal verified, so a malformed image was written by nobody
// but a store with the key: it is refused whole all the same.
std::expected<std::vector<Entry>, Error> entries_of(const SecretBytes& image) {
  std::vector<Entry> entries;
  const std::uint8_t* at = image.data();
  std::size_t left = image.size();
  const auto take = [&](std::size_t limit) -> std::optional<std::span<const std::uint8_t>> {
    if (left < kLengthBytes) return std::nullopt;
    const std::size_t length = load_length(at);
    if (length > limit || left - kLengthBytes < length) return std::nullopt;
    const std::span<const std::uint8_t> piece(at + kLengthBytes, length);
    at += kLengthBytes + length;
    left -= kLengthBytes + length;
    return piece;
  };
  while (left != 0) {
    const auto target = take(kMaxSealedFileBytes);
    const auto secret = target ? take(kMaxCredentialBytes) : std::nullopt;
    if (!secret) return fail();
    entries.push_back({std::string_view(reinterpret_cast<const char*>(target->data()), target->size()), *secret});
  }
  return entries;
}

SecretBytes image_of(std::span<const Entry> entries) {
  std::size_t size = 0;
  for (const Entry& entry : entries) size += 2 * kLengthBytes + entry.target.size() + entry.secret.size();
  SecretBytes image(size);
  std::uint8_t* at = image.data();
  for (const Entry& entry : entries) {
    store_length(at, entry.target.size());
    std::memcpy(at + kLengthBytes, entry.target.data(), entry.target.size());
    at += kLengthBytes + entry.target.size();
    store_length(at, entry.secret.size());
    if (!entry.secret.empty()) std::memcpy(at + kLengthBytes, entry.secret.data(), entry.secret.size());
    at += kLengthBytes + entry.secret.size();
  }
  return image;
}

std::expected<SecretBytes, Error> unseal(std::string_view sealed, const SecretBytes& key) {
  if (sealed.size() < kSealHeaderBytes + crypto_secretbox_MACBYTES || !sealed.starts_with(kSealedFileMagic)) {
    return fail();
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kSealedFileMagic.size());
  const auto* box = reinterpret_cast<const unsigned char*>(sealed.data() + kSealHeaderBytes);
  const std::size_t box_size = sealed.size() - kSealHeaderBytes;
  SecretBytes image(box_size - crypto_secretbox_MACBYTES);
  if (::crypto_secretbox_open_easy(image.data(), box, box_size, nonce, key.data()) != 0) return fail();
  return image;
}

std::string seal(const SecretBytes& image, const SecretBytes& key) {
  std::string sealed(kSealHeaderBytes + crypto_secretbox_MACBYTES + image.size(), '\0');
  std::memcpy(sealed.data(), kSealedFileMagic.data(), kSealedFileMagic.size());
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + kSealedFileMagic.size());
  ::randombytes_buf(nonce, kNonceBytes);
  ::crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data() + kSealHeaderBytes), image.data(),
                          image.size(), nonce, key.data());
  return sealed;
}

struct Opened {
  SecretBytes key;
  SecretBytes image;
};

// The key and the opened image; `NotFound` when there is no sealed file yet.
std::expected<Opened, Error> open_sealed(FileSystem& files, const std::string& folder, const std::string& sealed_path,
                                         const std::string& key_path) {
  const auto present = folder_present(folder);
  if (!present) return std::unexpected(present.error());
  if (!*present) return fail(Error::NotFound);
  const auto sealed = read_sealed(files, sealed_path);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed) return fail(Error::NotFound);
  auto key = read_key(files, key_path);
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail();  // sealed under a key that is gone
  auto image = unseal(**sealed, **key);
  if (!image) return std::unexpected(image.error());
  return Opened{std::move(**key), std::move(*image)};
}

// The key of a store that has no sealed file yet: the one there, or a new one.
std::expected<SecretBytes, Error> key_for_first_write(FileSystem& files, const std::string& folder,
                                                      const std::string& key_path) {
  auto present = folder_present(folder);
  if (present && !*present) {
    if (!files.create_directories(folder)) return fail();
    present = folder_present(folder);
  }
  if (!present || !*present) return fail();
  auto key = read_key(files, key_path);
  if (!key) return std::unexpected(key.error());
  if (*key) return std::move(**key);
  return create_key(files, folder, key_path);
}

std::size_t sealed_size(std::span<const Entry> entries) {
  std::size_t size = kSealHeaderBytes + crypto_secretbox_MACBYTES;
  for (const Entry& entry : entries) size += 2 * kLengthBytes + entry.target.size() + entry.secret.size();
  return size;
}

}  // namespace

SealedFileStore::SealedFileStore(std::string folder, FileSystem& files) : folder_(std::move(folder)), files_(files) {}

std::string SealedFileStore::sealed_path() const { return folder_ + "/" + std::string(kSealedFileName); }

std::string SealedFileStore::key_path() const { return folder_ + "/" + std::string(kSealedKeyFileName); }

std::expected<SecretBytes, CredentialStoreError> SealedFileStore::read(std::string_view target) {
  if (!sodium_ready()) return fail();
  const std::lock_guard lock(mutex_);
  const auto opened = open_sealed(files_, folder_, sealed_path(), key_path());
  if (!opened) return std::unexpected(opened.error());
  const auto entries = entries_of(opened->image);
  if (!entries) return std::unexpected(entries.error());
  for (const Entry& entry : *entries) {
    if (entry.target == target) return SecretBytes(entry.secret);
  }
  return fail(Error::NotFound);
}

std::expected<void, CredentialStoreError> SealedFileStore::write(std::string_view target,
                                                                 std::span<const std::uint8_t> secret) {
  if (!sodium_ready()) return fail();
  const std::lock_guard lock(mutex_);
  auto opened = open_sealed(files_, folder_, sealed_path(), key_path());
  if (!opened) {
    // A sealed file that cannot be opened is never replaced by one holding this secret alone: the person may still
    // bring its key back, or the damage may be passing.
    if (opened.error() != Error::NotFound) return std::unexpected(opened.error());
    auto key = key_for_first_write(files_, folder_, key_path());
    if (!key) return std::unexpected(key.error());
    opened = Opened{std::move(*key), SecretBytes()};
  }
  auto entries = entries_of(opened->image);
  if (!entries) return std::unexpected(entries.error());
  std::erase_if(*entries, [target](const Entry& entry) { return entry.target == target; });
  entries->push_back({target, secret});
  if (sealed_size(*entries) > kMaxSealedFileBytes) return fail(Error::Capacity);
  if (!write_export_file(files_, sealed_path(), seal(image_of(*entries), opened->key))) return fail();
  return {};
}

std::expected<void, CredentialStoreError> SealedFileStore::remove(std::string_view target) {
  if (!sodium_ready()) return fail();
  const std::lock_guard lock(mutex_);
  const auto opened = open_sealed(files_, folder_, sealed_path(), key_path());
  if (!opened) return std::unexpected(opened.error());
  auto entries = entries_of(opened->image);
  if (!entries) return std::unexpected(entries.error());
  if (std::erase_if(*entries, [target](const Entry& entry) { return entry.target == target; }) == 0) {
    return fail(Error::NotFound);
  }
  if (!write_export_file(files_, sealed_path(), seal(image_of(*entries), opened->key))) return fail();
  return {};
}

std::expected<std::vector<std::string>, CredentialStoreError> SealedFileStore::enumerate(std::string_view prefix) {
  if (!sodium_ready()) return fail();
  const std::lock_guard lock(mutex_);
  const auto opened = open_sealed(files_, folder_, sealed_path(), key_path());
  if (!opened) {
    if (opened.error() == Error::NotFound) return std::vector<std::string>();
    return std::unexpected(opened.error());
  }
  const auto entries = entries_of(opened->image);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const Entry& entry : *entries) {
    if (!entry.target.starts_with(prefix)) continue;
    if (names.size() == kMaxEnumeratedCredentials) return fail(Error::Capacity);
    names.emplace_back(entry.target);
  }
  return names;
}

}  // namespace nomvel::platform::credentials
