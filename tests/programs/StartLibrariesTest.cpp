// The extension programs are started afresh for every intent and every push, and each shared
// library they name costs its loading and relocation at every start. Libraries that only some
// uses need are loaded when first used; these tests keep them out of the programs' own list.
// A program whose libraries at start are all C carries the C++ runtime itself.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Bytes of a file at an offset; fewer when the file ends first.
std::string readAt(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

template <typename T>
bool readStruct(std::ifstream& in, std::uint64_t offset, T& out) {
    const std::string bytes = readAt(in, offset, sizeof out);
    if (bytes.size() != sizeof out) return false;
    std::memcpy(&out, bytes.data(), sizeof out);
    return true;
}

// The DT_NEEDED entries of a 64-bit ELF file, read through its section headers (the programs
// carry tens of megabytes of debug information; only these parts are read).
std::vector<std::string> neededLibraries(const char* path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!readStruct(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    std::vector<std::string> needed;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr dynamic{};
        Elf64_Shdr strings{};
        if (!readStruct(in, header.e_shoff + i * header.e_shentsize, dynamic) ||
            dynamic.sh_type != SHT_DYNAMIC ||
            !readStruct(in, header.e_shoff + dynamic.sh_link * header.e_shentsize, strings))
            continue;
        const std::string entries = readAt(in, dynamic.sh_offset, dynamic.sh_size);
        const std::string names = readAt(in, strings.sh_offset, strings.sh_size);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= entries.size();
             offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, entries.data() + offset, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < names.size())
                needed.emplace_back(names.c_str() + entry.d_un.d_val);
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

void expectNotNamed(const LaterLibrary& c) {
    const auto needed = neededLibraries(c.binary);
    // The list was read at all: every program names the C library.
    ASSERT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    for (const auto& library : needed)
        EXPECT_NE(library.rfind(c.library, 0), 0u) << library << " is loaded at start";
}

class StartLibraries : public ::testing::TestWithParam<LaterLibrary> {};

TEST_P(StartLibraries, AreLoadedWhenFirstUsed) {
    expectNotNamed(GetParam());
}

// Builds that keep the shared C++ runtime (sanitizers, fuzzers) have no such cases.
std::vector<LaterLibrary> ownRuntimeCases() {
    // Every library the programs load at start is C, so they carry the C++ runtime themselves.
    std::vector<LaterLibrary> cases;
    for (const char* runtime : {"libstdc++", "libgcc_s"}) {
        if (ORVIL_INTENTS_EXTENSION_OWN_CXX_RUNTIME)
            cases.push_back({"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY, runtime});
        if (ORVIL_NOTIFICATION_SERVICE_OWN_CXX_RUNTIME)
            cases.push_back(
                {"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY, runtime});
    }
    return cases;
}

class OwnCxxRuntime : public ::testing::TestWithParam<LaterLibrary> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OwnCxxRuntime);

TEST_P(OwnCxxRuntime, IsNotLoadedAtStart) {
    expectNotNamed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Programs, OwnCxxRuntime, ::testing::ValuesIn(ownRuntimeCases()));

INSTANTIATE_TEST_SUITE_P(
    Programs, StartLibraries,
    ::testing::Values(
        // ICU counts the characters of non-ASCII questions only.
        LaterLibrary{"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY, "libicu"},
        // ICU matches the system language only when it is none of the server's languages.
        LaterLibrary{"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY, "libicu"},
        // libedit edits the prompt of a session on a terminal only.
        LaterLibrary{"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY, "libedit"},
        // The desktop is asked for with --show only.
        LaterLibrary{"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY, "libsystemd"},
        LaterLibrary{"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY, "libsystemd"},
        // Media are decoded by a child program of their own, never by the extensions.
        LaterLibrary{"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY, "libav"},
        LaterLibrary{"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY, "libsw"},
        LaterLibrary{"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY, "libseccomp"},
        LaterLibrary{"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY, "libav"}));

}  // namespace
