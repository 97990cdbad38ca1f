#pragma once
// Reading back what a test made a program write.

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvix::test_support {

// The file as consecutive native 32-bit floats (a trailing partial float is left out).
inline std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::vector<float> floats(bytes.size() / sizeof(float));
    if (!floats.empty()) std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
    return floats;
}

}  // namespace orvix::test_support
