#pragma once
// The screen every text passes before the model, a step, a file or a peer sees it: recognizable credential
// content makes the whole text secret. It answers yes or no and never returns or logs what it found.

#include <string_view>

namespace nomvel::core {

// True when `text`, trimmed of surrounding white space and at least 8 bytes long, holds the begin line of a PEM
// private key (generic, RSA, EC, OpenSSH, DSA, encrypted) or of a PGP private key block, ASCII case ignored; an
// authorization scheme word ("basic" or "bearer", any ASCII case) followed by a word of more than 11 bytes; or a
// token of credential shape (`contains_credential_token`).
bool contains_private_key_block(std::string_view text);

// True when a run of ASCII letters, digits, "-", "." and "_" of at least 8 bytes begins with a published secret
// prefix of a public service (model-provider keys, live payment keys, source-hosting access tokens, chat-bot
// tokens, cloud access key ids, browser API keys) or is a three-part web token with an encoded JSON header.
bool contains_credential_token(std::string_view text);

}  // namespace nomvel::core
