#pragma once
// The updater: release manifest, signature check and installation.
//
// A release is announced by a JSON manifest at one of the configured endpoints:
//
//   {"version": "1.2.3", "notes": "...", "pub_date": "2024-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// The signature is the Base64 of a minisign signature file made with the release key, whose
// public half is built into the program. The package named by the URL is the new executable
// itself: it is downloaded into memory, checked against the signature and only then written next
// to the running program and renamed over it. The caller restarts the program afterwards.
//
// Every failure comes back as a text for the user; nothing here throws out of its functions.

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace orvix::host {

// ---- Versions ---------------------------------------------------------------------------------

// A semantic version (SemVer 2.0): major.minor.patch, an optional pre-release ("-alpha.1") and
// optional build metadata ("+build.5").
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers
    std::vector<std::string> build;

    // The canonical text, "1.2.3-rc.1+build.5".
    std::string to_string() const;

    // SemVer precedence: the numbers in order, then a version with a pre-release below the same
    // version without one, pre-release identifiers compared one by one (numeric ones by value and
    // below alphanumeric ones, those in ASCII order, a shorter list below a longer one it
    // begins). Build metadata is ignored, so 1.0.0+a == 1.0.0+b.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

// Parses a version, allowing one leading "v" ("v1.2.3"). Numbers and numeric pre-release
// identifiers have no leading zeros; identifiers are non-empty runs of [0-9A-Za-z-].
Expected<SemVer, std::string> parse_semver(std::string_view text);

// ---- Release manifest -------------------------------------------------------------------------

struct ManifestPlatform {
    std::string url;
    std::string signature;  // Base64 of a minisign signature file
};

struct Manifest {
    SemVer version;
    std::string notes;     // empty when the manifest has none
    std::string pub_date;  // RFC 3339; empty when the manifest has none
    std::map<std::string, ManifestPlatform, std::less<>> platforms;

    const ManifestPlatform* platform(std::string_view key) const;
};

// Reads a manifest. "version" and "platforms" (an object of {"url", "signature"} objects, both
// strings) are required; "notes" and "pub_date" are optional strings, the date in RFC 3339 form.
Expected<Manifest, std::string> parse_manifest(std::string_view text);

// ---- minisign signatures ----------------------------------------------------------------------

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};  // Ed25519
};

// Reads a public key given as the Base64 of a minisign public-key file (an untrusted comment
// line, then the Base64 of "Ed", the 8-byte key id and the 32-byte key).
Expected<MinisignPublicKey, std::string> parse_public_key(std::string_view file_base64);

// Checks `file_bytes` against `signature_base64`, the Base64 of a minisign signature file: the
// algorithm (only "ED", a signature over the file's BLAKE2b-512 hash; the legacy "Ed" is
// refused, since the tag is not signed), the key id, the signature of the file, and the global
// signature that covers the trusted comment.
Expected<void, std::string> verify_minisign(std::string_view file_bytes,
                                            std::string_view signature_base64,
                                            const MinisignPublicKey& public_key);

// ---- Packages ----------------------------------------------------------------------------------

// What an ELF file says about the machine it is for.
struct ElfIdentity {
    unsigned char elf_class = 0;   // 1: 32-bit, 2: 64-bit
    unsigned char byte_order = 0;  // 1: little-endian, 2: big-endian
    std::uint16_t machine = 0;     // e_machine, in the file's byte order
    std::uint16_t type = 0;        // e_type
};

// The identity in an ELF header; an error when `bytes` does not begin with one.
Expected<ElfIdentity, std::string> read_elf_identity(std::string_view bytes);

// The identity of the running program (/proc/self/exe).
Expected<ElfIdentity, std::string> running_elf_identity();

// A package smaller than this is no program (the header and its program headers alone are some
// hundreds of bytes, and a real build is megabytes).
constexpr std::size_t kMinProgramBytes = 16u << 10;

// Whether a verified package can replace the program: an ELF executable (or position-independent
// executable) of the same class, byte order and machine as `running`, with its program headers
// inside the file, and at least kMinProgramBytes long.
Expected<void, std::string> check_program_package(std::string_view package,
                                                  const ElfIdentity& running);

// ---- The updater ------------------------------------------------------------------------------

struct UpdaterConfig {
    // Manifest addresses, tried in order until one answers.
    std::vector<std::string> endpoints;
    // The Base64 of the release key's minisign public-key file.
    std::string pubkey_base64;
    // The running program's version.
    std::string current_version;
    std::string platform_key = "linux-x86_64";
    // Lets manifests and packages come over plain http (tests with a loopback server only).
    bool allow_plain_http = false;
    // The program file to replace; empty: `program_file()`.
    std::filesystem::path executable;

    std::chrono::milliseconds connect_timeout{10'000};
    // The whole manifest exchange.
    std::chrono::milliseconds check_timeout{30'000};
    // The whole package download, and the longest stretch in which it may receive nothing.
    std::chrono::milliseconds download_timeout{30 * 60'000};
    std::chrono::milliseconds download_stall_timeout{60'000};
    std::size_t max_manifest_bytes = 1u << 20;
    std::size_t max_package_bytes = 512u << 20;
};

struct UpdateInfo {
    std::string version;  // canonical, without a leading "v"
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

class Updater {
  public:
    explicit Updater(UpdaterConfig config);

    const UpdaterConfig& config() const { return config_; }

    // Asks the endpoints in order; the first that answers with a 2xx status decides: 204, or a
    // manifest whose version is not above the current one, means no update. Endpoints that
    // cannot be reached or answer with another status are passed over.
    Expected<std::optional<UpdateInfo>, std::string> check() const;

    // Downloads the package, checks its signature, checks that it is a program for this machine
    // and replaces the program file with it, keeping the file's permission bits. On failure the
    // program file is left as it was.
    Expected<void, std::string> download_and_install(const UpdateInfo& update) const;

  private:
    UpdaterConfig config_;
};

// The running program's file, as /proc/self/exe named it the first time this was asked: at start,
// before an update could replace it. After an update was renamed over it, this is the new
// program's file, while /proc/self/exe names the old one, deleted. Thread-safe.
const std::filesystem::path& program_file();

// Replaces this process with a new start of `program_file()` with `args` (args[0] included),
// after flushing the standard streams, in this process's environment with `added` ("NAME=value"
// entries) put in. Returns only when that fails, with the reason.
std::string relaunch(const std::vector<std::string>& args,
                     const std::vector<std::string>& added = {});

// Replaces `target` with `contents` atomically: a temporary file in the same directory is
// written, flushed to disk, given the target's permission bits and renamed over it. Fails, with
// nothing changed, when the target is not a writable regular file in a writable directory.
Expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                    std::string_view contents);

}  // namespace orvix::host
