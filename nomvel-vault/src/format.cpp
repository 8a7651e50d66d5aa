/*
 * Defines the byte layout of a vault file, the cryptography around it and the way it reaches the
 * disk. vault_header_bytes and parse_vault_file are two sides of one layout and must change
 * together; the associated data functions build on the same bytes, so a changed header also stops
 * old seals from opening. Keys come from derive_key_encryption_key, and seal_vault_data and
 * open_vault_data apply AES-256-GCM with them. Writing goes through a temporary file and a rename,
 * and both reading and writing sweep away temporaries left by earlier writes.
 */
#include "nomvel/vault/format.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/file_system.hpp"
#include "vault_bytes.hpp"

namespace nomvel::vault {
namespace {

// Fixed labels of the format, each written with its trailing zero byte: files of every build must agree on them.
constexpr char kKeyWrapLabel[] = "nomvel password vault key wrap";
constexpr char kBodyLabel[] = "nomvel vault body v1";
constexpr char kEntrySecretLabel[] = "nomvel vault entry secret v1";
// The sizes include the trailing zero: 30 characters and one zero make 31. A changed label would
// make existing sealed data fail to open.
static_assert(sizeof kKeyWrapLabel == 31 && sizeof kBodyLabel == 21 && sizeof kEntrySecretLabel == 29);

constexpr char kMagic[8] = {'N', 'M', 'V', 'L', 'V', 'L', 'T', '\0'};
// 524,288 KiB is 512 MiB.
constexpr std::uint32_t kMaxMemoryKib = 524'288;
constexpr std::uint32_t kMaxIterations = 10;
constexpr std::uint32_t kMaxParallelism = 4;

std::string_view label(const char* text, std::size_t size_with_zero) { return {text, size_with_zero}; }

// These costs are read from the file before anything in it can be authenticated, so they are
// bounded before a key derivation spends memory and time on them. Argon2 needs 8 KiB for each
// lane: with parallelism 4 the least memory accepted is 32.
bool stored_params_ok(const KdfParams& p) {
  if (p.memory_kib > kMaxMemoryKib || p.iterations < 1 || p.iterations > kMaxIterations) return false;
  if (p.parallelism < 1 || p.parallelism > kMaxParallelism) return false;
  return static_cast<std::uint64_t>(p.memory_kib) >= 8ull * p.parallelism;
}

// Creation may give null, so both users test ctx before their first library call; freeing null
// does nothing.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// Writes 8 bytes of magic, a 16-bit version, two single bytes and three 32-bit costs, which ends
// at byte 24. Salt, nonce, wrapped key, extension length and extension follow. The length field
// has 16 bits, so an extension must not exceed 65,535 bytes. An empty extension and none give the
// same bytes, and parsing reads both back as none.
std::string vault_header_bytes(const VaultHeader& header) {
  std::string out;
  const std::size_t extension = header.extension ? header.extension->size() : 0;
  out.reserve(kVaultFixedHeaderSize + extension);
  out.append(kMagic, sizeof kMagic);
  put_u16(out, 1);
  out.push_back('\x01');
  out.push_back('\0');
  put_u32(out, header.params.memory_kib);
  put_u32(out, header.params.iterations);
  put_u32(out, header.params.parallelism);
  put_bytes(out, header.salt);
  put_bytes(out, header.wrap_nonce);
  put_bytes(out, header.wrapped_key);
  put_u16(out, static_cast<std::uint16_t>(extension));
  if (header.extension) out += *header.extension;
  return out;
}

// seal_vault_data takes the associated data before it draws a nonce and makes the sealed bytes. A
// wrap can therefore be bound only to header bytes that come before its own nonce and result,
// which is why just a prefix is used.
std::string key_wrap_associated_data(const VaultHeader& header) {
  std::string out(label(kKeyWrapLabel, sizeof kKeyWrapLabel));
  // The temporary header string lives to the end of this statement, long enough for the view to be
  // copied from.
  out += std::string_view(vault_header_bytes(header)).substr(0, kVaultHeaderPrefixSize);
  return out;
}

// Covers the whole header, wrapped key and extension included, so the header must be final before
// the body is sealed. Any later change to it needs a new seal.
std::string body_associated_data(const VaultHeader& header) {
  std::string out(label(kBodyLabel, sizeof kBodyLabel));
  out += vault_header_bytes(header);
  return out;
}

std::string entry_secret_associated_data(std::span<const std::uint8_t, 16> id, std::string_view origin) {
  std::string out(label(kEntrySecretLabel, sizeof kEntrySecretLabel));
  put_bytes(out, id);
  put_u16(out, static_cast<std::uint16_t>(origin.size()));
  out += origin;
  return out;
}

// getrandom may return fewer bytes than asked for, so the loop goes on from what it has and
// repeats a call broken off by a signal. After a failure the buffer may be partly filled and must
// not be used.
VaultResult<void> fill_vault_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vault_failure(VaultErrorKind::RandomUnavailable);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Checks only the lower bounds on memory and iterations; the ceilings for costs stored in a file
// are applied by parse_vault_file.
VaultResult<SecretBytes> derive_key_encryption_key(std::string_view master_password, const Salt& salt,
                                                   const KdfParams& params) {
  // Argon2's own bounds first: its library would refuse them too, but with its own codes.
  if (params.iterations < 1 || params.parallelism < 1 || params.parallelism > 16'777'215 ||
      params.memory_kib < 8 || static_cast<std::uint64_t>(params.memory_kib) < 8ull * params.parallelism) {
    return vault_failure(VaultErrorKind::InvalidKdfParams);
  }
  SecretBytes key(kVaultKeySize);
  const int rc = argon2id_hash_raw(params.iterations, params.memory_kib, params.parallelism, master_password.data(),
                                   master_password.size(), salt.data(), salt.size(), key.data(), key.size());
  // Any failure of the library, lack of memory included, is reported under this one kind.
  if (rc != ARGON2_OK) return vault_failure(VaultErrorKind::InvalidKdfParams);
  return key;
}

// The result holds the ciphertext with the tag right behind it, and a nonce drawn anew for each
// call, since GCM breaks down when a nonce is used twice with one key. A key of the wrong size
// gives Tampered, as it does when opening.
VaultResult<SealedData> seal_vault_data(const SecretBytes& key, std::string_view plaintext,
                                        std::string_view associated_data) {
  if (key.size() != kVaultKeySize) return vault_failure(VaultErrorKind::Tampered);
  // The library takes lengths as int, so larger sizes are refused before the casts below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kVaultTagSize ||
      associated_data.size() > static_cast<std::size_t>(INT_MAX)) {
    return vault_failure(VaultErrorKind::Limit);
  }
  SealedData out;
  if (auto random = fill_vault_random(out.nonce); !random) return std::unexpected(random.error());
  CipherContext cipher;
  int len = 0;
  out.sealed.resize(plaintext.size() + kVaultTagSize);
  auto* dest = reinterpret_cast<unsigned char*>(out.sealed.data());
  // The order matters: the cipher is chosen, then the nonce length, and only then are key and
  // nonce set. Associated data goes in with a null output before the text, and the tag exists only
  // after the final call. The second update overwrites len, so dest + len is the end of the
  // ciphertext.
  const bool ok =
      cipher.ctx != nullptr && EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(out.nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key.data(), out.nonce.data()) == 1 &&
      EVP_EncryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) == 1 &&
      EVP_EncryptUpdate(cipher.ctx, dest, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(cipher.ctx, dest + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kVaultTagSize),
                          dest + plaintext.size()) == 1;
  if (!ok) return vault_failure(VaultErrorKind::Limit);
  return out;
}

// Undoes seal_vault_data. A wrong key, altered bytes and different associated data all end as
// Tampered; telling a wrong password from damage is left to the caller.
VaultResult<SecretBytes> open_vault_data(const SecretBytes& key, const Nonce& nonce, std::string_view sealed,
                                         std::string_view associated_data) {
  if (sealed.size() < kVaultTagSize || key.size() != kVaultKeySize ||
      sealed.size() > static_cast<std::size_t>(INT_MAX) || associated_data.size() > static_cast<std::size_t>(INT_MAX)) {
    return vault_failure(VaultErrorKind::Tampered);
  }
  const std::size_t text_size = sealed.size() - kVaultTagSize;
  SecretBytes plain(text_size);
  CipherContext cipher;
  int len = 0;
  // The tag is handed over as a copy: the library's control call takes a non-constant pointer.
  std::array<unsigned char, kVaultTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + text_size, tag.size());
  // The text is decrypted into plain before the final call compares the tag, so plain may be
  // returned only when the whole chain succeeded. The tag has to be set before that final call.
  const bool ok =
      cipher.ctx != nullptr && EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) == 1 &&
      EVP_DecryptUpdate(cipher.ctx, plain.data(), &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(cipher.ctx, plain.data() + len, &len) == 1;
  if (!ok) return vault_failure(VaultErrorKind::Tampered);
  return plain;
}

namespace {

struct VaultPath {
  std::string folder;  // "." when the path names none
  std::string name;
};

// "a/b/c.vault" gives "a/b" and "c.vault"; "c.vault" alone gives "." and "c.vault".
VaultPath split_vault_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryRandomDigits = 16;
// Temporaries removed by one sweep at most; a later sweep takes the rest.
constexpr std::size_t kTemporarySweepLimit = 1'024;

// Whether `entry` is the name of a temporary file that a write of the vault file `name` makes: "." + name + "." +
// 16 lower-case hexadecimal digits + ".tmp".
bool is_vault_temporary_of(std::string_view entry, std::string_view name) {
  // The exact length comes first and keeps the indexing below in range. For the name "a.vault" it
  // is 1 + 7 + 1 + 16 + 4 = 29, with the digits starting at index 9.
  if (entry.size() != 1 + name.size() + 1 + kTemporaryRandomDigits + kTemporarySuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  if (!entry.ends_with(kTemporarySuffix)) return false;
  return core::is_fixed_lower_hex(entry.substr(2 + name.size(), kTemporaryRandomDigits), kTemporaryRandomDigits);
}

// Removes the temporary files that writes of the vault file killed before their rename left behind: each may hold
// an older entry list, so a login deleted since would stay recoverable from it. Best effort: a failure here fails
// neither the read nor the write it follows.
void remove_stale_vault_temporaries(const VaultPath& where) {
  platform::File folder(::open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return;
  // closedir closes the descriptor it was given, while folder is still needed for the removals, so
  // the listing gets a duplicate.
  const int listed = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return;
  }
  // Names are gathered first and removed after the listing is closed, because removing entries
  // during readdir leaves open what it returns next.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (stale.size() == kTemporarySweepLimit) break;
    if (is_vault_temporary_of(entry->d_name, where.name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  // A temporary still being written matches as well, so reads and writes of one vault must not
  // overlap. The password worker runs its calls one after another on a single thread.
  for (const std::string& name : stale) (void)::unlinkat(folder.fd(), name.c_str(), 0);
}

}  // namespace

VaultResult<std::string> read_vault_file(const std::string& path) {
  remove_stale_vault_temporaries(split_vault_path(path));
  auto file = platform::real_file_system().open(path, platform::OpenMode::read);
  if (!file) return std::unexpected(VaultError::from_fs(file.error()));
  auto status = file->status();
  if (!status) return std::unexpected(VaultError::from_fs(status.error()));
  // Refuses a large file before reading it. The file may still grow afterwards, so the read asks
  // for one byte above the limit, and getting that byte means the file is too big.
  if (status->size > kVaultFileLimit) return vault_failure(VaultErrorKind::Limit);
  auto bytes = file->read_up_to(kVaultFileLimit + 1);
  if (!bytes) return std::unexpected(VaultError::from_fs(bytes.error()));
  if (bytes->size() > kVaultFileLimit) return vault_failure(VaultErrorKind::Limit);
  return std::move(*bytes);
}

// Checks the shape only; whether the content is genuine shows when it is opened. Each size test
// stands before the reads that rely on it, and the version is judged as early as possible, so a
// file of another version is reported as such even if the rest looks different.
VaultResult<ParsedVaultFile> parse_vault_file(std::string_view bytes) {
  using enum VaultErrorKind;
  if (bytes.size() > kVaultFileLimit) return vault_failure(Limit);
  if (bytes.size() < 10 || bytes.substr(0, 8) != std::string_view(kMagic, sizeof kMagic)) return vault_failure(Malformed);
  ByteReader in(bytes);
  in.skip(8);
  if (in.u16() != 1) return vault_failure(UnsupportedVersion);
  if (bytes.size() == 10) return vault_failure(Malformed);
  if (in.u8() != 1) return vault_failure(UnsupportedVersion);
  if (bytes.size() < 16 || in.u8() != 0) return vault_failure(Malformed);
  // 12 bytes of magic, version and single bytes plus three 32-bit costs make 24.
  if (bytes.size() < 24) return vault_failure(Malformed);
  ParsedVaultFile out;
  out.header.params.memory_kib = in.u32();
  out.header.params.iterations = in.u32();
  out.header.params.parallelism = in.u32();
  if (!stored_params_ok(out.header.params)) return vault_failure(InvalidKdfParams);
  if (bytes.size() < kVaultFixedHeaderSize) return vault_failure(Malformed);
  in.copy_to(out.header.salt);
  in.copy_to(out.header.wrap_nonce);
  in.copy_to(out.header.wrapped_key);
  const std::size_t extension = in.u16();
  if (extension > kVaultExtensionLimit) return vault_failure(Limit);
  if (in.left() < extension) return vault_failure(Malformed);
  if (extension != 0) out.header.extension = std::string(in.take(extension));
  // Room for the body nonce and the 32-bit body length.
  if (in.left() < 16) return vault_failure(Malformed);
  in.copy_to(out.body_nonce);
  const std::size_t body = in.u32();
  // The body must reach exactly to the end of the file, so trailing bytes are refused like missing
  // ones.
  if (body < kVaultTagSize || in.left() != body) return vault_failure(Malformed);
  out.sealed_body = std::string(in.take(body));
  return out;
}

// Replaces the file as a whole: after a crash the path holds either the old content or the new.
// The temporary lies in the same folder because a rename cannot cross file systems.
VaultResult<void> write_vault_file(const std::string& path, std::string_view bytes) {
  if (bytes.size() > kVaultFileLimit) return vault_failure(VaultErrorKind::Limit);
  const VaultPath where = split_vault_path(path);
  const std::string& name = where.name;
  if (name.empty() || name == "." || name == ".." || !core::utf8::is_valid(name)) {
    return std::unexpected(VaultError{VaultErrorKind::Io, platform::FsErrorKind::invalid_input, 0});
  }
  // Each byte becomes two digits, so 8 bytes give the 16 digits that is_vault_temporary_of looks
  // for.
  std::array<std::uint8_t, kTemporaryRandomDigits / 2> random{};
  if (auto drawn = fill_vault_random(random); !drawn) return std::unexpected(drawn.error());
  const bool has_folder = path.find('/') != std::string::npos;
  const std::string temporary = (has_folder ? where.folder + "/" : std::string()) + "." + name + "." +
                                core::hex_lower(random) + std::string(kTemporarySuffix);
  auto& fs = platform::real_file_system();
  auto file = fs.open(temporary, platform::OpenMode::create_new);
  if (!file) return std::unexpected(VaultError::from_fs(file.error()));
  auto fail = [&](const platform::FsError& error) -> VaultResult<void> {
    file->close();
    (void)fs.remove_file(temporary);
    return std::unexpected(VaultError::from_fs(error));
  };
  // The content is flushed before the rename; otherwise a crash could leave the vault's name on a
  // file whose data never reached the disk.
  if (auto written = file->write_all(bytes); !written) return fail(written.error());
  if (auto synced = file->sync(); !synced) return fail(synced.error());
  file->close();
  // errno is read while the argument is built, before the clean-up in fail can change it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(platform::FsError::from_errno(errno));
  // Until the folder is flushed the rename itself may not survive a crash. The new file is in place either way; a
  // failure is reported so that the change is not taken as lasting.
  platform::File folder(::open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on failures no longer go through fail, as the temporary name is gone after the
  // rename.
  if (!folder.is_open()) return std::unexpected(VaultError::from_fs(platform::FsError::from_errno(errno)));
  if (auto synced = folder.sync(); !synced) return std::unexpected(VaultError::from_fs(synced.error()));
  remove_stale_vault_temporaries(where);
  return {};
}

std::string_view vault_error_name(VaultErrorKind kind) {
  switch (kind) {
    case VaultErrorKind::Io: return "Io";
    case VaultErrorKind::Locked: return "Locked";
    case VaultErrorKind::WrongPassword: return "WrongPassword";
    case VaultErrorKind::Tampered: return "Tampered";
    case VaultErrorKind::Malformed: return "Malformed";
    case VaultErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case VaultErrorKind::InvalidOrigin: return "InvalidOrigin";
    case VaultErrorKind::InvalidText: return "InvalidText";
    case VaultErrorKind::Limit: return "Limit";
    case VaultErrorKind::NotFound: return "NotFound";
    case VaultErrorKind::Duplicate: return "Duplicate";
    case VaultErrorKind::InvalidKdfParams: return "InvalidKdfParams";
    case VaultErrorKind::RandomUnavailable: return "RandomUnavailable";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks its name.
  return "Unknown";
}

}  // namespace nomvel::vault
