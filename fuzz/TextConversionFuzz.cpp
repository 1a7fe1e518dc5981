// The UTF-8 / UTF-16 / UTF-32 conversions of the string tools: the input is
// taken as UTF-8 bytes (up to its first NUL), as UTF-16 units and as UTF-32
// characters, each converted every way the system converts it.
#include <cstring>
#include <vector>

#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XStringTools.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As UTF-8.
    const std::vector<unsigned char> narrow = [&] {
        std::vector<unsigned char> bytes(data, data + size);
        bytes.push_back(0);
        return bytes;
    }();
    const char* text = reinterpret_cast<const char*>(narrow.data());
    const XCA2W wide(text);
    if (wide.IsConverted()) {
        // What converted must convert back to the same bytes.
        const XCW2A back(wide);
        if (!back.IsConverted() || std::strcmp(back, text) != 0)
            __builtin_trap();
    }
    const uint64_t units = xUTF8ToUTF16(narrow.data(), nullptr);
    if (units > 0) {
        std::vector<unsigned short> utf16(units + 1);
        xUTF8ToUTF16(narrow.data(), utf16.data());
    }
    CXTString<wchar_t> wideString;
    wideString = CXTString<wchar_t>(wide.IsConverted() ? static_cast<const wchar_t*>(wide) : L"");
    CXTString<char> lowered(text);
    lowered.MakeLower();

    // As UTF-16 units.
    std::vector<unsigned short> utf16(size / 2 + 1);
    std::memcpy(utf16.data(), data, size / 2 * 2);
    std::vector<unsigned int> utf32(utf16.size());
    xUTF16ToUTF32(utf16.data(), size / 2, utf32.data());

    // As UTF-32 characters.
    std::vector<wchar_t> characters(size / sizeof(wchar_t) + 1, 0);
    std::memcpy(characters.data(), data, size / sizeof(wchar_t) * sizeof(wchar_t));
    const XCW2A fromWide(characters.data());
    const CXTString<char> assigned(characters.data());
    (void)fromWide;
    (void)assigned;
    return 0;
}
