// The extension programs are started afresh for every intent and every push, and each shared
// library they name costs its loading and relocation at every start. Libraries that only some
// uses need are loaded when first used; these tests keep them out of the programs' own list.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The DT_NEEDED entries of a 64-bit ELF file, read through its section headers.
std::vector<std::string> neededLibraries(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header{};
    if (bytes.size() < sizeof header) return {};
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    auto section = [&](std::size_t index) {
        Elf64_Shdr found{};
        std::memcpy(&found, bytes.data() + header.e_shoff + index * header.e_shentsize,
                    sizeof found);
        return found;
    };
    std::vector<std::string> needed;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr strings = section(dynamic.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size;
             offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, bytes.data() + dynamic.sh_offset + offset, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_NEEDED)
                needed.emplace_back(bytes.data() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

struct LaterLibrary {
    const char* program;
    const char* binary;
    const char* library;  // the start of its file name
};

void PrintTo(const LaterLibrary& c, std::ostream* out) {
    *out << c.program << " without " << c.library;
}

class StartLibraries : public ::testing::TestWithParam<LaterLibrary> {};

TEST_P(StartLibraries, AreLoadedWhenFirstUsed) {
    const auto needed = neededLibraries(GetParam().binary);
    // The list was read at all: every program names the C library.
    ASSERT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    for (const auto& library : needed)
        EXPECT_NE(library.rfind(GetParam().library, 0), 0u) << library << " is loaded at start";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StartLibraries,
    ::testing::Values(
        // ICU counts the characters of non-ASCII questions only.
        LaterLibrary{"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY, "libicu"},
        // The desktop is asked for with --show only.
        LaterLibrary{"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY, "libsystemd"},
        LaterLibrary{"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY, "libsystemd"}));

}  // namespace
