// The text reader that finds a file's encoding (UTF-8, UTF-16LE, UTF-32LE,
// with or without a byte-order mark, any line ends): the input is the file.
// Its lines are read to the end, counted, skipped and read again.
#include "FuzzTools.h"
#include "ToolsModule/StdioFileEx.h"

using namespace kelvane;

namespace {

constexpr int kMaxLines = 1 << 16;
constexpr uint32_t kLinesSkipped = 3;

void ReadLines(CStdioFileEx& file) {
    CXTString<char> line;
    for (int i = 0; i < kMaxLines && file.ReadString(line); ++i) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzing::ScratchFile::Write(data, size))
        return 0;
    const char* path = fuzzing::ScratchFile::Path().c_str();
    bool hasMark = false;
    CStdioFileEx::GetFileEncoding(path, hasMark);
    CStdioFileEx file;
    fuzzing::Guarded([&] {
        if (!file.Open(path, CXFile::modeRead | CXFile::typeText))
            return;
        ReadLines(file);
        file.GetCharCount();
        file.SkipLines(kLinesSkipped, false);
        ReadLines(file);
        file.Close();
    });
    return 0;
}
