# Third-party libraries, all from Debian packages (see scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(CLI11 REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(ORVIL_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(ORVIL_BUILD_BENCH AND NOT ORVIL_SANITIZER)
    find_package(benchmark REQUIRED)
endif()

# The extensions start afresh for many requests, and every shared library costs its mappings, page
# faults and symbol look-ups before main. With ORVIL_STATIC_RUNTIME on, a program whose
# ORVIL_FAST_START property is on links ICU (code and data: the data cannot stay shared without
# being copied whole into the program at start) and the C++ runtime statically; its remaining
# shared libraries are C. It is off by default: it saves about a tenth of a start's CPU (some
# 2.5 ms) but puts ICU's 31 MB of data into each of the two programs and keeps ICU's security
# updates from reaching them. Every other target, and the sanitizer and fuzzer builds, always keep
# the shared libraries.
option(ORVIL_STATIC_RUNTIME "Link ICU and the C++ runtime into the two extension programs" OFF)
if(ORVIL_SANITIZER OR ORVIL_FUZZ)
    set(ORVIL_STATIC_RUNTIME OFF)
endif()
add_library(orvil_icu INTERFACE)
set(orvil_static "$<BOOL:$<TARGET_PROPERTY:ORVIL_FAST_START>>")
set(orvil_shared "$<NOT:${orvil_static}>")
target_link_libraries(orvil_icu INTERFACE
    "$<${orvil_shared}:ICU::i18n>" "$<${orvil_shared}:ICU::uc>" "$<${orvil_shared}:ICU::data>")
if(ORVIL_STATIC_RUNTIME)
    foreach(part i18n uc data)
        find_library(ORVIL_ICU_${part}_STATIC libicu${part}.a)
        if(NOT ORVIL_ICU_${part}_STATIC)
            message(FATAL_ERROR "ORVIL_STATIC_RUNTIME needs libicu${part}.a (libicu-dev)")
        endif()
        target_link_libraries(orvil_icu INTERFACE "$<${orvil_static}:${ORVIL_ICU_${part}_STATIC}>")
    endforeach()
    target_link_libraries(orvil_icu INTERFACE "$<${orvil_static}:${CMAKE_DL_LIBS}>"
                                              "$<${orvil_static}:Threads::Threads>")
endif()

# Link options of the programs that are started for each request. C_LIBRARIES_ONLY says that every
# shared library the program loads at start is a C library: none of them needs libstdc++, so the
# program carries the C++ runtime itself and skips loading and relocating libstdc++ and libgcc_s
# (some 3,500 symbol look-ups and 30 page faults a start). A library loaded later with dlopen may
# bring the shared C++ runtime along; only C functions cross into such a library. The sanitizer
# and fuzzer builds keep the shared runtime, which their own runtimes expect.
function(orvil_fast_start_program target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "C_LIBRARIES_ONLY" "" "")
    target_link_options(${target} PRIVATE -Wl,-O1 -Wl,--as-needed)
    if(ORVIL_STATIC_RUNTIME)
        set_target_properties(${target} PROPERTIES ORVIL_FAST_START ON)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    elseif(arg_C_LIBRARIES_ONLY AND NOT ORVIL_SANITIZER AND NOT ORVIL_FUZZ)
        set_target_properties(${target} PROPERTIES ORVIL_OWN_CXX_RUNTIME ON)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()
