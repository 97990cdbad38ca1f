// minisign public keys and signatures, checked with libsodium.
//
// A public-key file:   "untrusted comment: <text>\n" Base64("Ed" || key id || key) "\n"
// A signature file:    "untrusted comment: <text>\n" Base64(algorithm || key id || signature) "\n"
//                      "trusted comment: <text>\n"  Base64(global signature) "\n"
// The signature covers the file's BLAKE2b-512 hash ("ED"); the global signature covers the
// signature bytes followed by the trusted comment text, so the comment cannot be changed without
// the key. The algorithm tag itself is covered by nothing, so only the pre-hashed form is taken:
// were the legacy form ("Ed", the signature over the file itself) accepted too, a pre-hashed
// signature relabelled "Ed" would verify the 64-byte hash as if it were the package.

#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "host/updater.hpp"

namespace orvix::host {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t algorithm_bytes = 2;
constexpr std::size_t key_id_bytes = 8;
constexpr std::size_t public_key_line_bytes =
    algorithm_bytes + key_id_bytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_line_bytes = algorithm_bytes + key_id_bytes + crypto_sign_BYTES;

static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
static_assert(crypto_generichash_BYTES_MAX == 64);

using Bytes = std::vector<unsigned char>;

bool sodium_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// Padded standard Base64; none for anything else. `ignore` lists characters to skip.
std::optional<Bytes> decode_base64(std::string_view text, const char* ignore = nullptr) {
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a file, without their line ends (LF or CRLF); a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Key ids as minisign prints them: the little-endian 64-bit number in upper-case hex.
std::string key_id_text(const unsigned char* id) {
    std::string text;
    for (std::size_t i = key_id_bytes; i-- > 0;)
        text += fmt::format("{:02X}", id[i]);
    return text;
}

const unsigned char* bytes_of(std::string_view s) {
    static const unsigned char none = 0;
    return s.empty() ? &none : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Expected<MinisignPublicKey, std::string> parse_public_key(std::string_view file_base64) {
    const auto fail = [](std::string_view why) {
        return Unexpected(fmt::format("the update public key is not usable: {}", why));
    };
    const auto file = decode_base64(file_base64, " \t\r\n");
    if (!file) return fail("it is not valid Base64");
    const auto lines = lines_of(as_text(*file));
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
        return fail("it is not a minisign public-key file (no untrusted comment line)");
    }
    const auto line = decode_base64(lines[1]);
    if (!line) return fail("the key line is not valid Base64");
    if (line->size() != public_key_line_bytes) {
        return fail(fmt::format("the key line holds {} bytes instead of {}", line->size(),
                                public_key_line_bytes));
    }
    if (std::memcmp(line->data(), "Ed", algorithm_bytes) != 0) {
        return fail("the key is not an Ed25519 key");
    }
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), line->data() + algorithm_bytes, key_id_bytes);
    std::memcpy(key.key.data(), line->data() + algorithm_bytes + key_id_bytes, key.key.size());
    return key;
}

Expected<void, std::string> verify_minisign(std::string_view file_bytes,
                                            std::string_view signature_base64,
                                            const MinisignPublicKey& public_key) {
    const auto fail = [](std::string_view why) {
        return Unexpected(fmt::format("the update signature is not valid: {}", why));
    };
    if (!sodium_ready()) return fail("the signature library could not be initialised");

    const auto file = decode_base64(signature_base64, " \t\r\n");
    if (!file) return fail("it is not valid Base64");
    const auto lines = lines_of(as_text(*file));
    if (lines.empty() || !lines[0].starts_with(untrusted_prefix)) {
        return fail("it is not a minisign signature file (no untrusted comment line)");
    }
    if (lines.size() < 2) return fail("the signature line is missing");
    const auto sig_line = decode_base64(lines[1]);
    if (!sig_line) return fail("the signature line is not valid Base64");
    if (sig_line->size() != signature_line_bytes) {
        return fail(fmt::format("the signature line holds {} bytes instead of {}", sig_line->size(),
                                signature_line_bytes));
    }
    if (lines.size() < 3 || !lines[2].starts_with(trusted_prefix)) {
        return fail("the trusted comment line is missing");
    }
    if (lines.size() < 4) return fail("the global signature line is missing");
    const auto global = decode_base64(lines[3]);
    if (!global) return fail("the global signature line is not valid Base64");
    if (global->size() != crypto_sign_BYTES) {
        return fail(fmt::format("the global signature holds {} bytes instead of {}", global->size(),
                                crypto_sign_BYTES));
    }

    const std::string_view algorithm = as_text(*sig_line).substr(0, algorithm_bytes);
    if (algorithm == "Ed") {
        return fail(
            "legacy signatures (\"Ed\") are not accepted; only pre-hashed ones (\"ED\") are");
    }
    if (algorithm != "ED") {
        return fail(fmt::format("unknown signature algorithm \"{}\"", algorithm));
    }
    const unsigned char* key_id = sig_line->data() + algorithm_bytes;
    if (std::memcmp(key_id, public_key.key_id.data(), key_id_bytes) != 0) {
        return fail(fmt::format("it was made with key {}, not with the trusted key {}",
                                key_id_text(key_id), key_id_text(public_key.key_id.data())));
    }
    const unsigned char* signature = key_id + key_id_bytes;

    unsigned char hash[crypto_generichash_BYTES_MAX];
    if (crypto_generichash(hash, sizeof hash, bytes_of(file_bytes), file_bytes.size(), nullptr,
                           0) != 0) {
        return fail("the package could not be hashed");
    }
    if (crypto_sign_verify_detached(signature, hash, sizeof hash, public_key.key.data()) != 0) {
        return fail(
            "the signature does not verify: the package was altered or not signed with "
            "the trusted key");
    }

    const std::string_view trusted_comment = lines[2].substr(trusted_prefix.size());
    Bytes covered(signature, signature + crypto_sign_BYTES);
    covered.insert(covered.end(), trusted_comment.begin(), trusted_comment.end());
    if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(),
                                    public_key.key.data()) != 0) {
        return fail("the trusted comment was altered (the global signature does not verify)");
    }
    return {};
}

}  // namespace orvix::host
