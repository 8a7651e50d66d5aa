#pragma once
// A profile's content-style policy (its personal site settings: the sites where blocking is paused and their style
// sheets) as the engine takes it in on the UI thread. A policy replaces the profile's stored one only when it is
// newer, or the very same one sent again; then every view of the profile inspects its styles anew and the profile's
// scriptlet program is put on every view again. The caller hears success once the program is on every view, or at
// the program's deadline, whichever comes first; a refused policy answers failure at once.

#include <cstddef>
#include <functional>
#include <vector>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_content_policy.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

struct ContentStyleHost;
struct ScriptletHost;

// At most this many profiles hold a policy.
inline constexpr std::size_t kStylePolicyProfileLimit = 64;

using StylePolicyReply = std::move_only_function<void(bool)>;

struct StylePolicyHost {
  explicit StylePolicyHost(ContentStyleHost& styles, ScriptletHost* scriptlets = nullptr,
                           const ViewKeySet* tombstoned = nullptr)
      : styles(styles), scriptlets(scriptlets), tombstoned(tombstoned) {}
  StylePolicyHost(const StylePolicyHost&) = delete;
  StylePolicyHost& operator=(const StylePolicyHost&) = delete;

  ContentStyleHost& styles;  // its per-profile settings hold the policy
  ScriptletHost* scriptlets;
  const ViewKeySet* tombstoned;
  // The callers waiting until the profile's program is on every view.
  ViewKeyMap<std::vector<StylePolicyReply>> acks;
};

// The policy update of a profile. A null policy, a tombstoned profile, or a 65th profile is refused; with a stored
// policy a lower revision is refused, and an equal one unless its content is equal.
void apply_profile_style_policy_task(StylePolicyHost& host, ViewKey profile, SharedSiteSettings policy,
                                     StylePolicyReply reply);
// Answers every caller waiting on the profile with success and forgets them.
void complete_profile_style_acks(StylePolicyHost& host, ViewKey profile);
// Lets the scriptlet settlement of a profile answer its waiting callers when it ends, on every view or at its
// deadline.
void bind_style_policy_acks(StylePolicyHost& host);

}  // namespace nomvel::engine
