// The few checks the Win32 test program needs: GoogleTest has no mingw build
// here.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quindra::win32_check {

// Minimal assertions that count instead of stopping: a failed CHECK or CHECK_EQ prints the file,
// line and expression text, adds one to this shared counter and lets the test run on. A test
// program's main reads the counter at the end to choose its verdict and exit code. Being inline,
// it is one variable however many sources include the header.
inline int g_failures = 0;

// The do/while (0) makes the macro a single statement, so it can stand in an unbraced if/else.
#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::printf("  FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++::quindra::win32_check::g_failures;                           \
        }                                                                   \
    } while (0)

// Each argument is evaluated once, into a copy, so a call with side effects is fine here. The
// message shows the expressions, not their values.
#define CHECK_EQ(a, b)                                                             \
    do {                                                                           \
        auto va = (a);                                                             \
        auto vb = (b);                                                             \
        if (!(va == vb)) {                                                         \
            std::printf("  FAILED %s:%d: %s == %s\n", __FILE__, __LINE__, #a, #b); \
            ++::quindra::win32_check::g_failures;                                  \
        }                                                                          \
    } while (0)

// E is named by the caller and F deduced. Another exception type counts as false, just like none
// at all.
template <typename E, typename F>
bool throws(F&& fn) {
    try {
        fn();
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// The whole content of a file.
inline std::string slurp(const std::filesystem::path& p) {
    // Binary mode keeps CR LF as written; a file that can't be opened reads as empty.
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace quindra::win32_check
