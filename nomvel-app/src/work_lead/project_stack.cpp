/*
 * Holds the technology tables and the text helpers that turn manifest contents into stack items
 * and scripts. A package name goes through match_stack_table, which finds its row and passes it to
 * add_stack_item; that function drops duplicates, normalises the version and stores the rank of
 * the role. ranked_project_stack later turns the findings into the final list, ordered by rank.
 * The TOML functions read line by line just as much of the format as the manifests need, and leave
 * values as raw text for the caller to unquote.
 */
#include "nomvel/app/work_lead/project_stack.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace u8 = ::nomvel::core::utf8;
namespace cw = ::nomvel::core::work;

// The position is the rank, so reordering this list reorders the displayed stack. A role used in a
// table below but not listed here sorts after all others.
constexpr std::array<std::string_view, 18> kProjectRoles = {
    "Language", "Framework", "UI",      "Desktop shell", "Server", "Runtime", "Engine",          "Database",  "AI",
    "Payments", "Graphics",  "Styling", "Library",       "Build",  "Tests",   "Package manager", "Container", "CI"};

// The text's runs between white-space and control characters; a byte that is no character counts as part of a word.
// A control character a manifest holds would make every text of the project object one the object check refuses.
std::vector<std::string_view> project_stack_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t here = at;
    const auto c = u8::next(text, at);
    // Ensures progress by at least one byte when decoding fails or does not advance; otherwise
    // malformed text could keep the loop running forever.
    if (!c || at <= here) at = here + 1;
    const bool space = c && (u8::is_white_space(*c) || u8::is_control(*c));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Text that cannot be counted as characters is measured in bytes instead.
std::size_t project_stack_chars(std::string_view text) { return u8::count_chars(text).value_or(text.size()); }

// Several packages may share a display name, as the two Tauri and the two Prisma rows do;
// add_stack_item then keeps only the first one found.
constexpr ProjectTechnology kProjectJavaScript[] = {
    {"@sveltejs/kit", "SvelteKit", "Framework", "kit.svelte.dev"},
    {"svelte", "Svelte", "UI", "svelte.dev"},
    {"next", "Next.js", "Framework", "nextjs.org"},
    {"react", "React", "UI", "react.dev"},
    {"nuxt", "Nuxt", "Framework", "nuxt.com"},
    {"vue", "Vue", "UI", "vuejs.org"},
    {"@angular/core", "Angular", "Framework", "angular.dev"},
    {"solid-js", "Solid", "UI", "solidjs.com"},
    {"astro", "Astro", "Framework", "astro.build"},
    {"@remix-run/react", "Remix", "Framework", "remix.run"},
    {"expo", "Expo", "Framework", "expo.dev"},
    {"react-native", "React Native", "UI", "reactnative.dev"},
    {"electron", "Electron", "Desktop shell", "electronjs.org"},
    {"@tauri-apps/api", "Tauri", "Desktop shell", "tauri.app"},
    {"@tauri-apps/cli", "Tauri", "Desktop shell", "tauri.app"},
    {"express", "Express", "Server", "expressjs.com"},
    {"fastify", "Fastify", "Server", "fastify.dev"},
    {"hono", "Hono", "Server", "hono.dev"},
    {"@nestjs/core", "NestJS", "Server", "nestjs.com"},
    {"@prisma/client", "Prisma", "Database", "prisma.io"},
    {"prisma", "Prisma", "Database", "prisma.io"},
    {"drizzle-orm", "Drizzle", "Database", "orm.drizzle.team"},
    {"@supabase/supabase-js", "Supabase", "Database", "supabase.com"},
    {"firebase", "Firebase", "Database", "firebase.google.com"},
    {"mongoose", "MongoDB", "Database", "mongodb.com"},
    {"openai", "OpenAI", "AI", "openai.com"},
    {"@anthropic-ai/sdk", "Anthropic", "AI", "anthropic.com"},
    {"ai", "AI SDK", "AI", "ai-sdk.dev"},
    {"stripe", "Stripe", "Payments", "stripe.com"},
    {"tailwindcss", "Tailwind CSS", "Styling", "tailwindcss.com"},
    {"three", "three.js", "Graphics", "threejs.org"},
    {"typescript", "TypeScript", "Language", "typescriptlang.org"},
    {"vite", "Vite", "Build", "vite.dev"},
    {"webpack", "webpack", "Build", "webpack.js.org"},
    {"vitest", "Vitest", "Tests", "vitest.dev"},
    {"jest", "Jest", "Tests", "jestjs.io"},
    {"@playwright/test", "Playwright", "Tests", "playwright.dev"},
};
// Adding or removing a row means changing this number too, or the build stops.
static_assert(std::size(kProjectJavaScript) == 37);

// A row without a host still produces an item; only its host stays unset.
constexpr ProjectTechnology kProjectCargo[] = {
    {"tauri", "Tauri", "Desktop shell", "tauri.app"}, {"tokio", "Tokio", "Runtime", "tokio.rs"},
    {"axum", "Axum", "Server", std::nullopt},         {"actix-web", "Actix Web", "Server", "actix.rs"},
    {"rocket", "Rocket", "Server", "rocket.rs"},      {"leptos", "Leptos", "UI", "leptos.dev"},
    {"bevy", "Bevy", "Engine", "bevyengine.org"},     {"sqlx", "SQLx", "Database", std::nullopt},
    {"diesel", "Diesel", "Database", "diesel.rs"},    {"rusqlite", "SQLite", "Database", "sqlite.org"},
    {"wgpu", "wgpu", "Graphics", "wgpu.rs"},
};

constexpr ProjectTechnology kProjectPython[] = {
    {"django", "Django", "Framework", "djangoproject.com"},
    {"flask", "Flask", "Framework", "flask.palletsprojects.com"},
    {"fastapi", "FastAPI", "Framework", "fastapi.tiangolo.com"},
    {"torch", "PyTorch", "AI", "pytorch.org"},
    {"tensorflow", "TensorFlow", "AI", "tensorflow.org"},
    {"transformers", "Transformers", "AI", "huggingface.co"},
    {"langchain", "LangChain", "AI", "langchain.com"},
    {"openai", "OpenAI", "AI", "openai.com"},
    {"anthropic", "Anthropic", "AI", "anthropic.com"},
    {"numpy", "NumPy", "Library", "numpy.org"},
    {"pandas", "pandas", "Library", "pandas.pydata.org"},
    {"pydantic", "Pydantic", "Library", "pydantic.dev"},
    {"sqlalchemy", "SQLAlchemy", "Database", "sqlalchemy.org"},
    {"pytest", "pytest", "Tests", "pytest.org"},
};

// Paths are given without a major version suffix; match_stack_table accepts the suffix as a
// further path component.
constexpr ProjectTechnology kProjectGo[] = {
    {"github.com/gin-gonic/gin", "Gin", "Server", "gin-gonic.com"},
    {"github.com/labstack/echo", "Echo", "Server", "echo.labstack.com"},
    {"github.com/gofiber/fiber", "Fiber", "Server", "gofiber.io"},
};

// Hosts for items that are added by name rather than through a package table. The lookup is exact,
// including case, so a key must equal the display name used by the scan.
constexpr std::pair<std::string_view, std::string_view> kProjectFixedHosts[] = {
    {"Rust", "rust-lang.org"}, {"Python", "python.org"},     {"Go", "go.dev"},
    {"Ruby", "ruby-lang.org"}, {"Rails", "rubyonrails.org"}, {"Deno", "deno.com"},
    {"Tauri", "tauri.app"},    {"Docker", "docker.com"},     {"GitHub Actions", "github.com"},
    {"pnpm", "pnpm.io"},       {"Yarn", "yarnpkg.com"},      {"Bun", "bun.sh"},
    {"npm", "npmjs.com"},
};

}  // namespace

// Views over the constant arrays above, which exist for the whole run of the program, so the spans
// can be passed around freely.
const std::span<const ProjectTechnology> kJavaScriptPackages = kProjectJavaScript;
const std::span<const ProjectTechnology> kCargoPackages = kProjectCargo;
const std::span<const ProjectTechnology> kPythonPackages = kProjectPython;
const std::span<const ProjectTechnology> kGoModules = kProjectGo;

std::optional<std::string_view> project_fixed_host(std::string_view name) {
  for (const auto& [fixed, host] : kProjectFixedHosts) {
    if (fixed == name) return host;
  }
  return std::nullopt;
}

// Adds at most one item, from the first row that fits; a package in no row is silently ignored.
void match_stack_table(std::vector<ProjectStackFinding>& stack, std::string_view package,
                       std::optional<std::string_view> version, std::string_view manifest,
                       std::span<const ProjectTechnology> table) {
  for (const ProjectTechnology& row : table) {
    // Besides the full name, a row covers deeper paths: "github.com/labstack/echo/v4" matches the
    // echo row, while "github.com/labstack/echo-contrib" does not, because the next character must
    // be a slash. The size comparison has to come first to keep the index in range.
    const bool named =
        u8::ascii_iequals(package, row.package) ||
        (package.size() > row.package.size() && package.starts_with(row.package) && package[row.package.size()] == '/');
    if (!named) continue;
    add_stack_item(stack, row.name, version, row.role, row.host, manifest);
    return;
  }
}

// For an unknown role find returns the end, so the rank equals the number of roles, one past the
// last real rank.
std::uint8_t project_role_rank(std::string_view role) {
  const auto found = std::ranges::find(kProjectRoles, role);
  return static_cast<std::uint8_t>(found - kProjectRoles.begin());
}

// Extracts the first version number from a constraint: "^1.2.3" gives "1.2.3" and ">=1.2, <2"
// gives "1.2". What does not begin with a digit after the operators, such as "*" or "workspace:*",
// gives nothing.
std::optional<std::string> normalize_project_version(std::string_view candidate) {
  // Treats the argument as a set of characters, so any mix of operators, spaces and "v" in front
  // is skipped.
  const std::size_t start = candidate.find_first_not_of("^~=>< v");
  if (start == std::string_view::npos) return std::nullopt;
  candidate.remove_prefix(start);
  candidate = candidate.substr(0, candidate.find_first_of(", "));
  if (candidate.empty() || candidate.size() > kProjectVersionMaxBytes || !u8::is_ascii_digit(candidate.front())) {
    return std::nullopt;
  }
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be taken
  // for control characters.
  if (std::ranges::any_of(candidate, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  return std::string(candidate);
}

// Names are compared without regard to ASCII case, and the first finding stays as it is: a later
// one does not fill in a version or host the first lacked.
void add_stack_item(std::vector<ProjectStackFinding>& stack, std::string_view name,
                    std::optional<std::string_view> version, std::string_view role,
                    std::optional<std::string_view> host, std::optional<std::string_view> manifest) {
  if (std::ranges::any_of(stack,
                          [&](const ProjectStackFinding& found) { return u8::ascii_iequals(found.item.name, name); })) {
    return;
  }
  ProjectStackFinding finding;
  finding.item.name = std::string(name);
  if (version) finding.item.version = normalize_project_version(*version);
  finding.item.role = std::string(role);
  if (host) finding.item.host = std::string(*host);
  // A manifest path that is too long or absolute is left off, but the item itself is still added.
  if (manifest && manifest->size() <= kProjectManifestMaxBytes && !manifest->starts_with("/")) {
    finding.item.manifest = std::string(*manifest);
  }
  finding.rank = project_role_rank(role);
  stack.push_back(std::move(finding));
}

// Takes the findings by value because it moves the items out of them.
std::vector<cw::WorkProjectStackV1> ranked_project_stack(std::vector<ProjectStackFinding> stack) {
  // Rank by rank, each in the order found: the list is at most a few dozen items long.
  std::vector<cw::WorkProjectStackV1> items;
  // The upper bound is inclusive so that items with an unknown role, whose rank equals the size of
  // the role list, are still output.
  for (std::size_t rank = 0; rank <= kProjectRoles.size() && items.size() < kProjectStackMax; ++rank) {
    for (ProjectStackFinding& finding : stack) {
      if (finding.rank != rank) continue;
      if (items.size() == kProjectStackMax) break;
      items.push_back(std::move(finding.item));
    }
  }
  return items;
}

// Ignores the script when the list is full or the name is already listed, so sources read earlier
// take precedence.
void add_project_script(std::vector<cw::WorkProjectScriptV1>& scripts, std::string_view name, std::string_view command,
                        std::string_view source) {
  if (scripts.size() >= kProjectScriptsMax) return;
  if (std::ranges::any_of(scripts, [&](const cw::WorkProjectScriptV1& listed) { return listed.name == name; })) return;
  std::string clipped_name = clip_words(name, kProjectScriptNameChars);
  std::string clipped_command = clip_words(command, kProjectScriptCommandChars);
  // clip_words returns an empty string for blank text and also when the first word alone reaches
  // the limit of a text that is too long; such a script is dropped.
  if (clipped_name.empty() || clipped_command.empty()) return;
  scripts.push_back({std::move(clipped_name), std::move(clipped_command), std::string(source)});
}

// Joins the words with single spaces, so line breaks and control characters disappear, and cuts
// only between words.
std::string clip_words(std::string_view text, std::size_t limit) {
  const std::vector<std::string_view> words = project_stack_words(text);
  std::string joined;
  for (std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (project_stack_chars(joined) <= limit) return joined;
  std::string clipped;
  std::size_t taken = 0;
  for (std::string_view word : words) {
    const std::size_t chars = project_stack_chars(word);
    const std::size_t space = clipped.empty() ? 0 : 1;
    // Once text has to be cut, the result stays below the limit. With a limit of 10, "cargo build
    // --release" has 21 characters; "cargo" takes 5, and adding "build" would make 5 + 1 + 5 = 11,
    // so the result is "cargo".
    if (taken + space + chars >= limit) break;
    if (space) clipped += ' ';
    clipped += word;
    taken += space + chars;
  }
  return clipped;
}

// Counts square and curly brackets together. Quoted stretches are jumped over, so a bracket inside
// a string such as "uvicorn[standard]" does not change the depth.
std::int32_t open_bracket_depth(std::string_view text) {
  std::int32_t depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"' || c == '\'') {
      const std::size_t close = text.find(c, at + 1);
      if (close == std::string_view::npos) break;
      at = close;
    } else if (c == '#') {
      break;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return depth;
}

// Works in two steps, first splitting into trimmed lines and then building entries, because a
// value may have to pull in the lines after it. Entries keep file order and may repeat a key;
// those before the first header have an empty section.
std::vector<TomlEntry> read_toml_entries(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(u8::trim_white_space(line));
    at = end + 1;
  }
  std::vector<TomlEntry> entries;
  std::string section;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      std::string_view name = line.substr(line.find_first_not_of('['));
      name = name.substr(0, name.find(']'));
      section = std::string(u8::trim_white_space(name));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = u8::trim_white_space(line.substr(0, equals));
    // The length test keeps a key that is a lone quote from being cut as if it were a pair.
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
    std::string value(u8::trim_white_space(line.substr(equals + 1)));
    // Joins an array or table spread over several lines into one value: "[", "\"a\"," and "]"
    // become "[ \"a\", ]". Moving i forward here keeps the outer loop from reading those lines
    // again as entries, and the bound ends the loop when the bracket is not closed.
    while (open_bracket_depth(value) > 0 && i + 1 < lines.size()) {
      const std::string_view next = lines[++i];
      if (next.starts_with('#')) continue;
      value += ' ';
      value += next;
    }
    entries.push_back({section, std::string(key), std::move(value)});
  }
  return entries;
}

// The closing quote must be the same character as the opening one, so an apostrophe inside double
// quotes is kept. The text is returned unchanged, and scan_pyproject relies on its length to find
// the next string.
std::optional<std::string> first_quoted_text(std::string_view text) {
  const std::size_t open = text.find_first_of("\"'");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(text[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

// Accepts both dependency forms: "1.35" directly, or { version = "1.0", features = ["full"] },
// which gives "1.0". In the table form it searches from the word version, so that { path = "../x"
// } does not return the path as a version.
std::optional<std::string> toml_dependency_version(std::string_view value) {
  if (value.starts_with('{')) {
    const std::size_t version = value.find("version");
    if (version == std::string_view::npos) return std::nullopt;
    value.remove_prefix(version);
  }
  return first_quoted_text(value);
}

// Reads the leading name and stops at the first other character: "Django[argon2]>=4.2" gives
// "django". Option lines such as "-r base.txt" and comments give an empty string.
std::string requirement_name(std::string_view line) {
  line = u8::trim_white_space(line);
  if (line.starts_with('-') || line.starts_with('#')) return {};
  std::size_t end = 0;
  while (end < line.size() &&
         (u8::is_ascii_alnum(line[end]) || line[end] == '-' || line[end] == '.' || line[end] == '_')) {
    ++end;
  }
  return u8::ascii_lower(line.substr(0, end));
}

}  // namespace nomvel::app::work_lead
