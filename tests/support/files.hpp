#pragma once
// Files a test writes for a program, and reads back from it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::test_support {

// The whole file as bytes (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` as the whole file.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The floats a program keeps appending to a file, read as they arrive: each `read_new` reads only
// what the file gained since the last one, and no more than the file held when it was called, so a
// read ends however fast the writer goes.
class FloatFile {
  public:
    explicit FloatFile(std::filesystem::path path) : path_(std::move(path)) {}

    // Adds the whole floats written since the last call (a trailing partial float waits for its
    // rest); every float read so far.
    const std::vector<float>& read_new() {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(path_, error);
        if (error || size <= offset_) return floats_;
        const std::size_t count = static_cast<std::size_t>((size - offset_) / sizeof(float));
        if (count == 0) return floats_;
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        if (!in) return floats_;
        const std::size_t had = floats_.size();
        floats_.resize(had + count);
        in.read(reinterpret_cast<char*>(floats_.data() + had),
                static_cast<std::streamsize>(count * sizeof(float)));
        const std::size_t got = static_cast<std::size_t>(in.gcount()) / sizeof(float);
        floats_.resize(had + got);
        offset_ += got * sizeof(float);
        return floats_;
    }

  private:
    std::filesystem::path path_;
    std::uintmax_t offset_ = 0;
    std::vector<float> floats_;
};

}  // namespace orvix::test_support
