/*
 * Turns script source into checked records, and records into a sorted catalog with limits on count
 * and total size. New and stored sources both pass through load_userscript_source, which checks
 * size and digest before parsing, so the metadata and capabilities it returns come from the very
 * text the record holds. A proposed change is checked by building such a record and dropping it.
 * find_userscript depends on the order that build_userscript_catalog sets up. Refusals come back
 * as a UserscriptError, while a failed hash computation throws.
 */
#include "nomvel/core/userscripts/catalog.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

namespace nomvel::core::userscripts {
namespace {

template <class T>
std::unexpected<UserscriptError> catalog_failure(T alternative) {
  return std::unexpected(UserscriptError{std::move(alternative)});
}

// A null handle reads as empty text, so a missing source is refused further on like an empty one
// instead of being dereferenced.
std::string_view source_of(const SharedSource& source) { return source ? std::string_view(*source) : std::string_view(); }

// The new source of a create or replace; null for the kinds that carry none.
const SharedSource* new_source_of(const UserscriptMutation& change) {
  // The returned pointer aims into the change itself and is good only while that change lives and
  // keeps the same alternative.
  if (const auto* create = std::get_if<UserscriptMutation::Create>(&change.value)) return &create->source;
  if (const auto* replace = std::get_if<UserscriptMutation::ReplaceSource>(&change.value)) return &replace->source;
  return nullptr;
}

}  // namespace

// The tag bytes and then the source go through one SHA-256 run. Changing the tag or the order
// would make digests stored earlier fail the comparison in load_userscript_source.
SourceDigest hash_userscript_source(std::string_view source) {
  SourceDigest digest{};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int length = 0;
  // Only allocation can fail here. Failing like any other allocation keeps a made-up digest from ever being stored.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kSourceDigestTag.data(), kSourceDigestTag.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), source.data(), source.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1)
    throw std::bad_alloc();
  return digest;
}

std::expected<UserscriptRecord, UserscriptError> load_userscript_source(ids::UserscriptId id, std::int64_t revision,
                                                                        bool enabled, std::uint32_t metadata_format,
                                                                        SharedSource source,
                                                                        const SourceDigest& stored_digest) {
  // The format comes first, so that text stored under another format is not judged by this
  // parser's rules.
  if (metadata_format != kMetadataFormat) return catalog_failure(UserscriptError::UnsupportedMetadataFormat{metadata_format});
  const auto text = source_of(source);
  // Checking the size before hashing bounds the work spent on a stored text.
  if (text.size() > kUserscriptMaxSourceBytes) return catalog_failure(UserscriptError::SourceTooLarge{text.size()});
  const auto digest = hash_userscript_source(text);
  // Comparing before parsing reports altered text as a mismatch, not as whatever header error the
  // alteration caused.
  if (digest != stored_digest) return catalog_failure(UserscriptError::DigestMismatch{id});
  auto metadata = parse_userscript_metadata(text);
  if (!metadata) return catalog_failure(UserscriptError::Metadata{std::move(metadata.error())});
  // Must run before the return statement, which moves the metadata away.
  auto capabilities = userscript_capabilities(*metadata);
  return UserscriptRecord{id,
                          revision,
                          enabled,
                          metadata_format,
                          std::move(source),
                          digest,
                          std::move(*metadata),
                          std::move(capabilities)};
}

std::expected<UserscriptRecord, UserscriptError> new_userscript_record(ids::UserscriptId id, std::int64_t revision,
                                                                       bool enabled, SharedSource source) {
  // Computed in its own statement because the next one moves the source, and the order in which
  // arguments are evaluated is not fixed.
  const auto digest = hash_userscript_source(source_of(source));
  return load_userscript_source(id, revision, enabled, kMetadataFormat, std::move(source), digest);
}

std::expected<void, UserscriptError> check_userscript_change(const UserscriptMutation& change) {
  const auto* source = new_source_of(change);
  if (!source) return {};
  // The generic lambda compiles only while each kind of change has a member called id, all of one
  // type.
  const auto& id = std::visit([](const auto& c) { return c.id; }, change.value);
  // The revision does not take part in the check.
  auto record = new_userscript_record(id, 1, true, *source);
  if (!record) return std::unexpected(std::move(record.error()));
  return {};
}

// A cheap test without hashing or parsing. Passing it does not mean that check_userscript_change
// accepts the header.
bool check_userscript_change_source(const UserscriptMutation& change) {
  const auto* source = new_source_of(change);
  if (!source) return true;
  const auto text = source_of(*source);
  return !text.empty() && text.size() <= kUserscriptMaxSourceBytes && text.find('\0') == std::string_view::npos;
}

std::expected<UserscriptCatalog, UserscriptError> build_userscript_catalog(std::int64_t revision,
                                                                           std::vector<UserscriptRecord> records) {
  if (records.size() > kCatalogMaxScripts) return catalog_failure(UserscriptError::TooManyScripts{records.size()});
  // Identifier values and their canonical texts sort alike.
  std::sort(records.begin(), records.end(),
            [](const UserscriptRecord& a, const UserscriptRecord& b) { return a.id < b.id; });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    total += source_of(records[i].source).size();
    // The reported total is the running sum up to the record that crossed the limit, not the size
    // of the whole list.
    if (total > kCatalogMaxSourceBytes) return catalog_failure(UserscriptError::CatalogTooLarge{total});
    // Sorting has put equal identifiers side by side, so one look back finds them: 5, 2, 5 becomes
    // 2, 5, 5 and the third record is refused.
    if (i > 0 && records[i].id == records[i - 1].id) return catalog_failure(UserscriptError::DuplicateId{records[i].id});
  }
  return UserscriptCatalog{revision, std::move(records), total};
}

// The result points into catalog.scripts and dangles once that vector changes or goes away.
const UserscriptRecord* find_userscript(const UserscriptCatalog& catalog, ids::UserscriptId id) {
  const auto it = std::lower_bound(catalog.scripts.begin(), catalog.scripts.end(), id,
                                   [](const UserscriptRecord& r, ids::UserscriptId key) { return r.id < key; });
  // The search lands on the first identifier not below the key, which may be a larger one: looking
  // for 4 in 2, 5, 9 stops at 5 and gives null.
  return it != catalog.scripts.end() && it->id == id ? &*it : nullptr;
}

}  // namespace nomvel::core::userscripts
