// Reads a scene object's record from arbitrary bytes: the first byte picks
// the kind (polygon mesh, curve, patch, group, dummy), the rest is the
// record. Every input must either load or fail with an archive exception,
// without a crash, a leak or a huge allocation; a loaded object is written
// again and read back with the same kind, ID and property bits.
#include <cstddef>
#include <cstdint>

#include "3DModule/3DBaseObject.h"
#include "FuzzTools.h"

using namespace kelvane;

namespace {

constexpr unsigned int kKinds[] = {kObjectPolygon, kObjectCurve, kObjectPatch, kObjectGroup, kObjectDummy};

bool loadObject(const uint8_t* data, size_t size, C3DBaseObject& object) {
    return fuzzing::LoadFromBytes(data, size, [&object](CXArchive& archive) {
        object.Serialize(archive);
        object.PostSerialize(archive, true);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned int const kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
    C3DBaseObject* const object = C3DBaseObject::Create(kind);
    if (loadObject(data + 1, size - 1, *object)) {
        if (!object->IsInvalidate(kUpdateChannels))
            __builtin_trap();
        CCustomMemFile out(kMemGrowProportional, 1024);
        {
            CXArchive archive(&out, CXArchive::store);
            object->Serialize(archive);
            archive.Close();
        }
        C3DBaseObject* const again = C3DBaseObject::Create(kind);
        if (!loadObject(out.GetBuffer(), size_t(out.GetLength()), *again) ||
            again->GetObjectID() != object->GetObjectID() || again->GetFlags() != object->GetFlags())
            __builtin_trap();
        DeleteMe(again);
    }
    DeleteMe(object);
    return 0;
}
