/*
 * Checks log redaction on three levels: a single word, text with keys and values, and a whole log
 * line with its length limits. The table tests compare exact output and give each case a new
 * context, because a context remembers the pseudonyms it has handed out and numbers from one case
 * would show up in the next. The pseudonym test keeps one context throughout for that very reason.
 * The last test looks at the context itself: the home spellings, user names and allowed literals
 * drawn from the environment.
 */
#include "nomvel/desktop/log_redaction.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace log_redaction_test {

using namespace nomvel::desktop;

struct TextCase {
  std::string in;
  std::string out;
};

// A context as a report on alice's machine builds it.
RedactionContext alice_context(std::map<std::string, std::string> variables = {{"HOME", "/home/alice"},
                                                                               {"USER", "alice"}}) {
  // The lookup answers nullopt for a variable that is not in the map, so a case can tell an unset
  // USER from one set to an empty text. It holds its own copy of the map. The 40-digit text passed
  // last ends up as the context's one allowed literal.
  return build_redaction_context(
      [variables](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
      },
      std::nullopt, "0123456789abcdef0123456789abcdef01234567");
}

// How far a value reaches depends on its key and what follows: title's value runs over spaces up
// to the next key, so "x y z" becomes one mark and count=3 stays, while "password = hunter2 left"
// loses one word. A plain true stays even under a secret's key.
TEST(LogRedaction, KeysDecideWhatTheirValuesBecome) {
  const std::vector<TextCase> cases = {
      {"see:https://a.example/x", "see:<url>"},
      {"api_key=abc123", "api_key=<secret>"},
      {"api_key=true", "api_key=true"},
      {"title=x y z count=3", "title=<redacted> count=3"},
      {"Authorization=Bearer abc.def.ghi", "Authorization=<secret> <secret>"},
      {"token: abc def", "token: <secret>"},
      {"?a=1&b=2", "<redacted>"},
      {"mailto:x@y.example", "<url>"},
      {"password = hunter2 left", "password = <secret> left"},
      {"title=Fine, count=2", "title=<redacted>, count=2"},
      {"name: \"Ann\" stays", "name: \"<redacted>\" stays"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.in);
    RedactionContext context;
    EXPECT_EQ(redact_structured_text(context, c.in, 0), c.out);
  }
}

// Many cases come in pairs on either side of a limit: seven characters after ghp_ or sk- stay and
// eight are a secret, two dotted token parts stay and three are a secret, and 256 is too large for
// an address part. The 40-digit word matches the literal alice_context allows.
TEST(LogRedaction, WordsAreJudgedByWhatTheyLookLike) {
  const std::vector<TextCase> cases = {
      {"ghp_abcdefg", "ghp_abcdefg"},
      {"ghp_abcdefgh", "<secret>"},
      {"sk-abc1234", "sk-abc1234"},
      {"sk-abc12345", "<secret>"},
      {"github_pat_11AAAAAAAA", "<secret>"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln", "<secret>"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9"},
      {"a@b.example", "<email>"},
      {"a@localhost", "a@localhost"},
      {"main.rs", "main.rs"},
      {"x.py", "x.py"},
      {"x.de", "<host>"},
      {"a.example", "<host>"},
      {"b\xC3\xBC" "cher.de", "<host>"},
      {"localhost:8080", "localhost:8080"},
      {"10.0.0.1:80", "<ip>"},
      {"256.1.1.1", "256.1.1.1"},
      {"00:11:22:33:44:55", "<ip>"},
      {"fe80::1", "<ip>"},
      {"12:30:45", "12:30:45"},
      {"S-1-5-21-1234", "<sid>"},
      {"/usr/lib/x.so", "/usr/lib/x.so"},
      {"/srv/data/x", "<path>"},
      {"//files.example/share", "<url>"},
      {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.in);
    RedactionContext context = alice_context();
    EXPECT_EQ(redact_word(context, c.in, "").text, c.out);
  }
}

TEST(LogRedaction, PseudonymsAreStablePerReportAndShareOneCounter) {
  RedactionContext context;
  const std::string first = "123e4567-e89b-12d3-a456-426614174000";
  const std::string second = "123e4567-e89b-12d3-a456-426614174001";
  const std::string extension(32, 'c');
  EXPECT_EQ(redact_structured_text(context, first + " " + second + " " + first, 0), "<id1> <id2> <id1>");
  EXPECT_EQ(redact_structured_text(context, "/usr/share/" + extension + "/x", 0), "/usr/share/<extension3>/x");
  // The two ids and the extension took 1 to 3, so these 996 new values use up 4 to 999.
  for (int i = 4; i <= 999; ++i) (void)pseudonym_for(context, "id", std::to_string(i));
  EXPECT_EQ(pseudonym_for(context, "id", "one more"), "<id>");
  // A value already known keeps its number even after new ones get the bare <id>.
  EXPECT_EQ(pseudonym_for(context, "id", first), "<id1>");
}

// The home matches in any letter case but only as a whole path part, so /home/alicex is an
// ordinary path; likewise alice2 is not alice.
TEST(LogRedaction, LinesLoseHomesNamesAndWhatTheyCarry) {
  const std::string long_word(5'000, 'a');
  const std::vector<TextCase> cases = {
      {"open /HOME/ALICE failed", "open ~ failed"},
      {"cd /home/alicex", "cd <path>"},
      {"read /home/alice/.config/x", "read <path>"},
      {"by alice today", "by <user> today"},
      {"alice2", "alice2"},
      {"```", "'''"},
      {R"({"password":"x","title":"y","count":"z"})", R"({"password":"<secret>","title":"<redacted>","count":"z"})"},
      {R"("1 '2 \"3 \\\"4)", R"("1 '2 \"3 \\\"<redacted>)"},
      {"a\tb\x01" "c\xE2\x80\x8B" "d", "a b c" "d"},
      {"C:\\Users\\Bob\\doc.txt", "<path>"},
      {"C:\\Users\\Bob\\AppData\\Roaming\\Nomvel\\nomvel.log", "~\\AppData\\Roaming\\Nomvel\\nomvel.log"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.in);
    RedactionContext context = alice_context();
    EXPECT_EQ(redact_log_text(context, c.in), c.out);
  }
  // A long line: only its first 4,096 bytes are read, and what comes out is cut at 400 bytes.
  RedactionContext context = alice_context();
  // 5,000 bytes, past both limits. The cut at 400 falls after the 80th "word ", so its space
  // stands before the mark's own.
  const std::string words = [] {
    std::string text;
    for (int i = 0; i < 1'000; ++i) text += "word ";
    return text;
  }();
  const std::string cut = redact_log_text(context, words);
  EXPECT_EQ(cut, words.substr(0, 400) + " \xE2\x80\xA6");
  // A character across the 400th byte is left out whole.
  const std::string wide = std::string(399, 'x') + "\xC3\xA9" + "yyy";
  // The two-byte character takes bytes 400 and 401, so the cut moves back to 399.
  EXPECT_EQ(redact_log_text(context, wide), std::string(399, 'x') + " \xE2\x80\xA6");
  // The letters and the space fill exactly the 4,096 bytes read; the next word begins just after
  // them.
  const std::string head = std::string(4'095, 'a') + " secret-after-the-cut";
  EXPECT_EQ(redact_log_text(context, head), std::string(400, 'a') + " \xE2\x80\xA6");
}

TEST(LogRedaction, ShortAndGenericUserNamesAreNeverReplaced) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string in;
    std::string out;
  };
  // Two letters are too short to replace, three are enough. An empty USER gives way to LOGNAME.
  const std::vector<Case> cases = {
      {{{"USER", "al"}}, "al said", "al said"},
      {{{"USER", "root"}, {"HOME", "/root"}}, "root said", "root said"},
      {{{"USER", "test"}}, "test said", "test said"},
      {{{"USER", ""}, {"LOGNAME", "bob"}}, "bob said", "bob said"},
      {{{"LOGNAME", "bob"}}, "bob said", "<user> said"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    RedactionContext context = alice_context(c.variables);
    EXPECT_EQ(redact_log_text(context, c.in), c.out);
  }
}

TEST(LogRedaction, TheContextKeepsEachHomeFormOnceLongestFirst) {
  const RedactionContext context = alice_context({{"HOME", "C:\\Users\\Ann\\"}, {"USERPROFILE", "C:\\Users\\Ann"}});
  // HOME's closing backslash is dropped, which makes it equal to USERPROFILE; the one path then
  // yields three spellings, with doubled backslashes (14 characters), slashes and single
  // backslashes (12 each).
  EXPECT_EQ(context.home_forms,
            (std::vector<std::string>{"C:\\\\Users\\\\Ann", "C:/Users/Ann", "C:\\Users\\Ann"}));
  // Neither USER nor LOGNAME is set here, so the name comes from the last part of the home path.
  EXPECT_EQ(context.user_names, std::vector<std::string>{"Ann"});
  EXPECT_EQ(context.allowed_literals, std::vector<std::string>{"0123456789abcdef0123456789abcdef01234567"});
}

}  // namespace log_redaction_test
