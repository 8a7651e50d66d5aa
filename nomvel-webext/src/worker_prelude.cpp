/*
 * Edits a worker script so that another script loads ahead of its code, and holds two independent
 * helpers for site names and file modes. insert_worker_prelude first steps over a byte order mark
 * and a "#!" line; for a classic script after_directives then moves the place past directives such
 * as "use strict", using skip_trivia to see what follows each string. Positions are byte offsets
 * into the unchanged script until the result is put together at the end.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/webext/package_archive.hpp"

namespace nomvel::webext {

namespace {

bool is_word_char(char c) { return core::utf8::is_ascii_alnum(c) || c == '$' || c == '_'; }

// Skips white space and comments from `pos`; `crossed` records a line end on the way.
std::size_t skip_trivia(std::string_view text, std::size_t pos, bool& crossed) {
  // `crossed` is only ever set here, so a caller that wants to know about one gap must reset it
  // first.
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\f') {
      ++pos;
    } else if (c == '\r' || c == '\n') {
      crossed = true;
      ++pos;
    } else if (text.substr(pos, 2) == "//") {
      // Stops on the line feed and not after it, so the next round records the line end.
      pos = std::min(text.find('\n', pos), text.size());
    } else if (text.substr(pos, 2) == "/*") {
      const std::size_t end = text.find("*/", pos + 2);
      // A block comment spanning lines counts as a line end, as it does for JavaScript's automatic
      // semicolons. An unclosed one runs to the end of the text.
      const std::string_view comment = text.substr(pos + 2, end == std::string_view::npos ? end : end - pos - 2);
      if (comment.find_first_of("\r\n") != std::string_view::npos) crossed = true;
      pos = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  return pos;
}

struct Insertion {
  // `semicolon` asks for a ';' before the inserted text, for a directive that only a line end or
  // the end of the script had closed.
  std::size_t at = 0;
  bool semicolon = false;
};

// Where a classic script's statements begin: after its directive prologue.
Insertion after_directives(std::string_view text, std::size_t start) {
  // Moves forward only once a string has proved to be a whole statement; each `break` keeps the
  // last proven place. Text put ahead of "use strict" would turn it into an ordinary expression
  // and switch strict mode off.
  Insertion insertion{start, false};
  bool crossed = false;
  std::size_t pos = skip_trivia(text, start, crossed);
  while (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
    const char quote = text[pos];
    std::size_t end = pos + 1;
    bool closed = false;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '\\') {
        // Steps over the escaped character, so \" doesn't close the string. A backslash at the
        // very end leaves `end` past the text, and the string counts as unclosed.
        end += 2;
      } else if (c == '\r' || c == '\n') {
        break;
      } else if (c == quote) {
        closed = true;
        ++end;
        break;
      } else {
        ++end;
      }
    }
    if (!closed) break;
    crossed = false;
    const std::size_t next = skip_trivia(text, end, crossed);
    if (next >= text.size() || text[next] == '}') return {end, true};
    // For "use strict";go() the quotes close at offset 12, the semicolon stands there, and the
    // insertion moves to 13.
    if (text[next] == ';') {
      insertion = {next + 1, false};
      crossed = false;
      pos = skip_trivia(text, next + 1, crossed);
      continue;
    }
    // Something else on the same line makes the string part of a larger expression, as in "a" + b,
    // and so no directive.
    if (!crossed) break;
    const char c = text[next];
    if (c == '!' || c == '"' || c == '\'' || c == '{' || c == '~') {
      insertion = {end, true};
      pos = next;
      continue;
    }
    if (is_word_char(c)) {
      std::size_t word_end = next;
      while (word_end < text.size() && is_word_char(text[word_end])) ++word_end;
      const std::string_view word = text.substr(next, word_end - next);
      // These two operators carry the expression on over the line end. The whole word is read
      // first, so that `index` isn't taken for `in`.
      if (word == "in" || word == "instanceof") break;
      insertion = {end, true};
      pos = next;
      continue;
    }
    break;
  }
  return insertion;
}

}  // namespace

std::string insert_worker_prelude(std::string_view script, bool module, std::string_view url) {
  // The mark has to remain the first three bytes, so the insertion can't come before it.
  std::size_t start = script.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  bool line_feed = false;
  if (script.substr(start).starts_with("#!")) {
    const std::size_t lf = script.find('\n', start);
    if (lf == std::string_view::npos) {
      // The whole script is one "#!" line, and without a line feed of its own the statement would
      // become part of that comment.
      start = script.size();
      line_feed = true;
    } else {
      start = lf + 1;
    }
  }
  Insertion insertion{start, false};
  std::string statement;
  if (module) {
    // Imports are evaluated in source order, so the first one runs ahead of the script's other
    // imports. Modules are strict anyway, so their directives need no care.
    statement = "import \"" + std::string(url) + "\";";
  } else {
    if (!line_feed) insertion = after_directives(script, start);
    // The typeof test makes this do nothing, instead of throwing, where importScripts doesn't
    // exist.
    statement = "typeof importScripts===\"function\"&&importScripts(\"" + std::string(url) + "\");";
  }
  // "use strict" followed by a line break and go() becomes "use strict"; then the statement, then
  // the same line break and go(). The script's own line numbers don't shift.
  std::string out(script.substr(0, insertion.at));
  if (line_feed) out += '\n';
  if (insertion.semicolon) out += ';';
  out += statement;
  out += script.substr(insertion.at);
  return out;
}

// Reduces what was typed to a bare lower-case host: "*.Shop.test:8080/x" loses its path, then its
// port, then the wildcard, and gives "shop.test". Empty text, a lone "*" or a non-ASCII letter
// gives nullopt.
std::optional<std::string> normalize_site_entry(std::string_view text) {
  std::string_view site = core::utf8::trim_white_space(text);
  // The scheme has to go first, since the cut at ':' below would otherwise keep only its name.
  if (const std::size_t scheme = site.find("://"); scheme != std::string_view::npos) site.remove_prefix(scheme + 3);
  site = site.substr(0, site.find_first_of("/?#"));
  site = site.substr(0, site.find(':'));
  while (site.starts_with("*.")) site.remove_prefix(2);
  std::string host = core::utf8::ascii_lower(site);
  if (host.empty() ||
      !std::ranges::all_of(host, [](char c) { return core::utf8::is_ascii_alnum(c) || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  return host;
}

void clear_read_only_tree(const std::string& path) {
  struct stat st {};
  // A link is left alone, because changing its mode would reach the file it points to.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
  // Bits are only added: a 0555 folder becomes 0755 and a 0444 file 0644. A folder is changed
  // before its entries, which can't be reached without its execute bit. Failures are passed over
  // in silence, so a caller can't take the tree to be writable just because this returned.
  const bool folder = S_ISDIR(st.st_mode);
  (void)::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | S_IWUSR | (folder ? S_IXUSR : 0), 0);
  if (!folder) return;
  auto names =
      platform::real_file_system().list_directory(path, static_cast<std::size_t>(kPackageLimits.max_entries) * 16);
  if (!names) return;
  for (const std::string& name : *names) clear_read_only_tree(path + "/" + name);
}

}  // namespace nomvel::webext
