/*
 * Saves compiled filter lists as one binary file, a fixed-size header followed by a body, and
 * loads them back. The header holds SHA-256 digests of the sources, the limits, the body and its
 * own bytes; reading checks the header first, then the body's length and digest, then the counts,
 * flags and indices while decoding. Encoder and decoder walk the same fields in the same order, so
 * a change to one needs the matching change in the other. Storing writes a new file beside the
 * current one and renames it into place, keeping the old one as the previous file. Loading tries
 * current, then previous, and takes the first that matches the wanted sources and limits and
 * decodes.
 */
#include "nomvel/core/blocker/compiled_blocker_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "blocker/filter_index.hpp"
#include "blocker/sha256.hpp"
#include "nomvel/base/le_bytes.hpp"
#include "nomvel/core/blocker/scriptlets.hpp"

namespace nomvel::core::blocker {

namespace compiled_file {

constexpr std::string_view kMagic = "NMVLBLK1";
// The two tags are hashed ahead of the values, so a limits digest and an artifact digest differ
// even over equal bytes.
constexpr std::string_view kLimitsTag = "nomvel/blocker/compile-limits/v1";
constexpr std::string_view kArtifactTag = "nomvel/blocker/compiled-artifact/v1";
// The header's own digest covers these bytes and follows them directly: 256 plus 32 bytes of
// SHA-256 make 288, and kCompiledBlockerHeaderBytes has to agree, since both encoder and decoder
// work with that size.
constexpr std::size_t kDigestedHeaderBytes = 256;
constexpr std::string_view kFreshSuffix = ".new";

// ---- The body: the index and the generic rules, every count and index checked on the way back.

using base::put_text32;
using base::put_u32;
using base::put_u64;

// An empty list still takes four bytes for its count. The smallest element sizes that the reader
// passes to count() are built from this.
void put_texts(std::string& out, const std::vector<std::string>& texts) {
  put_u32(out, static_cast<std::uint32_t>(texts.size()));
  for (const auto& text : texts) put_text32(out, text);
}
void put_indices(std::string& out, const std::vector<std::uint32_t>& indices) {
  put_u32(out, static_cast<std::uint32_t>(indices.size()));
  for (const auto index : indices) put_u32(out, index);
}
void put_buckets(std::string& out, const filter_lists::RuleBuckets& buckets) {
  put_u32(out, static_cast<std::uint32_t>(buckets.by_token.size()));
  for (const auto& [token, indices] : buckets.by_token) {
    put_u64(out, token);
    put_indices(out, indices);
  }
  put_indices(out, buckets.untokened);
}

// Bits of a rule's flag byte as stored in the file, so changing a value changes the meaning of
// files already written.
constexpr std::uint8_t kDomainAnchor = 1;
constexpr std::uint8_t kStartAnchor = 2;
constexpr std::uint8_t kEndAnchor = 4;
constexpr std::uint8_t kMatchCase = 8;
constexpr std::uint8_t kImportant = 16;
constexpr std::uint8_t kException = 32;
// The sum of the six flags above. The decoder refuses a rule with a bit outside it, so a new flag
// has to be added here as well.
constexpr std::uint8_t kKnownRuleFlags = 63;

// Order matters beyond symmetry: the rules stand before the buckets and the hides before their
// domain table, because the decoder checks each index against the length of a list it has already
// read.
std::string encode_body(const FilterIndex& index, const std::vector<GenericCosmeticRule>& generic_rules) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(index.rules.size()));
  for (const auto& rule : index.rules) {
    // A domain-anchored exception, for example, is stored as 1 + 32 = 33.
    const std::uint8_t flags = (rule.domain_anchor ? kDomainAnchor : 0) | (rule.start_anchor ? kStartAnchor : 0) |
                               (rule.end_anchor ? kEndAnchor : 0) | (rule.match_case ? kMatchCase : 0) |
                               (rule.important ? kImportant : 0) | (rule.exception ? kException : 0);
    out.push_back(static_cast<char>(flags));
    base::put_u16(out, rule.types);
    out.push_back(static_cast<char>(rule.party));
    out.push_back(static_cast<char>(rule.excepts));
    put_texts(out, rule.segments);
    put_texts(out, rule.include_domains);
    put_texts(out, rule.exclude_domains);
  }
  put_buckets(out, index.blocks);
  put_buckets(out, index.exceptions);
  put_indices(out, index.page_exceptions);
  put_u32(out, static_cast<std::uint32_t>(index.hides.size()));
  for (const auto& hide : index.hides) {
    put_text32(out, hide.selector);
    put_texts(out, hide.exclude_domains);
  }
  put_u32(out, static_cast<std::uint32_t>(index.hides_by_domain.size()));
  for (const auto& [domain, indices] : index.hides_by_domain) {
    put_text32(out, domain);
    put_indices(out, indices);
  }
  put_u32(out, static_cast<std::uint32_t>(index.exceptions_by_domain.size()));
  for (const auto& [domain, selectors] : index.exceptions_by_domain) {
    put_text32(out, domain);
    put_texts(out, selectors);
  }
  put_texts(out, std::vector<std::string>(index.generic_exceptions.begin(), index.generic_exceptions.end()));
  put_u32(out, static_cast<std::uint32_t>(index.class_id_hides.size()));
  for (const auto& [name, selector] : index.class_id_hides) {
    put_text32(out, name);
    put_text32(out, selector);
  }
  put_u32(out, static_cast<std::uint32_t>(generic_rules.size()));
  for (const auto& rule : generic_rules) {
    put_text32(out, rule.selector);
    out.push_back(static_cast<char>(rule.exception ? 1 : 0));
    put_texts(out, rule.include_domains);
    put_texts(out, rule.exclude_domains);
  }
  put_u32(out, static_cast<std::uint32_t>(index.scriptlets.size()));
  for (const auto& call : index.scriptlets) {
    put_text32(out, call.name);
    put_texts(out, call.args);
    put_texts(out, call.include_domains);
    put_texts(out, call.exclude_domains);
  }
  return out;
}

// Reads the body piece by piece and reports truncated or impossible input as an empty optional or
// false. A failed call may leave its output partly filled, so the caller has to discard the whole
// target, as decode_compiled_blocker_file does.
class BodyReader {
 public:
  explicit BodyReader(std::string_view bytes) : in_(bytes) {}

  bool done() const { return in_.left() == 0; }

  // A count of elements of at least `smallest` bytes each: no count may promise more than the bytes left.
  std::optional<std::uint32_t> count(std::size_t smallest) {
    const auto n = in_.try_u32();
    // The check keeps a damaged count from causing a huge reserve: with 100 bytes left and
    // elements of at least 4, no more than 25 pass. The product is taken in 64 bits, since a count
    // near four billion times 4 would wrap in 32.
    if (!n || static_cast<std::uint64_t>(*n) * smallest > in_.left()) return std::nullopt;
    return n;
  }
  std::optional<std::uint8_t> u8() { return in_.left() < 1 ? std::nullopt : std::optional(in_.u8()); }
  std::optional<std::uint16_t> u16() { return in_.try_u16(); }
  std::optional<std::uint64_t> u64() { return in_.try_u64(); }
  std::optional<std::string> text() {
    const auto text = in_.try_text32();
    return text ? std::optional(std::string(*text)) : std::nullopt;
  }
  bool texts(std::vector<std::string>& out) {
    const auto n = count(4);
    if (!n) return false;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto one = text();
      if (!one) return false;
      out.push_back(std::move(*one));
    }
    return true;
  }
  // Indices below `bound`.
  bool indices(std::vector<std::uint32_t>& out, std::size_t bound) {
    const auto n = count(4);
    if (!n) return false;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      const auto index = in_.try_u32();
      // Indices are later used as plain subscripts, so an index equal to the bound is refused too.
      // With a bound of 0, no index but an empty list passes.
      if (!index || *index >= bound) return false;
      out.push_back(*index);
    }
    return true;
  }
  bool buckets(filter_lists::RuleBuckets& out, const std::vector<filter_lists::NetworkRule>& rules, bool exception) {
    // The smallest bucket is an eight-byte token and the four-byte count of an empty index list.
    const auto tokens = count(12);
    if (!tokens) return false;
    for (std::uint32_t i = 0; i < *tokens; ++i) {
      const auto token = u64();
      // A repeated token is refused, because operator[] below would append its indices to the
      // bucket already read.
      if (!token || out.by_token.contains(*token)) return false;
      // The range check has to come first: same_kind subscripts the rules without checking.
      if (!indices(out.by_token[*token], rules.size()) || !same_kind(out.by_token[*token], rules, exception)) {
        return false;
      }
    }
    return indices(out.untokened, rules.size()) && same_kind(out.untokened, rules, exception);
  }

 private:
  // A bucket of blocks holds no exception, and the other way round.
  static bool same_kind(const std::vector<std::uint32_t>& indices, const std::vector<filter_lists::NetworkRule>& rules,
                        bool exception) {
    return std::all_of(indices.begin(), indices.end(),
                       [&](std::uint32_t at) { return rules[at].exception == exception; });
  }

  base::ByteReader in_;
};

// Expects both outputs empty, since it appends to them and uses their sizes as bounds for the
// indices that follow. On false they hold whatever was read so far.
bool decode_body(std::string_view bytes, FilterIndex& index, std::vector<GenericCosmeticRule>& generic_rules) {
  BodyReader in(bytes);
  // Five bytes for flags, types, party and excepts (1 + 2 + 1 + 1), then twelve for the counts of
  // three empty text lists.
  const auto rules = in.count(5 + 12);
  if (!rules) return false;
  index.rules.reserve(*rules);
  for (std::uint32_t i = 0; i < *rules; ++i) {
    filter_lists::NetworkRule rule;
    const auto flags = in.u8();
    const auto types = in.u16();
    const auto party = in.u8();
    const auto excepts = in.u8();
    // Unknown values are refused, not masked away: a flag byte of 64 has no bit in common with the
    // known 63 and fails the whole body.
    if (!flags || !types || !party || !excepts || (*flags & ~kKnownRuleFlags) != 0 ||
        (*types & ~filter_lists::kAllTypes) != 0 || *party > filter_lists::kPartyFirst || *excepts > 7) {
      return false;
    }
    rule.domain_anchor = (*flags & kDomainAnchor) != 0;
    rule.start_anchor = (*flags & kStartAnchor) != 0;
    rule.end_anchor = (*flags & kEndAnchor) != 0;
    rule.match_case = (*flags & kMatchCase) != 0;
    rule.important = (*flags & kImportant) != 0;
    rule.exception = (*flags & kException) != 0;
    rule.types = *types;
    rule.party = *party;
    rule.excepts = *excepts;
    if (!in.texts(rule.segments) || !in.texts(rule.include_domains) || !in.texts(rule.exclude_domains)) return false;
    index.rules.push_back(std::move(rule));
  }
  // Must follow the rule loop, since the indices are checked against the final number of rules and
  // against each rule's exception flag.
  if (!in.buckets(index.blocks, index.rules, false) || !in.buckets(index.exceptions, index.rules, true) ||
      !in.indices(index.page_exceptions, index.rules.size())) {
    return false;
  }
  // At least eight bytes per hide: the length of an empty selector and the count of an empty
  // domain list.
  const auto hides = in.count(8);
  if (!hides) return false;
  for (std::uint32_t i = 0; i < *hides; ++i) {
    filter_lists::CosmeticRule hide;
    auto selector = in.text();
    if (!selector || !in.texts(hide.exclude_domains)) return false;
    hide.selector = std::move(*selector);
    index.hides.push_back(std::move(hide));
  }
  const auto hide_domains = in.count(8);
  if (!hide_domains) return false;
  for (std::uint32_t i = 0; i < *hide_domains; ++i) {
    auto domain = in.text();
    // A second entry for the same domain is refused, because its indices would otherwise join the
    // first list.
    if (!domain || index.hides_by_domain.contains(*domain)) return false;
    if (!in.indices(index.hides_by_domain[*domain], index.hides.size())) return false;
  }
  const auto exception_domains = in.count(8);
  if (!exception_domains) return false;
  for (std::uint32_t i = 0; i < *exception_domains; ++i) {
    auto domain = in.text();
    if (!domain || index.exceptions_by_domain.contains(*domain)) return false;
    if (!in.texts(index.exceptions_by_domain[*domain])) return false;
  }
  std::vector<std::string> generic_exceptions;
  if (!in.texts(generic_exceptions)) return false;
  index.generic_exceptions.insert(generic_exceptions.begin(), generic_exceptions.end());
  const auto class_ids = in.count(8);
  if (!class_ids) return false;
  for (std::uint32_t i = 0; i < *class_ids; ++i) {
    auto name = in.text();
    auto selector = in.text();
    // The emplace does nothing and reports false when the name is already present, so a duplicate
    // fails the body and does not silently lose a selector.
    if (!name || !selector || !index.class_id_hides.emplace(std::move(*name), std::move(*selector)).second) {
      return false;
    }
  }
  // Four bytes of selector length, one exception byte and two empty lists of four make 13.
  const auto generics = in.count(13);
  if (!generics) return false;
  for (std::uint32_t i = 0; i < *generics; ++i) {
    GenericCosmeticRule rule;
    auto selector = in.text();
    const auto exception = in.u8();
    // The encoder writes 0 or 1 here, so any other byte is damage.
    if (!selector || !exception || *exception > 1) return false;
    rule.selector = std::move(*selector);
    rule.exception = *exception == 1;
    if (!in.texts(rule.include_domains) || !in.texts(rule.exclude_domains)) return false;
    generic_rules.push_back(std::move(rule));
  }
  // Four bytes for the name's length and twelve for three empty lists.
  const auto scriptlets = in.count(16);
  if (!scriptlets) return false;
  for (std::uint32_t i = 0; i < *scriptlets; ++i) {
    ScriptletCall call;
    auto name = in.text();
    // Only a scriptlet of the library, as the compiler named it, is called from a file.
    if (!name || find_scriptlet(*name) == nullptr || find_scriptlet(*name)->name != *name) return false;
    call.name = std::move(*name);
    if (!in.texts(call.args) || !in.texts(call.include_domains) || !in.texts(call.exclude_domains)) return false;
    index.scriptlets.push_back(std::move(call));
  }
  // Bytes left over mean that the body does not have the expected layout, so it fails although
  // every field was readable.
  return in.done();
}

// ---- Files.

class Descriptor {
 public:
  // Takes ownership. The result of a failed open may be passed in as it is: a negative number is
  // kept and not closed.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // The source is left with -1, so the descriptor is closed once.
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Fills `out` from the file's start.
bool read_exactly(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  std::size_t at = 0;
  while (at < size) {
    // A read may deliver fewer bytes than asked for, hence the loop.
    const auto got = ::read(fd, bytes + at, size - at);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the file ended early, for instance because it shrank after its size was
    // taken.
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

// A regular file of at most `limit` bytes, never through a symbolic link: its size and descriptor.
std::optional<std::pair<Descriptor, std::uint64_t>> open_regular_file(const std::filesystem::path& path,
                                                                      std::uint64_t limit) {
  // O_NOFOLLOW covers the last part of the path; the folder before it is checked by
  // is_real_folder. O_CLOEXEC keeps the descriptor out of programs started later.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  // The type and size come from the open descriptor and not from the path, so they describe the
  // very file that is then read, even if another is renamed over it meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::nullopt;
  }
  // Released into the result, or the local owner would close the descriptor on return.
  return std::pair<Descriptor, std::uint64_t>(fd.release(), static_cast<std::uint64_t>(info.st_size));
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = open_regular_file(path, limit);
  if (!file) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(file->second), '\0');
  if (!read_exactly(file->first.get(), bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

// Reads and checks the header alone, which is cheap beside a large body. Nothing is given for an
// absent, short, oversized or damaged file; a header returned from here says nothing about whether
// the body behind it is intact.
std::optional<CompiledBlockerHeader> read_header_of(const std::filesystem::path& path) {
  auto file = open_regular_file(path, kCompiledBlockerHeaderBytes + kMaxCompiledBlockerBodyBytes);
  std::array<std::uint8_t, kCompiledBlockerHeaderBytes> bytes{};
  if (!file || file->second < bytes.size() || !read_exactly(file->first.get(), bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  return decode_compiled_blocker_header(bytes);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take just part of the bytes, so the rest is offered again until none is left.
    const auto wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// The cache folder itself, not a link to one elsewhere.
bool is_real_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A rename is recorded in the folder, so the folder needs its own fsync for the new names to
// survive a power loss; syncing the file does not cover them.
bool sync_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace compiled_file

// Ties a body to what it was compiled from: the same body under other sources or limits gets
// another artifact digest. The three parts have a fixed length, so they can be joined without
// separators, but their order is part of the result.
Digest compiled_blocker_artifact_digest(const Digest& sources, const Digest& limits, const Digest& body) {
  detail::Sha256 hash;
  hash.bytes(compiled_file::kArtifactTag);
  for (const Digest* part : {&sources, &limits, &body}) {
    hash.bytes(std::string_view(reinterpret_cast<const char*>(part->data()), part->size()));
  }
  return hash.finish();
}

// Adding, dropping or reordering a limit changes the digest, so files cached before that no longer
// match in load_cached_filter_lists and are passed over. The values are hashed as 64-bit
// little-endian numbers, which keeps the digest independent of the machine's own integer layout.
Digest blocker_limits_digest(const BlockerLimits& limits) {
  detail::Sha256 hash;
  hash.bytes(compiled_file::kLimitsTag);
  for (const std::uint64_t value :
       {limits.max_sources, limits.max_source_bytes, limits.max_total_source_bytes, limits.max_line_bytes,
        limits.max_rules, limits.max_physical_lines, limits.max_webkit_rules, limits.max_webkit_json_bytes,
        limits.max_request_url_bytes, limits.max_source_url_bytes}) {
    hash.u64_le(value);
  }
  return hash.finish();
}

std::array<std::uint8_t, kCompiledBlockerHeaderBytes> encode_compiled_blocker_header(
    const CompiledBlockerHeader& header) {
  std::string out(compiled_file::kMagic);
  base::put_u32(out, kCompiledBlockerFormat);
  base::put_u32(out, static_cast<std::uint32_t>(kCompiledBlockerHeaderBytes));
  // Two words kept at zero; the decoder refuses a header where they hold something else.
  base::put_u32(out, 0);
  base::put_u32(out, 0);
  base::put_u64(out, header.body_bytes);
  for (const Digest* digest : {&header.sources, &header.limits, &header.body, &header.artifact}) {
    base::put_bytes(out, *digest);
  }
  const auto& counts = header.counts;
  for (const std::uint64_t count :
       {counts.block_rules, counts.exception_rules, counts.hide_rules, counts.hide_exceptions, counts.skipped_rules}) {
    base::put_u64(out, count);
  }
  // The fields so far take 200 bytes: 32 up to the body size, 128 for four digests and 40 for five
  // counts. Zeros fill the rest, and the decoder insists on them.
  out.resize(compiled_file::kDigestedHeaderBytes, '\0');
  // The argument is computed before anything is appended, so the digest covers exactly the 256
  // bytes above.
  base::put_bytes(out, detail::sha256(out));
  std::array<std::uint8_t, kCompiledBlockerHeaderBytes> bytes{};
  std::memcpy(bytes.data(), out.data(), bytes.size());
  return bytes;
}

std::optional<CompiledBlockerHeader> decode_compiled_blocker_header(std::span<const std::uint8_t> bytes) {
  // Longer input is accepted and its tail ignored, which lets a whole file be passed in.
  if (bytes.size() < kCompiledBlockerHeaderBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), kCompiledBlockerHeaderBytes);
  const std::string_view digested = text.substr(0, compiled_file::kDigestedHeaderBytes);
  // With the length fixed and the digest matching, the unconditional reads below stay inside the
  // 256 bytes, of which they use 200.
  const Digest own = detail::sha256(digested);
  if (!std::equal(own.begin(), own.end(), bytes.begin() + compiled_file::kDigestedHeaderBytes)) return std::nullopt;
  base::ByteReader in(digested);
  if (in.take(compiled_file::kMagic.size()) != compiled_file::kMagic) return std::nullopt;
  if (in.u32() != kCompiledBlockerFormat || in.u32() != kCompiledBlockerHeaderBytes || in.u32() != 0 ||
      in.u32() != 0) {
    return std::nullopt;
  }
  CompiledBlockerHeader header;
  header.body_bytes = in.u64();
  in.copy_to(header.sources);
  in.copy_to(header.limits);
  in.copy_to(header.body);
  in.copy_to(header.artifact);
  // Braces evaluate their elements from left to right, so the counts are read in file order.
  // Parentheses would leave the order of the five calls open.
  header.counts = FilterRuleCounts{in.u64(), in.u64(), in.u64(), in.u64(), in.u64()};
  const std::string_view rest = in.take(in.left());
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return c != '\0'; })) return std::nullopt;
  // Limiting the body size here also limits what load_cached_filter_lists goes on to allocate,
  // since it derives its read limit from this field. The artifact digest is computed again to show
  // that the other three belong together.
  if (header.body_bytes > kMaxCompiledBlockerBodyBytes ||
      header.artifact != compiled_blocker_artifact_digest(header.sources, header.limits, header.body)) {
    return std::nullopt;
  }
  return header;
}

std::string encode_compiled_blocker_file(const CompiledFilterLists& compiled, const BlockerLimits& limits) {
  static const std::vector<GenericCosmeticRule> kNoGenericRules;
  const FilterIndex empty;
  // A missing index or cosmetic policy is written as an empty one, so the two cases look alike in
  // the file.
  const FilterIndex& index = compiled.index ? *compiled.index : empty;
  const auto& generic_rules =
      compiled.cosmetics.policy ? compiled.cosmetics.policy->generic_rules : kNoGenericRules;
  const std::string body = compiled_file::encode_body(index, generic_rules);
  CompiledBlockerHeader header;
  header.body_bytes = body.size();
  header.sources = compiled.digest;
  header.limits = blocker_limits_digest(limits);
  header.body = detail::sha256(body);
  header.artifact = compiled_blocker_artifact_digest(header.sources, header.limits, header.body);
  header.counts = compiled.counts;
  const auto head = encode_compiled_blocker_header(header);
  std::string file(reinterpret_cast<const char*>(head.data()), head.size());
  file += body;
  return file;
}

std::optional<CompiledFilterLists> decode_compiled_blocker_file(std::string_view bytes) {
  const auto header = decode_compiled_blocker_header(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The subtraction cannot wrap, because the header decoder has already refused input shorter than
  // a header. The lengths must be equal: a cut-off body and trailing bytes both fail.
  if (!header || bytes.size() - kCompiledBlockerHeaderBytes != header->body_bytes) return std::nullopt;
  const std::string_view body = bytes.substr(kCompiledBlockerHeaderBytes);
  // Checked before decoding, so accidental damage is found before the body is interpreted.
  if (detail::sha256(body) != header->body) return std::nullopt;
  FilterIndex index;
  std::vector<GenericCosmeticRule> generic_rules;
  if (!compiled_file::decode_body(body, index, generic_rules)) return std::nullopt;
  CompiledFilterLists compiled;
  assemble_filter_lists(compiled, std::move(index), std::move(generic_rules));
  // The counts and the source digest are not part of the body; they are taken from the header once
  // the lists are assembled.
  compiled.counts = header->counts;
  compiled.digest = header->sources;
  return compiled;
}

std::optional<std::filesystem::path> compiled_blocker_root(const std::filesystem::path& application_folder) {
  auto root = application_folder / std::string(kCompiledBlockerFolder);
  // Refuses a relative path and a folder directly below the filesystem's root: "/cache" has "/" as
  // its parent and gives nothing, while "/data/cache" is accepted.
  if (!root.is_absolute() || !root.has_parent_path() || root.parent_path() == root.root_path()) return std::nullopt;
  return root;
}

// Lists the artifacts by their headers alone, current before previous. When neither header is
// readable the result is empty as an optional, not an empty list.
std::optional<std::vector<Digest>> cached_blocker_artifact_digests(const std::filesystem::path& root) {
  if (!compiled_file::is_real_folder(root)) return std::nullopt;
  std::vector<Digest> digests;
  for (const auto name : {kCompiledBlockerCurrent, kCompiledBlockerPrevious}) {
    if (const auto header = compiled_file::read_header_of(root / std::string(name))) {
      digests.push_back(header->artifact);
    }
  }
  if (digests.empty()) return std::nullopt;
  return digests;
}

std::optional<CompiledFilterLists> load_cached_filter_lists(const std::filesystem::path& root, const Digest& sources,
                                                            const BlockerLimits& limits) {
  if (!compiled_file::is_real_folder(root)) return std::nullopt;
  const Digest wanted_limits = blocker_limits_digest(limits);
  for (const auto name : {kCompiledBlockerCurrent, kCompiledBlockerPrevious}) {
    const auto path = root / std::string(name);
    // The header first: a file of other lists is not read whole.
    const auto header = compiled_file::read_header_of(path);
    // Both digests must match, so lists compiled from the same sources under other limits are not
    // used.
    if (!header || header->sources != sources || header->limits != wanted_limits) continue;
    // The limit is the exact size that the header promises, so a longer file is refused before its
    // content is read.
    const auto bytes = compiled_file::read_regular_file(path, kCompiledBlockerHeaderBytes + header->body_bytes);
    if (!bytes) continue;
    auto compiled = decode_compiled_blocker_file(*bytes);
    // The path was opened a second time for the full read and may name another file by then, so
    // the sources are compared again. A file that fails here or above does not end the search: the
    // previous one is still tried.
    if (compiled && compiled->digest == sources) return compiled;
  }
  return std::nullopt;
}

bool store_cached_filter_lists(const std::filesystem::path& root, const CompiledFilterLists& compiled,
                               const BlockerLimits& limits) {
  // Creates just the last folder, open to its owner alone, so the parent must exist. EEXIST is
  // also reported for a file or a link of that name, which the next check refuses.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!compiled_file::is_real_folder(root)) return false;
  const auto current = root / std::string(kCompiledBlockerCurrent);
  const auto previous = root / std::string(kCompiledBlockerPrevious);
  // Stands in the same folder as the current file, because a rename replaces its target in one
  // step only within a filesystem.
  auto fresh = current;
  fresh += std::string(compiled_file::kFreshSuffix);
  const std::string bytes = encode_compiled_blocker_file(compiled, limits);
  {
    // O_TRUNC lets a leftover from an interrupted store be overwritten.
    compiled_file::Descriptor fd(
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return false;
    // The content must be on disk before the rename, or a power loss could leave the new name on
    // an incomplete file. Releasing the descriptor into close lets its result be checked without
    // the destructor closing it again; if the write or the sync fails, the destructor does the
    // closing.
    if (!compiled_file::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      ::unlink(fresh.c_str());
      return false;
    }
  }
  // The old current stays as the previous lists; a missing or damaged one leaves the previous as it was.
  if (compiled_file::read_header_of(current) && ::rename(current.c_str(), previous.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  // Between the two renames there may be no current file. If the process stops there, loading
  // still finds the old lists under the previous name.
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  // False at this point means that the folder could not be synced; the new file is already in
  // place under its final name.
  return compiled_file::sync_folder(root);
}

}  // namespace nomvel::core::blocker
