#pragma once
// Scripts and style sheets injected into pages, checked as a whole set before the page engine sees any of them:
// counts, sizes, embedded NUL bytes, each script in its owner's world, unique keys, and byte budgets per owner and for
// the set. The engine host adds limits of its own and reports its refusals with the same enumerations.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/injection.hpp"

namespace nomvel::core {

inline constexpr std::size_t kUserContentMaxScripts = 256;
inline constexpr std::size_t kUserContentMaxStyles = 256;
inline constexpr std::uint64_t kUserScriptMaxSourceBytes = 2'097'152;
inline constexpr std::uint64_t kUserStyleMaxSourceBytes = 262'144;
inline constexpr std::uint64_t kUserContentMaxSourceBytes = 16'777'216;
inline constexpr std::uint64_t kUserContentMaxRetainedBytes = 33'554'432;
inline constexpr std::uint64_t kOwnerMaxScripts = 64;
inline constexpr std::uint64_t kOwnerMaxStyles = 64;
inline constexpr std::uint64_t kOwnerMaxSourceBytes = 4'194'304;
inline constexpr std::uint64_t kOwnerMaxRetainedBytes = 16'777'216;

using SharedSource = std::shared_ptr<const std::string>;

struct UserScriptOwnerKind {
  struct Userscript {
    ids::UserscriptId id;
    friend bool operator==(const Userscript&, const Userscript&) = default;
  };
  struct Extension {
    std::array<std::uint8_t, 16> id{};  // the extension's 128-bit identifier
    friend bool operator==(const Extension&, const Extension&) = default;
  };
  std::variant<Userscript, Extension> value;
  friend bool operator==(const UserScriptOwnerKind&, const UserScriptOwnerKind&) = default;
};

struct UserScriptOwner {
  struct Principal {
    UserScriptOwnerKind kind;
    friend bool operator==(const Principal&, const Principal&) = default;
  };
  // The browser itself.
  struct Builtin {
    friend bool operator==(const Builtin&, const Builtin&) = default;
  };
  std::variant<Principal, Builtin> value;

  static UserScriptOwner builtin() { return {Builtin{}}; }
  static UserScriptOwner userscript(ids::UserscriptId id) { return {Principal{{UserScriptOwnerKind::Userscript{id}}}}; }
  static UserScriptOwner extension(std::array<std::uint8_t, 16> id) {
    return {Principal{{UserScriptOwnerKind::Extension{id}}}};
  }
  friend bool operator==(const UserScriptOwner&, const UserScriptOwner&) = default;
};

// Unique across the scripts and the styles of a set.
struct UserScriptKey {
  UserScriptOwner owner;
  ids::ScriptId id;
  friend bool operator==(const UserScriptKey&, const UserScriptKey&) = default;
};

struct UserScriptEntry {
  UserScriptOwner owner;
  // The world the script runs in: `Builtin` for the browser's own, a principal's own world otherwise.
  UserScriptOwner world;
  SharedSource source;  // null counts as empty
  ids::ScriptId id;
  InjectionGrant grant;
  // Checked by the engine host against what its page engine supports; not read here.
  std::uint8_t run_at = 0;
  std::uint8_t frame_target = 0;
};

// A style sheet has no world.
struct UserStyleEntry {
  UserScriptOwner owner;
  SharedSource source;  // null counts as empty
  ids::ScriptId id;
  InjectionGrant grant;
};

struct UserContentSet {
  std::vector<UserScriptEntry> scripts;
  std::vector<UserStyleEntry> styles;
};

// The first five are given here; the rest only by the engine host.
enum class UserScriptRefusalReason : std::uint8_t {
  EmptySource,
  SourceTooLarge,
  EmbeddedNul,
  OwnerWorldMismatch,
  DuplicateId,
  UnsupportedWorld,
  UnsupportedRunAt,
  UnsupportedFrameTarget,
  UnsupportedMatchSet,
  HostOnlyOwner,
  InvalidScope,
  ProtectedRegistration,
};

// The names of the reasons, in their order ("EmptySource", ..., "ProtectedRegistration").
std::string_view user_script_refusal_reason_name(UserScriptRefusalReason reason);

struct UserScriptRefusal {
  UserScriptKey registration;
  UserScriptRefusalReason reason = UserScriptRefusalReason::EmptySource;
  friend bool operator==(const UserScriptRefusal&, const UserScriptRefusal&) = default;
};

// `TooManyScripts`, `TooManyStyles`, `TotalSourceTooLarge`, `TotalRetainedTooLarge`, `OwnerBudgetExceeded` and
// `Scripts` are given here; the rest only by the engine host.
enum class UserContentErrorKind : std::uint8_t {
  StaleGeneration,
  TooManyScripts,
  TooManyStyles,
  TooManyScopes,
  ReservedScope,
  TotalSourceTooLarge,
  TotalRetainedTooLarge,
  OwnerBudgetExceeded,
  ProcessBudgetExceeded,
  Scripts,
  NativeInstallation,
  NativeCleanup,
  UnsupportedPlatform,
};

struct UserContentError {
  UserContentErrorKind kind = UserContentErrorKind::Scripts;
  std::vector<UserScriptRefusal> refusals;  // `Scripts` only: every faulty entry, in the order found
  friend bool operator==(const UserContentError&, const UserContentError&) = default;
};

// The kinds' names, in their order ("StaleGeneration", ..., "UnsupportedPlatform").
std::string_view user_content_error_kind_name(UserContentErrorKind kind);

// The debug texts that refusals are logged and reported with: record names with their fields in braces, a payload
// in parentheses, lists in brackets. "Builtin"; "Principal(Userscript(UserscriptId(01...)))" or
// "Principal(Extension(" and the id's 32 lower-case hexadecimal digits "))"; "UserScriptKey { owner: Builtin, id:
// ScriptId(01...) }"; "UserScriptRefusal { registration: <key>, reason: EmptySource }"; a kind by its name alone,
// `Scripts` as "Scripts([<refusal>, <refusal>])".
std::string debug_text(const UserScriptOwner& owner);
std::string debug_text(const UserScriptKey& key);
std::string debug_text(const UserScriptRefusal& refusal);
std::string debug_text(const UserContentError& error);

// Running totals of one owner inside a check.
struct OwnerUsage {
  std::uint64_t scripts = 0;
  std::uint64_t styles = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t retained_bytes = 0;
};

std::expected<void, UserContentError> check_user_content_set(const UserContentSet& set);

// Source length + grant estimate + 256; nothing when the sum overflows 64 bits.
std::optional<std::uint64_t> script_retained_bytes(const UserScriptEntry& script);
// 6 × source length + grant estimate + 768; nothing when the result overflows 64 bits.
std::optional<std::uint64_t> style_retained_bytes(const UserStyleEntry& style);
// Both estimates over all scripts, then all styles; nothing when a sum overflows. The engine host checks its
// process-wide budget with it.
std::optional<std::uint64_t> user_content_retained_bytes(const UserContentSet& set);

}  // namespace nomvel::core
