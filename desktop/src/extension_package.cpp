// CRX3 reading and archive unpacking for extension packages chosen as files. The protocol-buffer header and the
// public keys are read by small readers of our own, strict about their encodings, so that a package can be refused
// on its structure before any cryptography runs; the signatures are checked with OpenSSL and the archive is read
// through libzip, two passes so nothing is written for an archive that breaks a rule.

#include "nomvel/desktop/extension_package.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::desktop {

namespace fs = std::filesystem;

namespace extension_package {

using Bytes = std::span<const std::uint8_t>;

// Does no bounds check, so the caller must already know that at + 4 bytes exist. read_crx3_package
// calls it at offsets 4 and 8 only after requiring 12 bytes. The bytes 03 00 00 00 give 3.
std::uint32_t little_endian_32(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// ---- The protocol-buffer reader ----------------------------------------------------------------------------------

struct Field {
  std::uint64_t number = 0;
  // Unset for a scalar field that was skipped, which differs from a set but empty span for a field
  // of length zero. The callers use the difference to refuse a known field number that arrives
  // with the wrong wire type.
  std::optional<Bytes> bytes;  // length-delimited fields only
};

// Walks forward over a borrowed view without copying, so the underlying bytes must outlive the
// spans it hands out. position_ stays at or below data_.size(), and take() depends on that for its
// subtraction. After an error the position is wherever reading stopped, so the callers here give
// up at once.
class Cursor {
 public:
  explicit Cursor(Bytes data) : data_(data) {}

  // Collects seven bits per byte, lowest group first, until a byte has its top bit clear. The
  // bytes AC 02 give 0x2c + (2 << 7) = 300.
  std::expected<std::uint64_t, std::string_view> read_varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      if (position_ >= data_.size()) return std::unexpected("truncated varint");
      const std::uint8_t byte = data_[position_++];
      // The tenth byte is shifted by 63, so just one of its bits still fits in the result. A
      // larger value would lose bits or ask for an eleventh byte.
      if (i == 9 && byte > 1) return std::unexpected("varint overflow");
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected("varint overflow");
  }

  std::expected<Bytes, std::string_view> take(std::uint64_t count) {
    // The count comes from the input and may be close to 2^64. Comparing it with what remains,
    // instead of adding it to position_, keeps the check from wrapping around.
    if (count > data_.size() - position_) return std::unexpected("truncated field");
    const Bytes out = data_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return out;
  }

  // Has three outcomes: an error, an empty optional when the data ends exactly between two fields,
  // or a field. Scalars are stepped over but still returned by number, without their value.
  std::expected<std::optional<Field>, std::string_view> read_field() {
    if (position_ >= data_.size()) return std::optional<Field>();
    const auto key = read_varint();
    if (!key) return std::unexpected(key.error());
    // The key is the field number times 8 plus the wire type, so a key below 8 means field number
    // 0, and the upper bound limits numbers to 2^29 - 1. For example, key 0x12 is field 2 with
    // wire type 2, and 80002 is field 10000 with wire type 2.
    if (*key < 8 || *key >= (std::uint64_t{1} << 32)) return std::unexpected("invalid field number");
    Field field{*key >> 3, std::nullopt};
    switch (*key & 7) {
      case 0:
        if (const auto skipped = read_varint(); !skipped) return std::unexpected(skipped.error());
        break;
      case 1:
        if (const auto skipped = take(8); !skipped) return std::unexpected(skipped.error());
        break;
      case 5:
        if (const auto skipped = take(4); !skipped) return std::unexpected(skipped.error());
        break;
      case 2: {
        const auto length = read_varint();
        if (!length) return std::unexpected(length.error());
        const auto bytes = take(*length);
        if (!bytes) return std::unexpected(bytes.error());
        field.bytes = *bytes;
        break;
      }
      default:
        return std::unexpected("unsupported wire type");
    }
    return std::optional(field);
  }

 private:
  Bytes data_;
  std::size_t position_ = 0;
};

enum class ProofAlgorithm : std::uint8_t { Rsa, Ecdsa };
// Both spans point into the package bytes. The algorithm comes from the header field that held the
// proof, not from the key, and verify_proof later demands that the key agrees with it.
struct KeyProof {
  Bytes public_key;
  Bytes signature;
  ProofAlgorithm algorithm = ProofAlgorithm::Rsa;
};

struct Header {
  std::vector<KeyProof> proofs;
  // Kept as the raw encoded bytes because the signatures cover exactly these bytes. Decoding and
  // encoding them again could change them.
  Bytes signed_data;
};

// Reads one nested proof message, with the key in field 1 and the signature in field 2, in either
// order. If a field is repeated, the last one wins. An empty key or signature still counts as
// present here and is left for verify_proof to refuse.
std::expected<KeyProof, std::string_view> read_proof(Bytes bytes, ProofAlgorithm algorithm) {
  Cursor cursor(bytes);
  std::optional<Bytes> key;
  std::optional<Bytes> signature;
  for (;;) {
    const auto field = cursor.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    // Unknown field numbers are passed over whatever their wire type, so additions to the message
    // do not break reading. The wire type is only enforced for the two fields used here.
    if ((*field)->number != 1 && (*field)->number != 2) continue;
    if (!(*field)->bytes) return std::unexpected("unexpected wire type");
    ((*field)->number == 1 ? key : signature) = (*field)->bytes;
  }
  if (!key || !signature) return std::unexpected("incomplete key proof");
  return KeyProof{*key, *signature, algorithm};
}

// Collects RSA proofs from field 2, ECDSA proofs from field 3 and the signed data from field
// 10000, in whatever order they come. A header without proofs is still accepted here;
// read_crx3_package then refuses it because no key can match the declared ID.
std::expected<Header, std::string_view> read_header(Bytes bytes) {
  Cursor cursor(bytes);
  Header header;
  std::optional<Bytes> signed_data;
  for (;;) {
    const auto field = cursor.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    const std::uint64_t number = (*field)->number;
    if (number != 2 && number != 3 && number != 10000) continue;
    if (!(*field)->bytes) return std::unexpected("unexpected wire type");
    if (number == 10000) {
      // A repeated signed-data field replaces the earlier one, so the ID check and the signature
      // check both work on the same last value.
      signed_data = (*field)->bytes;
      continue;
    }
    auto proof = read_proof(*(*field)->bytes, number == 2 ? ProofAlgorithm::Rsa : ProofAlgorithm::Ecdsa);
    if (!proof) return std::unexpected(proof.error());
    header.proofs.push_back(*proof);
  }
  if (!signed_data) return std::unexpected("missing signed data");
  header.signed_data = *signed_data;
  return header;
}

// Takes the declared ID from field 1 of the signed data. The exact size of 16 matters to
// read_crx3_package, which compares that many bytes with the start of a 32-byte digest.
std::expected<Bytes, std::string_view> read_crx_id(Bytes signed_data) {
  Cursor cursor(signed_data);
  std::optional<Bytes> id;
  for (;;) {
    const auto field = cursor.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    if ((*field)->number != 1) continue;
    if (!(*field)->bytes) return std::unexpected("unexpected wire type");
    id = (*field)->bytes;
  }
  if (!id || id->size() != 16) return std::unexpected("missing or malformed crx_id");
  return *id;
}

// ---- The public-key reader (DER, definite and minimal lengths only) ----------------------------------------------

struct Element {
  std::uint8_t tag = 0;
  Bytes content;
  // What follows this element in the same parent. Siblings are read by calling read_element on
  // rest and children by calling it on content; an empty rest shows that nothing trails the
  // element.
  Bytes rest;
};

// Splits off the first element of the data. The bytes 30 82 01 22 give tag 0x30 and length 0x0122
// = 290, with content starting at offset 4. Two length bytes are the longest form taken, so
// content is at most 65535 bytes.
std::optional<Element> read_element(Bytes data) {
  if (data.size() < 2) return std::nullopt;
  const std::uint8_t tag = data[0];
  std::size_t length = 0;
  std::size_t at = 2;
  const std::uint8_t first = data[1];
  if (first < 0x80) {
    length = first;
  } else if (first == 0x81) {
    // A length below 0x80 has to use the one-byte form, so it is refused here. The two-byte form
    // below likewise refuses a zero high byte. Each length thus has one accepted encoding.
    if (data.size() < 3 || data[2] < 0x80) return std::nullopt;
    length = data[2];
    at = 3;
  } else if (first == 0x82) {
    if (data.size() < 4 || data[2] == 0) return std::nullopt;
    length = (static_cast<std::size_t>(data[2]) << 8) | data[3];
    at = 4;
  } else {
    // Covers the indefinite form 0x80 as well as lengths of three bytes or more.
    return std::nullopt;
  }
  // Each branch above has made sure that at is within the data, so the subtraction cannot wrap.
  if (length > data.size() - at) return std::nullopt;
  return Element{tag, data.subspan(at, length), data.subspan(at + length)};
}

// These arrays hold only the content of an object identifier, without its tag and length, so they
// can be compared directly with Element::content.
constexpr std::array<std::uint8_t, 7> kEcPublicKeyOid{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kP256Oid{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 9> kRsaEncryptionOid{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

bool same_bytes(Bytes a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

// Whether the key is exactly the shape the proof's algorithm allows.
bool public_key_shape_holds(Bytes key, ProofAlgorithm algorithm) {
  // The outer sequence must fill the key exactly. Bytes after it would change the key's hash, and
  // so the extension ID, without changing the key that OpenSSL reads.
  const auto outer = read_element(key);
  if (!outer || outer->tag != 0x30 || !outer->rest.empty()) return false;
  const auto identifier = read_element(outer->content);
  if (!identifier || identifier->tag != 0x30) return false;
  // The outer sequence holds two elements, the algorithm identifier and then a bit string with the
  // key itself, and nothing may follow the second.
  const auto bits = read_element(identifier->rest);
  if (!bits || bits->tag != 0x03 || !bits->rest.empty()) return false;
  // The first content byte of a bit string counts the unused bits at its end. It must be 0 here,
  // and at least one byte of key has to follow it.
  if (bits->content.size() < 2 || bits->content[0] != 0) return false;
  const auto oid = read_element(identifier->content);
  if (!oid || oid->tag != 0x06) return false;
  if (algorithm == ProofAlgorithm::Ecdsa) {
    if (!same_bytes(oid->content, kEcPublicKeyOid)) return false;
    // For an EC key the parameter after the algorithm identifier names the curve. It must be
    // present, be P-256 and be the last element.
    const auto curve = read_element(oid->rest);
    return curve && curve->tag == 0x06 && curve->rest.empty() && same_bytes(curve->content, kP256Oid);
  }
  if (!same_bytes(oid->content, kRsaEncryptionOid)) return false;
  // RSA has no real parameters, so they may be left out or given as a single empty NULL element.
  if (oid->rest.empty()) return true;
  const auto null = read_element(oid->rest);
  return null && null->tag == 0x05 && null->content.empty() && null->rest.empty();
}

enum class Verified : std::uint8_t { Yes, BadKey, BadSignature };

// Checks the key's structure first, so d2i_PUBKEY only sees keys of the accepted shape, and then
// checks the type and size of the parsed key. Message must be the full signed byte sequence that
// read_crx3_package assembles.
Verified verify_proof(const KeyProof& proof, Bytes message) {
  if (!public_key_shape_holds(proof.public_key, proof.algorithm)) return Verified::BadKey;
  // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a copy.
  const unsigned char* cursor = proof.public_key.data();
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(proof.public_key.size())), &EVP_PKEY_free);
  if (!key) return Verified::BadKey;
  if (proof.algorithm == ProofAlgorithm::Rsa) {
    const int bits = EVP_PKEY_get_bits(key.get());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || bits < 1'024 || bits > 8'192) return Verified::BadKey;
  } else if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return Verified::BadKey;
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A failure to set up the check is reported as a bad signature, so Yes is returned only after a
  // completed verification.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return Verified::BadSignature;
  }
  const int ok = EVP_DigestVerify(context.get(), proof.signature.data(), proof.signature.size(), message.data(),
                                  message.size());
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
  // other errors, so the result must be compared with 1 and not merely tested for being nonzero.
  return ok == 1 ? Verified::Yes : Verified::BadSignature;
}

// ---- Archive names -------------------------------------------------------------------------------------------------

// The name with quotes, backslashes and control characters escaped, as the messages print it.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Looks at whole code points and refuses backslashes, which Windows treats as separators, along
// with both ranges of control characters. The index advances by one or two UTF-16 units, so a
// surrogate pair is seen as one character.
bool unsafe_characters(const icu::UnicodeString& name) {
  for (std::int32_t i = 0; i < name.length();) {
    const UChar32 c = name.char32At(i);
    if (c == '\\' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// Checks each part between slashes and returns nothing if all of them pass. A leading slash or a
// double one shows up as an empty segment, so "/etc" and "a//b" fail, and "a/../b" fails at its
// second segment.
std::optional<ArchiveError> check_entry_name(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || !is_portable_path_segment(segment)) {
      return archive_error::UnsafePath{std::string(name)};
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

// Compares only the first path segment, ignoring ASCII case, so it matches the folder entry and
// whatever lies below it. "_Metadata/x" matches, while "_metadata2/x" fails on the length.
bool is_metadata_folder(std::string_view name) {
  const std::string_view first = name.substr(0, name.find('/'));
  return first.size() == 9 && std::ranges::equal(first, std::string_view("_metadata"), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

struct PlannedEntry {
  std::string name;
  // The position in the archive, kept because skipped entries make it differ from the position in
  // the plan.
  zip_uint64_t index = 0;
  bool folder = false;
};

struct ZipCloser {
  // zip_discard releases the archive without writing any changes, and also frees the source that
  // the archive took over when it was opened.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string errno_text(int code) { return std::system_category().message(code); }

// Makes each missing folder of `relative` below `root`, one level at a time; a level that exists must be a real
// folder, or the creation's "already exists" is the failure.
std::optional<ArchiveError> make_folders(const fs::path& root, const fs::path& relative) {
  // An empty relative path, as for a file at the top level, makes no folder and succeeds.
  fs::path at = root;
  for (const fs::path& part : relative) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    // Saved before lstat, which may overwrite errno. lstat is used because stat would follow a
    // symbolic link and accept it as a folder.
    const int code = errno;
    struct stat status {};
    if (code == EEXIST && ::lstat(at.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    return archive_error::Io{errno_text(code)};
  }
  return std::nullopt;
}

// Unpacks one entry into a new file and counts the bytes actually produced, without relying on the
// size the archive declares. Allowance is the smaller of the per-file limit and what is left of
// the total. Written is set only on success; after a failure a partial file may remain, which the
// caller removes with the whole destination.
std::optional<ArchiveError> write_entry(zip_t* archive, const PlannedEntry& entry, const fs::path& target,
                                        std::uint64_t allowance, const PackageLimits& limits,
                                        std::uint64_t& written) {
  const std::unique_ptr<zip_file_t, ZipFileCloser> source(zip_fopen_index(archive, entry.index, 0));
  if (!source) return archive_error::InvalidZip{zip_strerror(archive)};
  // O_EXCL makes the open fail if the name already exists, so an entry cannot overwrite an earlier
  // one or write through a link.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return archive_error::Io{errno_text(errno)};
  std::array<char, 65'536> buffer{};
  std::uint64_t total = 0;
  std::optional<ArchiveError> failure;
  while (!failure) {
    // Asks for up to one byte more than is allowed, so that an overrun can be seen. With an
    // allowance of 100, a file of exactly 100 bytes ends in a read of 0, while a longer one brings
    // the total to 101 and fails. Room stays at 1 or more, so a read of 0 really means the end.
    const std::uint64_t room = allowance + 1 - total;
    const zip_int64_t read = zip_fread(source.get(), buffer.data(), std::min<std::uint64_t>(room, buffer.size()));
    if (read < 0) {
      failure = archive_error::InvalidZip{zip_file_strerror(source.get())};
      break;
    }
    if (read == 0) break;
    total += static_cast<std::uint64_t>(read);
    if (total > allowance) {
      // The allowance does not tell which limit was hit, so the total decides. With a per-file
      // limit of 100 and 40 bytes left overall, reading stops at 41, which is not above 100, so
      // the total limit is named.
      failure = total > limits.per_file_bytes ? ArchiveError(archive_error::FileTooLarge{entry.name})
                                              : ArchiveError(archive_error::TotalTooLarge{});
      break;
    }
    // write may take only part of the buffer or be interrupted by a signal, so the loop goes on
    // from where the last call stopped.
    for (zip_int64_t done = 0; done < read;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(read - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        failure = archive_error::Io{errno_text(errno)};
        break;
      }
      done += put;
    }
  }
  // Some file systems report a failed write only at close, so its result counts too, but it does
  // not replace an earlier failure.
  if (::close(out) != 0 && !failure) failure = archive_error::Io{errno_text(errno)};
  if (!failure) written = total;
  return failure;
}

}  // namespace extension_package

namespace xp = extension_package;

std::string crx_error_message(const CrxError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, crx_error::TooLarge>) {
          return fmt::format("package exceeds the {}-byte limit", kMaxCrxPackageBytes);
        } else if constexpr (std::is_same_v<E, crx_error::Truncated>) {
          return "package is truncated";
        } else if constexpr (std::is_same_v<E, crx_error::NotCrx>) {
          return "not a CRX package";
        } else if constexpr (std::is_same_v<E, crx_error::UnsupportedVersion>) {
          return fmt::format("unsupported CRX version {}", e.version);
        } else if constexpr (std::is_same_v<E, crx_error::MalformedHeader>) {
          return fmt::format("malformed CRX header: {}", e.text);
        } else if constexpr (std::is_same_v<E, crx_error::PayloadNotZip>) {
          return "CRX payload is not a ZIP archive";
        } else if constexpr (std::is_same_v<E, crx_error::BadPublicKey>) {
          return "unsupported or malformed public key";
        } else if constexpr (std::is_same_v<E, crx_error::NoMatchingProof>) {
          return "no signature proof matches the declared extension ID";
        } else if constexpr (std::is_same_v<E, crx_error::BadSignature>) {
          return "signature verification failed";
        } else {
          // This branch takes the one remaining alternative, the ID mismatch. A new error type
          // without its own branch would land here and fail to compile unless it had these two
          // members.
          return fmt::format("package is extension {}, expected {}", e.actual, e.expected);
        }
      },
      error);
}

// Runs the cheap checks on size, magic, version and header first, then ties the declared ID to a
// key, then verifies the signatures. The expected ID is compared last, so a mismatch is reported
// only for a package whose signatures hold.
std::expected<CrxPackage, CrxError> read_crx3_package(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> expected_id) {
  if (bytes.size() > kMaxCrxPackageBytes) return std::unexpected(crx_error::TooLarge{});
  if (bytes.size() < 12) return std::unexpected(crx_error::Truncated{});
  if (!std::ranges::equal(bytes.first(4), std::string_view("Cr24"),
                          [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return std::unexpected(crx_error::NotCrx{});
  }
  const std::uint32_t version = xp::little_endian_32(bytes, 4);
  if (version != 3) return std::unexpected(crx_error::UnsupportedVersion{version});
  const std::uint32_t header_size = xp::little_endian_32(bytes, 8);
  if (header_size > kMaxCrxHeaderBytes) return std::unexpected(crx_error::MalformedHeader{"header exceeds size limit"});
  if (std::size_t{12} + header_size > bytes.size()) return std::unexpected(crx_error::Truncated{});
  // The layout is 4 bytes of magic, 4 of version, 4 of header size, the header, and then the
  // archive up to the end.
  const xp::Bytes archive = bytes.subspan(12 + header_size);
  // This is the signature of a local file header, so an archive without entries, which starts with
  // a different record, is refused as well.
  constexpr std::array<std::uint8_t, 4> kZipMagic{'P', 'K', 0x03, 0x04};
  if (archive.size() < 4 || !std::ranges::equal(archive.first(4), kZipMagic)) {
    return std::unexpected(crx_error::PayloadNotZip{});
  }
  const auto header = xp::read_header(bytes.subspan(12, header_size));
  if (!header) return std::unexpected(crx_error::MalformedHeader{header.error()});
  const auto crx_id = xp::read_crx_id(header->signed_data);
  if (!crx_id) return std::unexpected(crx_error::MalformedHeader{crx_id.error()});

  const xp::KeyProof* matching = nullptr;
  for (const xp::KeyProof& proof : header->proofs) {
    const core::work::Sha256Digest digest = core::work::sha256_digest(std::string_view(
        reinterpret_cast<const char*>(proof.public_key.data()), proof.public_key.size()));
    // The ID is the first 16 bytes of the SHA-256 of the public key. std::equal stops at the end
    // of crx_id, so the other half of the digest is not compared.
    if (std::equal(crx_id->begin(), crx_id->end(), digest.begin())) {
      matching = &proof;
      break;
    }
  }
  if (matching == nullptr) return std::unexpected(crx_error::NoMatchingProof{});

  // The explicit length of 16 keeps the closing zero byte, which is part of the signed text.
  // Without it the view would end after 15 characters and no signature would match.
  constexpr std::string_view kSignedPrefix{"CRX3 SignedData\0", 16};
  std::vector<std::uint8_t> message;
  // The extra 20 bytes are the 16-byte prefix and the 4-byte length.
  message.reserve(archive.size() + header->signed_data.size() + 20);
  message.insert(message.end(), kSignedPrefix.begin(), kSignedPrefix.end());
  const auto length = static_cast<std::uint32_t>(header->signed_data.size());
  // Appends the length with its lowest byte first, so 18 becomes 12 00 00 00. It fits in 32 bits
  // because the signed data lies inside a header whose own size is a 32-bit value.
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<std::uint8_t>(length >> shift));
  message.insert(message.end(), header->signed_data.begin(), header->signed_data.end());
  message.insert(message.end(), archive.begin(), archive.end());
  // Each proof has to verify, not just the one that matches the ID, so a single bad key or
  // signature refuses the package.
  for (const xp::KeyProof& proof : header->proofs) {
    switch (xp::verify_proof(proof, message)) {
      case xp::Verified::Yes:
        break;
      case xp::Verified::BadKey:
        return std::unexpected(crx_error::BadPublicKey{});
      case xp::Verified::BadSignature:
        return std::unexpected(crx_error::BadSignature{});
    }
  }
  std::string id = extension_id_of_bytes(*crx_id);
  if (expected_id && *expected_id != id) {
    return std::unexpected(crx_error::IdMismatch{std::string(*expected_id), std::move(id)});
  }
  return CrxPackage{std::move(id), matching->public_key, archive};
}

// Returns nothing on success and a message on failure. The manifest is parsed and written out
// again, so its formatting changes to an indent of two spaces.
std::optional<std::string> write_manifest_key(const fs::path& folder, std::span<const std::uint8_t> public_key) {
  platform::FileSystem& files = platform::real_file_system();
  const std::string path = (folder / "manifest.json").string();
  auto file = files.open(path, platform::OpenMode::read);
  if (!file) return file.error().message;
  auto text = file->read_up_to(std::size_t{64} << 20);
  if (!text) return text.error().message;
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::string(error.what());
  }
  // Replaces a key that the manifest already had. Chromium derives the ID of an unpacked extension
  // from this value, so the folder keeps the ID that belongs to the public key.
  manifest["key"] = platform::cdp::base64_of(
      std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  // Written beside the manifest and renamed over it, so the folder never holds half a manifest.
  const std::string temporary = path + ".tmp";
  // Clears what an interrupted run may have left, since the file is then opened with create_new.
  // The result is ignored because there is usually nothing to remove.
  static_cast<void>(files.remove_file(temporary));
  auto out = files.open(temporary, platform::OpenMode::create_new);
  if (!out) return out.error().message;
  if (auto wrote = out->write_all(manifest.dump(2)); !wrote) return wrote.error().message;
  // The data is synced before the rename, so the manifest's name does not come to point at
  // contents that have not reached the disk.
  if (auto synced = out->sync(); !synced) return synced.error().message;
  if (auto moved = files.rename_file(temporary, path); !moved) return moved.error().message;
  return std::nullopt;
}

std::string archive_error_message(const ArchiveError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, archive_error::DestinationExists>) {
          return "destination already exists";
        } else if constexpr (std::is_same_v<E, archive_error::InvalidZip>) {
          return "invalid ZIP archive: " + e.text;
        } else if constexpr (std::is_same_v<E, archive_error::Io>) {
          return "I/O error: " + e.text;
        } else if constexpr (std::is_same_v<E, archive_error::UnsafePath>) {
          return "unsafe entry path " + xp::quoted(e.name);
        } else if constexpr (std::is_same_v<E, archive_error::SymbolicLink>) {
          return "entry " + xp::quoted(e.name) + " is a symbolic link";
        } else if constexpr (std::is_same_v<E, archive_error::SpecialEntry>) {
          return "entry " + xp::quoted(e.name) + " is not a regular file or directory";
        } else if constexpr (std::is_same_v<E, archive_error::Encrypted>) {
          return "entry " + xp::quoted(e.name) + " is encrypted";
        } else if constexpr (std::is_same_v<E, archive_error::Duplicate>) {
          return "entry " + xp::quoted(e.name) + " duplicates another entry";
        } else if constexpr (std::is_same_v<E, archive_error::TooManyEntries>) {
          return fmt::format("archive has more than {} entries", e.limit);
        } else if constexpr (std::is_same_v<E, archive_error::FileTooLarge>) {
          return "entry " + xp::quoted(e.name) + " exceeds the per-file size limit";
        } else {
          return "archive exceeds the total size limit";
        }
      },
      error);
}

// Turns each byte into two letters from a to p, high half first, so 0x1f becomes "bp" and a
// 16-byte ID becomes 32 letters.
std::string extension_id_of_bytes(std::span<const std::uint8_t> bytes) {
  std::string id;
  for (const std::uint8_t byte : bytes) {
    id += static_cast<char>('a' + (byte >> 4));
    id += static_cast<char>('a' + (byte & 0x0f));
  }
  return id;
}

// Applies Windows naming rules on every platform: no colon, no space or dot at the end, no device
// name. An empty segment passes here, so check_entry_name tests for that itself.
bool is_portable_path_segment(std::string_view segment) {
  if (segment.find(':') != std::string_view::npos) return false;
  if (!segment.empty() && (segment.back() == ' ' || segment.back() == '.')) return false;
  // Windows reserves device names even with an extension, so only the part before the first dot is
  // compared, in upper case. "nul.txt" is refused as NUL and "com1.tar.gz" as COM1, while "com10"
  // has five characters and passes.
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return false;
  }
  return !(stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9');
}

// The first loop only checks entries and builds the plan; the destination is created after it. A
// failure while unpacking removes the destination again, though parent folders created on the way
// stay.
std::expected<ExtractionSummary, ArchiveError> extract_package_archive(std::span<const std::uint8_t> zip,
                                                                       const fs::path& destination,
                                                                       const PackageLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It is read in place, so the zip bytes must stay
  // valid until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(archive_error::InvalidZip{std::move(text)});
  }
  // ZIP_CHECKCONS asks for stricter consistency checks on opening. On success the archive owns the
  // source; on failure the source still belongs to this function, which is why it is freed below.
  const std::unique_ptr<zip_t, xp::ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    zip_source_free(source);
    zip_error_fini(&error);
    return std::unexpected(archive_error::InvalidZip{std::move(text)});
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return std::unexpected(archive_error::InvalidZip{zip_strerror(archive.get())});
  // Counts the entries as stored, including metadata entries that are skipped later.
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return std::unexpected(archive_error::TooManyEntries{limits.max_entries});
  }

  std::vector<xp::PlannedEntry> planned;
  // Holds lower-cased names without a trailing slash, so "Readme" and "readme", or "docs" and
  // "docs/", count as duplicates. On a file system that ignores case they would land on the same
  // path.
  std::set<std::string> seen;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    // libzip hands a name that is not UTF-8 over decoded from code page 437.
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return std::unexpected(archive_error::InvalidZip{zip_strerror(archive.get())});
    std::string name = raw;
    if (name.empty() || name == "/") return std::unexpected(archive_error::UnsafePath{name});
    bool folder = false;
    if (name.ends_with('/')) {
      // Only one slash is removed. "a//" becomes "a/", whose empty last segment check_entry_name
      // then refuses.
      name.pop_back();
      folder = true;
    }
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(name);
    if (xp::unsafe_characters(unicode)) return std::unexpected(archive_error::UnsafePath{name});
    if (auto unsafe = xp::check_entry_name(name)) return std::unexpected(std::move(*unsafe));
    // Skipped only after the name checks, so a bad name below this folder still refuses the
    // archive. Its type, encryption and duplicates are not looked at because nothing from it is
    // written.
    if (xp::is_metadata_folder(name)) continue;

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0) {
      return std::unexpected(archive_error::InvalidZip{zip_strerror(archive.get())});
    }
    // Archives made on Unix keep the file mode in the upper 16 bits. Attributes of 0x81A40000 give
    // mode 0100644 and type 0100000, a regular file. For other systems the type is 0, and only the
    // trailing slash marks a folder.
    const zip_uint32_t type = system == ZIP_OPSYS_UNIX ? (attributes >> 16) & 0170000 : 0;
    if (type == 0120000) return std::unexpected(archive_error::SymbolicLink{name});
    if (type != 0 && type != 0040000 && type != 0100000) return std::unexpected(archive_error::SpecialEntry{name});
    folder = folder || type == 0040000;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      return std::unexpected(archive_error::InvalidZip{zip_strerror(archive.get())});
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(archive_error::Encrypted{name});
    }
    icu::UnicodeString lower = unicode;
    lower.toLower();
    std::string folded;
    lower.toUTF8String(folded);
    if (!seen.insert(std::move(folded)).second) return std::unexpected(archive_error::Duplicate{name});
    planned.push_back(xp::PlannedEntry{std::move(name), index, folder});
  }

  std::error_code made;
  fs::create_directories(destination.parent_path(), made);
  if (made) return std::unexpected(archive_error::Io{made.message()});
  // mkdir both creates the folder and proves that it did not exist, in one step, so no other
  // process can slip in between a test and the creation.
  if (::mkdir(destination.c_str(), 0755) != 0) {
    if (errno == EEXIST) return std::unexpected(archive_error::DestinationExists{});
    return std::unexpected(archive_error::Io{xp::errno_text(errno)});
  }
  // Used only after mkdir has succeeded, so the tree it removes is one this call created, not a
  // folder that was there before.
  const auto fail = [&](ArchiveError failure) -> std::expected<ExtractionSummary, ArchiveError> {
    static_cast<void>(platform::real_file_system().remove_tree(destination.string()));
    return std::unexpected(std::move(failure));
  };
  ExtractionSummary summary;
  for (const xp::PlannedEntry& entry : planned) {
    const fs::path relative(entry.name);
    if (entry.folder) {
      if (auto failure = xp::make_folders(destination, relative)) return fail(std::move(*failure));
      continue;
    }
    // Archives need not list their folders, so a file's parents are made on demand. If "a" was
    // unpacked as a file and "a/b" follows, make_folders finds something that is not a folder and
    // the extraction fails.
    if (auto failure = xp::make_folders(destination, relative.parent_path())) return fail(std::move(*failure));
    // The subtraction cannot wrap, because each file writes at most its allowance. With a total of
    // 100 and a per-file limit of 60, a first file of 50 bytes leaves min(50, 60) = 50 for the
    // next.
    const std::uint64_t allowance = std::min(limits.total_bytes - summary.bytes, limits.per_file_bytes);
    std::uint64_t written = 0;
    if (auto failure = xp::write_entry(archive.get(), entry, destination / relative, allowance, limits, written)) {
      return fail(std::move(*failure));
    }
    summary.files += 1;
    summary.bytes += written;
  }
  return summary;
}

}  // namespace nomvel::desktop
