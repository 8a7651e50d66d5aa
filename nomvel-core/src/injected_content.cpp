/*
 * Checks a set of user scripts and styles against size, count and memory budgets, and turns the
 * outcome into readable text. The check walks the scripts, then the styles, feeding both into one
 * accumulator that keeps totals, usage per owner and the keys seen so far. Faults of single
 * entries are gathered into one list, while an exceeded budget is reported alone. The memory
 * figures are estimates computed from source sizes and grants, with overflow reported instead of
 * wrapping.
 */
#include "nomvel/core/injected_content.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "nomvel/core/routines.hpp"
#include <unordered_map>
#include <unordered_set>

namespace nomvel::core {
namespace {

using Kind = UserContentErrorKind;
using Reason = UserScriptRefusalReason;

// Adds into `total`; false (total untouched) when the sum would not fit 64 bits.
bool checked_add(std::uint64_t& total, std::uint64_t amount) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total, amount, &sum)) return false;
  total = sum;
  return true;
}

// A null source reads as empty, so it is later refused as EmptySource. The view borrows from the
// shared string and must not outlive it.
std::string_view source_of(const SharedSource& source) { return source ? std::string_view(*source) : std::string_view(); }

struct OwnerHash {
  // Must stay in step with the owner's kinds: std::get throws on a kind other than the two handled
  // here, and a throw out of a noexcept function ends the process.
  std::size_t operator()(const UserScriptOwner& owner) const noexcept {
    const auto* principal = std::get_if<UserScriptOwner::Principal>(&owner.value);
    if (!principal) return 0x51ED27A3u;
    if (const auto* u = std::get_if<UserScriptOwnerKind::Userscript>(&principal->kind.value))
      return std::hash<ids::UserscriptId>{}(u->id);
    const auto& bytes = std::get<UserScriptOwnerKind::Extension>(principal->kind.value).id;
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ^
           0x2545F491u;
  }
};

struct KeyHash {
  std::size_t operator()(const UserScriptKey& key) const noexcept {
    // The owner hash is multiplied before the xor, so owner and id do not enter the result
    // symmetrically.
    return OwnerHash{}(key.owner) * 0x9E3779B97F4A7C15ull ^ std::hash<ids::ScriptId>{}(key.id);
  }
};

std::optional<std::uint64_t> retained_estimate(std::uint64_t source_part, const InjectionGrant& grant,
                                               std::uint64_t overhead) {
  // A grant estimate that has saturated at the 64-bit maximum ends up as null here, because adding
  // the nonzero overhead must overflow.
  std::uint64_t bytes = source_part;
  if (!checked_add(bytes, grant_retained_bytes(grant)) || !checked_add(bytes, overhead)) return std::nullopt;
  return bytes;
}

std::optional<Reason> source_fault(std::string_view source, std::uint64_t limit) {
  // Reports one fault at most. A source of exactly the limit passes, and an oversized one is never
  // searched for a NUL.
  if (source.empty()) return Reason::EmptySource;
  if (source.size() > limit) return Reason::SourceTooLarge;
  if (source.find('\0') != std::string_view::npos) return Reason::EmbeddedNul;
  return std::nullopt;
}

// Running state for one check: call entry for each script and style, then finish once, because
// finish moves the refusals out.
class SetCheck {
 public:
  explicit SetCheck(const UserContentSet& set) { seen_.reserve(set.scripts.size() + set.styles.size()); }

  // One script or style, in walk order. Budget overflows end the whole check (the error is returned); entry faults
  // are collected: the source, then the world (scripts only), then the key.
  std::optional<Kind> entry(const UserScriptOwner& owner, ids::ScriptId id, std::string_view source,
                            std::optional<std::uint64_t> estimate, std::uint64_t source_limit, bool is_script,
                            bool wrong_world) {
    // Only a 64-bit overflow stops the walk here; the actual limits are compared in finish, once
    // the sums are complete.
    if (!checked_add(total_source_, source.size())) return Kind::TotalSourceTooLarge;
    if (!estimate || !checked_add(total_retained_, *estimate)) return Kind::TotalRetainedTooLarge;
    // The first entry of an owner creates its usage record.
    OwnerUsage& usage = owners_[owner];
    std::uint64_t& count = is_script ? usage.scripts : usage.styles;
    // Stops at the maximum, since wrapping to 0 would make a huge count look small.
    if (count != UINT64_MAX) ++count;
    if (!checked_add(usage.source_bytes, source.size()) || !checked_add(usage.retained_bytes, *estimate))
      return Kind::OwnerBudgetExceeded;

    const UserScriptKey key{owner, id};
    // The three tests are independent, so a script with an empty source, the wrong world and a
    // repeated key yields three refusals.
    if (const auto fault = source_fault(source, source_limit)) refusals_.push_back({key, *fault});
    if (wrong_world) refusals_.push_back({key, Reason::OwnerWorldMismatch});
    // The first entry with a key is accepted and later ones are refused. Scripts and styles share
    // the set, so a style that repeats a script's owner and id is a duplicate too.
    if (!seen_.insert(key).second) refusals_.push_back({key, Reason::DuplicateId});
    return std::nullopt;
  }

  std::expected<void, UserContentError> finish() {
    // The order sets the priority: whole-set totals, then owner budgets, then collected refusals.
    // Values equal to a limit pass.
    if (total_source_ > kUserContentMaxSourceBytes) return fail(Kind::TotalSourceTooLarge);
    if (total_retained_ > kUserContentMaxRetainedBytes) return fail(Kind::TotalRetainedTooLarge);
    // The map's order is unspecified, which does not matter because the error does not name the
    // owner.
    for (const auto& [owner, usage] : owners_) {
      if (usage.scripts > kOwnerMaxScripts || usage.styles > kOwnerMaxStyles ||
          usage.source_bytes > kOwnerMaxSourceBytes || usage.retained_bytes > kOwnerMaxRetainedBytes)
        return fail(Kind::OwnerBudgetExceeded);
    }
    if (!refusals_.empty()) return std::unexpected(UserContentError{Kind::Scripts, std::move(refusals_)});
    return {};
  }

  static std::unexpected<UserContentError> fail(Kind kind) { return std::unexpected(UserContentError{kind, {}}); }

 private:
  std::unordered_set<UserScriptKey, KeyHash> seen_;
  std::unordered_map<UserScriptOwner, OwnerUsage, OwnerHash> owners_;
  std::vector<UserScriptRefusal> refusals_;
  std::uint64_t total_source_ = 0;
  std::uint64_t total_retained_ = 0;
};

// A name's position must equal the numeric value of its enumerator. Raising the array size without
// adding a name compiles and leaves an empty text at the end.
constexpr std::array<std::string_view, 12> kRefusalReasonNames{
    "EmptySource",           "SourceTooLarge",        "EmbeddedNul",          "OwnerWorldMismatch",
    "DuplicateId",           "UnsupportedWorld",      "UnsupportedRunAt",     "UnsupportedFrameTarget",
    "UnsupportedMatchSet",   "HostOnlyOwner",         "InvalidScope",         "ProtectedRegistration",
};

constexpr std::array<std::string_view, 13> kErrorKindNames{
    "StaleGeneration",       "TooManyScripts",        "TooManyStyles",         "TooManyScopes",
    "ReservedScope",         "TotalSourceTooLarge",   "TotalRetainedTooLarge", "OwnerBudgetExceeded",
    "ProcessBudgetExceeded", "Scripts",               "NativeInstallation",    "NativeCleanup",
    "UnsupportedPlatform",
};

}  // namespace

std::string_view user_script_refusal_reason_name(UserScriptRefusalReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  // A value beyond the table gives "Unknown" instead of reading past its end.
  return index < kRefusalReasonNames.size() ? kRefusalReasonNames[index] : std::string_view("Unknown");
}

std::string_view user_content_error_kind_name(UserContentErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kErrorKindNames.size() ? kErrorKindNames[index] : std::string_view("Unknown");
}

std::string debug_text(const UserScriptOwner& owner) {
  const auto* principal = std::get_if<UserScriptOwner::Principal>(&owner.value);
  if (!principal) return "Builtin";
  if (const auto* u = std::get_if<UserScriptOwnerKind::Userscript>(&principal->kind.value))
    return "Principal(Userscript(" + u->id.diagnostic() + "))";
  const auto& extension = std::get<UserScriptOwnerKind::Extension>(principal->kind.value);
  return "Principal(Extension(" + hex_lower(extension.id) + "))";
}

std::string debug_text(const UserScriptKey& key) {
  return "UserScriptKey { owner: " + debug_text(key.owner) + ", id: " + key.id.diagnostic() + " }";
}

std::string debug_text(const UserScriptRefusal& refusal) {
  return "UserScriptRefusal { registration: " + debug_text(refusal.registration) +
         ", reason: " + std::string(user_script_refusal_reason_name(refusal.reason)) + " }";
}

std::string debug_text(const UserContentError& error) {
  std::string text(user_content_error_kind_name(error.kind));
  // Only the Scripts kind prints a list; for other kinds the bare name is the whole text.
  if (error.kind != Kind::Scripts) return text;
  text += "([";
  for (std::size_t i = 0; i < error.refusals.size(); ++i) {
    if (i > 0) text += ", ";
    text += debug_text(error.refusals[i]);
  }
  text += "])";
  return text;
}

std::optional<std::uint64_t> script_retained_bytes(const UserScriptEntry& script) {
  // A 1,000-byte source with a grant estimated at 353 bytes comes to 1,000 + 353 + 256 = 1,609.
  return retained_estimate(source_of(script.source).size(), script.grant, 256);
}

std::optional<std::uint64_t> style_retained_bytes(const UserStyleEntry& style) {
  std::uint64_t scaled = 0;
  // Styles count six times their source size, so the product needs its own overflow test. A
  // 1,000-byte source with a 353-byte grant comes to 6,000 + 353 + 768 = 7,121.
  if (__builtin_mul_overflow(std::uint64_t{6}, std::uint64_t{source_of(style.source).size()}, &scaled))
    return std::nullopt;
  return retained_estimate(scaled, style.grant, 768);
}

// Null means that an entry or the sum did not fit 64 bits. No budget is applied here.
std::optional<std::uint64_t> user_content_retained_bytes(const UserContentSet& set) {
  std::uint64_t total = 0;
  for (const auto& script : set.scripts) {
    const auto bytes = script_retained_bytes(script);
    if (!bytes || !checked_add(total, *bytes)) return std::nullopt;
  }
  for (const auto& style : set.styles) {
    const auto bytes = style_retained_bytes(style);
    if (!bytes || !checked_add(total, *bytes)) return std::nullopt;
  }
  return total;
}

// Entry faults are collected and never stop the walk; a count or budget failure ends the check and drops them.
std::expected<void, UserContentError> check_user_content_set(const UserContentSet& set) {
  // The counts are tested first, so an oversized set is refused before memory is reserved for its
  // keys.
  if (set.scripts.size() > kUserContentMaxScripts) return SetCheck::fail(Kind::TooManyScripts);
  if (set.styles.size() > kUserContentMaxStyles) return SetCheck::fail(Kind::TooManyStyles);

  SetCheck check(set);
  for (const auto& script : set.scripts) {
    // A script's world must equal its owner. The style loop below passes false because there is no
    // world to compare.
    if (auto error = check.entry(script.owner, script.id, source_of(script.source), script_retained_bytes(script),
                                 kUserScriptMaxSourceBytes, true, script.world != script.owner))
      return SetCheck::fail(*error);
  }
  for (const auto& style : set.styles) {
    if (auto error = check.entry(style.owner, style.id, source_of(style.source), style_retained_bytes(style),
                                 kUserStyleMaxSourceBytes, false, false))
      return SetCheck::fail(*error);
  }
  return check.finish();
}

}  // namespace nomvel::core
