// Rebuilds a multiresolution object from arbitrary cached reduction data on a
// small textured grid: every input must give null or an object that moves
// between its levels and freezes, without a crash or a read past the bytes;
// at every level, each shown face's texture and normal corners name values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "3DModule/DependentChannels.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "tests/3DModule/MeshFixtures.h"

using namespace kelvane;

namespace {

// A 4 x 4 grid of triangles with one texture coordinate and one normal per point.
C3DObject* Grid() {
    mesh_testing::Mesh const mesh = mesh_testing::Square(4, 4);
    C3DObject* object = mesh_testing::MakeObject(mesh);
    auto* uv = new CUVWChannel(1);
    CUVWPointList& values = *uv->GetUVWPointList();
    values.SetSize(int(mesh.points.size()), false, -1);
    for (size_t i = 0; i < mesh.points.size(); ++i)
        values[int(i)] = CUVWPoint(mesh.points[i].x, mesh.points[i].y, 0.0f);
    auto* normals = new CSpecNormalChannel(2);
    C3DVectorList& vectors = *static_cast<C3DVectorList*>(normals->GetPointList());
    vectors.SetSize(int(mesh.points.size()), false, -1);
    for (size_t i = 0; i < mesh.points.size(); ++i)
        vectors[int(i)] = C3DTVector<float>(0.0f, 0.0f, 1.0f);
    for (CFaceList* faces : {static_cast<CFaceList*>(uv->GetUVWFaceList()), normals->GetFaceList()}) {
        faces->SetSize(int(mesh.faces.size()), kSetSizeDefault, 3);
        for (size_t f = 0; f < mesh.faces.size(); ++f)
            faces->SetFaceIndexes(unsigned(f), mesh.faces[f].data(), unsigned(mesh.faces[f].size()));
    }
    object->GetChannels()->AddChannel(uv);
    object->GetChannels()->AddChannel(normals);
    return object;
}

// Every texture and normal corner of the shown faces names one of its
// channel's values; one that does not stops the run.
void CheckCorners(CMultiresolutionObject1& object) {
    if (!object.GetChannels() || !object.GetFaceList())
        return;
    CFaceList* uvFaces = nullptr;
    CPointList* uvPoints = nullptr;
    object.GetChannels()->GetChannelByIndex(0, uvFaces, uvPoints, kChannelUVW);
    CNormalFaceList* normalFaces = nullptr;
    C3DVectorList* normals = nullptr;
    object.GetChannels()->GetSpecNormalChannel(normalFaces, normals);
    auto check = [](CFaceList* faces, CPointList* values, unsigned int face) {
        int n = 0;
        int const* corners = faces && values ? faces->GetFaceIndexes(face, n) : nullptr;
        for (int j = 0; corners && j < n; ++j)
            if (corners[j] < 0 || corners[j] >= values->GetCount())
                std::abort();
    };
    object.GetFaceList()->ForEachFace(true, [&](unsigned int face, int const*, unsigned int) {
        check(uvFaces, uvPoints, face);
        check(normalFaces, normals, face);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    C3DObject* object = Grid();
    if (CMultiresolutionObject1* result = C3DExtObject::SetMultiresolutionData(object, data, size, 0)) {
        result->SetObjectRatio(0.0, 0, kMRModeFacesByRatio);
        CheckCorners(*result);
        result->SetObjectRatio(0.5, 0, kMRModePointsByRatio);
        CheckCorners(*result);
        result->SetObjectRatio(0.0, 7, kMRModePointsByCount);
        result->SetObjectRatio(1.0, 0, kMRModeFacesByRatio);
        CheckCorners(*result);
        result->FreezeObject();
        DeleteMe(result);
    }
    DeleteMe(object);
    return 0;
}
