// The file access of the format parsers: the input is an option byte, then
// the bytes of a file the parser opens for reading.
//   bit 0   whole file in memory (else read from disk)
//   bit 1   short reads throw (kIoFileThrowErrors)
//   bit 2   text mode
//   bit 3   read lines (else runs of exact and byte-reversed reads)
#include "FuzzTools.h"
#include "ToolsModule/IoFile.h"

using namespace kelvane;

namespace {

// Enough to reach the end of any input the fuzzer makes.
constexpr int kMaxReads = 1 << 16;

void ReadFile(IoFile& file, bool lines) {
    if (lines) {
        CXTString<char> line;
        for (int i = 0; i < kMaxReads && file.ReadString(line); ++i) {
        }
        return;
    }
    unsigned char buffer[8];
    for (int i = 0; i < kMaxReads; ++i) {
        const uint64_t n = 1 + static_cast<uint64_t>(i % 8);
        if (!((i & 1) ? file.FileReverseRead(buffer, n) : file.FileRead(buffer, n)))
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !fuzzing::ScratchFile::Write(data + 1, size - 1))
        return 0;
    const uint8_t option = data[0];
    uint32_t flags = kIoFileNoWaitCursor;
    if (option & 1)
        flags |= kIoFileInMemory;
    if (option & 2)
        flags |= kIoFileThrowErrors;
    if (option & 4)
        flags |= kIoFileText;
    IoFile file(flags);
    if (!file.OpenFile(fuzzing::ScratchFile::Path().c_str(), true))
        return 0;
    fuzzing::Guarded([&] { ReadFile(file, (option & 8) != 0); });
    file.CloseFile(true);
    return 0;
}
