// The geometry readers, each fed directly (as the object that owns it reads
// it): the input is a reader byte, an option byte, then archive bytes.
//   reader         index into kReaders (modulo its size)
//   option bit 0   read through a 128-byte buffer instead of in place
// What a reader accepted is checksummed where it can be and stored again.
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DPointList.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DataChunk.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/PointList.h"
#include "3DModule/UVWChannel.h"
#include "FuzzTools.h"

using namespace kelvane;

namespace {

template <class T>
void ReadPlain(CXArchive& archive) {
    T object;
    object.Serialize(archive);
    fuzzing::StoreAgain(object);
}

// A geometry object the reader accepted is consistent (faces index points
// and channel values that exist): the walks over it that trust that run too.
template <class T>
void ReadGeometry(CXArchive& archive) {
    T object;
    object.Serialize(archive);
    object.GetChecksum(kChecksumWithChannels | kChecksumValues | kChecksumFlags | CFaceList::kChecksumIndexes |
                       CFaceList::kChecksumRecords);
    C3DTPoint<float> minimum, maximum;
    object.GetBoundingBox(minimum, maximum, kBoxFromFaces, 0, false, nullptr);
    object.GetCG(minimum);
    CMaterialCountMap materials;
    object.GetMaterialsHashMap(materials, true, true);
    fuzzing::StoreAgain(object);
}

// The order is the reader byte's: seeds depend on it, so new readers go last.
constexpr void (*kReaders[])(CXArchive&) = {
    ReadGeometry<C3DObject>,          // 0
    ReadGeometry<C3DGeomObject>,      // 1
    ReadPlain<C3DGroup>,              // 2
    ReadPlain<C3DPointList>,          // 3
    ReadPlain<C3DVectorList>,         // 4
    ReadPlain<C2DPointList>,          // 5
    ReadPlain<CUVWPointList>,         // 6
    ReadPlain<CVCPointList>,          // 7
    ReadPlain<CWeightPointList>,      // 8
    ReadPlain<C3DFaceList>,           // 9
    ReadPlain<CUVWFaceList>,          // 10
    ReadPlain<CVCFaceList>,           // 11
    ReadPlain<CNormalFaceList>,       // 12
    ReadPlain<CWeightFaceList>,       // 13
    ReadPlain<CUVWChannel>,           // 14
    ReadPlain<CVCChannel>,            // 15
    ReadPlain<CWeightChannel>,        // 16
    ReadPlain<CSpecNormalChannel>,    // 17
    ReadPlain<CPointNormalChannel>,   // 18
    ReadPlain<CFaceNormalChannel>,    // 19
    ReadPlain<CDependentChannels>,    // 20
    ReadPlain<CDataChunk>,            // 21
};
constexpr size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    void (*const read)(CXArchive&) = kReaders[data[0] % kReaderCount];
    fuzzing::LoadingArchive archive(data + 2, size - 2, (data[1] & 1) != 0);
    fuzzing::Guarded([&] { read(*archive); });
    archive->Abort();
    return 0;
}
