/*
 * Takes personal and secret text out of a log line and leaves a readable line with placeholders.
 * redact_log_text runs the steps in a fixed order: character cleaning, home and users folders, the
 * word scan, user names, length. The scan, redact_structured_text, walks quotes and words with a
 * small state machine; redact_word judges a single word and returns the state that decides what
 * happens to the words after it. build_redaction_context prepares the folders and names once, and
 * pseudonym_for adds to the same context while lines are processed. Lines whose pseudonyms should
 * agree therefore have to share one context.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/log_redaction.hpp"
#include "nomvel/desktop/text_hygiene.hpp"

namespace nomvel::desktop {

namespace redact {

using namespace std::string_view_literals;

// classify_key_name removes '-' and '_' and lowers the name before it looks here, so entries must
// be lower case without either sign: "session_id" is found as "sessionid".
constexpr std::array kSecretKeyNames{"key"sv,           "apikey"sv,  "token"sv,      "bearer"sv,    "secret"sv,
                                     "password"sv,      "passwd"sv,  "pwd"sv,        "passphrase"sv, "authorization"sv,
                                     "auth"sv,          "cookie"sv,  "setcookie"sv,  "sessionid"sv, "sid"sv,
                                     "credential"sv,    "credentials"sv, "signature"sv, "license"sv, "otp"sv};
// Catches compounds: "service_api_key" becomes "serviceapikey" and matches "apikey". A bare "key"
// is left out of this table, as "monkey" would match it.
constexpr std::array kSecretKeyEndings{"apikey"sv, "secret"sv, "secretkey"sv, "privatekey"sv, "token"sv,
                                       "password"sv, "passwd"sv, "cookie"sv, "authorization"sv};
// Values under these names become "<redacted>" rather than "<secret>". classify_key_name also
// accepts the plural in -s, so the singular is enough here.
constexpr std::array kContentKeyNames{
    "title"sv,   "url"sv,     "uri"sv,      "href"sv,        "link"sv,     "query"sv,    "q"sv,       "search"sv,
    "searchterm"sv, "term"sv, "text"sv,     "content"sv,     "body"sv,     "snippet"sv,  "prompt"sv,  "input"sv,
    "goal"sv,    "task"sv,    "subject"sv,  "name"sv,        "label"sv,    "description"sv, "host"sv, "hostname"sv,
    "origin"sv,  "site"sv,    "page"sv,     "email"sv,       "mail"sv,     "user"sv,     "username"sv, "login"sv,
    "file"sv,    "filename"sv, "path"sv,    "dir"sv,         "folder"sv,   "directory"sv, "address"sv, "referrer"sv,
    "referer"sv};
constexpr std::array kHarmlessWords{"true"sv, "false"sv, "none"sv, "null"sv, "some"sv,     "ok"sv,
                                    "yes"sv,  "no"sv,    "on"sv,   "off"sv,  "redacted"sv};
constexpr std::array kBareSchemes{"mailto:"sv, "data:"sv, "blob:"sv, "javascript:"sv,
                                  "view-source:"sv, "tel:"sv, "sms:"sv, "magnet:"sv};
// The published prefixes of credential formats, matched case-sensitively at a word's start.
constexpr std::array kTokenPrefixes{
    "sk-"sv,    "sk_live_"sv, "pk_live_"sv, "rk_live_"sv, "gsk_"sv,  "xai-"sv,   "pplx-"sv, "AIza"sv,   "ghp_"sv,
    "gho_"sv,   "ghu_"sv,     "ghs_"sv,     "ghr_"sv,     "github_pat_"sv, "glpat-"sv, "xoxb-"sv, "xoxp-"sv,
    "xoxa-"sv,  "xoxs-"sv,    "xapp-"sv,    "hf_"sv,      "AKIA"sv,  "ASIA"sv,   "ya29."sv, "npm_"sv,   "shpat_"sv,
    "whsec_"sv};
// Endings of three or more ASCII letters count as a domain if listed here. Two-letter endings pass
// without an entry unless kFileExtensionLabels names them.
constexpr std::array kKnownTopLevelDomains{
    "com"sv,     "net"sv,     "org"sv,      "edu"sv,      "gov"sv,      "mil"sv,      "int"sv,      "info"sv,
    "biz"sv,     "name"sv,    "pro"sv,      "dev"sv,      "app"sv,      "io"sv,       "xyz"sv,      "top"sv,
    "site"sv,    "online"sv,  "tech"sv,     "cloud"sv,    "store"sv,    "shop"sv,     "blog"sv,     "news"sv,
    "live"sv,    "club"sv,    "space"sv,    "page"sv,     "link"sv,     "wiki"sv,     "email"sv,    "zone"sv,
    "world"sv,   "network"sv, "systems"sv,  "digital"sv,  "media"sv,    "agency"sv,   "studio"sv,   "design"sv,
    "art"sv,     "fun"sv,     "life"sv,     "today"sv,    "website"sv,  "vip"sv,      "icu"sv,      "run"sv,
    "build"sv,   "chat"sv,    "social"sv,   "company"sv,  "group"sv,    "global"sv,   "local"sv,    "lan"sv,
    "internal"sv, "home"sv,   "corp"sv,     "intranet"sv, "localdomain"sv, "onion"sv, "download"sv, "work"sv,
    "tools"sv,   "software"sv, "services"sv, "solutions"sv, "mobi"sv,   "asia"sv,     "cat"sv,      "tel"sv,
    "travel"sv,  "jobs"sv,    "example"sv,  "test"sv,     "invalid"sv};
// Two-letter endings read as file extensions, so "main.rs" stays in the log instead of becoming
// "<host>".
constexpr std::array kFileExtensionLabels{"rs"sv, "ts"sv, "js"sv, "py"sv, "md"sv, "sh"sv, "rb"sv, "gz"sv,
                                          "so"sv, "db"sv, "cs"sv, "go"sv, "xz"sv, "bz"sv, "hs"sv, "jl"sv};
// Compared with a lower-cased path that uses '/'. Some entries have no closing slash because an
// unquoted path is cut at a space: "~/Library/Application" arrives without its " Support".
constexpr std::array kSystemPathPrefixes{
    "/system/"sv,  "/usr/"sv,  "/library/"sv, "/applications/"sv, "/opt/"sv, "/bin/"sv, "/sbin/"sv, "/etc/"sv,
    "/dev/"sv,     "/private/etc/"sv, "~/library/application"sv, "~/library/logs/"sv, "~/library/caches/"sv,
    "~/library/preferences/"sv, "~/library/webkit/"sv, "~/library/saved"sv, "~/library/httpstorages/"sv};
constexpr std::array kApplicationDataFolders{"roaming\\"sv, "local\\"sv, "locallow\\"sv};
// Names too common to be replaced as user names: with "test" or "user" among them, ordinary words
// in the log would turn into "<user>".
constexpr std::array kGenericFolderNames{"users"sv, "user"sv, "home"sv,  "admin"sv, "administrator"sv, "guest"sv,
                                         "public"sv, "default"sv, "root"sv, "test"sv, "temp"sv};
// After a home folder: what may follow it for it to count as one.
constexpr std::string_view kAfterHomeFolder = "/\\\"' \t:,;)]}>|";
// Before a users folder: what may stand in front of it.
constexpr std::string_view kBeforeUsersFolder = " \t\"'([{<=,;:|>";
// What ends the user name after a users folder.
constexpr std::string_view kAfterUserName = "/\\\"' \t<>|?*:,;)]}";
constexpr std::string_view kEllipsis = " \xE2\x80\xA6";
// Quoted text inside quoted text is scanned down to this depth; a quote opened deeper than that is
// replaced whole.
constexpr int kRedactedDepth = 3;
// How many words after an unquoted path may still be dropped as part of it; see state 5 in
// redact_structured_text.
constexpr int kPathBudget = 4;
constexpr std::size_t kMaxPseudonym = 999;

// Plain range tests instead of <cctype>: the locale plays no part, and the bytes of multi-byte
// characters, which may be negative as char, match none of them.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_letter(c) || ascii_digit(c); }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}
bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }
bool any_of_chars(std::string_view text, std::string_view set) { return text.find_first_of(set) != std::string_view::npos; }
template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  // The match is exact, so the word has to be lowered by the caller.
  return std::ranges::find(table, word) != table.end();
}
bool redaction_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::size_t code_points(std::string_view text) {
  // Counts the bytes that do not continue a character, those not of the form 10xxxxxx; a two-byte
  // letter counts once.
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A cut at `bytes`, moved back to the start of a character.
std::string_view cut_at_boundary(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  return text.substr(0, core::utf8::floor_char_boundary(text, bytes));
}

// A path that ends in a separator would give an empty name, so build_redaction_context strips
// trailing separators first.
std::string last_component(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so doubling each backslash ends although the
  // replacement contains what is searched for. An empty from would never finish.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Every occurrence of `needle` (ignoring ASCII case) that `counts` accepts, by its end, becomes `replacement`;
// scanning goes on after a replaced one and one character after any other.
template <class Counts>
std::string replace_occurrences(const std::string& text, std::string_view needle, std::string_view replacement,
                                Counts counts) {
  // An empty needle would match everywhere without moving at forward.
  if (needle.empty()) return text;
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = at + needle.size();
    if (end <= text.size() && equal_ignoring_case(std::string_view(text).substr(at, needle.size()), needle) &&
        counts(at, end)) {
      out += replacement;
      at = end;
    } else {
      out += text[at];
      ++at;
    }
  }
  return out;
}

// Step 4: each home-folder form, in any case, followed by a separator or the end, becomes "~".
std::string replace_home_folders(const RedactionContext& context, std::string text) {
  // The forms come sorted with the longest first, and each pass works on the result of the one
  // before.
  for (const std::string& form : context.home_forms) {
    text = replace_occurrences(text, form, "~", [&](std::size_t, std::size_t end) {
      // The character after the match decides: with the home "/home/dev", "/home/dev/x" becomes
      // "~/x" and "/home/develop/x" stays.
      return end == text.size() || contains(kAfterHomeFolder, text[end]);
    });
  }
  return text;
}

// Step 5: a users folder and the person's folder in it become "~".
std::string replace_users_folders(std::string_view text) {
  constexpr std::array<std::string_view, 3> kSeparators{"/users/", "\\users\\", "\\\\users\\\\"};
  // lower works byte by byte and keeps the length, so a position found in low is valid in text
  // too.
  const std::string low = lowered(text);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t found = std::string::npos;
    std::size_t length = 0;
    for (const std::string_view separator : kSeparators) {
      const std::size_t p = low.find(separator, at);
      if (p == std::string::npos) continue;
      // The nearest separator wins. In escaped text the doubled form starts one character before
      // the single form inside it, so the match covers both backslashes and the name starts after
      // them.
      if (p < found || (p == found && separator.size() < length)) {
        found = p;
        length = separator.size();
      }
    }
    if (found == std::string::npos) break;
    std::size_t start = found;
    bool taken = found == 0;
    // A drive letter in front belongs to the folder and is swallowed with it: "C:\Users\dev\x.log"
    // becomes "~\x.log".
    if (!taken && found >= 2 && text[found - 1] == ':' && ascii_letter(text[found - 2])) {
      taken = true;
      start = found - 2;
    }
    // found is greater than 0 here, as taken is already true at the start of the text. In
    // "/api/users/7" the character before the folder is a letter, so the text is copied unchanged.
    if (!taken && contains(kBeforeUsersFolder, text[found - 1])) taken = true;
    const std::size_t name_start = found + length;
    std::size_t name_end = text.find_first_of(kAfterUserName, name_start);
    if (name_end == std::string_view::npos) name_end = text.size();
    // Without a name after the folder there is nothing to hide; the text is copied up to
    // name_start and the search goes on from there.
    if (taken && name_end > name_start) {
      out.append(text.substr(at, start - at));
      out += '~';
      at = name_end;
    } else {
      out.append(text.substr(at, name_start - at));
      at = name_start;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// Step 7: a user name standing as a whole word becomes "<user>".
std::string replace_user_names(const RedactionContext& context, std::string text) {
  for (const std::string& name : context.user_names) {
    text = replace_occurrences(text, name, "<user>", [&](std::size_t start, std::size_t end) {
      // ASCII letters and digits are what extends a word, so for the name "dev" the word "device"
      // stays and "dev-build" becomes "<user>-build".
      return (start == 0 || !ascii_alnum(text[start - 1])) && (end == text.size() || !ascii_alnum(text[end]));
    });
  }
  return text;
}

// The form of a browser extension id: 32 letters from a to p.
bool segment_is_extension_id(std::string_view segment) {
  return segment.size() == 32 && std::ranges::all_of(segment, [](char c) { return c >= 'a' && c <= 'p'; });
}
bool segment_is_uuid(std::string_view segment) {
  constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    if (segment.size() < at + kGroups[g]) return false;
    if (!std::ranges::all_of(segment.substr(at, kGroups[g]), hex_digit)) return false;
    at += kGroups[g];
    if (g + 1 < kGroups.size()) {
      if (at >= segment.size() || segment[at] != '-') return false;
      ++at;
    }
  }
  // Nothing may follow the fifth group, so a longer string that starts like a UUID is not taken
  // for one.
  return at == segment.size();
}
// Tells random identifiers from long readable names. It needs at least 24 characters, with both
// letters and digits, and then a capital, '+' or '=', or one piece holding more than two digits.
bool segment_is_opaque_id(std::string_view segment) {
  if (segment.size() < 24) return false;
  const auto allowed = [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '=' || c == '_'; };
  if (!std::ranges::all_of(segment, allowed)) return false;
  if (!std::ranges::any_of(segment, ascii_letter) || !std::ranges::any_of(segment, ascii_digit)) return false;
  const bool mixed = std::ranges::any_of(segment, [](char c) {
    return !((c >= 'a' && c <= 'z') || ascii_digit(c) || c == '_' || c == '-');
  });
  if (mixed) return true;
  // A piece between '_' and '-' with more than two digits.
  std::size_t digits = 0;
  // "release-notes-version-12-final" has two digits in its richest piece and stays;
  // "worker-thread-pool-number-1234" reaches a third digit and counts as an identifier. Letters
  // within a piece do not reset the count.
  for (const char c : segment) {
    if (c == '_' || c == '-') {
      digits = 0;
    } else if (ascii_digit(c) && ++digits > 2) {
      return true;
    }
  }
  return false;
}

bool ipv4_host(std::string_view host) {
  std::size_t parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.starts_with('+')) part.remove_prefix(1);
    // At most three digits per part keeps value small and also spares most version numbers:
    // "120.0.2210.91" fails at "2210".
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, ascii_digit)) return false;
    int value = 0;
    for (const char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

bool machine_address(std::string_view core) {
  std::string_view host = core;
  if (const std::size_t colon = core.find(':'); colon != std::string_view::npos) {
    const std::string_view port = core.substr(colon + 1);
    if (std::ranges::all_of(port, ascii_digit)) host = core.substr(0, colon);
  }
  if (ipv4_host(host)) return true;
  std::string_view bare = core;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  const auto colons = static_cast<std::size_t>(std::ranges::count(bare, ':'));
  if (bare.size() == 17 && colons == 5) {
    bool hardware = true;
    // Hardware addresses have a colon at positions 2, 5, 8, 11 and 14 and hex digits elsewhere.
    for (std::size_t i = 0; i < 17; ++i) hardware = hardware && (i % 3 == 2 ? bare[i] == ':' : hex_digit(bare[i]));
    if (hardware) return true;
  }
  // Two colons alone are not enough, or the time "12:30:45" would become an address. "fe80::1"
  // passes through its "::", a written-out IPv6 address through its number of colons.
  return colons >= 2 && (colons >= 5 || bare.find("::") != std::string_view::npos) &&
         std::ranges::any_of(bare, hex_digit) &&
         std::ranges::all_of(bare, [](char c) { return hex_digit(c) || c == '.' || c == ':'; });
}

// One label's characters: ASCII letters, digits and '-', and letters or digits beyond ASCII (but not U+0080 to
// U+00A9).
bool domain_label_chars(std::string_view label) {
  std::int32_t at = 0;
  const auto size = static_cast<std::int32_t>(label.size());
  while (at < size) {
    UChar32 c = 0;
    // U8_NEXT moves at past one character and sets c to a negative value for ill-formed bytes,
    // which rejects the label.
    U8_NEXT(label.data(), at, size, c);
    if (c < 0) return false;
    if (c < 0x80) {
      if (!ascii_alnum(static_cast<char>(c)) && c != '-') return false;
    } else if (c <= 0xA9 || !u_isalnum(c)) {
      return false;
    }
  }
  return true;
}
// An empty label would pass; is_domain_name has refused empty labels before it asks.
bool only_letters(std::string_view label) {
  std::int32_t at = 0;
  const auto size = static_cast<std::int32_t>(label.size());
  while (at < size) {
    UChar32 c = 0;
    U8_NEXT(label.data(), at, size, c);
    if (c < 0 || !u_isalpha(c)) return false;
  }
  return true;
}

}  // namespace redact

// ---- Context -------------------------------------------------------------------------------------------------------

RedactionContext build_redaction_context(const RedactionVariable& variable, const std::optional<std::string>& host_home,
                                         std::string_view revision) {
  using namespace redact;
  // Three lists come out of this: home folders in their spellings, user names worth hiding, and
  // revision strings that redact_word leaves alone. Unset variables or an empty callback just
  // shorten them.
  RedactionContext context;
  std::vector<std::string> candidates;
  std::vector<std::optional<std::string>> homes;
  for (const std::string_view name : {"HOME"sv, "USERPROFILE"sv}) homes.push_back(variable ? variable(name) : std::nullopt);
  homes.push_back(host_home);
  for (const auto& home : homes) {
    if (!home) continue;
    std::string value = *home;
    while (!value.empty() && (value.back() == '/' || value.back() == '\\')) value.pop_back();
    // After its separators are stripped a home of "/" or "C:\" is nearly nothing and would match
    // all over a line, so values under four bytes are ignored.
    if (value.size() < 4) continue;
    context.home_forms.push_back(value);
    candidates.push_back(last_component(value));
    // A Windows home can appear as it is, with doubled backslashes inside escaped strings, or with
    // forward slashes, so each spelling becomes a form of its own.
    if (contains(value, '\\')) {
      std::string doubled = value;
      replace_all(doubled, "\\", "\\\\");
      context.home_forms.push_back(std::move(doubled));
      std::string forward = value;
      std::ranges::replace(forward, '\\', '/');
      context.home_forms.push_back(std::move(forward));
    }
  }
  // Longest first, so that a form inside a longer one never replaces part of it.
  std::ranges::sort(context.home_forms, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  // unique removes equal neighbours, which the sort has brought together; HOME and host_home are
  // often the same folder.
  const auto [repeated, forms_end] = std::ranges::unique(context.home_forms);
  context.home_forms.erase(repeated, forms_end);

  // The first variable that holds valid UTF-8 ends the search, even if it is empty. An unset or
  // invalid one passes the turn to the next.
  for (const std::string_view name : {"USER"sv, "USERNAME"sv, "LOGNAME"sv}) {
    const auto value = variable ? variable(name) : std::nullopt;
    if (!value || !core::utf8::is_valid(*value)) continue;
    if (!value->empty()) candidates.push_back(*value);
    break;
  }
  for (const std::string& candidate : candidates) {
    // Names of one or two characters would hit parts of ordinary text. Characters are counted, not
    // bytes, so a short name in another script is not judged longer than it is.
    if (code_points(candidate) < 3) continue;
    if (std::ranges::any_of(kGenericFolderNames, [&](std::string_view g) { return equal_ignoring_case(candidate, g); })) continue;
    context.user_names.push_back(candidate);
  }
  std::ranges::sort(context.user_names);
  const auto [first, last] = std::ranges::unique(context.user_names);
  context.user_names.erase(first, last);

  if (!revision.empty()) {
    context.allowed_literals.emplace_back(revision);
    // For a revision such as "1f2e3d+local" both the full text and "1f2e3d" may stay in the log.
    if (const std::size_t plus = revision.find('+'); plus != std::string_view::npos) {
      context.allowed_literals.emplace_back(revision.substr(0, plus));
    }
  }
  return context;
}

// ---- Small rules ---------------------------------------------------------------------------------------------------

WordParts split_word_punctuation(std::string_view word) {
  // "(key=abc)," splits into "(", "key=abc" and "),". The three parts joined give the word again,
  // and a word of punctuation alone has an empty core.
  const std::size_t lead = std::min(word.find_first_not_of("([{<,;"), word.size());
  std::string_view rest = word.substr(lead);
  const std::size_t keep = rest.find_last_not_of(")]}>,;.:!?");
  const std::size_t core_end = keep == std::string_view::npos ? 0 : keep + 1;
  return {word.substr(0, lead), rest.substr(0, core_end), rest.substr(core_end)};
}

// Returns the longest run of letters, digits, '_' and '-' at the end: "x.access_token" gives
// "access_token", and a text ending in another character gives an empty view.
std::string_view identifier_tail(std::string_view text) {
  std::size_t at = text.size();
  while (at > 0 && (redact::ascii_alnum(text[at - 1]) || text[at - 1] == '_' || text[at - 1] == '-')) --at;
  return text.substr(at);
}

// "X-Api-Key" becomes "xapikey" and is Secret by its ending; "titles" is Content through "title".
// The secret tables come first, so a name that fits both kinds is treated as Secret.
RedactionKey classify_key_name(std::string_view name) {
  using namespace redact;
  std::string normal;
  for (const char c : name) {
    if (c != '-' && c != '_') normal += lower(c);
  }
  if (normal.empty()) return RedactionKey::None;
  if (in_table(kSecretKeyNames, normal)) return RedactionKey::Secret;
  if (std::ranges::any_of(kSecretKeyEndings, [&](std::string_view e) { return normal.ends_with(e); })) {
    return RedactionKey::Secret;
  }
  if (in_table(kContentKeyNames, normal)) return RedactionKey::Content;
  if (normal.ends_with('s') && in_table(kContentKeyNames, std::string_view(normal).substr(0, normal.size() - 1))) {
    return RedactionKey::Content;
  }
  return RedactionKey::None;
}

// Tells which values may stay although their key is sensitive: numbers and times such as "12:30",
// words such as "false", and placeholders in angle brackets. Empty text is not harmless.
bool is_harmless_value(std::string_view text) {
  using namespace redact;
  while (!text.empty() && contains(",;)]}", text.back())) text.remove_suffix(1);
  if (text.size() <= 40 && std::ranges::any_of(text, ascii_digit) &&
      std::ranges::all_of(text, [](char c) { return ascii_digit(c) || c == '-' || c == '.' || c == ':'; })) {
    return true;
  }
  if (std::ranges::any_of(kHarmlessWords, [&](std::string_view w) { return equal_ignoring_case(text, w); })) return true;
  return text.size() >= 2 && text.front() == '<' && text.back() == '>';
}

bool looks_like_path(std::string_view text) {
  using namespace redact;
  if (text.size() < 2) return false;
  if ((text.starts_with("~/") || text.starts_with("~\\")) && text.size() > 2) return true;
  if (text.starts_with("\\\\") && text.size() > 3) return true;
  if (text.size() > 2 && ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) return true;
  // A slash alone does not make a path: a second one must follow, so "/usr/bin" counts and "/help"
  // does not. "//host" fails on its second character and is left to the host rules.
  if (text.size() > 3 && text[0] == '/') {
    const char second = text[1];
    if ((ascii_alnum(second) || second == '.' || second == '_' || second == '~') &&
        text.find('/', 1) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Each label must be well formed, but the last one decides: "example.com" passes by the table,
// "notes.txt" fails because "txt" is not in it, and "1.2" fails because its last label has no
// letters.
bool is_domain_name(std::string_view text) {
  using namespace redact;
  std::vector<std::string_view> labels;
  for (std::size_t at = 0;;) {
    const std::size_t dot = text.find('.', at);
    labels.push_back(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (labels.size() < 2) return false;
  for (const std::string_view label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!domain_label_chars(label)) return false;
  }
  const std::string last = lowered(labels.back());
  // An encoded international ending contains digits and hyphens, so it is accepted before the
  // letters-only test.
  if (last.starts_with("xn--") && last.size() > 3) return true;
  const std::size_t characters = code_points(last);
  if (!only_letters(last) || characters < 2 || characters > 24) return false;
  if (std::ranges::any_of(last, [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; })) return true;
  if (in_table(kKnownTopLevelDomains, last)) return true;
  return last.size() == 2 && !in_table(kFileExtensionLabels, last);
}

// Judges the part before the first '/', with an optional port: "example.com:443/index" is tested
// as "example.com". Several numbers may follow, as in "example.com:443:12", each of one to five
// digits.
bool is_host_text(std::string_view text) {
  using namespace redact;
  const std::string_view authority = text.substr(0, text.find('/'));
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view ports = authority.substr(colon + 1);
    for (std::size_t at = 0;;) {
      const std::size_t next = ports.find(':', at);
      const std::string_view piece = ports.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      if (piece.empty() || piece.size() > 5 || !std::ranges::all_of(piece, ascii_digit)) return false;
      if (next == std::string_view::npos) break;
      at = next + 1;
    }
  }
  return is_domain_name(host);
}

// The same kind and value give the same name for the life of the context. The number is shared by
// all kinds: a first extension is "<extension1>" and an id after it "<id2>". Values numbered above
// kMaxPseudonym are still stored, but their name has no number.
std::string pseudonym_for(RedactionContext& context, std::string_view kind, std::string_view value) {
  auto key = std::make_pair(std::string(kind), std::string(value));
  auto found = context.pseudonyms.find(key);
  if (found == context.pseudonyms.end()) {
    const std::size_t number = context.pseudonyms.size() + 1;
    found = context.pseudonyms.emplace(std::move(key), number).first;
  }
  if (found->second <= redact::kMaxPseudonym) return "<" + std::string(kind) + std::to_string(found->second) + ">";
  return "<" + std::string(kind) + ">";
}

std::string pseudonymize_identifiers(RedactionContext& context, std::string_view word) {
  using namespace redact;
  std::string out;
  std::size_t at = 0;
  // Judges each piece between separators by itself and copies the separators, so the shape of a
  // path survives. "<=" lets the empty piece after a final separator pass through.
  while (at <= word.size()) {
    const std::size_t separator = word.find_first_of("/\\", at);
    const std::size_t end = separator == std::string_view::npos ? word.size() : separator;
    const std::string_view segment = word.substr(at, end - at);
    if (segment_is_extension_id(segment)) {
      out += pseudonym_for(context, "extension", segment);
    } else if (segment_is_uuid(segment) || segment_is_opaque_id(segment)) {
      out += pseudonym_for(context, "id", segment);
    } else {
      out += segment;
    }
    if (separator == std::string_view::npos) break;
    out += word[separator];
    at = separator + 1;
  }
  return out;
}

std::string redact_path(RedactionContext& context, std::string_view path) {
  using namespace redact;
  // Used for comparison alone: lower case, with any run of separators as one backslash, so escaped
  // and mixed spellings compare equal. The text returned is built from path itself.
  std::string normal;
  for (const char c : path) {
    const char n = c == '/' ? '\\' : lower(c);
    if (n == '\\' && !normal.empty() && normal.back() == '\\') continue;
    normal += n;
  }
  if (normal.size() >= 2 && normal[1] == ':') {
    if (normal.size() == 2) return "<path>";
    const std::string_view after = std::string_view(normal).substr(2);
    // Windows and program folders hold no personal names as a rule and stay readable, with
    // identifiers replaced. "\program" has no closing separator, so it still matches when the path
    // was cut at the space in "Program Files".
    if ((normal.size() > 10 && after.starts_with("\\windows\\")) || (normal.size() >= 10 && after.starts_with("\\program"))) {
      return pseudonymize_identifiers(context, path);
    }
    return "<path>";
  }
  if (normal.size() > 9 && normal.starts_with("~\\appdata\\")) {
    const std::string_view rest = std::string_view(normal).substr(10);
    // Below AppData the table entries end in a separator, so the path has to go on after "Local"
    // or "Roaming"; other folders there become "<path>".
    if (std::ranges::any_of(kApplicationDataFolders, [&](std::string_view f) { return rest.starts_with(f); })) {
      return pseudonymize_identifiers(context, path);
    }
    return "<path>";
  }
  // The table of system folders is written with '/', so the separators are turned back.
  std::ranges::replace(normal, '\\', '/');
  if (std::ranges::any_of(kSystemPathPrefixes, [&](std::string_view p) { return normal.starts_with(p); })) {
    return pseudonymize_identifiers(context, path);
  }
  return "<path>";
}

// ---- Words ---------------------------------------------------------------------------------------------------------

WordRedaction redact_word(RedactionContext& context, std::string_view core, std::string_view trailing) {
  using namespace redact;
  // The number is the state in which redact_structured_text treats the next words. The numbered
  // rules are tried in order and the first match wins, so a rule may rely on those above it having
  // failed.
  const auto unchanged = [&](int state = 0, RedactionKey key = RedactionKey::None) {
    return WordRedaction{std::string(core), state, key, 0};
  };
  // 1. The build's own revision.
  if (std::ranges::find(context.allowed_literals, core) != context.allowed_literals.end()) return unchanged();
  // 2. A web address anywhere in the word.
  if (const std::size_t scheme_end = core.find("://"); scheme_end != std::string_view::npos) {
    std::size_t start = scheme_end;
    while (start > 0 && (ascii_alnum(core[start - 1]) || contains("+-.", core[start - 1]))) --start;
    return {std::string(core.substr(0, start)) + "<url>", 0, RedactionKey::None, 0};
  }
  // 3. A scheme written without "//", alone or as a value.
  const std::size_t equals = core.find('=');
  {
    const std::size_t value_at = equals == std::string_view::npos ? 0 : equals + 1;
    const std::string value = lowered(core.substr(value_at));
    if (std::ranges::any_of(kBareSchemes, [&](std::string_view s) { return value.starts_with(s); })) {
      return {std::string(core.substr(0, value_at)) + "<url>", 0, RedactionKey::None, 0};
    }
  }
  // 4. key=value.
  if (equals != std::string_view::npos) {
    const std::string_view before = core.substr(0, equals);
    const std::string_view key = identifier_tail(before);
    const std::string_view head = before.substr(0, before.size() - key.size());
    const std::string_view value = core.substr(equals + 1);
    // A slash, '?', '&' or similar before the key means the '=' belongs to a path or query, which
    // later rules handle. A value starting with '=' is a comparison such as "a==b".
    if (!key.empty() && key.size() <= 40 && !any_of_chars(head, "/\\:@?&#") && !value.starts_with('=')) {
      const RedactionKey kind = classify_key_name(key);
      // Nothing follows the '=' within this word, so for a sensitive key the value is expected
      // next, perhaps in quotes, and state 1 replaces it.
      if (value.empty()) return kind == RedactionKey::None ? unchanged() : unchanged(1, kind);
      if (kind == RedactionKey::None) {
        WordRedaction inner = redact_word(context, value, trailing);
        inner.text = std::string(core.substr(0, equals + 1)) + inner.text;
        return inner;
      }
      if (is_harmless_value(value)) return unchanged();
      if (kind == RedactionKey::Content) {
        // Titles and similar texts can run over several words, so state 4 drops those that follow.
        return {std::string(core.substr(0, equals)) + "=<redacted>", 4, RedactionKey::Content, 0};
      }
      // In "authorization=Bearer abc" the credential is the next word, so the state asks for that
      // one to be replaced too.
      const bool scheme = equal_ignoring_case(value, "bearer") || equal_ignoring_case(value, "basic");
      return {std::string(core.substr(0, equals)) + "=<secret>", scheme ? 1 : 0,
              scheme ? RedactionKey::Secret : RedactionKey::None, 0};
    }
  }
  // 5. A query string.
  if (contains(core, '&') && equals != std::string_view::npos) return {"<redacted>", 0, RedactionKey::None, 0};
  // 6. "key:" before its value.
  if (trailing.starts_with(':')) {
    const RedactionKey kind = classify_key_name(identifier_tail(core));
    // A header such as "Cookie: a=1; b=2" can hold many values, so state 3 drops the whole rest of
    // the text. A content key takes state 2, which hides a quoted value but lets "page: 3" stay.
    if (kind == RedactionKey::Secret) return unchanged(3, RedactionKey::Secret);
    if (kind == RedactionKey::Content) return unchanged(2, RedactionKey::Content);
  }
  // 7. An authorization scheme: its token follows.
  if (equal_ignoring_case(core, "bearer") || equal_ignoring_case(core, "basic")) return unchanged(1, RedactionKey::Secret);
  // 8. A credential of a published format.
  for (const std::string_view prefix : kTokenPrefixes) {
    if (!core.starts_with(prefix)) continue;
    // The rest must have at least eight characters, so a short word like "sk-test" is not taken
    // for a credential.
    const std::string_view rest = core.substr(prefix.size());
    if (rest.size() >= 8 && std::ranges::all_of(rest, [](char c) { return ascii_alnum(c) || contains("+-./=_", c); })) {
      return {"<secret>", 0, RedactionKey::None, 0};
    }
  }
  // 9. A JSON Web Token.
  if (core.size() > 29 && core.starts_with("eyJ") && std::ranges::count(core, '.') == 2) {
    return {"<secret>", 0, RedactionKey::None, 0};
  }
  // 10. An e-mail address.
  if (const std::size_t at = core.rfind('@'); at != std::string_view::npos && at > 0 && is_domain_name(core.substr(at + 1))) {
    return {"<email>", 0, RedactionKey::None, 0};
  }
  if (core.size() > 1) {
    // 11. A security identifier.
    if (core.size() > 11 && core.starts_with("S-1-")) return {"<sid>", 0, RedactionKey::None, 0};
    // 12. A network path to a host.
    if (core.starts_with("//") && is_host_text(core.substr(2))) return {"<url>", 0, RedactionKey::None, 0};
  }
  // 13. A file-system path.
  if (looks_like_path(core)) {
    WordRedaction path{redact_path(context, core), 0, RedactionKey::None, 0};
    const std::size_t last = core.find_last_of("/\\");
    const std::string_view name = last == std::string_view::npos ? core : core.substr(last + 1);
    const bool rooted = core.starts_with('/') && !core.starts_with("/Volumes/");
    // An unquoted path with spaces arrives in pieces. If this piece has no dot in its last name
    // and no closing punctuation, the following words may belong to it. Paths starting with '/'
    // are not followed up, except below "/Volumes/".
    if (path.text == "<path>" && !rooted && !contains(name, '.') && !any_of_chars(trailing, ":,;")) {
      path.state = 5;
      path.path_budget = kPathBudget;
    }
    return path;
  }
  // 14. The address of a machine.
  if (machine_address(core)) return {"<ip>", 0, RedactionKey::None, 0};
  // 15. A host name.
  if (is_host_text(core)) return {"<host>", 0, RedactionKey::None, 0};
  // 16. Opaque identifiers inside the word.
  return {pseudonymize_identifiers(context, core), 0, RedactionKey::None, 0};
}

// ---- Lines ---------------------------------------------------------------------------------------------------------

std::string redact_structured_text(RedactionContext& context, std::string_view text, int depth) {
  using namespace redact;
  std::string out;
  // 0 copies and judges words; 1 replaces the next value; 2 replaces it if it is quoted and
  // otherwise acts like 0; 3 drops the rest; 4 drops words until a new key=; 5 drops words that
  // may continue a path.
  int state = 0;
  RedactionKey value_key = RedactionKey::None;  // of the pending key, in states 1 and 2
  RedactionKey next_key = RedactionKey::None;   // of the last plain word, for a following "=value"
  int budget = 0;
  bool pending_space = false;
  const auto emit_space = [&] {
    if (pending_space) out += ' ';
    pending_space = false;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (redaction_whitespace(c)) {
      // Between dropped words whitespace is not copied but remembered, and emit_space writes one
      // blank for it before the next output.
      if (state <= 2) {
        out += c;
      } else {
        pending_space = true;
      }
      ++at;
      continue;
    }
    // An apostrophe after a letter or digit is part of the word, so "don't" opens no quotation.
    const bool opens_quote = c == '"' || (c == '\'' && (at == 0 || !ascii_alnum(text[at - 1])));
    if (opens_quote) {
      // A backslash skips the character after it, so an escaped quote does not close the text. The
      // step of two can pass the end, hence the min where inner is cut.
      std::size_t end = at + 1;
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      const bool closed = end < text.size();
      const std::string_view inner = text.substr(at + 1, std::min(end, text.size()) - at - 1);
      const std::size_t after = closed ? end + 1 : text.size();
      next_key = RedactionKey::None;
      // While words are being dropped a quotation goes too, and the state stays as it is.
      if (state >= 3) {
        at = after;
        continue;
      }
      emit_space();
      out += c;
      if (state == 1 || state == 2) {
        // A quoted value is replaced without asking is_harmless_value, unlike an unquoted one
        // under a secret key.
        out += state == 2 || value_key == RedactionKey::Content ? "<redacted>" : "<secret>";
        if (closed) out += c;
        state = 0;
        at = after;
        continue;
      }
      // Quotes hold a path together, so it is judged whole, spaces included, before the text would
      // be split into words.
      if (looks_like_path(inner)) {
        out += redact_path(context, inner);
      } else if (depth == kRedactedDepth) {
        out += "<redacted>";
      } else {
        out += redact_structured_text(context, inner, depth + 1);
      }
      if (closed) out += c;
      at = after;
      // Handles JSON: in {"token":"abc"} the quoted key is followed by a colon, which is copied,
      // and state 1 then turns the value into "<secret>". Without the colon the text was an
      // ordinary quotation.
      const RedactionKey kind = classify_key_name(inner);
      if (closed && kind != RedactionKey::None) {
        std::size_t colon = at;
        while (colon < text.size() && text[colon] == ' ') ++colon;
        if (colon < text.size() && text[colon] == ':') {
          out.append(text.substr(at, colon + 1 - at));
          at = colon + 1;
          state = 1;
          value_key = kind;
        }
      }
      continue;
    }
    // A word: up to whitespace or a double quote; an apostrophe ends it only after a character that is not a letter
    // or digit.
    std::size_t end = at;
    // Stopping at a double quote separates a key from its quoted value: in token="abc def" the
    // word is "token=", which sets state 1 for the quotation.
    while (end < text.size() && !redaction_whitespace(text[end]) && text[end] != '"' &&
           !(text[end] == '\'' && end > at && !ascii_alnum(text[end - 1]))) {
      ++end;
    }
    if (end == at) end = at + 1;
    const std::string_view word = text.substr(at, end - at);
    at = end;
    const WordParts parts = split_word_punctuation(word);
    if (state == 1) {
      emit_space();
      out += parts.leading;
      // A secret key may keep a harmless value such as "null"; a content value is replaced
      // whatever it is.
      const bool keep = value_key == RedactionKey::Secret && is_harmless_value(parts.core);
      out += keep ? std::string(parts.core) : value_key == RedactionKey::Content ? "<redacted>" : "<secret>";
      out += parts.trailing;
      // A content value may have more words, so dropping goes on unless a comma or semicolon
      // closed it.
      state = value_key == RedactionKey::Content && !any_of_chars(parts.trailing, ",;") ? 4 : 0;
      next_key = RedactionKey::None;
      continue;
    }
    if (state == 3) continue;
    if (state == 4) {
      const std::size_t eq = word.find('=');
      // In "title=My page count=3" the word "page" is dropped, while "count=3" looks like a new
      // key, ends the dropping and is judged below like any other word.
      const bool new_key = eq != std::string_view::npos && eq > 0 &&
                           std::ranges::all_of(word.substr(0, eq), [](char k) { return ascii_alnum(k) || contains("-._", k); });
      if (!new_key) continue;
      state = 0;
    }
    if (state == 5) {
      // After "~/My" in "~/My great notes.txt saved", "great" uses up one of the budget and
      // "notes.txt" ends the path by its dot; both are dropped and "saved" is judged again.
      // Without such an end four words go at most.
      if (budget > 1) {
        const std::size_t last = parts.core.find_last_of("/\\");
        const std::string_view name = last == std::string_view::npos ? parts.core : parts.core.substr(last + 1);
        if (any_of_chars(parts.core, ":,;/\\") || contains(name, '.')) {
          state = 0;
        } else {
          --budget;
        }
      } else {
        state = 0;
      }
      continue;
    }
    // States 0 and 2.
    emit_space();
    out += parts.leading;
    int next_state = 0;
    // Catches a key written apart from its '=': in "token = abc" the second word sets state 1 and
    // the third is replaced; in "token =abc" the value is replaced here.
    if (next_key != RedactionKey::None && parts.core.starts_with('=')) {
      const std::string_view value = parts.core.substr(1);
      if (value.empty()) {
        out += '=';
        next_state = 1;
        value_key = next_key;
      } else if (is_harmless_value(value)) {
        out += parts.core;
      } else if (next_key == RedactionKey::Content) {
        out += "=<redacted>";
        next_state = 4;
      } else {
        out += "=<secret>";
      }
    } else {
      WordRedaction r = redact_word(context, parts.core, parts.trailing);
      out += r.text;
      next_state = r.state;
      if (r.state == 1 || r.state == 2) value_key = r.key;
      if (r.state == 5) budget = r.path_budget;
    }
    // Remembered only if the whole word is an identifier and asked for no state of its own;
    // otherwise a following '=' has no key to refer to.
    next_key = next_state == 0 && identifier_tail(parts.core) == parts.core ? classify_key_name(parts.core)
                                                                              : RedactionKey::None;
    out += parts.trailing;
    state = next_state;
    // Leaves this call's text alone: inside a quotation the caller goes on after the closing
    // quote.
    if (state == 3) {
      out += " <secret>";
      break;
    }
  }
  return out;
}

std::string redact_log_text(RedactionContext& context, std::string_view text) {
  using namespace redact;
  std::string line;
  // The input is cut before any other step, which bounds the work on a very long line.
  clean_log_characters(line, cut_at_boundary(text, kRedactedInputBytes));
  // Three backticks would close a Markdown code block around the text.
  replace_all(line, "```", "'''");
  // The doubled form of the long-path prefix must go first, because it contains the single form,
  // whose removal would leave stray backslashes. Without the prefix the path starts with its drive
  // letter, as looks_like_path expects.
  replace_all(line, "\\\\\\\\?\\\\", "");
  replace_all(line, "\\\\?\\", "");
  // Home folders come before the word scan, because looks_like_path and redact_path know the "~"
  // they leave behind. A home outside a users folder is caught by this step alone.
  line = replace_home_folders(context, std::move(line));
  line = replace_users_folders(line);
  line = redact_structured_text(context, line, 0);
  // Names are replaced after the scan, since split_word_punctuation would take the '<' of an
  // earlier "<user>" for punctuation.
  line = replace_user_names(context, std::move(line));
  // Placeholders can make a line longer than its input, so the result has a limit of its own; the
  // ellipsis comes on top of it.
  if (line.size() > kRedactedOutputBytes) {
    line = std::string(cut_at_boundary(line, kRedactedOutputBytes)) + std::string(kEllipsis);
  }
  return line;
}

}  // namespace nomvel::desktop
