// Test helper: what the process has read from files so far, and a check that
// a reader refuses a large file that is not its own from the first bytes,
// instead of reading all of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ToolsModule/FileIo.h"

namespace kelvane {

// Bytes read by the process (the kernel's count), or nothing where the
// system does not keep it.
inline std::optional<uint64_t> BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return std::nullopt;
}

// Each head (what, bytes) is written at path, followed by a hole up to
// 64 MiB that takes no room on disk; read(path) must refuse it as bad data
// having read less than 1 MiB.
template <class Read>
void ExpectRefusedFromFirstBytes(std::string const& path,
                                 std::vector<std::pair<const char*, std::string>> const& heads, Read read) {
    if (!BytesReadSoFar())
        GTEST_SKIP() << "the system does not count bytes read";
    for (auto const& [what, head] : heads) {
        SCOPED_TRACE(what);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(head.data(), std::streamsize(head.size()));
        std::filesystem::resize_file(path, uint64_t(64) << 20);
        uint64_t const before = *BytesReadSoFar();
        auto const result = read(path);
        EXPECT_LT(*BytesReadSoFar() - before, uint64_t(1) << 20);
        EXPECT_EQ(result.scene, nullptr);
        EXPECT_EQ(result.error, kIoBadData);
    }
}

}  // namespace kelvane
