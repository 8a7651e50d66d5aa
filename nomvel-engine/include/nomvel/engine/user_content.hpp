#pragma once
// The user content the engine host keeps: the user scripts and styles of each owner as one list of injection
// entries (each style turned into a script that adds it to the page), with the retained-memory charge that the
// core's estimate gives the set. Content is checked first (the core's bounds, then the scopes reserved for the
// engine's own page scripts); the charge of checked content always fits 64 bits.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "nomvel/core/injected_content.hpp"
#include "nomvel/engine/hash_keys.hpp"

namespace nomvel::engine {

inline constexpr std::string_view kStyleWrapperHead = "(function(){var css=";
inline constexpr std::string_view kStyleWrapperTail =
    ";function add(){var s=document.createElement('style');s.textContent=css;(document.head||document."
    "documentElement).appendChild(s)}if(document.head||document.documentElement){add()}else{new MutationObserver("
    "function(_,o){if(document.documentElement){o.disconnect();add()}}).observe(document,{childList:true})}})()";
inline constexpr std::string_view kBoundedChargeInvariant =
    "validated user content has a bounded retained-memory charge";

// A script or style whose scope is reserved for the engine's built-in page scripts.
struct ReservedScopeProblem {
  core::UserScriptKey entry;
  std::string scope;
  core::UserScriptRefusalReason reason = core::UserScriptRefusalReason::InvalidScope;
  friend bool operator==(const ReservedScopeProblem&, const ReservedScopeProblem&) = default;
};

// The reserved-scope check of the view-construction side, which knows the built-in page scripts.
class ReservedScopeCheck {
 public:
  virtual ~ReservedScopeCheck() = default;
  // One problem per reserved script or style; empty when there is none.
  virtual std::vector<ReservedScopeProblem> find_reserved_scope_problems(
      std::span<const core::UserScriptEntry> scripts, std::span<const core::UserStyleEntry> styles) = 0;
};

// The problems of the scripts, then those of the styles; nothing when there is none.
std::optional<std::vector<ReservedScopeProblem>> validate_user_content(const core::UserContentSet& content,
                                                                       ReservedScopeCheck& check);
// The problems as the script-level refusal they are.
core::UserContentError scripts_refusal(const std::vector<ReservedScopeProblem>& problems);

// What the page engine installs: scripts for new documents, run when each document is created, either in every
// frame a document reaches or in the main frame only, on every address. An entry asking for another run time or
// frame target, or whose grant is not exactly all URLs, cannot be installed as it asks: it would run where it was
// not granted. A style is installed as a script run at document creation in every frame.
inline constexpr std::uint8_t kRunAtDocumentCreated = 2;
inline constexpr std::uint8_t kEveryFrame = 0;
inline constexpr std::uint8_t kMainFrameOnly = 1;
// One refusal per unsupported request of each entry, the scripts first, in the order of the reasons; none when the
// engine can install every entry.
std::vector<core::UserScriptRefusal> unsupported_user_content(const core::UserContentSet& content);

// The global owner (the initial content of the installation) or an owner named by a 128-bit key.
struct UserContentOwnerKey {
  struct Global {
    friend bool operator==(const Global&, const Global&) = default;
  };
  struct Owner {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  std::variant<Global, Owner> value;

  static UserContentOwnerKey global() { return {Global{}}; }
  static UserContentOwnerKey owner(std::uint64_t high, std::uint64_t low) { return {Owner{high, low}}; }
  friend bool operator==(const UserContentOwnerKey&, const UserContentOwnerKey&) = default;
};

// One injection entry: a user script as it is, or a style turned into its wrapper script; identity, grant and
// flags are kept from the record.
struct InjectionEntry {
  core::UserScriptOwner owner;
  core::UserScriptOwner world;
  core::SharedSource source;
  core::ids::ScriptId id;
  core::InjectionGrant grant;
  std::uint8_t run_at = 0;
  std::uint8_t frame_target = 0;
  bool from_style = false;
};

struct UserContentRegistration {
  std::vector<InjectionEntry> entries;  // the scripts in order, then the styles in order
  std::uint64_t generation = 0;
  std::uint64_t charge = 0;
};

// Hashed with keys of its own, drawn when the table is made.
struct UserContentOwnerHash {
  HashKeys keys;
  std::size_t operator()(const UserContentOwnerKey& key) const noexcept;
};
using UserContentTable = std::unordered_map<UserContentOwnerKey, UserContentRegistration, UserContentOwnerHash>;
UserContentTable new_user_content_table();

// The wrapper script of one style: the head, the text as a JSON string literal, the tail.
std::string style_injection_source(std::string_view style_text);

// Stores the registration of checked content under `owner`, replacing (and dropping) the one stored there. The
// charge is the core's retained-memory estimate of the set; nothing is stored, and `kBoundedChargeInvariant` is
// the answer, when that estimate does not fit 64 bits (content that skipped the core's check).
std::expected<void, std::string_view> charge_user_content(UserContentTable& table, UserContentOwnerKey owner,
                                                          std::uint64_t generation,
                                                          const core::UserContentSet& content);

// The owner (the all-zero owner is reserved) and the scope its content applies to, each two words.
struct UserContentScopeKey {
  core::Ulid owner;
  core::Ulid scope;
  friend constexpr auto operator<=>(const UserContentScopeKey&, const UserContentScopeKey&) = default;
};

// The host's tables of scoped content. A revision stays recorded once accepted, also when a later step refuses the
// content; the registrations and charge then stay those of the scope's previous content.
struct UserContentScopes {
  std::map<UserContentScopeKey, std::uint64_t> revisions;  // at most 64 scopes
  std::map<UserContentScopeKey, std::uint64_t> charges;
  std::map<UserContentScopeKey, UserContentTable> registrations;
};

}  // namespace nomvel::engine
