// Generated UVW coordinates: texture maps that ask for a planar,
// cylindrical, spherical or box projection get a UVW channel made by
// projecting the object's points through the map's transform.
//
// A projected point is (a, b, c) = R (P + T), where T is the translation
// column of the map's transform and R the rest: the translation is added
// before rotation and scale apply. Planar and cylindrical/spherical
// projections give one UVW value per geometry point; box projections give
// one per point and plane it is seen from, so a cube corner shared by three
// faces of different planes gets three values.
//
// The constants below are the ones texture placement in stored scenes was
// made with (6.2831832 is not 2 pi to full precision); keep them exact.
#include <cmath>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "CommonClass/HashMap.h"

namespace kelvane {

namespace {

constexpr double kTurn = 6.2831832;
constexpr double kQuarterTurn = 1.5707958;
constexpr double kThreeQuarterTurn = 4.7123874;
constexpr double kPi = 3.141592653589793;

// Point index (low half) and box plane (high half): a box projection gives
// a point one UVW value per plane.
struct UVAxisProj {
    uint32_t first = 0;
    uint32_t second = 0;
};

}  // namespace

template <>
class CHashMethods<UVAxisProj> {
public:
    static uint32_t HashValue(UVAxisProj const& key) {
        return HashW32s(static_cast<int32_t>(key.first)) + key.second;
    }
    static bool IsEqual(UVAxisProj const& a, UVAxisProj const& b) {
        return a.first == b.first && a.second == b.second;
    }
};

namespace {

using CPointProjectionMap = CHashMap<int, int, int, CHashMethods<int> >;
using CPlaneProjectionMap = CHashMap<UVAxisProj, UVAxisProj, int, CHashMethods<UVAxisProj> >;

// Negation as a subtraction from zero, so that a zero coordinate stays +0:
// atan2 then puts the seam of the cylinder and sphere on the side stored
// scenes were textured with (a point straight behind the axis gets an angle
// of 6.2831832 - pi, not pi).
inline float negated(float value) { return 0.0f - value; }

// Tiles a coordinate, wrapping a result outside [0, 1] to its fractional
// part; a product of exactly 0 or 1 stays.
double tileAndWrap(double value, double tile) {
    value *= tile;
    if (value > 1.0 || value < 0.0) {
        value -= std::floor(value);
        if (value > 1.0)
            value = 0.0;
    }
    return value;
}

// The map's placement split into the rotation-and-scale part R and the
// translation T, with the projection settings.
struct ProjectionSetup {
    C4x4TMatrix<float> rotation;
    C3DTVector<float> translation;
    C3DTVector<float> tile;
    MapAxis axis = kMapAxisX;

    explicit ProjectionSetup(CMaterialMap const& map) {
        axis = map.GetAxis();
        map.GetTile(0, tile);
        map.GetMatrix(0, rotation);
        translation = rotation.GetTranslation();
        rotation.m[0][3] = rotation.m[1][3] = rotation.m[2][3] = 0.0f;
        rotation.m[3][3] = 1.0f;
    }

    // (a, b, c) = R (P + T), in float.
    void Project(C3DTPoint<float> const& point, float& a, float& b, float& c) const {
        float const x = point.x + translation.x;
        float const y = point.y + translation.y;
        float const z = point.z + translation.z;
        float const(&m)[4][4] = rotation.m;
        a = m[0][0] * x + m[0][1] * y + m[0][2] * z;
        b = m[1][0] * x + m[1][1] * y + m[1][2] * z;
        c = m[2][0] * x + m[2][1] * y + m[2][2] * z;
    }
};

// Planar projection about an axis; box projections pass the face's plane.
void planarUV(unsigned int axis, float a, float b, float c, CUVWPoint& out) {
    switch (axis) {
    case kMapAxisY:
        out.u = a + 0.5f;
        out.v = 0.5f - c;
        break;
    case kMapAxisZ:
        out.u = a + 0.5f;
        out.v = 0.5f - b;
        break;
    default:
        out.u = c + 0.5f;
        out.v = 0.5f - b;
        break;
    }
}

// Box projection mirrored by the sign of the (swapped) face normal, so that
// opposite faces of a box read the texture the same way round.
void mirroredBoxUV(unsigned int plane, C3DTVector<float> const& normal, float a, float b, float c, CUVWPoint& out) {
    switch (plane) {
    case 1:
        out.u = a + 0.5f;
        out.v = normal.y > 0.0f ? 0.5f - c : c + 0.5f;
        break;
    case 2:
        out.u = normal.z > 0.0f ? 0.5f - a : a + 0.5f;
        out.v = 0.5f - b;
        break;
    default:
        out.u = normal.x > 0.0f ? c + 0.5f : 0.5f - c;
        out.v = 0.5f - b;
        break;
    }
}

void cylindricalUV(ProjectionSetup const& setup, float a, float b, float c, CUVWPoint& out) {
    float s, t, e;
    switch (setup.axis) {
    case kMapAxisY:
        s = negated(a), t = c, e = b;
        break;
    case kMapAxisZ:
        s = negated(a), t = negated(b), e = c;
        break;
    default:
        s = c, t = negated(b), e = a;
        break;
    }
    double u = xyztoh(s, t, 0.0) / -kTurn + 1.0;
    if (setup.tile.x != 1.0f)
        u = tileAndWrap(u, setup.tile.x);
    out.u = static_cast<float>(u);
    out.v = 0.5f - e;  // the height is not tiled
}

void sphericalUV(ProjectionSetup const& setup, float a, float b, float c, CUVWPoint& out) {
    float s, t, r;
    switch (setup.axis) {
    case kMapAxisY:
        s = negated(a), t = b, r = c;
        break;
    case kMapAxisZ:
        s = negated(a), t = c, r = negated(b);
        break;
    default:
        s = c, t = a, r = negated(b);
        break;
    }
    double h = 0.0, p = 0.0;
    xyztohp(s, t, r, h, p);
    double u = h / -kTurn + 1.0;
    double v = p / -kPi + 0.5;
    if (setup.tile.x != 1.0f)
        u = tileAndWrap(u, setup.tile.x);
    if (setup.tile.y != 1.0f)
        v = tileAndWrap(v, setup.tile.y);
    out.u = static_cast<float>(u);
    out.v = static_cast<float>(v);
}

// The plane a box projection takes for a (swapped) face normal: 1 when Y
// dominates, 2 when Z does, 0 for X; ties go to Z, then to X over Y.
unsigned int boxPlane(C3DTVector<float> const& n) {
    float const x = std::fabs(n.x), y = std::fabs(n.y), z = std::fabs(n.z);
    if (y > x)
        return y > z ? 1u : 2u;
    return x <= z ? 2u : 0u;
}

// Whether every corner index of a face names a geometry point.
bool cornersInRange(int const* indexes, int count, int pointCount) {
    for (int k = 0; k < count; ++k)
        if (indexes[k] < 0 || indexes[k] >= pointCount)
            return false;
    return true;
}

// Gives the channel face the geometry face's corners: active again, and
// degenerate below three corners.
void setChannelFace(CFaceList& faces, unsigned int face, int const* indexes, int count) {
    faces.SetFaceIndexes(face, indexes, static_cast<unsigned int>(count));
    if (unsigned int* flags = faces.GetFaceProperties(face)) {
        *flags &= ~static_cast<unsigned int>(kFaceDegenerate | kFaceLostGeometry);
        if (count < 3)
            *flags |= kFaceDegenerate;
    }
}

// Drops the values no active channel face uses and renumbers the faces, so
// that regenerating a channel does not grow it each time.
void dropUnusedValues(CUVWChannel& channel) {
    CUVWPointList* const values = channel.GetUVWPointList();
    CUVWFaceList* const faces = channel.GetUVWFaceList();
    values->SetInvalidPoints(*faces, false);
    CIndexMap map;
    if (values->Clean(nullptr, &map))
        faces->UpdateIndex(&map, true);
}

}  // namespace

// ---- angles ---------------------------------------------------------------------------------

double xyztoh(double x, double y, double z) {
    (void)z;
    if (x == 0.0 && y == 0.0)
        return 0.0;
    if (y == 0.0)
        return x < 0.0 ? kQuarterTurn : kThreeQuarterTurn;
    double const r = std::atan2(x, y);
    return r > 0.0 ? kTurn - r : -r;
}

void xyztohp(double x, double y, double z, double& h, double& p) {
    if (x == 0.0 && z == 0.0) {
        h = 0.0;
        p = y == 0.0 ? 0.0 : (y > 0.0 ? kQuarterTurn : -kQuarterTurn);
        return;
    }
    double const r = std::atan2(x, z);
    h = r > 0.0 ? kTurn - r : -r;
    double const d = std::sqrt(x * x + z * z);
    if (d == 0.0)
        p = y > 0.0 ? kQuarterTurn : (y < 0.0 ? -kQuarterTurn : 0.0);
    else
        p = std::atan(y / d);
}

// ---- generation -----------------------------------------------------------------------------

bool C3DGeomObject::GenerateUVW(C3DScene* scene, unsigned int property) {
    CFBMaterialHashMap* const pairs = GetFBMaterialsHashMap();
    if (!pairs || !scene)
        return false;
    // The pairs are copied first: building a box projection brings the face
    // normals up to date, which must not be able to drop the map under us.
    CXArray<FBMaterialID, FBMaterialID const&> keys;
    unsigned int pos = pairs->GetFirstPos();
    while (pos != kHashNoPosition) {
        FBMaterialID key;
        unsigned int count = 0;
        pairs->GetNext(pos, key, count);
        keys.Add(key);
    }
    bool const withBack = HasBackFaceMaterials();
    CMaterials const& materials = scene->GetMaterials();
    bool any = false;
    for (int k = 0; k < keys.GetSize(); ++k) {
        for (bool const front : {true, false}) {
            if (!front && !withBack)
                continue;
            unsigned int const id = front ? keys[k].front : keys[k].back;
            if (!materials.IsGenerateUVWNeeded(id, kMapDiffuse))
                continue;
            C3DMaterial* const material = scene->GetMaterialByID(id);
            CMaterialMap* const map = material ? material->GetDiffuseMaps() : nullptr;
            if (!map)
                continue;
            unsigned int const channelID = CreateUVWChannel(map, material->GetMaterialID(), front);
            if (CChannel* const channel = GetChannelByID(channelID, kChannelUVW)) {
                channel->SetFlag(property, true);
                any = true;
            }
        }
    }
    return any;
}

unsigned int C3DGeomObject::CreateUVWChannel(CMaterialMap* map, unsigned int materialID, bool front) {
    if (!map || !(m_kind & (kObjectPolygon | kObjectPatch)) || !m_faceList || !m_pointList || !m_channels)
        return kNewChannelID;
    MapProjection const projection = map->GetProjection();
    // Checked before anything is touched: an unknown projection leaves the
    // map's channel IDs and an existing channel as they are.
    if (projection < kMapPlanar || projection > kMapMirroredBox)
        return kNewChannelID;
    bool const box = projection == kMapBox || projection == kMapMirroredBox;
    ProjectionSetup const setup(*map);
    C4x4TMatrix<float> swap;
    CFaceNormalChannel* normals = nullptr;
    if (box) {
        map->GetSwapMatrix(0, swap);
        normals = GetFaceNormalChannel();
        if (!normals || !normals->GetNormalVectorList())
            return kNewChannelID;
    }

    unsigned int id = map->GetChannelID(front);
    if (id == kNewChannelID) {
        id = CChannel::CreateID();
        map->SetChannelID(id, front);
    }
    int const faceCount = m_faceList->GetSize();
    CUVWFaceList* faces = nullptr;
    CUVWPointList* values = nullptr;
    CUVWChannel* channel = static_cast<CUVWChannel*>(m_channels->GetUVWChannelByID(id, faces, values));
    bool const made = channel == nullptr;
    if (made) {
        channel = new CUVWChannel(id);
        channel->SetFlag(kChannelGenerated, true);
        faces = channel->GetUVWFaceList();
        values = channel->GetUVWPointList();
        faces->SetSizeAndFlags(faceCount, kFaceLostGeometry);
    } else if (faces->GetSize() != faceCount) {
        // A generated channel does not follow face edits of the geometry:
        // bring it back to one face per geometry face before writing.
        faces->SetSizeAndFlags(faceCount, kFaceLostGeometry);
    }

    C3DPointList const& points = *m_pointList;
    int const pointCount = points.GetCount();
    int next = values->GetCount();
    values->SetSize(next + (box ? 3 : 1) * pointCount, false, -1);
    CPointProjectionMap byPoint;
    CPlaneProjectionMap byPlane;
    C3DVectorList const* const normalList = box ? normals->GetNormalVectorList() : nullptr;

    C3DFace view;
    for (int f = 0; f < faceCount; ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if (box) {
            m_faceList->GetFace(face, view);
            if (view.GetMaterialID() != materialID)
                continue;
        } else if (m_faceList->GetFaceFlags(face) & kFaceDegenerate) {
            continue;
        }
        int corners = 0;
        int* const indexes = m_faceList->GetFaceIndexes(face, corners);
        if (!cornersInRange(indexes, corners, pointCount))
            continue;
        C3DTVector<float> normal;
        unsigned int plane = 0;
        if (box) {
            if (f < normalList->GetCount())
                normal = (*normalList)[f];
            normal *= swap;
            plane = boxPlane(normal);
        }
        // The channel face is written in place of the geometry's corner list
        // copy: same count, value indexes instead of point indexes.
        setChannelFace(*faces, face, indexes, corners);
        int countOut = 0;
        int* const channelCorners = faces->GetFaceIndexes(face, countOut);
        for (int k = 0; k < countOut; ++k) {
            int const point = indexes[k];
            int value = -1;
            bool const known = box ? byPlane.Find(UVAxisProj{static_cast<uint32_t>(point), plane}, value)
                                   : byPoint.Find(point, value);
            if (!known) {
                value = next++;
                if (value >= values->GetCount())
                    values->SetSize(value + 1, false, -1);
                float a, b, c;
                setup.Project(points[point], a, b, c);
                CUVWPoint& uv = (*values)[value];
                switch (projection) {
                case kMapPlanar:
                    planarUV(setup.axis, a, b, c, uv);
                    break;
                case kMapCylindrical:
                    cylindricalUV(setup, a, b, c, uv);
                    break;
                case kMapSpherical:
                    sphericalUV(setup, a, b, c, uv);
                    break;
                case kMapBox:
                    planarUV(plane, a, b, c, uv);
                    break;
                default:
                    mirroredBoxUV(plane, normal, a, b, c, uv);
                    break;
                }
                if (box)
                    byPlane.Insert(UVAxisProj{static_cast<uint32_t>(point), plane}, value);
                else
                    byPoint.Insert(point, value);
            }
            channelCorners[k] = value;
        }
    }

    values->SetSize(next, false, -1);
    faces->FreeExtra();
    dropUnusedValues(*channel);
    faces->MarkChanged();
    if (made)
        m_channels->AddChannel(channel);
    return id;
}

}  // namespace kelvane
