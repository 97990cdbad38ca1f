// The check that a verified package is a program for this machine, before it replaces the
// running one: an ELF header that matches the running program's class, byte order and machine.

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "host/updater.hpp"

namespace orvix::host {

namespace {

// Reads an unsigned number of `size` bytes at `offset` in the given byte order; none when the
// bytes are not all there.
std::optional<std::uint64_t> number_at(std::string_view bytes, std::size_t offset, std::size_t size,
                                       unsigned char byte_order) {
    // The offset is compared first so that the subtraction cannot wrap. In 64 bytes, offset 60
    // with size 8 gives none, as only 4 bytes are left.
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // The most significant byte goes in first, so little-endian input is read from its last
        // byte back: 3E 00 at offset 18 takes byte 19, then 18, and gives 0x3E.
        const std::size_t at = byte_order == ELFDATA2LSB ? offset + size - 1 - i : offset + i;
        // Where char is signed, a byte of 0x80 or more would sign-extend and overwrite the bits
        // above it without the cast.
        value = (value << 8) | static_cast<unsigned char>(bytes[at]);
    }
    return value;
}

std::string_view class_text(unsigned char elf_class) {
    return elf_class == ELFCLASS64 ? "64-bit" : "32-bit";
}

std::string_view order_text(unsigned char byte_order) {
    return byte_order == ELFDATA2LSB ? "little-endian" : "big-endian";
}

}  // namespace

// The class, byte order and version are single bytes, readable before the byte order is known. The
// order has to be checked before number_at is used, which takes any value but ELFDATA2LSB as
// big-endian.
Expected<ElfIdentity, std::string> read_elf_identity(std::string_view bytes) {
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        return Unexpected(std::string("it is not an ELF file"));
    }
    ElfIdentity id;
    id.elf_class = static_cast<unsigned char>(bytes[EI_CLASS]);
    id.byte_order = static_cast<unsigned char>(bytes[EI_DATA]);
    if (id.elf_class != ELFCLASS32 && id.elf_class != ELFCLASS64) {
        return Unexpected(fmt::format("its ELF class {} is unknown", id.elf_class));
    }
    if (id.byte_order != ELFDATA2LSB && id.byte_order != ELFDATA2MSB) {
        return Unexpected(fmt::format("its ELF byte order {} is unknown", id.byte_order));
    }
    if (static_cast<unsigned char>(bytes[EI_VERSION]) != EV_CURRENT) {
        return Unexpected(std::string("its ELF version is unknown"));
    }
    const std::size_t header_bytes =
        id.elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (bytes.size() < header_bytes) return Unexpected(std::string("its ELF header is cut short"));
    // Type and machine lie at offsets 16 and 18 in both classes, and the header is at least 52
    // bytes long here, so neither number_at can come back empty.
    id.type = static_cast<std::uint16_t>(*number_at(bytes, 16, 2, id.byte_order));
    id.machine = static_cast<std::uint16_t>(*number_at(bytes, 18, 2, id.byte_order));
    return id;
}

// The 64-bit header is the larger of the two, so reading that many bytes is enough for either
// class.
Expected<ElfIdentity, std::string> running_elf_identity() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string header(sizeof(Elf64_Ehdr), '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    // Only the bytes really read are kept, or the zero padding would count as header. A failed
    // open leaves none, which read_elf_identity refuses.
    header.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    auto id = read_elf_identity(header);
    if (!id) return Unexpected("the running program cannot be read: " + id.error());
    return id;
}

Expected<void, std::string> check_program_package(std::string_view package,
                                                  const ElfIdentity& running) {
    const auto fail = [](std::string_view why) {
        return Unexpected(fmt::format("the update is not a program for this machine: {}", why));
    };
    auto id = read_elf_identity(package);
    if (!id) return fail(id.error());
    if (id->elf_class != running.elf_class) {
        return fail(fmt::format("it is a {} program, not a {} one", class_text(id->elf_class),
                                class_text(running.elf_class)));
    }
    if (id->byte_order != running.byte_order) {
        return fail(fmt::format("it is a {} program, not a {} one", order_text(id->byte_order),
                                order_text(running.byte_order)));
    }
    if (id->machine != running.machine) {
        return fail(fmt::format("it is for machine {}, not {}", id->machine, running.machine));
    }
    // Position-independent executables carry ET_DYN, so both types have to pass.
    if (id->type != ET_EXEC && id->type != ET_DYN) {
        return fail(fmt::format("its ELF type {} is not an executable", id->type));
    }
    const bool wide = id->elf_class == ELFCLASS64;
    // The offsets differ by class because the entry address and the table offsets are 8 bytes wide
    // in one and 4 in the other: 24 + 8 = 32, 24 + 4 = 28.
    const auto phoff = number_at(package, wide ? 32 : 28, wide ? 8 : 4, id->byte_order);
    const auto phentsize = number_at(package, wide ? 54 : 42, 2, id->byte_order);
    const auto phnum = number_at(package, wide ? 56 : 44, 2, id->byte_order);
    const std::uint64_t entry_bytes = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // The table's start is checked before it is subtracted. The count is 16 bits, so the product
    // cannot overflow: 13 entries of 56 bytes at offset 64 need 792 bytes.
    if (!phoff || !phentsize || !phnum || *phnum == 0 || *phentsize != entry_bytes ||
        *phoff > package.size() || *phnum * entry_bytes > package.size() - *phoff) {
        return fail("its program headers are missing or lie outside the file");
    }
    // A bare header with a small table passes all the checks above, so the total size is tested as
    // well.
    if (package.size() < kMinProgramBytes) {
        return fail(fmt::format("it holds {} bytes, fewer than the {} of any real build",
                                package.size(), kMinProgramBytes));
    }
    return {};
}

}  // namespace orvix::host
