#pragma once
// Sums of products of floats, each added in index order in single precision, several at a time:
// the sums are independent, so that their additions overlap instead of each waiting for the one
// before it, and every sum comes out bit for bit as a plain loop over its own elements gives it.

#include <array>
#include <cstddef>

namespace orvix {

// Kept out of line, and with the packing of the four sums into one vector register turned off
// where GCC would do it: packed, the sums go through memory on every step and lose the overlap.
#if defined(__GNUC__) && !defined(__clang__)
#define ORVIX_SEPARATE_SUMS [[gnu::noinline, gnu::optimize("no-tree-slp-vectorize")]]
#else
#define ORVIX_SEPARATE_SUMS [[gnu::noinline]]
#endif

// The four sums of q[i] * rows[k][i] over i in [0, n).
ORVIX_SEPARATE_SUMS inline std::array<float, 4> dot_products_of_four(
    const float* __restrict q, const float* __restrict a, const float* __restrict b,
    const float* __restrict c, const float* __restrict d, std::size_t n) {
    float sa = 0.0f, sb = 0.0f, sc = 0.0f, sd = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = q[i];
        sa += x * a[i];
        sb += x * b[i];
        sc += x * c[i];
        sd += x * d[i];
    }
    return {sa, sb, sc, sd};
}

// The four sums of rows[k][i] * rows[k][i] over i in [0, n).
ORVIX_SEPARATE_SUMS inline std::array<float, 4> squares_of_four(const float* __restrict a,
                                                                const float* __restrict b,
                                                                const float* __restrict c,
                                                                const float* __restrict d,
                                                                std::size_t n) {
    float sa = 0.0f, sb = 0.0f, sc = 0.0f, sd = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sa += a[i] * a[i];
        sb += b[i] * b[i];
        sc += c[i] * c[i];
        sd += d[i] * d[i];
    }
    return {sa, sb, sc, sd};
}

#undef ORVIX_SEPARATE_SUMS

}  // namespace orvix
