#include "store/file_header.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace orvix {

namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kUserVersionAt = 60;
constexpr std::size_t kApplicationIdAt = 68;
constexpr char kMagic[] = "SQLite format 3";  // with its NUL, the header's first 16 bytes

constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit: checksums of big-endian words
constexpr std::uint32_t kWalVersion = 3007000;

using Header = std::array<unsigned char, kHeaderSize>;

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint32_t little_endian(const unsigned char* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}

// A file descriptor closed with its scope.
struct File {
    int fd;
    explicit File(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads exactly `size` bytes; false at the end of the file or on an error.
    bool read(unsigned char* into, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::read(fd, into, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            into += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

// The checksum of the write-ahead log: two running sums over pairs of 32-bit words.
struct Checksum {
    bool big_endian_words;
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;

    void add(const unsigned char* data, std::size_t size) {
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const std::uint32_t x0 =
                big_endian_words ? big_endian(data + i) : little_endian(data + i);
            const std::uint32_t x1 =
                big_endian_words ? big_endian(data + i + 4) : little_endian(data + i + 4);
            s0 += x0 + s1;
            s1 += x1 + s0;
        }
    }
    bool matches(const unsigned char* stored) const {
        return big_endian(stored) == s0 && big_endian(stored + 4) == s1;
    }
};

std::optional<Header> header_of_file(const std::string& path) {
    const File file(path);
    if (file.fd < 0) return std::nullopt;
    Header header{};
    if (!file.read(header.data(), header.size())) return std::nullopt;
    if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    return header;
}

// The first page's header as the last transaction committed in the log left it, if the log
// holds one. A frame counts only while the log's salts and running checksum hold, as SQLite's
// recovery counts it, and only up to the last frame that ends a transaction.
std::optional<Header> header_in_log(const std::string& wal_path) {
    const File file(wal_path);
    if (file.fd < 0) return std::nullopt;
    unsigned char head[kWalHeaderSize];
    if (!file.read(head, sizeof head)) return std::nullopt;
    const std::uint32_t magic = big_endian(head);
    if ((magic & ~1u) != kWalMagic || big_endian(head + 4) != kWalVersion) return std::nullopt;
    const std::uint32_t page_size = big_endian(head + 8);
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return std::nullopt;
    }
    Checksum sum{(magic & 1u) != 0};
    sum.add(head, 24);
    if (!sum.matches(head + 24)) return std::nullopt;

    std::vector<unsigned char> frame(kFrameHeaderSize + page_size);
    std::optional<Header> committed;
    std::optional<Header> pending;
    while (file.read(frame.data(), frame.size())) {
        const unsigned char* fh = frame.data();
        if (std::memcmp(fh + 8, head + 16, 8) != 0) break;  // another generation's frame
        sum.add(fh, 8);
        sum.add(fh + kFrameHeaderSize, page_size);
        if (!sum.matches(fh + 16)) break;
        const std::uint32_t page = big_endian(fh);
        if (page == 0) break;
        if (page == 1) {
            pending.emplace();
            std::memcpy(pending->data(), fh + kFrameHeaderSize, kHeaderSize);
        }
        if (big_endian(fh + 4) != 0 && pending) committed = pending;  // a transaction's end
    }
    return committed;
}

}  // namespace

HeaderFields read_header_fields(const std::string& path) {
    auto header = header_in_log(path + "-wal");
    if (!header) header = header_of_file(path);
    if (!header) return {};
    return {static_cast<std::int32_t>(big_endian(header->data() + kApplicationIdAt)),
            static_cast<std::int32_t>(big_endian(header->data() + kUserVersionAt))};
}

}  // namespace orvix
