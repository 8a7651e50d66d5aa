#include "nomvel/core/credential_text.hpp"

#include <array>
#include <cstddef>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core {

namespace {

constexpr std::size_t kShortestSecret = 8;

bool is_secret_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_token_char(char c) { return utf8::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// The begin lines of the private-key blocks: generic, RSA, EC, OpenSSH, DSA, encrypted and PGP.
constexpr std::array<std::string_view, 7> kPrivateKeyHeaders = {
    "-----BEGIN PRIVATE KEY-----",         "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN EC PRIVATE KEY-----",      "-----BEGIN OPENSSH PRIVATE KEY-----",
    "-----BEGIN DSA PRIVATE KEY-----",     "-----BEGIN ENCRYPTED PRIVATE KEY-----",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----",
};

// "basic" or "bearer" as a word of its own, followed by a word long enough to be a credential.
constexpr std::size_t kSchemeCredentialMinBytes = 12;
bool holds_authorization_credential(std::string_view text) {
  std::string_view previous;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_secret_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_secret_space(text[at])) ++at;
    const std::string_view word = text.substr(start, at - start);
    if (word.empty()) break;
    if ((utf8::ascii_iequals(previous, "basic") || utf8::ascii_iequals(previous, "bearer")) &&
        word.size() >= kSchemeCredentialMinBytes) {
      return true;
    }
    previous = word;
  }
  return false;
}

// Compared on the lower-cased token: the documented prefixes of model-provider secret keys, live payment secret
// and restricted keys, classic source-hosting personal access tokens, another host's personal access tokens and
// chat-bot and chat-user tokens.
constexpr std::array<std::string_view, 7> kFoldedPrefixes = {"sk-",    "sk_live_", "rk_live_", "ghp_",
                                                             "glpat-", "xoxb-",    "xoxp-"};
// Fine-grained source-hosting tokens, tested on tokens of 11 bytes or more only.
constexpr std::string_view kFineGrainedPrefix = "github_pat_";
// Compared as written: long-term and temporary cloud access key ids and browser API keys.
constexpr std::array<std::string_view, 3> kExactPrefixes = {"AKIA", "ASIA", "AIza"};
// Every base64url-encoded JSON header begins with these three characters ("{\"" encoded).
constexpr std::string_view kEncodedJsonOpening = "eyJ";
constexpr std::size_t kWebTokenPartMinBytes = 8;

bool is_web_token(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  const std::string_view header = token.substr(0, first);
  return header.size() >= kEncodedJsonOpening.size() && header.starts_with(kEncodedJsonOpening) &&
         second - first - 1 >= kWebTokenPartMinBytes && token.size() - second - 1 >= kWebTokenPartMinBytes;
}

bool starts_with_ignoring_ascii_case(std::string_view token, std::string_view prefix) {
  return token.size() >= prefix.size() && utf8::ascii_iequals(token.substr(0, prefix.size()), prefix);
}

bool is_credential_token(std::string_view token) {
  for (std::string_view prefix : kFoldedPrefixes) {
    if (starts_with_ignoring_ascii_case(token, prefix)) return true;
  }
  if (token.size() >= 11 && starts_with_ignoring_ascii_case(token, kFineGrainedPrefix)) return true;
  for (std::string_view prefix : kExactPrefixes) {
    if (token.starts_with(prefix)) return true;
  }
  return is_web_token(token);
}

}  // namespace

bool contains_credential_token(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && !is_token_char(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && is_token_char(text[at])) ++at;
    const std::string_view token = text.substr(start, at - start);
    if (token.size() >= kShortestSecret && is_credential_token(token)) return true;
  }
  return false;
}

bool contains_private_key_block(std::string_view text) {
  // Pages pad with Unicode spaces as readily as with ASCII ones: the length rule counts what is left of either.
  text = utf8::trim_white_space(text);
  if (text.size() < kShortestSecret) return false;
  // Every header begins with five dashes: only the places that hold them are compared.
  constexpr std::string_view kDashes = "-----";
  for (std::size_t at = text.find(kDashes); at != std::string_view::npos; at = text.find(kDashes, at + 1)) {
    const std::string_view rest = text.substr(at);
    for (std::string_view header : kPrivateKeyHeaders) {
      if (rest.size() >= header.size() && utf8::ascii_iequals(rest.substr(0, header.size()), header)) {
        return true;
      }
    }
  }
  return holds_authorization_credential(text) || contains_credential_token(text);
}

}  // namespace nomvel::core
