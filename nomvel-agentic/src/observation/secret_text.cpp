#include "nomvel/agentic/observation/secret_text.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::size_t kMinTokenBytes = 8;
constexpr std::size_t kMinSecretTextBytes = 8;
// "basic" or "bearer" followed by a piece longer than this is an authorization header's credential.
constexpr std::size_t kMaxSchemeArgumentBytes = 11;

// Prefixes compared with the lower-cased token: model-provider secret keys, live secret and restricted payment keys,
// classic and fine-grained code-host personal access tokens, code-host personal access tokens, chat bot and user
// tokens.
constexpr std::array<std::string_view, 8> kFoldedPrefixes = {
    "sk-", "sk_live_", "rk_live_", "ghp_", "github_pat_", "glpat-", "xoxb-", "xoxp-",
};
constexpr std::string_view kFineGrainedPrefix = "github_pat_";
constexpr std::size_t kMinFineGrainedBytes = 11;
// Prefixes compared with the token as written: long-term and temporary cloud access key ids, and web API keys.
constexpr std::array<std::string_view, 3> kExactPrefixes = {"AKIA", "ASIA", "AIza"};
// The base64url encoding of `{"`, with which every encoded JSON header begins.
constexpr std::string_view kJwtHeaderOpening = "eyJ";
constexpr std::size_t kMinJwtPartBytes = 8;

constexpr std::array<std::string_view, 7> kPrivateKeyBeginLines = {
    "-----begin private key-----",     "-----begin rsa private key-----",
    "-----begin ec private key-----",  "-----begin openssh private key-----",
    "-----begin dsa private key-----", "-----begin encrypted private key-----",
    "-----begin pgp private key block-----",
};

bool is_token_char(char c) { return core::utf8::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

bool is_json_web_token(std::string_view token) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t begin = 0;
  while (true) {
    const auto dot = token.find('.', begin);
    if (count == parts.size()) return false;
    parts[count++] = token.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return count == 3 && parts[0].size() >= kJwtHeaderOpening.size() && parts[0].starts_with(kJwtHeaderOpening) &&
         parts[1].size() >= kMinJwtPartBytes && parts[2].size() >= kMinJwtPartBytes;
}

bool is_credential_token(std::string_view token) {
  const std::string folded = core::utf8::ascii_lower(token);
  for (const std::string_view prefix : kFoldedPrefixes) {
    if (prefix == kFineGrainedPrefix && token.size() < kMinFineGrainedBytes) continue;
    if (std::string_view(folded).starts_with(prefix)) return true;
  }
  if (std::ranges::any_of(kExactPrefixes, [&](std::string_view prefix) { return token.starts_with(prefix); })) {
    return true;
  }
  return is_json_web_token(token);
}

bool is_token_run_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "basic" or "bearer" directly followed by a long piece, as in a pasted authorization header.
bool has_scheme_credential(std::string_view folded) {
  bool after_scheme = false;
  std::size_t pos = 0;
  while (pos < folded.size()) {
    while (pos < folded.size() && is_token_run_space(folded[pos])) ++pos;
    const std::size_t begin = pos;
    while (pos < folded.size() && !is_token_run_space(folded[pos])) ++pos;
    if (begin == pos) break;
    const std::string_view piece = folded.substr(begin, pos - begin);
    if (after_scheme && piece.size() > kMaxSchemeArgumentBytes) return true;
    after_scheme = piece == "basic" || piece == "bearer";
  }
  return false;
}

}  // namespace

bool contains_credential_token(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && !is_token_char(text[pos])) ++pos;
    const std::size_t begin = pos;
    while (pos < text.size() && is_token_char(text[pos])) ++pos;
    const std::string_view token = text.substr(begin, pos - begin);
    if (token.size() >= kMinTokenBytes && is_credential_token(token)) return true;
  }
  return false;
}

bool contains_private_key_block(std::string_view text) {
  const std::string_view trimmed = core::utf8::trim_white_space(text);
  if (trimmed.size() < kMinSecretTextBytes) return false;
  const std::string folded = core::utf8::ascii_lower(trimmed);
  if (std::ranges::any_of(kPrivateKeyBeginLines,
                          [&](std::string_view line) { return folded.find(line) != std::string::npos; })) {
    return true;
  }
  return has_scheme_credential(folded) || contains_credential_token(trimmed);
}

}  // namespace nomvel::agentic::observation
