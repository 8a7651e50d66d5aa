/*
 * Computes a SHA-256 digest over the names and contents of a package folder, and uses it to
 * publish a prepared folder without replacing different content. The walk feeds the tree into one
 * hash context in sorted order and finish() closes it, so a digest object serves one walk followed
 * by one finish. Publishing hashes the source first and hashes the destination only when a folder
 * is found there, before or after the attempted rename.
 */
#include "package_digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::webext {

namespace {

using platform::FsError;
using platform::FsErrorKind;

// Affects only memory use; the digest is the same for any chunk size.
constexpr std::size_t kDigestChunkBytes = 65'536;

std::unexpected<FsError> package_failure(std::string_view text) {
  return std::unexpected(FsError::make(FsErrorKind::other, std::string(text)));
}

// Writes the high half of each byte first, so 0xaf becomes "af" and the text is twice as long as
// the input.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

struct TreeDigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Feeds for each entry the path length, the path and a tag byte, 0 for a folder or 1 for a file,
// and for a file also its size and bytes. The lengths keep trees apart that would otherwise join
// to the same bytes, such as "ab" holding "c" and "a" holding "bc". Changing the order or width of
// these parts changes the digests and the folder names made from them.
class TreeDigest {
 public:
  explicit TreeDigest(const DigestFileOpened& opened) : opened_(opened), context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }

  std::expected<void, FsError> walk(const std::string& root, const std::string& relative) {
    platform::FileSystem& fs = platform::real_file_system();
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    // Passes one more than may still be counted, so the check in the loop can meet the name that
    // exceeds the limit.
    auto names = fs.list_directory(folder, static_cast<std::size_t>(kPackageLimits.max_entries + 1 - entries_));
    if (!names) return std::unexpected(names.error());
    // The order in which a folder is listed depends on the file system, so without sorting equal
    // trees could give different digests.
    std::ranges::sort(*names);
    for (const std::string& name : *names) {
      if (++entries_ > kPackageLimits.max_entries) return package_failure("too many package files");
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (!core::utf8::is_valid(path)) return package_failure("invalid package filename");
      feed_u64(path.size());
      feed(path);
      auto status = fs.status_no_follow(root + "/" + path);
      if (!status) return std::unexpected(status.error());
      if (status->type == platform::FileType::directory) {
        // The explicit length is needed: built from the literal alone, the view would end at the
        // null and feed nothing.
        feed(std::string_view("\0", 1));
        if (auto walked = walk(root, path); !walked) return walked;
      } else if (status->type == platform::FileType::regular) {
        feed("\x01");
        if (auto hashed = hash_file(root + "/" + path); !hashed) return hashed;
      } else {
        return package_failure("package contains a nonregular entry");
      }
    }
    return {};
  }

  // Ends the hash, so nothing can be fed afterwards. The 32 digest bytes become 64 hex digits.
  std::string finish() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return hex_of(digest, length);
  }

 private:
  void feed(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Writes the lowest byte first whatever the machine's own order, so digests agree between
  // machines: 258 becomes 2, 1 and six zeros.
  void feed_u64(std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    feed(std::string_view(bytes, 8));
  }

  std::expected<void, FsError> hash_file(const std::string& path) {
    auto file = platform::real_file_system().open(path, platform::OpenMode::read);
    if (!file) return std::unexpected(file.error());
    auto status = file->status();
    if (!status) return std::unexpected(status.error());
    // The walk saw the type by path; asking the opened file again catches an entry that was
    // swapped in between.
    if (status->type != platform::FileType::regular) return package_failure("package contains a nonregular entry");
    const std::uint64_t size = status->size;
    // The total grows only after this check, so it never exceeds its limit and the subtraction
    // cannot wrap.
    if (size > kPackageLimits.per_file_bytes || size > kPackageLimits.total_bytes - total_) {
      return package_failure("package too large");
    }
    total_ += size;
    feed_u64(size);
    if (opened_) opened_(path);
    std::vector<char> buffer(kDigestChunkBytes);
    std::uint64_t read = 0;
    while (read <= size) {
      // Asks for one byte more than the stated size. A file of 10 bytes that has grown gives 11
      // and one that has shrunk gives fewer; either way the comparison after the loop fails, as
      // the size already fed would no longer fit the bytes.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size + 1 - read));
      const ssize_t got = ::read(file->fd(), buffer.data(), want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(FsError::from_errno(errno));
      }
      if (got == 0) break;
      feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      read += static_cast<std::uint64_t>(got);
    }
    if (read != size) return package_failure("package changed during hashing");
    return {};
  }

  const DigestFileOpened& opened_;
  std::unique_ptr<EVP_MD_CTX, TreeDigestFree> context_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
};

// Answers false also when the status cannot be read.
bool is_folder(const std::string& path) {
  auto status = platform::real_file_system().status_no_follow(path);
  return status && status->type == platform::FileType::directory;
}

}  // namespace

std::expected<std::string, FsError> package_digest_with(const std::string& folder, const DigestFileOpened& opened) {
  TreeDigest digest(opened);
  if (auto walked = digest.walk(folder, ""); !walked) return std::unexpected(walked.error());
  return digest.finish();
}

std::expected<std::string, FsError> package_digest(const std::string& folder) {
  // The empty function means no step between size and bytes. It lives until the call returns,
  // which the reference held by the digest object requires.
  return package_digest_with(folder, {});
}

// The nulls between the parts keep "a" with "bc" apart from "ab" with "c", as long as the parts
// hold no null themselves. The name keeps 16 hex digits of the hash.
std::string package_folder_name(std::string_view source, std::string_view compat_key, std::string_view digest) {
  std::string joined(source);
  joined += '\0';
  joined += compat_key;
  joined += '\0';
  joined += digest;
  return "pkg-" + sha256_hex(joined).substr(0, 16);
}

// On success the package is at the destination and the source is gone, either renamed there or
// removed as a surplus copy of the same content.
std::expected<void, FsError> publish_package_folder(const std::string& source, const std::string& destination) {
  platform::FileSystem& fs = platform::real_file_system();
  auto source_digest = package_digest(source);
  if (!source_digest) return std::unexpected(source_digest.error());
  const auto same_content_there = [&]() -> std::expected<bool, FsError> {
    auto there = package_digest(destination);
    if (!there) return std::unexpected(there.error());
    return *there == *source_digest;
  };
  const auto different = [] {
    return std::unexpected(FsError::make(FsErrorKind::already_exists, std::string(kDifferentPublishedPackage)));
  };
  if (auto status = fs.status_no_follow(destination); status) {
    if (status->type != platform::FileType::directory) return different();
    auto same = same_content_there();
    if (!same) return std::unexpected(same.error());
    if (!*same) return different();
    return fs.remove_tree(source);
  }
  // Never onto anything that appeared meanwhile, an empty folder included: another publisher may have won.
  auto renamed = fs.rename_file_no_replace(source, destination);
  if (renamed) return {};
  // With no folder at the destination the rename failed for another reason, so its own error is
  // returned. Otherwise the folder that appeared counts as success if its content is the same.
  if (!is_folder(destination)) return renamed;
  auto same = same_content_there();
  if (!same) return std::unexpected(same.error());
  if (!*same) return renamed;
  return fs.remove_tree(source);
}

}  // namespace nomvel::webext
