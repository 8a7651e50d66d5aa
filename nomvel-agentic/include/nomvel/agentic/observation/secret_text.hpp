#pragma once
// The screen for secret material in texts that agents read from pages, type into them or pass to a model, a log or
// a file. It only answers; it never returns or logs what it found, and a hit makes the caller treat the whole text as
// secret.

#include <string_view>

namespace nomvel::agentic::observation {

// A token (a run of ASCII letters, digits, "-", "." and "_" of at least 8 bytes) shaped like a published API key or
// access token prefix, or like a JSON Web Token.
bool contains_credential_token(std::string_view text);

// A private-key begin line (PEM or PGP), "basic" or "bearer" followed by a long credential, or a credential token.
// A text of fewer than 8 bytes after trimming white space never is.
bool contains_private_key_block(std::string_view text);

}  // namespace nomvel::agentic::observation
