// Test helpers for archived data: write items into a memory file and take its
// bytes, read items back from bytes, and catch the archive's exceptions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemFile.h"

namespace kelvane {
namespace testing_archive {

using Bytes = std::vector<unsigned char>;

// The bytes an archive over a memory file holds after `write` and Close.
inline Bytes StoreBytes(const std::function<void(CXArchive&)>& write) {
    CCustomMemFile file(kMemGrowProportional, 1024);
    CXArchive archive(&file, CXArchive::store);
    write(archive);
    archive.Close();
    const unsigned char* data = file.GetBuffer();
    return Bytes(data, data + file.GetLength());
}

// Runs `read` on a loading archive over the bytes (attached, not copied).
// With a bufferSize, the archive copies through its own buffer of that size
// instead of reading the file's memory in place.
inline void LoadBytes(const Bytes& bytes, const std::function<void(CXArchive&)>& read,
                      unsigned int bufferSize = 0) {
    CXMemFile file(bytes.data(), bytes.size(), false);
    std::vector<unsigned char> buffer(bufferSize ? bufferSize : 1);
    CXArchive archive(&file, CXArchive::load, bufferSize ? bufferSize : 4096, bufferSize ? buffer.data() : nullptr);
    read(archive);
    archive.Close();
}

// The cause of the CXArchiveException the call throws, or kArchiveNone when
// it throws none; the registered exception is freed as a guarded block would.
inline ArchiveExceptionType ArchiveCauseOf(const std::function<void()>& call) {
    ArchiveExceptionType cause = kArchiveNone;
    try {
        call();
    } catch (CXArchiveException* exception) {
        cause = exception->GetCause();
    }
    XDeleteThreadException();
    return cause;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The bytes with the given ones written over them from offset on: forged data.
inline Bytes Patched(Bytes bytes, size_t offset, std::initializer_list<unsigned char> with) {
    for (unsigned char byte : with)
        bytes.at(offset++) = byte;
    return bytes;
}

// Forged data and the cause its loading must fail with.
struct ForgedCase {
    const char* what;
    Bytes bytes;
    ArchiveExceptionType cause;
};

// Runs `load` over each case's bytes and checks the cause of its refusal.
inline void ExpectEachRefused(const std::vector<ForgedCase>& cases, const std::function<void(CXArchive&)>& load) {
    for (const ForgedCase& forged : cases)
        EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(forged.bytes, load); }), forged.cause) << forged.what;
}

inline Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

}  // namespace testing_archive
}  // namespace kelvane
