// Test helper: a private folder under /tmp, removed with everything in it when
// the test ends, and small helpers to write and read whole files there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ToolsModule/XException.h"

class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/trelmor-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/tmp";
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The folder without trailing '/'.
    const std::string& path() const { return path_; }
    // path + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the statement, expects a registered CXFileException and returns its
// cause (-1 when nothing or something else was thrown).
#define FILE_EXCEPTION_CAUSE(statement, cause)                  \
    do {                                                        \
        cause = -1;                                             \
        try {                                                   \
            statement;                                          \
        } catch (::kelvane::CXFileException * thrown) {         \
            cause = thrown->GetCause();                         \
        }                                                       \
        ::kelvane::XDeleteThreadException();                    \
    } while (0)
