#pragma once
// How the browser host proves to a page that it holds the page's token without either side
// showing it. A page that lost its connection sends a fresh random challenge with nothing that
// grants access (GET /ipc/proof?challenge=<64 hex digits>); the host answers
//   {"proof": HMAC-SHA-256(token, challenge), "program": HMAC-SHA-256(program key, challenge)}
// in lower-case hex, the challenge taken as the text it is. A page trusts the server again (its
// socket, a reload) only when "proof" is right. The program key stays with the data directory
// across runs and reaches only pages that hold the token (the host operation
// "web.program_key"): a right "program" with a wrong "proof" tells a page that this user's
// program answers with another token, so that it was restarted, while anyone else who took the
// port can prove neither.

#include <optional>
#include <string>
#include <string_view>

namespace orvix::host {

// HMAC-SHA-256 of `message` under `key` (any length), in lower-case hex.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// A challenge as pages make them: 64 lower-case hexadecimal digits (32 random bytes).
bool well_formed_challenge(std::string_view challenge);

// The JSON answer to `challenge`, or nothing when the challenge is not well formed.
std::optional<std::string> proof_answer(std::string_view token, std::string_view program_key,
                                        std::string_view challenge);

// A fresh random key or token of `bytes` random bytes, in lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace orvix::host
