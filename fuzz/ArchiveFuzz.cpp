// The archive reader with every class that can be created by name: the input
// is one option byte, then archive bytes.
//   option bit 0   read through a 128-byte buffer instead of in place
//   option bit 1   item stream instead of an object stream
// An object stream is objects one after another (ReadObject with no required
// class, so any registered serialisable class may come). An item stream is
// a u8 item kind before each item: 0 count, 1 narrow string, 2 wide string,
// 3 class tag, 4 object, 5 class tag of a geometry object, 6 time, 7 offset
// table, 8 colour, 9 matrix, 10 array of ints, 11 array of strings (values
// that no runtime class carries, read inside the objects that hold them).
#include <set>

#include "3DModule/3DGeomObject.h"
#include "3DModule/4x4Matrix.h"
#include "BitmapModule/Color.h"
#include "FuzzTools.h"
#include "ToolsModule/OffsetArray.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"

using namespace kelvane;

namespace {

enum ItemKind : uint8_t {
    kItemCount,
    kItemNarrow,
    kItemWide,
    kItemClass,
    kItemObject,
    kItemGeomClass,
    kItemTime,
    kItemOffsets,
    kItemColour,
    kItemMatrix,
    kItemIntArray,
    kItemStringArray,
    kItemKinds
};

template <class T>
void ReadValue(CXArchive& archive) {
    T value;
    value.Serialize(archive);
    fuzzing::StoreAgain(value);
}

// The objects a stream gave back. A tag of an object read before returns the
// same pointer again: each is deleted once.
class ReadObjects {
public:
    ~ReadObjects() {
        for (CXObject* object : m_objects)
            delete object;
    }
    void Keep(CXObject* object) {
        if (object)
            m_objects.insert(object);
    }
    // Whatever was read is stored again: the writer must cope with it.
    void StoreAll() const {
        CCustomMemFile file(kMemGrowProportional, 1024);
        CXArchive archive(&file, CXArchive::store);
        for (CXObject* object : m_objects)
            archive.WriteObject(object);
        archive.Close();
    }

private:
    std::set<CXObject*> m_objects;
};

void ReadItem(CXArchive& archive, ReadObjects& objects) {
    uint8_t kind = 0;
    archive >> kind;
    switch (kind % kItemKinds) {
    case kItemCount:
        archive.ReadCount();
        break;
    case kItemNarrow: {
        CXTString<char> text;
        archive >> text;
        break;
    }
    case kItemWide: {
        CXTString<wchar_t> text;
        archive >> text;
        break;
    }
    case kItemClass: {
        unsigned int tag = 0;
        archive.ReadClass(nullptr, nullptr, &tag);
        break;
    }
    case kItemObject:
        objects.Keep(archive.ReadObject());
        break;
    case kItemGeomClass:
        archive.ReadClass(C3DGeomObject::GetThisRuntimeClassDescriptor());
        break;
    case kItemTime:
        ReadValue<CXTime>(archive);
        break;
    case kItemOffsets:
        ReadValue<COffsetArray>(archive);
        break;
    case kItemColour:
        ReadValue<CRGBColor>(archive);
        break;
    case kItemMatrix:
        ReadValue<C4x4TMatrix<float> >(archive);
        break;
    case kItemIntArray:
        ReadValue<CXArray<int> >(archive);
        break;
    case kItemStringArray:
        ReadValue<CXStringArray>(archive);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t option = data[0];
    fuzzing::LoadingArchive archive(data + 1, size - 1, (option & 1) != 0);
    ReadObjects objects;
    fuzzing::Guarded([&] {
        while (archive->GetRemainingBytes() > 0) {
            if (option & 2) {
                ReadItem(*archive, objects);
            } else {
                objects.Keep(archive->ReadObject());
            }
        }
    });
    archive->Abort();
    fuzzing::Guarded([&] { objects.StoreAll(); });
    return 0;
}
