// Property bags from outside bytes: the input is a form byte, then the bytes.
//   form 0   the archive form ('CUS5' and the older forms) from a block
//   form 1   the same through an archive with a 128-byte buffer
//   form 2   a raw record buffer (SetData)
// Every record of an accepted bag is then read back through the typed
// getters, nested bags down to a few levels, and the bag must survive a trip
// through its archive form unchanged.
#include <cstring>

#include "FuzzTools.h"
#include "ToolsModule/CustomData.h"

using namespace kelvane;

namespace {

constexpr int kMaxNestingVisited = 4;
constexpr uint32_t kIntSize = 4;

// Reads every record through the getters that interpret its bytes.
void Visit(const CCustomData& bag, int depth) {
    bag.DumpCustomData(true, depth);
    const uint32_t count = bag.GetIDCount();
    for (uint32_t index = 0; index <= count; ++index) {
        uint32_t kind = 0;
        const uint32_t id = bag.GetIDByIndex(index, kind);
        CXTString<char> narrow;
        CXTString<wchar_t> wide;
        bag.GetString(id, narrow, "");
        bag.GetStringA(id, narrow, "");
        bag.GetStringW(id, wide, L"");
        CXStringArray strings;
        bag.GetStrings(id, &strings, true);
        bag.GetStrings(id, &strings, false);
        CXTime time;
        bag.GetTime(id, time, CXTime());
        bag.GetChecksum(id);
        {
            CXSingleLock lock;
            uint32_t elements = 0;
            bag.GetArray(id, elements, kIntSize, &lock);
        }
        if (depth < kMaxNestingVisited) {
            CCustomData nested;
            if (bag.GetCustomData(id, nested))
                Visit(nested, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    CCustomData bag;
    switch (data[0] % 3) {
    case 0:
        CCustomData::SerializeFromData(bag, bytes, length);
        break;
    case 1: {
        fuzzing::LoadingArchive archive(bytes, length, true);
        fuzzing::Guarded([&] { bag.Serialize(*archive); });
        archive->Abort();
        break;
    }
    case 2:
        if (length <= UINT32_MAX)
            bag.SetData(bytes, static_cast<uint32_t>(length));
        break;
    }
    Visit(bag, 0);

    // The archive form must read back to a bag with the same archive form
    // (the form, not the bag: pointer values are stored as 0).
    unsigned long long storedSize = 0;
    void* stored = bag.SerializeToData(storedSize);
    CCustomData again;
    CCustomData::SerializeFromData(again, stored, storedSize);
    unsigned long long againSize = 0;
    void* storedAgain = again.SerializeToData(againSize);
    const bool same = againSize == storedSize && (storedSize == 0 || std::memcmp(stored, storedAgain, storedSize) == 0);
    CCustomData::Free(stored);
    CCustomData::Free(storedAgain);
    if (!same)
        __builtin_trap();
    return 0;
}
