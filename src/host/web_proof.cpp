// The browser host's answer to a page's challenge: HMAC-SHA-256 under the token and under the
// program key.
#include "host/web_proof.hpp"

#include <sodium.h>

#include <vector>

#include "core/json_writer.hpp"

namespace orvix::host {
namespace {

// The high four bits of each byte come first, so 0xA3 gives kHex[10] and kHex[3], "a3", and 0x0F
// keeps its leading zero as "0f". The result is therefore exactly twice as long as the input,
// which the length checks on challenges, tokens and keys rely on.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    crypto_auth_hmacsha256_state state;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    // A key longer than the hash's block is hashed first, as HMAC has it.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
    crypto_auth_hmacsha256_final(&state, mac);
    // The state is derived from the key, so it is wiped before it leaves scope. sodium_memzero is
    // used because a plain memset of a dying variable may be optimized away.
    sodium_memzero(&state, sizeof state);
    return hex(mac, sizeof mac);
}

bool well_formed_challenge(std::string_view challenge) {
    if (challenge.size() != 64) return false;
    for (const char c : challenge)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> proof_answer(std::string_view token, std::string_view program_key,
                                        std::string_view challenge) {
    // An empty token or program key gets no answer, because anyone can compute an HMAC under an
    // empty key and it would prove nothing.
    if (!well_formed_challenge(challenge) || token.empty() || program_key.empty()) {
        return std::nullopt;
    }
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.field("proof", hmac_sha256_hex(token, challenge));
    w.field("program", hmac_sha256_hex(program_key, challenge));
    w.end_object();
    return out;
}

// Sixteen bytes give the 32 digits of a token, and 32 bytes give the 64 of a program key or
// challenge.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    std::string out = hex(buffer.data(), buffer.size());
    sodium_memzero(buffer.data(), buffer.size());
    return out;
}

}  // namespace orvix::host
