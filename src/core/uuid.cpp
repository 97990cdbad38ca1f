/*
 * Fills sixteen bytes from a 64-bit Mersenne Twister that each thread seeds for itself on first
 * use, so calls need no lock, then fixes the version and variant bits and prints the bytes as hex.
 */
#include "core/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace orvix {

namespace {

std::mt19937_64& generator() {
    thread_local std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    return gen;
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    auto& gen = generator();
    const std::uint64_t hi = gen();
    const std::uint64_t lo = gen();
    for (int i = 0; i < 8; ++i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
        b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits: 32
        // digits and 4 hyphens fill the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace orvix
