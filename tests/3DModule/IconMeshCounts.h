// Shared by the camera and light tests: the shape of an icon mesh (points,
// triangles, quads, faces of other sizes, indexes out of range, box).
#pragma once

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"

namespace kelvane {
namespace testing_icons {

struct IconShape {
    int points = 0;
    int triangles = 0;
    int quads = 0;
    int otherFaces = 0;
    int badIndexes = 0;
    C3DTPoint<float> minimum;
    C3DTPoint<float> maximum;
};

inline IconShape ShapeOf(C3DBaseObject* object) {
    IconShape shape;
    C3DGeomObject* const mesh = ObjectCast<C3DGeomObject>(object);
    if (!mesh || !mesh->GetFaceList() || !mesh->GetPointList())
        return shape;
    shape.points = mesh->GetPointNbr();
    C3DFaceList const& faces = *mesh->GetFaceList();
    for (int f = 0; f < faces.GetSize(); ++f) {
        int count = 0;
        int const* const indexes = faces.GetFaceIndexes(unsigned(f), count);
        shape.triangles += count == 3;
        shape.quads += count == 4;
        shape.otherFaces += count != 3 && count != 4;
        for (int i = 0; i < count; ++i)
            shape.badIndexes += indexes[i] < 0 || indexes[i] >= shape.points;
    }
    mesh->GetPointList()->GetBoundingBox(shape.minimum, shape.maximum, 0, false);
    return shape;
}

}  // namespace testing_icons
}  // namespace kelvane
