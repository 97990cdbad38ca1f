/*
 * Exercises the updater from its text parsers up to a real install and relaunch. Throwaway keys
 * and signature files are built here with libsodium, so what was signed and what the file shows
 * can be made to differ. The fixture puts an old program file in a temporary directory and runs a
 * loopback server; a test publishes a manifest and a package there, calls check() and
 * download_and_install() or the second alone, then compares the program's bytes, its mode and the
 * directory listing. Refusals are matched on their error text, because a wrong reason would mean
 * that a different check had stopped the update.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/updater.hpp"
#include "support/fake_model_server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::host;
using namespace orvix::test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// ---- minisign files made in the test ------------------------------------------------------------

std::string base64(std::string_view bytes) {
    // The length macro counts the NUL that sodium_bin2base64 writes, so the buffer starts one
    // character longer than the text: 3 bytes need 5 characters, of which 4 are kept.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The explicit size matters: keys, ids, hashes and signatures may hold zero bytes, and a string
// built from the pointer alone would end at the first of them.
std::string as_string(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A throwaway signing key, made fresh for each test.
struct KeyPair {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    // Random and not derived from the key, so two pairs have unrelated ids and a test can show the
    // id of one pair on a signature made by another.
    std::array<unsigned char, 8> key_id{};

    KeyPair() {
        // Must run before the other libsodium calls. It returns 1 when the library is already set
        // up, as happens with every further KeyPair, so a negative result is the failure to look
        // for.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(key_id.data(), key_id.size());
    }

    std::string id() const { return as_string(key_id.data(), key_id.size()); }

    // The Base64 of the public-key file, as the program is configured with it.
    std::string public_key_base64(std::string_view algorithm = "Ed") const {
        // The hex in the comment line runs from the last id byte to the first: 01 02 03 04 05 06
        // 07 08 is written as 0807060504030201. The loop tests i before lowering it, so the body
        // sees 7 down to 0 and the unsigned index does not wrap inside it.
        std::string hex;
        for (std::size_t i = key_id.size(); i-- > 0;)
            hex += fmt::format("{:02X}", key_id[i]);
        // The raw key line is 2 bytes of algorithm, 8 of key id in stored order and 32 of key, 42
        // in all. It is encoded on its own, and then the whole two-line file is encoded again.
        const std::string line = std::string(algorithm) + id() + as_string(pk.data(), pk.size());
        return base64(
            fmt::format("untrusted comment: minisign public key {}\n{}\n", hex, base64(line)));
    }

    // Signs the bytes exactly as given; the caller decides whether they are a file, its hash, or a
    // signature followed by a comment. The length output is null because an Ed25519 signature has
    // a fixed size of 64 bytes.
    std::string sign_detached(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             sk.data());
        return as_string(sig.data(), sig.size());
    }
};

// The hash that a pre-hashed signature covers. crypto_generichash is BLAKE2b, the array's size
// selects the 512-bit output, and the null key makes it a plain hash that anyone can recompute.
std::string blake2b512(std::string_view bytes) {
    std::array<unsigned char, 64> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    return as_string(hash.data(), hash.size());
}

// Separates what is signed from what is shown. The first two fields decide the signed bytes; the
// optional ones replace text in the finished file without signing again, which is how the tests
// forge a single part.
struct SignOptions {
    // "ED" signs the BLAKE2b hash of the file; a different value, such as "Ed", signs the file's
    // own bytes.
    std::string algorithm = "ED";
    std::string trusted_comment = "timestamp:1714564800\tfile:orvix-1.3.0";
    // Written into the file in place of the signed algorithm, key id or trusted comment.
    std::optional<std::string> shown_algorithm;
    std::optional<std::string> shown_key_id;
    std::optional<std::string> shown_trusted_comment;
};

// The Base64 of a signature file for `file`, as a release's manifest carries it.
std::string sign(const KeyPair& key, std::string_view file, const SignOptions& o = {}) {
    // Uses the real algorithm, not the shown one, so a relabelled file still carries a signature
    // over the bytes that its original label stands for.
    const std::string signature = key.sign_detached(o.algorithm == "ED" ? blake2b512(file) : file);
    // The global signature covers the 64 raw signature bytes followed by the trusted comment. A
    // changed comment therefore breaks it, while the algorithm tag and the key id lie outside both
    // signatures.
    const std::string global = key.sign_detached(signature + o.trusted_comment);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make the 74 bytes that the verifier
    // expects on this line.
    const std::string line =
        o.shown_algorithm.value_or(o.algorithm) + o.shown_key_id.value_or(key.id()) + signature;
    return base64(fmt::format(
        "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
        base64(line), o.shown_trusted_comment.value_or(o.trusted_comment), base64(global)));
}

// Uses EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. On a parse error the test is marked as failed and goes on with an empty key.
MinisignPublicKey public_key_of(const KeyPair& key) {
    auto parsed = parse_public_key(key.public_key_base64());
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed ? *parsed : MinisignPublicKey{};
}

// ---- Files --------------------------------------------------------------------------------------

std::vector<std::string> names_in(const fs::path& dir) {
    // Bare names of the direct entries, sorted because directory_iterator gives them in no fixed
    // order. Tests compare the whole list, so a temporary file left behind by an install makes
    // them fail.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one. The length of 17 is 1 byte for the escape plus 16 for the rest, without the
// closing NUL.
const std::string old_program(
    "\x7f"
    "ELF old program\n",
    17);

// The field offsets of an ELF header that the program check reads (both classes share the
// first ones).
constexpr std::size_t kElfClass = 4;
constexpr std::size_t kElfType = 16;
constexpr std::size_t kElfMachine = 18;
// The offset of the two-byte program header count in the 64-bit header; the 32-bit layout keeps
// that field elsewhere.
constexpr std::size_t kElf64PhNum = 56;

// A file that passes for a program of this machine: the ELF header and program headers of the
// running test program, then filler, `size` bytes in all.
std::string program_for_this_machine(std::size_t size = 20'000, char filler = 'n') {
    // Reading the running test keeps the class, byte order and machine right for the host without
    // naming them here.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cutting the head to the wanted size first keeps the subtraction below from wrapping. For
    // 20000 bytes the result is 4096 of header and 15904 of filler; for 4096 there is no filler at
    // all.
    head.resize(std::min(head.size(), size));
    return head + std::string(size - head.size(), filler);
}

// Built once before the tests start and shared by them, so a test that needs a changed package
// works on a copy.
const std::string new_program = program_for_this_machine();
// Unlike the common 0755 and 0644, this mode would show up a replacement that was created with
// default permissions instead of the old file's.
constexpr auto program_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_exec;  // 0751

// ---- Versions -----------------------------------------------------------------------------------

TEST(SemVerTest, ParsesVersionsWithTheirParts) {
    struct Case {
        std::string text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre_release, build;
        std::string canonical;
    };
    // The canonical text drops a leading v and keeps the pre-release and build parts. Build
    // identifiers may start with zeros, as 001 does, although a numeric pre-release identifier may
    // not. 18446744073709551615 is the largest value of a 64-bit unsigned integer and must still
    // parse.
    const std::vector<Case> cases = {
        {"1.2.3", 1, 2, 3, {}, {}, "1.2.3"},
        {"v1.2.3", 1, 2, 3, {}, {}, "1.2.3"},
        {"0.0.0", 0, 0, 0, {}, {}, "0.0.0"},
        {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}, "1.0.0-alpha.1"},
        {"1.0.0-x-y.0+001.sha-5", 1, 0, 0, {"x-y", "0"}, {"001", "sha-5"}, "1.0.0-x-y.0+001.sha-5"},
        {"2.10.300+build", 2, 10, 300, {}, {"build"}, "2.10.300+build"},
        {"18446744073709551615.0.0",
         18446744073709551615u,
         0,
         0,
         {},
         {},
         "18446744073709551615.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse_semver(c.text);
        // Fatal, because the lines after it read through v, which holds no version after an error.
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre_release, c.pre_release);
        EXPECT_EQ(v->build, c.build);
        EXPECT_EQ(v->to_string(), c.canonical);
    }
}

TEST(SemVerTest, RejectsTextsThatAreNotVersions) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // At most one leading v is removed, so "vv1.2.3" leaves "v1" as its major part, and blanks are
    // not trimmed. 18446744073709551616 is one more than 64 bits can hold and has to be reported
    // as too large, not wrapped to 0.
    const std::vector<Case> cases = {
        {"", "expected major.minor.patch"},
        {"v", "expected major.minor.patch"},
        {"1.2", "expected major.minor.patch"},
        {"1.2.3.4", "expected major.minor.patch"},
        {"1..3", "minor version is not a number"},
        {"1.2.x", "patch version is not a number"},
        {" 1.2.3", "major version is not a number"},
        {"vv1.2.3", "major version is not a number"},
        {"01.2.3", "major version has a leading zero"},
        {"1.02.3", "minor version has a leading zero"},
        {"18446744073709551616.0.0", "major version is too large"},
        {"1.2.3-", "pre-release has an empty identifier"},
        {"1.2.3-a..b", "pre-release has an empty identifier"},
        {"1.2.3-01", "numeric pre-release identifier \"01\" has a leading zero"},
        {"1.2.3-b\xc3\xa9ta", "has a character other than"},
        {"1.2.3+", "build metadata has an empty identifier"},
        {"1.2.3+a_b", "has a character other than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse_semver(c.text);
        ASSERT_FALSE(v.has_value());
        // The message quotes the text as it was given, including a leading v or blank.
        EXPECT_THAT(v.error(), StartsWith(fmt::format("\"{}\" is not a semantic version", c.text)));
        EXPECT_THAT(v.error(), HasSubstr(c.reason));
    }
}

// Turns a text that the test knows to be valid into a value. A parse failure is recorded and a
// default version returned, so the comparison that called it still runs.
SemVer version(std::string_view text) {
    auto v = parse_semver(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : SemVer{};
}

// Neighbours in the list differ by one rule each. Numeric identifiers compare by value, so 9 is
// below 10, even at 20 digits, which no 64-bit integer holds; numbers sort below words; a longer
// list of identifiers beats its own prefix; and a release is above all its pre-releases.
TEST(SemVerTest, OrdersByPrecedence) {
    // Each version is below every one after it.
    const std::vector<std::string> ascending = {
        "0.1.10",      "0.1.11",        "1.0.0-0",
        "1.0.0-9",     "1.0.0-10",      "1.0.0-99999999999999999999",
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.2.3",
        "1.2.10",      "1.10.0",        "2.0.0-rc.1",
        "2.0.0",
    };
    // Compares all 19 by 19 pairs, so each pair is tried in both directions and each version
    // against itself. The order of the two indexes is the expected answer: i = 0 and j = 1 must
    // give less, i = j must give equal.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
            EXPECT_EQ(version(ascending[i]) <=> version(ascending[j]), i <=> j);
        }
    }
}

TEST(SemVerTest, EqualPrecedenceIgnoresBuildMetadataAndPrefix) {
    const std::vector<std::pair<std::string, std::string>> equal = {
        {"0.1.11", "0.1.11"},
        {"v1.2.3", "1.2.3"},
        {"1.0.0+build.1", "1.0.0+build.2"},
        {"1.0.0-rc.1+a", "v1.0.0-rc.1"},
    };
    for (const auto& [a, b] : equal) {
        SCOPED_TRACE(a + " vs " + b);
        // Both operators are tested because C++ does not derive == from a hand-written <=>. A
        // memberwise == would tell +build.1 from +build.2 while the ordering called them equal.
        EXPECT_EQ(version(a) <=> version(b), std::strong_ordering::equal);
        EXPECT_TRUE(version(a) == version(b));
    }
}

// ---- Manifest -----------------------------------------------------------------------------------

TEST(ManifestTest, ReadsValidManifests) {
    struct Case {
        std::string name, json, version, notes, pub_date;
        std::vector<std::string> platforms;
    };
    // The date is checked but kept as written. The second case packs the rare valid forms into one
    // value: 29 February of a leap year, second 60, a fraction and a numeric offset. Notes that
    // are null or absent both read as empty, and an empty platforms object is accepted.
    const std::vector<Case> cases = {
        {"full",
         R"({"version":"1.3.0","notes":"Faster start","pub_date":"2024-05-01T12:00:00Z",
             "platforms":{"linux-x86_64":{"url":"https://example.org/orvix","signature":"c2ln"},
                          "darwin-aarch64":{"url":"https://example.org/mac","signature":"bWFj"}}})",
         "1.3.0",
         "Faster start",
         "2024-05-01T12:00:00Z",
         {"darwin-aarch64", "linux-x86_64"}},
        {"leading v, offset date, fraction",
         R"({"version":"v2.0.0-rc.1","pub_date":"2024-02-29T23:59:60.123+05:30",
             "platforms":{"linux-x86_64":{"url":"https://x/y","signature":"s"}}})",
         "2.0.0-rc.1",
         "",
         "2024-02-29T23:59:60.123+05:30",
         {"linux-x86_64"}},
        {"no notes or date, null notes, no platforms",
         R"({"version":"0.1.0","notes":null,"platforms":{}})",
         "0.1.0",
         "",
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = parse_manifest(c.json);
        ASSERT_TRUE(m.has_value()) << m.error();
        EXPECT_EQ(m->version.to_string(), c.version);
        EXPECT_EQ(m->notes, c.notes);
        EXPECT_EQ(m->pub_date, c.pub_date);
        // The comparison depends on the order of iteration: the first manifest lists linux before
        // darwin, yet the keys are expected in sorted order.
        std::vector<std::string> keys;
        for (const auto& [key, entry] : m->platforms)
            keys.push_back(key);
        EXPECT_EQ(keys, c.platforms);
    }
    // Parsed again because the results inside the loop are gone by now; the index relies on the
    // full manifest being the first case.
    const auto full = parse_manifest(cases[0].json);
    ASSERT_TRUE(full.has_value());
    const ManifestPlatform* linux_entry = full->platform("linux-x86_64");
    ASSERT_NE(linux_entry, nullptr);
    EXPECT_EQ(linux_entry->url, "https://example.org/orvix");
    EXPECT_EQ(linux_entry->signature, "c2ln");
    // An unknown platform gives a null pointer and not an error, so callers have to test the
    // result before using it.
    EXPECT_EQ(full->platform("windows-x86_64"), nullptr);
}

TEST(ManifestTest, RejectsBrokenManifestsWithTheReason) {
    // A valid platforms object, added to the cases about other fields so that the field under test
    // is the one thing wrong with the manifest.
    const std::string entry = R"({"linux-x86_64":{"url":"https://x/y","signature":"s"}})";
    struct Case {
        std::string json;
        std::string reason;
    };
    // The dates fail for different reasons: month 13, 29 February in 2023, which is no leap year,
    // a blank in place of the T with no zone, and an offset without its colon. A missing field, a
    // field of the wrong type and an unusable value each have their own wording.
    const std::vector<Case> cases = {
        {"{", "it is not valid JSON"},
        {"", "it is not valid JSON"},
        {R"(["1.0.0"])", "it is not a JSON object"},
        {R"({"platforms":)" + entry + "}", "it has no \"version\""},
        {R"({"version":1,"platforms":)" + entry + "}", "\"version\" in it is not a string"},
        {R"({"version":"1.2","platforms":)" + entry + "}", "\"1.2\" is not a semantic version"},
        {R"({"version":"1.0.0","notes":["a"],"platforms":)" + entry + "}",
         "\"notes\" is not a string"},
        {R"({"version":"1.0.0","pub_date":20240501,"platforms":)" + entry + "}",
         "\"pub_date\" is not a string"},
        {R"({"version":"1.0.0","pub_date":"2024-13-01T00:00:00Z","platforms":)" + entry + "}",
         "\"pub_date\" is not an RFC 3339 date and time"},
        {R"({"version":"1.0.0","pub_date":"2023-02-29T00:00:00Z","platforms":)" + entry + "}",
         "not an RFC 3339"},
        {R"({"version":"1.0.0","pub_date":"2024-05-01 12:00:00","platforms":)" + entry + "}",
         "not an RFC 3339"},
        {R"({"version":"1.0.0","pub_date":"2024-05-01T12:00:00+0100","platforms":)" + entry + "}",
         "not an RFC 3339"},
        {R"({"version":"1.0.0"})", "it has no \"platforms\""},
        {R"({"version":"1.0.0","platforms":[]})", "\"platforms\" is not an object"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://x/y"}})",
         "platform \"linux-x86_64\" is not an object"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
         "platform \"linux-x86_64\" has no \"url\""},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x/y"}}})",
         "platform \"linux-x86_64\" has no \"signature\""},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x/y","signature":7}}})",
         "\"signature\" in platform \"linux-x86_64\" is not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto m = parse_manifest(c.json);
        ASSERT_FALSE(m.has_value());
        EXPECT_THAT(m.error(), StartsWith("the release manifest is not usable: "));
        EXPECT_THAT(m.error(), HasSubstr(c.reason));
    }
}

// ---- minisign -----------------------------------------------------------------------------------

TEST(MinisignTest, ReadsThePublicKeyFile) {
    const KeyPair key;
    const auto parsed = parse_public_key(key.public_key_base64());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Compared in stored order; the reversed hex id in the file's comment line plays no part in
    // the result.
    EXPECT_TRUE(std::equal(parsed->key_id.begin(), parsed->key_id.end(), key.key_id.begin()));
    EXPECT_TRUE(std::equal(parsed->key.begin(), parsed->key.end(), key.pk.begin()));
}

TEST(MinisignTest, RejectsBrokenPublicKeys) {
    const KeyPair key;
    // A correct 42-byte key line that lacks the file around it. Once decoded it has no comment
    // line, so it is refused even though the key inside is good.
    const std::string key_line = base64("Ed" + key.id() + as_string(key.pk.data(), key.pk.size()));
    struct Case {
        std::string name, text, reason;
    };
    // "Ed" plus the 8-byte id gives the 10 bytes named in the short-line case. In the last case
    // everything but the algorithm tag is right, so the length check passes and the tag is what
    // gets refused.
    const std::vector<Case> cases = {
        {"garbage", "not base64 at all!", "it is not valid Base64"},
        {"bare key line", key_line, "no untrusted comment line"},
        {"comment only", base64("untrusted comment: minisign public key\n"),
         "no untrusted comment line"},
        {"key line not base64", base64("untrusted comment: k\n%%%%\n"),
         "the key line is not valid Base64"},
        {"short key line", base64("untrusted comment: k\n" + base64("Ed" + key.id()) + "\n"),
         "the key line holds 10 bytes instead of 42"},
        {"other algorithm", key.public_key_base64("Ex"), "the key is not an Ed25519 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_public_key(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_THAT(parsed.error(), StartsWith("the update public key is not usable: "));
        EXPECT_THAT(parsed.error(), HasSubstr(c.reason));
    }
}

TEST(MinisignTest, VerifiesPrehashedSignaturesAndRefusesLegacyOnes) {
    const KeyPair key;
    const MinisignPublicKey pk = public_key_of(key);
    // The empty file is included because its hash is still 64 bytes long and can be signed like
    // that of any other content.
    for (const std::string& file : {new_program, std::string()}) {
        SCOPED_TRACE(file.empty() ? "empty file" : "program");
        const auto verified = verify_minisign(file, sign(key, file), pk);
        EXPECT_TRUE(verified.has_value()) << verified.error();

        // This signature is genuine: it covers the file's own bytes and comes from the trusted
        // key. The refusal therefore rests on the algorithm tag alone.
        SignOptions legacy;
        legacy.algorithm = "Ed";
        const auto refused = verify_minisign(file, sign(key, file, legacy), pk);
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error(), HasSubstr("legacy signatures (\"Ed\") are not accepted"));
    }
}

TEST(MinisignTest, RejectsEveryAlteration) {
    const KeyPair key;
    const KeyPair other;
    const MinisignPublicKey pk = public_key_of(key);
    const std::string file = new_program;
    std::string tampered = file;
    // Flips the lowest bit of the last filler byte, turning 'n' into 'o'. The size and the ELF
    // header stay as they were, so the signature is the only thing that can notice.
    tampered.back() ^= 1;

    // Builds the options for one forgery: the algorithm to sign with, then a callback that sets
    // the shown fields.
    const auto with = [](std::string algorithm, auto change) {
        SignOptions o;
        o.algorithm = std::move(algorithm);
        change(o);
        return o;
    };
    const auto keep = [](SignOptions&) {};
    const std::string does_not_verify = "the signature does not verify";

    struct Case {
        std::string name;
        std::string checked_file;
        std::string signature;
        std::string reason;
    };
    std::vector<Case> cases;
    for (const std::string algorithm : {"ED"}) {
        cases.push_back({algorithm + ": tampered file", tampered,
                         sign(key, file, with(algorithm, keep)), does_not_verify});
        // The shown id matches the trusted one, so the file gets past the id comparison and has to
        // fail on the signature itself.
        cases.push_back(
            {algorithm + ": other key with the trusted key id", file,
             sign(other, file, with(algorithm, [&](SignOptions& o) { o.shown_key_id = key.id(); })),
             does_not_verify});
        // The same foreign signature under its own id, which must be reported as a different key
        // and not as a bad signature.
        cases.push_back({algorithm + ": wrong key id", file,
                         sign(other, file, with(algorithm, keep)), "not with the trusted key"});
        // The signature over the file is still good here. What fails is the global signature,
        // which was made over the original comment.
        cases.push_back({algorithm + ": altered trusted comment", file,
                         sign(key, file,
                              with(algorithm,
                                   [](SignOptions& o) {
                                       o.shown_trusted_comment = "timestamp:1714564800\tfile:evil";
                                   })),
                         "the trusted comment was altered"});
    }
    // The tag is not signed: relabelled, a pre-hashed signature would verify the hash itself.
    cases.push_back({"prehashed signature relabelled, checked against the hash", blake2b512(file),
                     sign(key, file, with("ED", [](SignOptions& o) { o.shown_algorithm = "Ed"; })),
                     "legacy signatures (\"Ed\") are not accepted"});
    // The signature covers the file itself, but the shown "ED" makes the verifier check it against
    // the file's hash, so it cannot match.
    cases.push_back({"plain signature presented as prehashed", file,
                     sign(key, file, with("Ed", [](SignOptions& o) { o.shown_algorithm = "ED"; })),
                     does_not_verify});
    cases.push_back({"unknown algorithm", file,
                     sign(key, file, with("ED", [](SignOptions& o) { o.shown_algorithm = "Ex"; })),
                     "unknown signature algorithm \"Ex\""});
    cases.push_back({"garbage base64", file, "this is not base64!", "it is not valid Base64"});
    // A public key file also starts with a comment line and has a Base64 line after it, so the
    // length is what tells them apart: 2 + 8 + 32 = 42 bytes against 2 + 8 + 64 = 74.
    cases.push_back({"public key in place of a signature", file, key.public_key_base64(),
                     "the signature line holds 42 bytes instead of 74"});
    cases.push_back({"signature line not base64", file,
                     base64("untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n"),
                     "the signature line is not valid Base64"});
    cases.push_back({"no comment line", file, base64(file), "no untrusted comment line"});

    // A valid file cut short after each of its lines.
    const auto decoded_lines = [&] {
        const std::string b64 = sign(key, file);
        // Decoding turns 4 characters into at most 3 bytes, so a buffer as long as the Base64 text
        // is large enough.
        std::vector<unsigned char> out(b64.size());
        std::size_t length = 0;
        sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL);
        std::vector<std::string> lines;
        std::string text = as_string(out.data(), length);
        // Each round moves one line, with its newline, from the front of the text to the list.
        // Text after the last newline would be dropped, but sign() ends its file with one, so four
        // whole lines come out.
        for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n')) {
            lines.push_back(text.substr(0, at + 1));
            text.erase(0, at + 1);
        }
        return lines;
    }();
    // Guards the indexes used below; if the decoding had failed, the list would be empty.
    ASSERT_EQ(decoded_lines.size(), 4u);
    cases.push_back({"only the untrusted comment", file, base64(decoded_lines[0]),
                     "signature line is missing"});
    cases.push_back({"no trusted comment", file, base64(decoded_lines[0] + decoded_lines[1]),
                     "the trusted comment line is missing"});
    cases.push_back({"no global signature", file,
                     base64(decoded_lines[0] + decoded_lines[1] + decoded_lines[2]),
                     "the global signature line is missing"});
    // Complete in its lines and correct up to the last one, where the 5 bytes of "short" stand in
    // place of a 64-byte signature.
    cases.push_back(
        {"global signature cut short", file,
         base64(decoded_lines[0] + decoded_lines[1] + decoded_lines[2] + base64("short") + "\n"),
         "the global signature holds 5 bytes instead of 64"});

    // Each case is checked against the same trusted key. The first one that is accepted ends the
    // test, since there is no error to read from a successful result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verified = verify_minisign(c.checked_file, c.signature, pk);
        ASSERT_FALSE(verified.has_value());
        EXPECT_THAT(verified.error(), StartsWith("the update signature is not valid: "));
        EXPECT_THAT(verified.error(), HasSubstr(c.reason));
    }
}

TEST(MinisignTest, AcceptsCrlfLineEnds) {
    const KeyPair key;
    const std::string b64 = sign(key, new_program);
    std::vector<unsigned char> out(b64.size());
    std::size_t length = 0;
    // Checked here because a failed decode would leave an empty text, and the test would then fail
    // later for a misleading reason.
    ASSERT_EQ(sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Every newline becomes a carriage return and a newline. The signer covered the trusted
    // comment without the carriage return, so the verifier has to strip it before checking the
    // global signature, or a good file would be refused.
    std::string crlf;
    for (const char c : as_string(out.data(), length))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto verified = verify_minisign(new_program, base64(crlf), public_key_of(key));
    EXPECT_TRUE(verified.has_value()) << verified.error();
}

// ---- The updater against a loopback server ------------------------------------------------------

std::string manifest_json(std::string_view version, std::string_view url,
                          std::string_view signature, std::string_view platform = "linux-x86_64") {
    // A doubled brace prints as one, so the six at the end close the platform entry, the platforms
    // object and the manifest. The arguments are pasted in without JSON escaping and must not
    // contain quotes or backslashes.
    return fmt::format(
        R"({{"version":"{}","notes":"Quieter timer","pub_date":"2024-05-01T12:00:00Z",)"
        R"("platforms":{{"{}":{{"url":"{}","signature":"{}"}}}}}})",
        version, platform, url, signature);
}

// Gives each test a fresh key, an installed old program and a server of its own. The program
// starts out as the only entry in its directory, which the checks for leftover files rely on.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        executable_ = dir_.path() / "orvix";
        write_file(executable_, old_program);
        fs::permissions(executable_, program_mode);
    }

    // An empty list stands for the default manifest address, so a test that wants no endpoints has
    // to clear the field afterwards. The current version 0.1.11 is below the published 0.2.0, and
    // plain http is allowed because the loopback server speaks it.
    UpdaterConfig config(std::vector<std::string> endpoints = {}) const {
        UpdaterConfig c;
        c.endpoints = endpoints.empty() ? std::vector<std::string>{manifest_url()} : endpoints;
        c.pubkey_base64 = key_.public_key_base64();
        c.current_version = "0.1.11";
        c.allow_plain_http = true;
        c.executable = executable_;
        return c;
    }
    std::string manifest_url() const { return server_.endpoint() + "/latest.json"; }
    std::string package_url() const { return server_.endpoint() + "/orvix-0.2.0"; }

    // Serves a manifest for 0.2.0 and the package it names.
    void publish(std::string_view package, std::string_view signature,
                 std::string_view version = "0.2.0") {
        // The package address stays the same whatever version is announced. Tests publish again on
        // the same paths and count on the newest reply being the one served.
        server_.on("GET", "/latest.json",
                   json_reply(200, manifest_json(version, package_url(), signature)));
        server_.on("GET", "/orvix-0.2.0", json_reply(200, std::string(package)));
    }

    // check() has two layers: the outer one holds an error, the inner one is empty when there is
    // no update. Either of these fails the test and yields an empty UpdateInfo, so the dereference
    // happens only when both layers are filled.
    UpdateInfo found_update(const Updater& updater) {
        const auto checked = updater.check();
        EXPECT_TRUE(checked.has_value()) << checked.error();
        EXPECT_TRUE(checked.has_value() && checked->has_value());
        return checked && *checked ? **checked : UpdateInfo{};
    }

    // Checks content, mode and directory listing together, because a refused update must not leave
    // a partial download either. It holds only for tests that put nothing else into the directory.
    void expect_untouched() const {
        EXPECT_EQ(read_file(executable_), old_program);
        EXPECT_EQ(fs::status(executable_).permissions(), program_mode);
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"orvix"});
    }

    KeyPair key_;
    TempDir dir_;
    fs::path executable_;
    FakeModelServer server_;
};

TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
    struct Case {
        std::string manifest_version;
        std::string current_version;
        std::optional<std::string> offered;
    };
    // No offer is a successful result without a value, not an error. Versions that differ just in
    // a v or in build metadata count as equal, a release is newer than its own candidate, and an
    // older manifest does not cause a downgrade.
    const std::vector<Case> cases = {
        {"0.1.11", "0.1.11", std::nullopt},
        {"v0.1.11", "0.1.11", std::nullopt},
        {"0.1.10", "0.1.11", std::nullopt},
        {"0.1.11+build.2", "0.1.11", std::nullopt},
        {"v0.2.0", "0.1.11", "0.2.0"},
        {"0.1.12", "v0.1.11", "0.1.12"},
        {"1.0.0", "1.0.0-rc.1", "1.0.0"},
        {"1.0.0-rc.1", "1.0.0", std::nullopt},
        {"1.0.0-rc.2", "1.0.0-rc.1", "1.0.0-rc.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest_version + " offered to " + c.current_version);
        // Four characters are far too short for a signature file, yet check() succeeds: it hands
        // the signature on as text, and verification waits until the package is installed.
        publish(new_program, "c2ln", c.manifest_version);
        UpdaterConfig cfg = config();
        cfg.current_version = c.current_version;
        const auto checked = Updater(cfg).check();
        ASSERT_TRUE(checked.has_value()) << checked.error();
        ASSERT_EQ(checked->has_value(), c.offered.has_value());
        // Without an offer there is no UpdateInfo to look at, and the dereference below would be
        // undefined.
        if (!c.offered) continue;
        const UpdateInfo& info = **checked;
        EXPECT_EQ(info.version, *c.offered);
        EXPECT_EQ(info.notes, "Quieter timer");
        EXPECT_EQ(info.pub_date, "2024-05-01T12:00:00Z");
        EXPECT_EQ(info.url, package_url());
        EXPECT_EQ(info.signature, "c2ln");
    }
}

TEST_F(UpdaterTest, UsesTheFirstEndpointThatAnswers) {
    publish(new_program, "c2ln");
    server_.on("GET", "/broken.json", error_reply(500, "down"));
    // Answers with a redirect to the working manifest, so this endpoint counts as usable only if
    // the redirect is followed.
    server_.on("GET", "/moved.json", [&](const ReceivedRequest&, ReplyWriter& w) {
        w.start(302, 0, {{"Location", manifest_url()}});
    });
    RefusedPort refused;

    // The first list goes past a refused connection and a status 500 before it reaches the
    // manifest. The second goes past a path with no handler and then needs the redirect. A failed
    // endpoint must not end the search.
    const std::vector<std::vector<std::string>> endpoint_lists = {
        {refused.endpoint() + "/latest.json", server_.endpoint() + "/broken.json", manifest_url()},
        {server_.endpoint() + "/missing.json", server_.endpoint() + "/moved.json"},
    };
    for (const auto& endpoints : endpoint_lists) {
        SCOPED_TRACE(endpoints.front());
        const auto checked = Updater(config(endpoints)).check();
        ASSERT_TRUE(checked.has_value()) << checked.error();
        ASSERT_TRUE(checked->has_value());
        EXPECT_EQ((*checked)->version, "0.2.0");
    }
}

TEST_F(UpdaterTest, ReportsEveryEndpointWhenNoneAnswers) {
    server_.on("GET", "/broken.json", error_reply(503, "down"));
    RefusedPort refused;
    const std::string first = refused.endpoint() + "/latest.json";
    const std::string second = server_.endpoint() + "/broken.json";
    // Both failures must appear in the one message, each with its own address, so that the second
    // does not hide the first.
    const auto checked = Updater(config({first, second})).check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(checked.error(), StartsWith("no update server answered: "));
    EXPECT_THAT(checked.error(), HasSubstr("could not fetch " + first));
    EXPECT_THAT(checked.error(), HasSubstr(second + " answered with status 503"));
}

TEST_F(UpdaterTest, CheckOutcomesOfAnsweringServers) {
    struct Case {
        std::string name;
        Handler reply;
        UpdaterConfig cfg;
        std::optional<std::string> error;  // none: no update
    };
    UpdaterConfig other_platform = config();
    // The other configurations leave this key at its default and are served packages for
    // linux-x86_64, so here the manifest is sound but has no matching entry.
    other_platform.platform_key = "linux-aarch64";
    UpdaterConfig bad_current = config();
    bad_current.current_version = "0.1";
    UpdaterConfig no_endpoints = config();
    // Cleared after the call, because config() would replace an empty list with the default
    // address.
    no_endpoints.endpoints.clear();
    UpdaterConfig small_limit = config();
    small_limit.max_manifest_bytes = 16;
    const std::string manifest = manifest_json("0.2.0", "https://example.org/orvix", "c2ln");

    // Status 204 is a regular answer that means no update, while the other cases must end in an
    // error. The current version and the address list are faults of the configuration, and the
    // reply served with them is a good manifest.
    const std::vector<Case> cases = {
        {"no content", json_reply(204, ""), config(), std::nullopt},
        {"not a manifest", json_reply(200, "<html>"), config(),
         "the release manifest is not usable: it is not valid JSON (from " + manifest_url()},
        {"no package for the platform", json_reply(200, manifest), other_platform,
         "the release 0.2.0 has no package for linux-aarch64"},
        {"package at an ftp address", json_reply(200, manifest_json("0.2.0", "ftp://x/y", "c2ln")),
         config(), "the package address of the release 0.2.0 is not usable"},
        {"manifest over the size limit", json_reply(200, manifest), small_limit,
         "is larger than 16 bytes"},
        {"current version not usable", json_reply(200, manifest), bad_current,
         "the current version is not usable: \"0.1\" is not a semantic version"},
        {"no endpoints", json_reply(200, manifest), no_endpoints, "no update address is set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so each round replaces the reply set by the round before.
        server_.on("GET", "/latest.json", c.reply);
        const auto checked = Updater(c.cfg).check();
        if (!c.error) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_FALSE(checked->has_value());
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_THAT(checked.error(), HasSubstr(*c.error));
    }
}

TEST_F(UpdaterTest, RefusesPlainHttpUnlessAllowed) {
    publish(new_program, sign(key_, new_program));
    UpdaterConfig cfg = config();
    cfg.allow_plain_http = false;
    const Updater updater(cfg);

    const auto checked = updater.check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(checked.error(), HasSubstr("\"" + manifest_url() + "\" is not an https address"));

    // Since check() has failed there is no UpdateInfo to pass on, so one is built by hand with
    // version, notes, date, address and signature. It shows that the download step tests the
    // package address for itself and does not rely on an earlier check().
    const auto installed =
        updater.download_and_install({"0.2.0", "", "", package_url(), sign(key_, new_program)});
    ASSERT_FALSE(installed.has_value());
    EXPECT_THAT(installed.error(), HasSubstr("\"" + package_url() + "\" is not an https address"));

    // An empty request list proves that both addresses were refused before anything was sent, not
    // after a reply had come in.
    EXPECT_TRUE(server_.requests().empty());
    expect_untouched();
}

TEST_F(UpdaterTest, InstallsASignedUpdateKeepingTheMode) {
    publish(new_program, sign(key_, new_program));
    const Updater updater(config());
    const UpdateInfo update = found_update(updater);

    const auto installed = updater.download_and_install(update);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Three results of a good install: the new content, the mode 0751 carried over from the old
    // file, and no helper file left beside the program.
    EXPECT_EQ(read_file(executable_), new_program);
    EXPECT_EQ(fs::status(executable_).permissions(), program_mode);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"orvix"});
}

TEST_F(UpdaterTest, ReplacesTheFileBehindASymbolicLink) {
    const fs::path link = dir_.path() / "orvix-link";
    fs::create_symlink(executable_, link);
    publish(new_program, sign(key_, new_program));
    UpdaterConfig cfg = config();
    cfg.executable = link;
    const Updater updater(cfg);

    const auto installed = updater.download_and_install(found_update(updater));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Renaming the new file onto the link's own path would turn the link into a regular file and
    // leave the old program in place, so the updater has to resolve the link before it replaces
    // anything.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(executable_), new_program);
    EXPECT_EQ(fs::status(executable_).permissions(), program_mode);
}

TEST_F(UpdaterTest, LeavesTheProgramAloneWhenThePackageIsNotTrusted) {
    const KeyPair stranger;
    UpdaterConfig small_limit = config();
    // One byte below the package's size, so 19999 against 20000: the nearest limit that the
    // package still exceeds.
    small_limit.max_package_bytes = new_program.size() - 1;
    struct Case {
        std::string name;
        std::string signature;
        Handler package;
        UpdaterConfig cfg;
        std::string reason;
    };
    // Served as the package in one case. The key did sign exactly these 64 bytes, so under the
    // legacy label the signature would match them; refusing that label is what keeps them from
    // being installed.
    const std::string hash = blake2b512(new_program);
    const std::vector<Case> cases = {
        {"signature of other content", sign(key_, old_program), json_reply(200, new_program),
         config(), "the signature does not verify"},
        {"the package's hash under its relabelled signature",
         sign(key_, new_program,
              [] {
                  SignOptions o;
                  o.shown_algorithm = "Ed";
                  return o;
              }()),
         json_reply(200, hash), config(), "legacy signatures (\"Ed\") are not accepted"},
        {"signed by another key", sign(stranger, new_program), json_reply(200, new_program),
         config(), "not with the trusted key"},
        {"trusted comment altered",
         sign(key_, new_program,
              [] {
                  SignOptions o;
                  o.shown_trusted_comment = "file:something-else";
                  return o;
              }()),
         json_reply(200, new_program), config(), "the trusted comment was altered"},
        {"garbage signature", "@@@", json_reply(200, new_program), config(),
         "it is not valid Base64"},
        {"package missing", sign(key_, new_program), error_reply(404, "gone"), config(),
         "answered with status 404"},
        {"package cut short", sign(key_, new_program),
         reset_mid_body(200, new_program.substr(0, 5), new_program.size()), config(),
         "the update could not be downloaded"},
        {"package over the size limit", sign(key_, new_program), json_reply(200, new_program),
         small_limit, fmt::format("is larger than {} bytes", new_program.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on("GET", "/orvix-0.2.0", c.package);
        // The UpdateInfo is built by hand so that each case can bring its own signature without a
        // manifest. Every configuration here uses the real trusted key, including the case signed
        // by a stranger.
        const auto installed =
            Updater(c.cfg).download_and_install({"0.2.0", "", "", package_url(), c.signature});
        ASSERT_FALSE(installed.has_value());
        EXPECT_THAT(installed.error(), HasSubstr(c.reason));
        // Checked after each case, which also makes sure that the next one starts from the old
        // program.
        expect_untouched();
    }
}

TEST_F(UpdaterTest, LeavesTheProgramAloneWhenASignedPackageIsNoProgramForThisMachine) {
    // Overwrites bytes in place, so the package keeps its size and differs from a good program in
    // the one field under test.
    const auto patched = [](std::size_t offset, std::string bytes) {
        std::string p = new_program;
        p.replace(offset, bytes.size(), bytes);
        return p;
    };
    // The low byte of the machine number, as ELF files of little-endian machines store it first.
    // Adding one gives a different machine: on x86-64, 62 becomes 63.
    const char machine_lo = new_program[kElfMachine];
    // Strings with zero bytes are given an explicit length, or they would end at the zero. A count
    // of 0xffff headers of 56 bytes each would need 3669960 bytes, far past the end of a
    // 20000-byte file. The last package has a sound header and fails for its size alone.
    const struct {
        std::string name;
        std::string package;
        std::string reason;
    } cases[] = {
        {"not an ELF file", std::string(20'000, 'x'), "it is not an ELF file"},
        {"a 64-byte file", blake2b512(new_program), "it is not an ELF file"},
        {"another machine", patched(kElfMachine, std::string(1, static_cast<char>(machine_lo + 1))),
         "it is for machine"},
        {"another class", patched(kElfClass, std::string(1, '\x01')),
         "it is a 32-bit program, not a 64-bit one"},
        {"another byte order", patched(kElfClass + 1, std::string(1, '\x02')),
         "it is a big-endian program"},
        {"a relocatable object", patched(kElfType, std::string("\x01\x00", 2)),
         "its ELF type 1 is not an executable"},
        {"no program headers", patched(kElf64PhNum, std::string("\x00\x00", 2)),
         "its program headers are missing or lie outside the file"},
        {"program headers past the end", patched(kElf64PhNum, std::string("\xff\xff", 2)),
         "its program headers are missing or lie outside the file"},
        {"too small for a program", program_for_this_machine(4096),
         "it holds 4096 bytes, fewer than the 16384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on("GET", "/orvix-0.2.0", json_reply(200, c.package));
        // Each package is signed with the trusted key just as it is served, so it passes
        // verification and the program check is what has to stop it.
        const auto installed = Updater(config()).download_and_install(
            {"0.2.0", "", "", package_url(), sign(key_, c.package)});
        ASSERT_FALSE(installed.has_value());
        EXPECT_THAT(installed.error(),
                    StartsWith("the update is not a program for this machine: "));
        EXPECT_THAT(installed.error(), HasSubstr(c.reason));
        expect_untouched();
    }
}

TEST_F(UpdaterTest, NamesTheReasonWhenTheProgramFileCannotBeReplaced) {
    // Each target fails for root as well as for other users.
    const fs::path blocker = dir_.path() / "blocker";
    write_file(blocker, "a file, not a directory");
    const fs::path folder = dir_.path() / "folder";
    fs::create_directory(folder);
    struct Case {
        fs::path target;
        std::string reason;
    };
    // In turn: a path that leads through a regular file, a directory, and a name that does not
    // exist. The last shows that the updater replaces a program but does not create one.
    const std::vector<Case> cases = {
        {blocker / "orvix", "Not a directory"},
        {folder, "it is not a regular file"},
        {dir_.path() / "absent", "No such file or directory"},
    };
    publish(new_program, sign(key_, new_program));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        UpdaterConfig cfg = config();
        cfg.executable = c.target;
        const Updater updater(cfg);
        const auto installed = updater.download_and_install(found_update(updater));
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), fmt::format("the program file {} is not writable: {}",
                                                 c.target.string(), c.reason));

        // Calling the replacement directly must give the very same message, so the reason reads
        // alike whether it comes from the whole install or from this step.
        const auto replaced = replace_file_atomically(c.target, new_program);
        ASSERT_FALSE(replaced.has_value());
        EXPECT_EQ(replaced.error(), installed.error());
    }
    // Neither the file in the way nor the folder was altered, and the listing shows that "absent"
    // was not created and no temporary file stayed behind.
    EXPECT_EQ(read_file(blocker), "a file, not a directory");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"blocker", "folder", "orvix"}));
}

TEST_F(UpdaterTest, NamesTheReasonWhenTheDirectoryIsReadOnly) {
    // Root may write to the directory despite its mode, so the expected failure would not occur.
    if (geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    const fs::path locked = dir_.path() / "locked";
    fs::create_directory(locked);
    const fs::path target = locked / "orvix";
    write_file(target, old_program);
    // The directory can be listed and entered but not written to. The program file itself stays
    // writable by its owner; replacing it by rename needs write permission on the directory, and
    // that is what is missing.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    publish(new_program, sign(key_, new_program));
    UpdaterConfig cfg = config();
    cfg.executable = target;
    const Updater updater(cfg);

    const auto installed = updater.download_and_install(found_update(updater));
    // Restored before the first assertion, because a fatal one leaves the test at once and the
    // locked directory could then not be emptied during cleanup.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              fmt::format("the program file {} is not writable: its directory {} is not "
                          "writable: Permission denied",
                          target.string(), locked.string()));
    EXPECT_EQ(read_file(target), old_program);
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"orvix"});
}

// The whole road of an update: a program names its file at start, installs the signed release
// over it and relaunches. The process that comes back must run the new file (not the old one,
// which /proc/self/exe still names after the rename, deleted), and its own check finds nothing
// newer. The program's version is written at the end of its file (see relaunch_child.cpp).
TEST_F(UpdaterTest, TheRelaunchAfterAnInstallRunsTheInstalledProgram) {
    const std::string child = read_file(RELAUNCH_CHILD);
    // The updater refuses packages that are too small for a program, so the child has to be larger
    // than that limit for the install to get through.
    ASSERT_GT(child.size(), kMinProgramBytes);
    write_file(executable_, child);
    fs::permissions(executable_, program_mode);
    // The same executable with a version line added at the end. Bytes after the parts that the ELF
    // headers describe do not disturb loading, so the release runs like the child and differs in
    // the version it reports.
    const std::string release = child + "\norvix-test-version:0.2.0\n";
    publish(release, sign(key_, release));

    // The log gets a directory of its own, apart from the one in which the program is being
    // replaced.
    TempDir out_dir;
    const fs::path out = out_dir.path() / "child.log";
    const std::string feed = manifest_url();
    const std::string pubkey = key_.public_key_base64();
    std::string program = executable_.string();
    // The arguments point into the strings above, which have to stay alive until the spawn call;
    // the null pointer ends the list. The casts are needed because the interface takes non-const
    // pointers.
    std::vector<char*> argv = {program.data(), const_cast<char*>(feed.c_str()),
                               const_cast<char*>(pubkey.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order of these two actions matters: standard output is opened on the log first and then
    // copied to standard error. The other way round, error text would go to the test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not use errno, so 0 is the one value
    // that means success.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // One process throughout (the relaunch replaces it); a minute is far beyond what it needs.
    int status = -1;
    // waitpid gives 0 while the child still runs, and 3000 rounds of 20 ms make the minute.
    for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        ::usleep(20'000);
    // After a timeout the status still has its starting value of -1, which counts neither as an
    // exit nor as a signal. A starting value of 0 would have read as a clean exit.
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // The child has been killed and waited for by now, so it no longer writes to the log that
        // is printed here.
        FAIL() << "the program did not end:\n" << read_file(out);
    }
    const std::string log = read_file(out);
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    // Resolved because the child reports a path without links, and the temporary directory may
    // itself be reached through one.
    const std::string file = fs::canonical(executable_).string();
    // The exact text checks the order of events and that both runs name the same path. A relaunch
    // through the old file's /proc entry would print 0.1.11 again or a path marked as deleted.
    EXPECT_EQ(log, fmt::format("running 0.1.11 from {0}\ninstalled 0.2.0\n"
                               "running 0.2.0 from {0}\nno update\n",
                               file));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole executables.
    EXPECT_TRUE(read_file(executable_) == release);
    EXPECT_EQ(fs::status(executable_).permissions(), program_mode);
    // The relaunched program checks the same manifest again; exactly one package request shows
    // that it did not download the release a second time.
    int downloads = 0;
    for (const auto& request : server_.requests())
        if (request.target == "/orvix-0.2.0") ++downloads;
    EXPECT_EQ(downloads, 1);
}

}  // namespace
