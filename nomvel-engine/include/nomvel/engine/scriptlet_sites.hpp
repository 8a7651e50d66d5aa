#pragma once
// The wrapper that keeps a content-blocker scriptlet off the sites its rule excludes. A scriptlet runs in frames too,
// and the site that counts is the tab's top-level one, which a frame learns only from `location.ancestorOrigins`:
// the outermost ancestor's host, or the page's own host without ancestors, one trailing dot removed. An ancestor
// origin that cannot be read stops the scriptlet.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/core/blocker/filter_lists.hpp"

namespace nomvel::engine {

// One site entry of a scriptlet rule: a host name, and whether the rule excludes it.
struct ScriptletSiteEntry {
  std::string host;
  bool exclusion = false;
};

// The program unchanged when the rule excludes no site; otherwise the program inside the guard.
std::string wrap_scriptlet_for_sites(std::string_view program, std::span<const ScriptletSiteEntry> entries);

// The one page script of a profile's scriptlet rules: the library's functions of the scriptlets the calls name, then
// each call, run only on a top-level site its rule lists (every site when it lists none: the top-level host or a
// parent domain of it) and kept off the sites it excludes by the wrapper above. The arguments are handed over as
// string data, never as code, and a scriptlet that throws stops only its own call. None without a call to make.
std::optional<std::string> compile_scriptlet_program(std::span<const core::blocker::ScriptletCall> calls);

}  // namespace nomvel::engine
