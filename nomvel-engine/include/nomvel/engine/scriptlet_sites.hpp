#pragma once
// The wrapper that keeps a content-blocker scriptlet off the sites its rule excludes. A scriptlet runs in frames too,
// and the site that counts is the tab's top-level one, which a frame learns only from `location.ancestorOrigins`:
// the outermost ancestor's host, or the page's own host without ancestors, one trailing dot removed. An ancestor
// origin that cannot be read stops the scriptlet.

#include <span>
#include <string>
#include <string_view>

namespace nomvel::engine {

// One site entry of a scriptlet rule: a host name, and whether the rule excludes it.
struct ScriptletSiteEntry {
  std::string host;
  bool exclusion = false;
};

// The program unchanged when the rule excludes no site; otherwise the program inside the guard.
std::string wrap_scriptlet_for_sites(std::string_view program, std::span<const ScriptletSiteEntry> entries);

}  // namespace nomvel::engine
