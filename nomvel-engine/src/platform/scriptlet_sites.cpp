/*
 * Builds the JavaScript text that runs a set of scriptlet calls on a page.
 * compile_scriptlet_program turns each call into a statement, guards it by its sites, and puts the
 * helpers and the needed scriptlets in front. Included sites are tested by onSites inside the
 * statement, excluded ones by the wrapper around it. The site tests run in the page, not here, so
 * one program can serve many sites.
 */
#include "nomvel/engine/scriptlet_sites.hpp"

#include <algorithm>
#include <vector>

#include "nomvel/core/blocker/scriptlets.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::engine {

// Entries without the exclusion mark are ignored, and with none marked the program comes back
// unchanged. The generated test uses the last ancestor origin, so a frame is judged by the top
// page's host, and it compares whole hosts.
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
  // A half-written list would break the script's syntax, so an empty one takes its place and no
  // host is excluded.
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

namespace {

// The top-level host as the site wrapper reads it, lower-case; empty (no site matches) when an ancestor origin
// cannot be read.
constexpr std::string_view kProgramPrelude =
    "const topHost = (() => {\n"
    "const origins = location.ancestorOrigins;\n"
    "let top = location.hostname;\n"
    "if (origins && origins.length > 0) { try { top = new URL(origins[origins.length - 1]).hostname; } catch (e) "
    "{ return ''; } }\n"
    "return top.replace(/\\.$/, '').toLowerCase();\n"
    "})();\n"
    "const onSites = (sites) => topHost !== '' && sites.some((d) => topHost === d || topHost.endsWith('.' + d));\n"
    "const run = (name, args) => { try { scriptlets[name].apply(null, args); } catch (e) {} };\n";

// The JSON text of one string or of a list of strings; none when it cannot be written.
std::optional<std::string> json_text(std::string_view text) {
  std::string out;
  json::Writer writer(out);
  writer.string(text);
  if (writer.failure()) return std::nullopt;
  return out;
}
std::optional<std::string> json_text(std::span<const std::string> texts) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& text : texts) writer.string(text);
  writer.end_array();
  if (writer.failure()) return std::nullopt;
  return out;
}

// One call's statement; none when its texts cannot be written as JSON.
std::optional<std::string> call_statement(const core::blocker::ScriptletCall& call) {
  // JSON text is also a JavaScript literal, so a quote or line break in a name or argument cannot
  // end the statement early.
  const auto name = json_text(call.name);
  const auto args = json_text(call.args);
  if (!name || !args) return std::nullopt;
  std::string statement;
  if (!call.include_domains.empty()) {
    const auto sites = json_text(call.include_domains);
    if (!sites) return std::nullopt;
    statement += "if (onSites(" + *sites + ")) ";
  }
  statement += "run(" + *name + ", " + *args + ");";
  return statement;
}

}  // namespace

std::optional<std::string> compile_scriptlet_program(std::span<const core::blocker::ScriptletCall> calls) {
  std::vector<const core::blocker::Scriptlet*> used;
  std::string statements;
  for (const auto& call : calls) {
    const core::blocker::Scriptlet* scriptlet = core::blocker::find_scriptlet(call.name);
    if (scriptlet == nullptr) continue;
    const auto statement = call_statement(call);
    if (!statement) continue;
    // A scriptlet called three times is defined once. It is added only after its statement could
    // be written, so an empty list below means that there is nothing to run.
    if (std::ranges::find(used, scriptlet) == used.end()) used.push_back(scriptlet);
    std::vector<ScriptletSiteEntry> excluded;
    excluded.reserve(call.exclude_domains.size());
    for (const auto& domain : call.exclude_domains) excluded.push_back(ScriptletSiteEntry{domain, true});
    // Each statement gets its own wrapper, so the early return for an excluded site skips that
    // call and not the ones after it.
    statements += wrap_scriptlet_for_sites(*statement, excluded);
    statements += '\n';
  }
  if (used.empty()) return std::nullopt;
  std::string program = "(() => {\n";
  program += core::blocker::scriptlet_helpers();
  program += "const scriptlets = {};\n";
  for (const auto* scriptlet : used) {
    program += "scriptlets[\"";
    program += scriptlet->name;  // the library's own names need no escaping
    program += "\"] = ";
    program += scriptlet->function;
    program += ";\n";
  }
  // The order is fixed: the statements run at once and use run, onSites and scriptlets, and a
  // JavaScript const cannot be read before its own line has run. The outer function keeps these
  // names out of the page's global scope.
  program += kProgramPrelude;
  program += statements;
  program += "})();\n";
  return program;
}

}  // namespace nomvel::engine
