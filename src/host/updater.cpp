/*
 * Looks for a newer release, downloads its package, checks it and puts it in place of the program
 * file; relaunch can then start that file in the same process. Updater::check asks the configured
 * endpoints in turn and yields the UpdateInfo that download_and_install takes. Both go through
 * fetch, which limits scheme, time and size. The package stays in memory until its signature and
 * program format have been checked, and only then does replace_file_atomically write it beside the
 * old file and rename it over.
 */
#include "host/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvix::host {

namespace {

// Servers on this machine are reached directly even when the environment names a proxy.
constexpr const char* loopback_hosts = "127.0.0.1,localhost,::1";
constexpr long max_redirects = 5;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// ---- Fetching ---------------------------------------------------------------------------------

bool curl_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* s) const { curl_free(s); }
};

// Filled by position, and connect and total have the same type, so swapping them would still
// compile. The total covers the whole request, connecting included.
struct FetchLimits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
    std::optional<std::chrono::milliseconds> stall;
    std::size_t max_bytes;
    bool allow_plain_http;
    std::string_view what;  // "manifest", "package": for messages
};

// Whether the address may be fetched: https, or http when plain http is allowed. Redirects are
// held to the same rule by libcurl itself.
Expected<void, std::string> check_scheme(const std::string& url, bool allow_plain_http) {
    // libcurl's own parser reads the address, so the scheme is judged as the transfer will see it.
    // With no flags set, an address without a scheme is refused, not guessed at.
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return Unexpected(std::string("out of memory"));
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
        return Unexpected(
            fmt::format("\"{}\" is not a usable address: {}", url, curl_url_strerror(rc)));
    }
    char* raw = nullptr;
    if (const CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0)) {
        return Unexpected(
            fmt::format("\"{}\" is not a usable address: {}", url, curl_url_strerror(rc)));
    }
    const std::unique_ptr<char, CurlTextDeleter> scheme(raw);
    const std::string_view name(scheme.get());
    if (name == "https" || (allow_plain_http && name == "http")) return {};
    return Unexpected(fmt::format("\"{}\" is not an https address", url));
}

struct Download {
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
    bool out_of_memory = false;
};

// Called by libcurl for each piece of the body; returning anything but the piece's length stops
// the transfer. It is noexcept because no exception may pass through libcurl's C frames.
std::size_t on_bytes(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& d = *static_cast<Download*>(user);
    const std::size_t length = size * count;
    // The body never exceeds max_bytes, so the subtraction cannot wrap, whereas adding the sizes
    // might. With a limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11 is
    // refused.
    if (length > d.max_bytes - d.body.size()) {
        d.too_large = true;
        return 0;
    }
    try {
        d.body.append(data, length);
    } catch (...) {
        d.out_of_memory = true;
        return 0;
    }
    return length;
}

struct Fetched {
    long status = 0;
    std::string body;
};

// One GET, following redirects within the allowed schemes. Statuses of 400 and above are
// failures; the body of a 2xx reply is returned.
Expected<Fetched, std::string> fetch(const std::string& url, const FetchLimits& limits) {
    if (auto allowed = check_scheme(url, limits.allow_plain_http); !allowed) {
        return Unexpected(std::move(allowed).error());
    }
    if (!curl_ready()) return Unexpected(std::string("the network library could not be set up"));
    const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return Unexpected(std::string("could not create a network handle"));
    CURL* h = handle.get();

    Download download;
    download.max_bytes = limits.max_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    const char* protocols = limits.allow_plain_http ? "http,https" : "https";

    CURLcode rc = CURLE_OK;
    // Keeps the first failure and skips the options after it, so one check before the transfer
    // covers them all. curl_easy_setopt is variadic: a numeric value must already have the type
    // the option reads, mostly long.
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
#else
    // Before libcurl 7.85.0 (0x075500) the schemes are given as a bit mask instead of a list of
    // names.
    const long mask = limits.allow_plain_http ? CURLPROTO_HTTP | CURLPROTO_HTTPS : CURLPROTO_HTTPS;
    set(CURLOPT_PROTOCOLS, mask);
    set(CURLOPT_REDIR_PROTOCOLS, mask);
#endif
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOPROXY, loopback_hosts);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // libcurl takes whole seconds here: 30000 ms gives 30, while 500 ms divides to 0, which would
    // turn the check off, and is raised to 1.
    if (limits.stall) {
        // Less than one byte a second over the whole stretch counts as stalled.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(limits.stall->count() / 1000)));
    }
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&on_bytes));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&download));
    if (rc != CURLE_OK) {
        return Unexpected(fmt::format("could not set up the request: {}", curl_easy_strerror(rc)));
    }

    rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The flags are read before the general codes because a stop by on_bytes shows up in rc only
    // as a write error. libcurl itself refuses a size announced as too large; on_bytes also
    // catches a body of unannounced length.
    if (download.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return Unexpected(fmt::format("the {} at {} is larger than {} bytes", limits.what, url,
                                      limits.max_bytes));
    }
    if (download.out_of_memory) {
        return Unexpected(
            fmt::format("out of memory while reading the {} at {}", limits.what, url));
    }
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        return Unexpected(fmt::format("{} answered with status {}", url, status));
    }
    if (rc != CURLE_OK) {
        return Unexpected(fmt::format("could not fetch {}: {}", url,
                                      error_text[0] ? error_text : curl_easy_strerror(rc)));
    }
    // FAILONERROR has already dealt with 400 and above; this catches replies that libcurl counts
    // as a success, such as a 304 or a redirect without a Location header.
    if (status < 200 || status > 299) {
        return Unexpected(fmt::format("{} answered with status {}", url, status));
    }
    return Fetched{status, std::move(download.body)};
}

// ---- Replacing the program file ---------------------------------------------------------------

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    // Closes now, reporting the result (a delayed write error shows up here).
    int close() {
        const int rc = ::close(fd_);
        // Cleared even after a failure: Linux has released the descriptor by then, and a second
        // close in the destructor could hit one that another thread has opened since.
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// A temporary file that is removed again unless it was renamed into place.
class TempFile {
  public:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    UniqueFd& fd() { return fd_; }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    UniqueFd fd_;
    bool kept_ = false;
};

struct Replaceable {
    std::filesystem::path file;  // symbolic links resolved
    struct stat status;
};

std::string not_writable(const std::filesystem::path& target, std::string_view reason) {
    return fmt::format("the program file {} is not writable: {}", target.string(), reason);
}

// The target when it can be replaced: an existing regular file that may be written, in a
// directory where files may be created.
Expected<Replaceable, std::string> check_replaceable(const std::filesystem::path& target) {
    std::error_code ec;
    // Links are resolved so that the rename replaces the file itself and leaves a link to it
    // intact. A missing file fails here, as canonical needs it to exist.
    Replaceable r{std::filesystem::canonical(target, ec), {}};
    if (ec) return Unexpected(not_writable(target, ec.message()));
    if (::stat(r.file.c_str(), &r.status) != 0) {
        return Unexpected(not_writable(target, errno_text(errno)));
    }
    if (!S_ISREG(r.status.st_mode)) {
        return Unexpected(not_writable(target, "it is not a regular file"));
    }
    // A rename changes the directory, not the file, so the replacement depends on this permission.
    // The check of the file itself is stricter than rename, which would also replace a file the
    // user may not write.
    const std::filesystem::path directory = r.file.parent_path();
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        return Unexpected(not_writable(target, fmt::format("its directory {} is not writable: {}",
                                                           directory.string(), errno_text(errno))));
    }
    if (::access(r.file.c_str(), W_OK) != 0) {
        return Unexpected(not_writable(target, errno_text(errno)));
    }
    return r;
}

// Linux appends " (deleted)" to the link's text once the running file has been replaced, so
// program_file has to be called first before any replacement and keeps the result. If the link
// cannot be read, its own path serves, since opening it leads to the running file.
std::filesystem::path running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/proc/self/exe") : path;
}

}  // namespace

const std::filesystem::path& program_file() {
    static const std::filesystem::path file = running_executable();
    return file;
}

// Replaces the process image and keeps the process id, so it returns only on failure, with the
// error's text. On success no destructor or exit handler runs. args must start with argv[0], as
// nothing is put before it.
std::string relaunch(const std::vector<std::string>& args, const std::vector<std::string>& added) {
    // execve wants mutable pointers, hence the copy. The strings must not be moved or resized once
    // argv points into them; the same holds for entries and envp.
    std::vector<std::string> kept = args;
    std::vector<char*> argv;
    for (auto& arg : kept)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The environment as it is, each added entry in place of one of the same name.
    std::vector<std::string> entries = added;
    std::vector<char*> envp;
    const auto named = [&entries](std::string_view entry) {
        // The equals sign stays in the name so that only whole names match: PATH=/bin gives PATH=,
        // which an added PATHS=x does not start with.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        for (const auto& e : entries)
            if (std::string_view(e).starts_with(name)) return true;
        return false;
    };
    for (char** at = environ; at && *at; ++at)
        if (!named(*at)) envp.push_back(*at);
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // execve discards the stdio buffers with the old image, so pending output is written first.
    std::fflush(nullptr);
    ::execve(program_file().c_str(), argv.data(), envp.data());
    return fmt::format("{} could not be started: {}", program_file().string(), errno_text(errno));
}

// Up to the rename, a failure leaves the old file untouched and TempFile removes the new one.
// Readers of the path find either the whole old file or the whole new one, and a process running
// the old file keeps its data until it ends.
Expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                    std::string_view contents) {
    auto checked = check_replaceable(target);
    if (!checked) return Unexpected(std::move(checked).error());
    const std::filesystem::path& file = checked->file;
    const struct stat& old = checked->status;

    // The same directory keeps the rename within one file system, without which it would fail. For
    // /opt/app the template is /opt/.app.update-XXXXXX; mkostemp fills in the last six characters
    // in place, so TempFile must take the name after that call.
    std::string name_template =
        (file.parent_path() / ("." + file.filename().string() + ".update-XXXXXX")).string();
    const int raw_fd = ::mkostemp(name_template.data(), O_CLOEXEC);
    if (raw_fd < 0) {
        return Unexpected(
            not_writable(target, fmt::format("cannot create a file in {}: {}",
                                             file.parent_path().string(), errno_text(errno))));
    }
    TempFile temp(name_template, raw_fd);
    const int fd = temp.fd().get();
    const auto failed = [&](std::string_view step) {
        return Unexpected(fmt::format("could not {} the new program file {}: {}", step, temp.path(),
                                      errno_text(errno)));
    };

    // write may take fewer bytes than asked: of 10 with 4 written, the next round sends the other
    // 6. An interrupted call is simply repeated.
    for (std::string_view rest = contents; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Keep the owner and group where the process may (a change of owner clears set-id bits, so
    // this comes before the mode); a user replacing their own file keeps them anyway.
    struct stat fresh {};
    if (::fstat(fd, &fresh) == 0 && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid)) {
        static_cast<void>(::fchown(fd, old.st_uid, old.st_gid));
    }
    // mkostemp made the file with mode 0600, so without this the program would lose its execute
    // bits. The mask drops the file type: 0100755 becomes 0755.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return failed("set the mode of");
    // The data must be on disk before the rename; a crash might otherwise leave the program's name
    // on an incomplete file.
    if (::fsync(fd) != 0) return failed("flush");
    if (temp.fd().close() != 0) return failed("close");

    if (::rename(temp.path().c_str(), file.c_str()) != 0) {
        return Unexpected(not_writable(
            target, fmt::format("cannot rename {} over it: {}", temp.path(), errno_text(errno))));
    }
    temp.keep();
    // Make the rename itself durable. The replacement has happened either way, so a failure here
    // is not reported.
    const UniqueFd directory(
        ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) static_cast<void>(::fsync(directory.get()));
    return {};
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
    if (config_.executable.empty()) config_.executable = program_file();
}

// An empty optional means there is nothing newer; an error means the question could not be
// answered. Only a failed fetch moves on to the next endpoint: the first that answers decides,
// even when its manifest is unusable.
Expected<std::optional<UpdateInfo>, std::string> Updater::check() const {
    auto current = parse_semver(config_.current_version);
    if (!current) {
        return Unexpected(fmt::format("the current version is not usable: {}", current.error()));
    }
    if (config_.endpoints.empty()) return Unexpected(std::string("no update address is set"));

    const FetchLimits limits{config_.connect_timeout,    config_.check_timeout,    std::nullopt,
                             config_.max_manifest_bytes, config_.allow_plain_http, "manifest"};
    std::vector<std::string> failures;
    for (const std::string& endpoint : config_.endpoints) {
        auto reply = fetch(endpoint, limits);
        if (!reply) {
            failures.push_back(std::move(reply).error());
            continue;
        }
        if (reply->status == 204) return std::optional<UpdateInfo>();

        auto manifest = parse_manifest(reply->body);
        if (!manifest) return Unexpected(fmt::format("{} (from {})", manifest.error(), endpoint));
        // Equal and older versions are not offered: with 1.4.0 running, a manifest for 1.4.0 or
        // 1.3.9 gives an empty result.
        if (manifest->version <= *current) return std::optional<UpdateInfo>();

        const ManifestPlatform* platform = manifest->platform(config_.platform_key);
        if (!platform) {
            return Unexpected(fmt::format("the release {} has no package for {} (from {})",
                                          manifest->version.to_string(), config_.platform_key,
                                          endpoint));
        }
        // Checked now so that an address which fetch would refuse is reported before the update is
        // offered.
        if (auto allowed = check_scheme(platform->url, config_.allow_plain_http); !allowed) {
            return Unexpected(fmt::format("the package address of the release {} is not usable: {}",
                                          manifest->version.to_string(), allowed.error()));
        }
        return std::optional<UpdateInfo>(
            UpdateInfo{manifest->version.to_string(), std::move(manifest->notes),
                       std::move(manifest->pub_date), platform->url, platform->signature});
    }
    return Unexpected(fmt::format("no update server answered: {}", fmt::join(failures, "; ")));
}

// The order matters: the cheap checks come before the download, and the signature is checked over
// the whole body before anything reads it as a program. The buffer that was checked is the one
// written. The running process is not restarted here.
Expected<void, std::string> Updater::download_and_install(const UpdateInfo& update) const {
    auto key = parse_public_key(config_.pubkey_base64);
    if (!key) return Unexpected(std::move(key).error());
    // Fail before a long download when the program file cannot be replaced anyway.
    if (auto checked = check_replaceable(config_.executable); !checked) {
        return Unexpected(std::move(checked).error());
    }

    const FetchLimits limits{config_.connect_timeout,        config_.download_timeout,
                             config_.download_stall_timeout, config_.max_package_bytes,
                             config_.allow_plain_http,       "package"};
    auto package = fetch(update.url, limits);
    if (!package) {
        return Unexpected(fmt::format("the update could not be downloaded: {}", package.error()));
    }
    if (auto verified = verify_minisign(package->body, update.signature, *key); !verified) {
        return Unexpected(std::move(verified).error());
    }
    // Signed is not enough: a signed file that is not a program for this machine would leave
    // nothing that starts.
    auto running = running_elf_identity();
    if (!running) return Unexpected(std::move(running).error());
    if (auto program = check_program_package(package->body, *running); !program) {
        return Unexpected(std::move(program).error());
    }
    return replace_file_atomically(config_.executable, package->body);
}

}  // namespace orvix::host
