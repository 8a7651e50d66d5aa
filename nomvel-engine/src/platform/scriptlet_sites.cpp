#include "nomvel/engine/scriptlet_sites.hpp"

#include "nomvel/json/writer.hpp"

namespace nomvel::engine {

std::string wrap_scriptlet_for_sites(std::string_view program, std::span<const ScriptletSiteEntry> entries) {
  std::string hosts;
  json::Writer writer(hosts);
  writer.begin_array();
  bool any = false;
  for (const auto& entry : entries) {
    if (!entry.exclusion) continue;
    writer.string(entry.host);
    any = true;
  }
  writer.end_array();
  if (!any) return std::string(program);
  if (writer.failure()) hosts = "[]";
  std::string out;
  out.reserve(program.size() + hosts.size() + 320);
  out += "(() => {\n";
  out += "const origins = location.ancestorOrigins;\n";
  out += "let top = location.hostname;\n";
  out +=
      "if (origins && origins.length > 0) { try { top = new URL(origins[origins.length - 1]).hostname; } catch (e) "
      "{ return; } }\n";
  out += "if (new Set(";
  out += hosts;
  out += ").has(top.replace(/\\.$/, ''))) { return; }\n";
  // The program's own line: a program ending in a line comment must not swallow the closing.
  out += program;
  out += "\n})();\n";
  return out;
}

}  // namespace nomvel::engine
