// Primitive generators and the mesh-from-arrays builder. Each generator
// sizes a new polygon mesh with C3DObject::Init, writes the points (flags 0)
// and faces (with the material) and, with UVW, the first UVW channel's
// values and faces, then wraps the mesh in a named node.
#include "3DModule/3DTools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DependentChannels.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Kept as a 64-bit value so that the comparisons in sizesFit take place in 64 bits, before the
// generators narrow their counts to int.
constexpr int64_t kMaxListSize = std::numeric_limits<int>::max();
// The plane's segment counters are 16-bit.
constexpr unsigned int kMaxPlaneSegments = 65535;

// Whether a mesh of these sizes can be indexed: points and the corners of
// all faces (at most four each) stay inside the int range.
bool sizesFit(int64_t points, int64_t faces) {
    // The limit on faces comes from their corners: 2147483647 / 4 allows at most 536870911 faces,
    // even when all of them are triangles. The point test comes first and ends the expression when
    // it fails.
    return points >= 0 && faces >= 0 && points <= kMaxListSize && faces * 4 <= kMaxListSize;
}

// The object being generated with direct access to its lists and, when it
// has one, its first usable UVW channel.
class CMeshWriter {
public:
    // The sizes given here are final for the generators: each must write exactly the points and
    // faces it announced. corners is the largest corner count of a face, 3 or 4, and uvwPoints may
    // differ from points, as in the cube.
    CMeshWriter(int points, int faces, int corners, bool withUVW, int uvwPoints, unsigned int uvwChannelID,
                unsigned int materialID)
        : m_object(new C3DObject), m_material(materialID) {
        // Held from the start: lists refused their memory in Init leave the
        // writer unmade, whose destructor would not run.
        m_object->Init(points, faces, corners, withUVW, uvwPoints, uvwChannelID);
        // Both lists belong to the object and are only borrowed here, so they may be used no
        // longer than the object lives.
        m_points = m_object->GetPointList();
        m_faces = m_object->GetFaceList();
        // When the channel cannot be had, both pointers go back to null. UVW, UVWTriangle and
        // UVWQuad then do nothing, which lets the generators call them without testing withUVW
        // themselves.
        if (withUVW && uvwPoints != 0 && !m_object->GetChannels()->GetUVWChannelByIndex(0, m_uvwFaces, m_uvwPoints)) {
            m_uvwFaces = nullptr;
            m_uvwPoints = nullptr;
        }
    }
    CMeshWriter(CMeshWriter const&) = delete;
    CMeshWriter& operator=(CMeshWriter const&) = delete;

    // The generators compute in double and the value is narrowed to float only here. The index is
    // not checked, so it must lie below the point count given to the constructor.
    void Point(int index, double x, double y, double z) {
        (*m_points)[index] = C3DTPoint<float>(float(x), float(y), float(z));
    }
    void UVW(int index, float u, float v) {
        if (m_uvwPoints)
            (*m_uvwPoints)[index] = CUVWPoint(u, v, 0.0f);
    }
    // GetFace ties the view to the face's place in the list, so the setters write straight into
    // the mesh and nothing has to be stored back. The same pattern serves the other face methods.
    void Triangle(int face, int a, int b, int c) {
        C3DFace view;
        m_faces->GetFace(unsigned(face), view);
        view.SetTriangle(a, b, c);
        view.SetMaterialID(m_material);
    }
    void Quad(int face, int a, int b, int c, int d) {
        C3DFace view;
        m_faces->GetFace(unsigned(face), view);
        view.SetQuadrangle(a, b, c, d);
        view.SetMaterialID(m_material);
    }
    void UVWTriangle(int face, int a, int b, int c) {
        // No UVW channel: the geometry face is still written by the caller, only its UVW twin is
        // skipped.
        if (!m_uvwFaces)
            return;
        CFace view;
        m_uvwFaces->GetFace(unsigned(face), view);
        view.SetTriangle(a, b, c);
    }
    void UVWQuad(int face, int a, int b, int c, int d) {
        if (!m_uvwFaces)
            return;
        CFace view;
        m_uvwFaces->GetFace(unsigned(face), view);
        view.SetQuadrangle(a, b, c, d);
    }
    // Same corners for the geometry face and the UVW face (UVW values
    // parallel the points).
    void SharedTriangle(int face, int a, int b, int c) {
        // Works only when the UVW list was made with as many values as there are points, as the
        // sphere, cone and cylinder do by passing points for both sizes.
        Triangle(face, a, b, c);
        UVWTriangle(face, a, b, c);
    }

    C3DObject* Object() const { return m_object.get(); }
    C3DPointList* Points() const { return m_points; }
    C3DFaceList* Faces() const { return m_faces; }
    // Hands the object to a new node of that name.
    C3DSceneNode* MakeNode(char const* name) {
        // The node is ours until it is returned: its name may be refused.
        PartHolder<C3DSceneNode> node(new C3DSceneNode);
        // The name is set while the writer still holds the object, so an exception here frees both
        // the node and the object through their holders.
        node->SetName(name);
        // From here on the writer owns no object. MakeNode or Release must therefore be the last
        // use of a writer, and only one of them may be called.
        node->SetObject(m_object.release(), true);
        return node.release();
    }
    // Hands the object over without a node.
    C3DObject* Release() {
        // The caller becomes the owner and must delete the object or pass it on.
        return m_object.release();
    }

private:
    // Sole owner of the object until MakeNode or Release gives it away; the four list pointers
    // below point into it.
    PartHolder<C3DObject> m_object;
    unsigned int m_material;
    C3DPointList* m_points = nullptr;
    C3DFaceList* m_faces = nullptr;
    // Null together with m_uvwPoints when the mesh has no UVW channel; the UVW methods test for
    // that.
    CUVWFaceList* m_uvwFaces = nullptr;
    CUVWPointList* m_uvwPoints = nullptr;
};

// The coordinate slot (0 X, 1 Y, 2 Z) of a capsule's axis and of its ring
// plane, in the order the rings are swept.
struct CapsuleAxes {
    int k;
    int p;
    int q;
};

// The three results are cyclic shifts of (0, 1, 2), so the slots keep the same handedness and one
// corner order suits every axis. A mere swap of two slots would turn the capsule inside out. Any
// value other than Y or Z counts as X.
CapsuleAxes capsuleAxes(_AXIS_INFO axis) {
    switch (axis) {
        case kAxisY: return {1, 2, 0};
        case kAxisZ: return {2, 0, 1};
        default: return {0, 1, 2};
    }
}

}  // namespace

C3DSceneNode* CreateCube(C3DTPoint<float> const& centre, double sizeX, double sizeY, double sizeZ, bool withUVW,
                         unsigned int materialID, unsigned int uvwChannelID) {
    // Corner signs of the eight points (x, y, z).
    static constexpr int kCorners[8][3] = {{1, 1, 1},  {1, 1, -1},  {-1, 1, -1},  {-1, 1, 1},
                                           {1, -1, 1}, {1, -1, -1}, {-1, -1, -1}, {-1, -1, 1}};
    // Faces lie in the order +Y, +X, -Z, -X, +Z, -Y, and the corners of each run counter-clockwise
    // seen from outside. Face 0 joins points 1, 2, 3, 0, the four whose Y sign is 1.
    static constexpr int kFaces[6][4] = {{1, 2, 3, 0}, {4, 5, 1, 0}, {5, 6, 2, 1},
                                         {6, 7, 3, 2}, {7, 4, 0, 3}, {5, 4, 7, 6}};
    // Corner k of a row belongs to corner k of the same row in kFaces. Face 0 starts at point 1
    // with UVW value 3, which is (0, 1). Reordering one table means reordering the other.
    static constexpr int kUVWFaces[6][4] = {{3, 2, 1, 0}, {0, 3, 2, 1}, {1, 0, 3, 2},
                                            {2, 1, 0, 3}, {3, 2, 1, 0}, {2, 1, 0, 3}};
    static constexpr float kUVW[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

    // Eight points but only four UVW values: all six faces share the corners of one unit square,
    // so each side shows the whole texture.
    CMeshWriter mesh(8, 6, 4, withUVW, 4, uvwChannelID, materialID);
    double const hx = sizeX / 2;
    double const hy = sizeY / 2;
    double const hz = sizeZ / 2;
    for (int i = 0; i < 8; ++i)
        mesh.Point(i, centre.x + kCorners[i][0] * hx, centre.y + kCorners[i][1] * hy, centre.z + kCorners[i][2] * hz);
    for (int f = 0; f < 6; ++f) {
        mesh.Quad(f, kFaces[f][0], kFaces[f][1], kFaces[f][2], kFaces[f][3]);
        mesh.UVWQuad(f, kUVWFaces[f][0], kUVWFaces[f][1], kUVWFaces[f][2], kUVWFaces[f][3]);
    }
    for (int i = 0; i < 4; ++i)
        mesh.UVW(i, kUVW[i][0], kUVW[i][1]);
    return mesh.MakeNode("Cube");
}

C3DSceneNode* CreateSphere(C3DTPoint<float> const& centre, double radius, int rings, int segments, bool withUVW,
                           unsigned int materialID, unsigned int uvwChannelID) {
    if (rings <= 0 || segments <= 0)
        return nullptr;
    // Widened before multiplying, as the products for large counts would not fit an int.
    int64_t const a = rings;
    int64_t const b = segments;
    int64_t const points = (a + 1) * (b + 1);
    // Two triangles for each of the segments + 1 columns the face loop visits. With 2 rings and 4
    // segments that is 2 * 2 * 5 = 20 faces on 3 * 5 = 15 points. This count and the loop bounds
    // must change together.
    int64_t const faces = 2 * a * (b + 1);
    if (!sizesFit(points, faces))
        return nullptr;
    CMeshWriter mesh(int(points), int(faces), 3, withUVW, int(points), uvwChannelID, materialID);
    for (int i = 0; i <= rings; ++i) {
        // phi runs from 0 at the +Y pole to pi at the -Y pole. The first and last rows have a
        // radius of about zero, so their points gather at the pole but keep different U values.
        float const phi = float((kPi / rings) * i);
        double const ringRadius = std::sin(phi) * radius;
        double const y = centre.y + std::cos(phi) * radius;
        // The last column repeats the position of column 0 with U = 1 instead of 0. Without it the
        // texture would run backwards across the closing segment.
        for (int j = 0; j <= segments; ++j) {
            float const theta = float((2 * kPi / segments) * j);
            int const index = i * (segments + 1) + j;
            mesh.Point(index, centre.x + std::sin(theta) * ringRadius, y, centre.z + std::cos(theta) * ringRadius);
            mesh.UVW(index, float(j) / float(segments), float(i) / float(rings));
        }
    }
    int face = 0;
    for (int i = 0; i < rings; ++i) {
        // With 2 rings and 4 segments, column 4 of row 0 has l = 4 and gives (8, 9, 4) and (4, 9,
        // 5). Point 5 starts the next row and shares its position with 9, the end of that row. The
        // highest index used is 9 + 5 = 14, the last point.
        for (int j = 0; j <= segments; ++j) {
            int const l = i * (segments + 1) + j;
            mesh.SharedTriangle(face++, l + segments, l + segments + 1, l);
            mesh.SharedTriangle(face++, l, l + segments + 1, l + 1);
        }
    }
    return mesh.MakeNode("Sphere");
}

C3DSceneNode* CreateCone(C3DTPoint<float> const& centre, double radius, double height, unsigned int around,
                         unsigned int along, bool withUVW, unsigned int materialID, unsigned int uvwChannelID) {
    if (around == 0 || along == 0)
        return nullptr;
    int64_t const a = around;
    int64_t const b = along;
    // The side grid plus a + 2 points for the base: its centre and a ring of a + 1. With 4 around
    // and 1 along this gives 2 * 5 + 6 = 16 points and 8 + 4 = 12 faces.
    int64_t const points = (b + 1) * (a + 1) + a + 2;
    int64_t const faces = 2 * a * b + a;
    if (!sizesFit(points, faces))
        return nullptr;
    CMeshWriter mesh(int(points), int(faces), 3, withUVW, int(points), uvwChannelID, materialID);
    int const n = int(around);
    int const m = int(along);
    for (int i = 0; i <= m; ++i) {
        // The base stands at centre.y and the tip at centre.y + height, so centre is the middle of
        // the base, not of the body as in CreateCylinder.
        double const y = centre.y + (height / m) * i;
        // Shrinks linearly to 0 at i = m, where the whole row meets in the tip; each of its points
        // still carries its own U.
        double const ringRadius = (1.0 - double(i) / m) * radius;
        for (int j = 0; j <= n; ++j) {
            float const theta = float((2 * kPi / n) * j);
            int const index = i * (n + 1) + j;
            mesh.Point(index, centre.x + std::cos(theta) * ringRadius, y, centre.z + std::sin(theta) * ringRadius);
            mesh.UVW(index, float(j) / float(n), float(i) / float(m));
        }
    }
    int face = 0;
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            int const v = i * (n + 1) + j;
            mesh.SharedTriangle(face++, v + n + 2, v, v + n + 1);
            mesh.SharedTriangle(face++, v + n + 2, v + 1, v);
        }
    }
    // First index after the side grid. The base gets points of its own because the side's bottom
    // row already carries the UVW values of the side.
    int const c = (m + 1) * (n + 1);
    mesh.Point(c, centre.x, centre.y, centre.z);
    mesh.UVW(c, 0.0f, 1.0f);
    for (int g = 0; g <= n; ++g) {
        float const theta = float((2 * kPi / n) * g);
        mesh.Point(c + 1 + g, centre.x + std::cos(theta) * radius, centre.y, centre.z + std::sin(theta) * radius);
        mesh.UVW(c + 1 + g, float(g) / float(n), 0.0f);
    }
    for (int g = 0; g < n; ++g)
        mesh.SharedTriangle(face++, c, c + 1 + g, c + 2 + g);
    return mesh.MakeNode("Cone");
}

C3DSceneNode* CreateCylinder(C3DTPoint<float> const& centre, double radius, double height, unsigned int around,
                             unsigned int along, bool caps, bool withUVW, unsigned int materialID,
                             unsigned int uvwChannelID) {
    if (around == 0 || along == 0)
        return nullptr;
    int64_t const a = around;
    int64_t const b = along;
    // Each cap adds a centre and a ring of a + 1 points, hence 2 * (a + 2). With 4 around, 1 along
    // and caps there are 10 + 12 = 22 points and 10 + 8 = 18 faces.
    int64_t const points = (b + 1) * (a + 1) + (caps ? 2 * a + 4 : 0);
    int64_t const faces = 2 * b * (a + 1) + (caps ? 2 * a : 0);
    if (!sizesFit(points, faces))
        return nullptr;
    CMeshWriter mesh(int(points), int(faces), 3, withUVW, int(points), uvwChannelID, materialID);
    int const n = int(around);
    int const m = int(along);
    double const half = height / 2;
    for (int i = 0; i <= m; ++i) {
        // Subtracting half puts centre in the middle of the height.
        double const y = centre.y + (height / m) * i - half;
        for (int j = 0; j <= n; ++j) {
            float const theta = float((2 * kPi / n) * j);
            int const index = i * (n + 1) + j;
            mesh.Point(index, centre.x + std::cos(theta) * radius, y, centre.z + std::sin(theta) * radius);
            mesh.UVW(index, float(j) / float(n), float(i) / float(m));
        }
    }
    int face = 0;
    for (int i = 0; i < m; ++i) {
        // Column n included: its faces reach into the next row's start.
        for (int j = 0; j <= n; ++j) {
            int const v = i * (n + 1) + j;
            mesh.SharedTriangle(face++, v + n + 1, v, v + n);
            mesh.SharedTriangle(face++, v + n + 1, v + 1, v);
        }
    }
    if (caps) {
        int const c = (m + 1) * (n + 1);
        // The bottom cap fills c to c + n + 1, the top cap follows. With n = 4 and m = 1, c is 10,
        // its ring 11 to 15, top is 16 and its ring 17 to 21.
        int const top = c + n + 2;
        mesh.Point(c, centre.x, centre.y - half, centre.z);
        mesh.UVW(c, 0.0f, 0.0f);
        mesh.Point(top, centre.x, centre.y + half, centre.z);
        mesh.UVW(top, 0.0f, 0.0f);
        for (int j = 0; j <= n; ++j) {
            float const theta = float((2 * kPi / n) * j);
            float const cosTheta = std::cos(theta);
            float const sinTheta = std::sin(theta);
            mesh.Point(c + 1 + j, centre.x + cosTheta * radius, centre.y - half, centre.z + sinTheta * radius);
            // Cap values are the plain cosine and sine, so they span -1 to 1 around (0, 0) at the
            // centre rather than 0 to 1 as on the side.
            mesh.UVW(c + 1 + j, cosTheta, sinTheta);
            mesh.Point(top + 1 + j, centre.x + cosTheta * radius, centre.y + half, centre.z + sinTheta * radius);
            mesh.UVW(top + 1 + j, cosTheta, sinTheta);
        }
        for (int j = 0; j < n; ++j)
            mesh.SharedTriangle(face++, c, c + 1 + j, c + 2 + j);
        for (int j = 0; j < n; ++j) {
            int const t = top + 1 + j;
            // The reverse of the bottom cap's order, so that this cap faces up while the other
            // faces down.
            mesh.SharedTriangle(face++, t + 1, t, top);
        }
    }
    return mesh.MakeNode("Cylinder");
}

C3DSceneNode* CreatePlane(C3DTPoint<float> const& centre, C3DTVector<float> const& normal, double width,
                          double height, unsigned int segmentsWidth, unsigned int segmentsHeight, bool withUVW,
                          unsigned int materialID, unsigned int uvwChannelID) {
    if (segmentsWidth == 0 || segmentsHeight == 0 || segmentsWidth >= kMaxPlaneSegments ||
        segmentsHeight >= kMaxPlaneSegments)
        return nullptr;
    double const length = std::sqrt(double(normal.x) * normal.x + double(normal.y) * normal.y +
                                    double(normal.z) * normal.z);
    // Written as a negated comparison so that a NaN length is refused along with a zero one;
    // isfinite then refuses an infinite length.
    if (!(length > 1e-15) || !std::isfinite(length))
        return nullptr;
    double const nx = normal.x / length;
    double const ny = normal.y / length;
    double const nz = normal.z / length;
    // U = N x (1, 0, 0), or N x (0, 1, 0) when N is close to X.
    double ux = 0.0;
    double uy = nz;
    double uz = -ny;
    if (std::sqrt(uy * uy + uz * uz) < 0.005) {
        ux = -nz;
        uy = 0.0;
        uz = nx;
    }
    // V = N x U. For the normal (0, 0, 1), U is (0, 1, 0) and V is (-1, 0, 0): the width then runs
    // along Y and the height against X.
    double const vx = ny * uz - nz * uy;
    double const vy = nz * ux - nx * uz;
    double const vz = nx * uy - ny * ux;

    int64_t const n = segmentsWidth;
    int64_t const m = segmentsHeight;
    int64_t const points = (n + 1) * (m + 1);
    int64_t const faces = n * m;
    // Both counters can pass their own limit and still fail here: a square grid fits up to 23170
    // segments a side, as 23171 * 23171 * 4 exceeds the int range.
    if (!sizesFit(points, faces))
        return nullptr;
    CMeshWriter mesh(int(points), int(faces), 4, withUVW, int(points), uvwChannelID, materialID);
    float const halfW = float(0.5 * width);
    float const halfL = float(0.5 * height);
    // The origin is the corner half a width and half a height back from centre, which leaves
    // centre in the middle of the grid.
    float const ox = centre.x - halfW * float(ux) - halfL * float(vx);
    float const oy = centre.y - halfW * float(uy) - halfL * float(vy);
    float const oz = centre.z - halfW * float(uz) - halfL * float(vz);
    double const stepW = width / double(n);
    double const stepL = height / double(m);
    // Points are stored with the height index running fastest, so one step in width moves rowSize
    // points on. With 2 by 3 segments rowSize is 4, and the quad at i = 1, j = 2 joins 6, 10, 11,
    // 7.
    int const rowSize = int(m) + 1;
    for (int i = 0; i <= int(n); ++i) {
        for (int j = 0; j <= int(m); ++j) {
            int const index = i * rowSize + j;
            double const di = i * stepW;
            double const dj = j * stepL;
            mesh.Point(index, ox + di * ux + dj * vx, oy + di * uy + dj * vy, oz + di * uz + dj * vz);
            mesh.UVW(index, float(i) / float(n), float(j) / float(m));
        }
    }
    int face = 0;
    for (int i = 0; i < int(n); ++i) {
        for (int j = 0; j < int(m); ++j) {
            int const p00 = i * rowSize + j;
            int const p10 = (i + 1) * rowSize + j;
            mesh.Quad(face, p00, p10, p10 + 1, p00 + 1);
            mesh.UVWQuad(face, p00, p10, p10 + 1, p00 + 1);
            ++face;
        }
    }
    return mesh.MakeNode("Plane");
}

C3DSceneNode* CreateCapsule(C3DTPoint<float> const& centre, float radius, float height, unsigned int around,
                            unsigned int ringsPerHemisphere, unsigned int along, _AXIS_INFO axis, unsigned int,
                            unsigned int materialID, unsigned int) {
    // The two unnamed parameters are ignored: a capsule never gets a UVW channel.
    if (height == 0.0f || around == 0 || ringsPerHemisphere == 0 || along == 0)
        return nullptr;
    int64_t const a64 = around;
    int64_t const b64 = ringsPerHemisphere;
    int64_t const c64 = along;
    // Two poles, b rings for each hemisphere and c - 1 rings between the equators. With a = 8, b =
    // 2 and c = 1 that is 34 points and 32 + 8 = 40 faces. Rings have no repeated closing point,
    // since there is no UVW seam to carry.
    int64_t const points = 2 + 2 * a64 * b64 + a64 * (c64 - 1);
    int64_t const faces = 2 * a64 * b64 + a64 * c64;
    if (!sizesFit(points, faces))
        return nullptr;
    int const a = int(around);
    int const b = int(ringsPerHemisphere);
    int const c = int(along);

    CMeshWriter mesh(int(points), int(faces), 4, false, 0, 0, materialID);
    CapsuleAxes const axes = capsuleAxes(axis);
    double const centreCoords[3] = {centre.x, centre.y, centre.z};
    auto setPoint = [&](int index, double axisValue, double p, double q) {
        double coords[3];
        coords[axes.k] = axisValue;
        coords[axes.p] = p;
        coords[axes.q] = q;
        mesh.Point(index, coords[0], coords[1], coords[2]);
    };
    // A ring of a points from index first, at that axis value and radius.
    auto setRing = [&](int first, double axisValue, double ringRadius) {
        double const step = 1.0 / a * 6.2831831;
        double theta = 0.0;
        for (int j = 0; j < a; ++j, theta += step)
            setPoint(first + j, axisValue, centreCoords[axes.p] + std::cos(theta) * ringRadius,
                     centreCoords[axes.q] + std::sin(theta) * ringRadius);
    };

    double const half = double(height) / 2;
    // height is the full length from pole to pole, hemispheres included. Height 10 with radius 2
    // leaves 3 on either side of the centre.
    double const straight = half - radius;  // half length of the cylindrical part
    double const centreK = centreCoords[axes.k];
    float const angleStep = 1.5707958f / float(b);
    // Point order: pole 0, the rings of the first hemisphere, the second pole, its rings, then the
    // intermediate rings. With a = 8 and b = 2 the second pole is 17 and the intermediate rings
    // start at 34.
    int const secondPole = 1 + a * b;
    setPoint(0, centreK + 0.5 * height, centreCoords[axes.p], centreCoords[axes.q]);
    setPoint(secondPole, centreK - half, centreCoords[axes.p], centreCoords[axes.q]);
    // Starts one step below the pole, which is a single point of its own, and reaches about 0, the
    // equator, at t = b - 1. Ring 0 is thus the one next to the pole in both hemispheres.
    double phi = 1.5707957744598389 - angleStep;
    for (int t = 0; t < b; ++t, phi -= angleStep) {
        setRing(1 + t * a, centreK + (std::sin(phi) * radius + straight), std::cos(phi) * radius);
        setRing(secondPole + 1 + t * a, centreK + (-straight - std::sin(phi) * radius), std::cos(phi) * radius);
    }
    int const firstIntermediate = 2 + 2 * a * b;
    // Spreads the rings evenly between the equators: with straight = 3 and c = 3 they lie at 1 and
    // -1 from the centre. Nothing is added when c is 1.
    for (int g = 1; g < c; ++g)
        setRing(firstIntermediate + (g - 1) * a, centreK + straight - g * (2 * straight / c), radius);

    // Point j (modulo a) of a ring starting at first.
    auto at = [a](int first, int j) { return first + (j % a); };
    auto firstRing = [a](int t) { return 1 + t * a; };
    auto secondRing = [a, secondPole](int t) { return secondPole + 1 + t * a; };
    int face = 0;
    for (int j = 0; j < a; ++j)
        mesh.Triangle(face++, at(firstRing(0), j + 1), at(firstRing(0), j), 0);
    for (int t = 0; t + 1 < b; ++t)
        for (int j = 0; j < a; ++j)
            mesh.Quad(face++, at(firstRing(t + 1), j + 1), at(firstRing(t + 1), j), at(firstRing(t), j),
                      at(firstRing(t), j + 1));
    // The second hemisphere mirrors the first, so its corners are listed the other way round to
    // keep one facing for the whole mesh.
    for (int j = 0; j < a; ++j)
        mesh.Triangle(face++, at(secondRing(0), j), at(secondRing(0), j + 1), secondPole);
    for (int t = 0; t + 1 < b; ++t)
        for (int j = 0; j < a; ++j)
            mesh.Quad(face++, at(secondRing(t + 1), j), at(secondRing(t + 1), j + 1), at(secondRing(t), j + 1),
                      at(secondRing(t), j));
    // The bands start at the first hemisphere's equator ring and each one's lower ring becomes the
    // next one's upper. With c = 1 a single band joins the two equators directly.
    int upper = firstRing(b - 1);
    for (int g = 1; g <= c; ++g) {
        // The last band closes on the second hemisphere's equator.
        int const lower = g < c ? firstIntermediate + (g - 1) * a : secondRing(b - 1);
        for (int j = 0; j < a; ++j)
            mesh.Quad(face++, at(lower, j + 1), at(lower, j), at(upper, j), at(upper, j + 1));
        upper = lower;
    }

    mesh.Faces()->FreeExtra();
    mesh.Points()->FreeExtra();
    // All loops above list the corners clockwise seen from outside, the opposite of CreateCube,
    // and the mesh is turned over here. A face loop added above must follow the same order.
    mesh.Faces()->FlipNormals(_FACE_PROPERTIES(0), true);
    // Ours until returned: centring the pivot may be refused its memory.
    PartHolder<C3DSceneNode> node(mesh.MakeNode("Capsule"));
    node->CenterPivotOnCG(C3DTVector<float>(0.5f, 0.5f, 0.5f), C3DTVector<float>(0.0f, 0.0f, 0.0f));
    return node.release();
}

C3DObject* CreateObjectFromArrays(float const* coordinates, unsigned int coordinateBytes, int const* triangles,
                                  unsigned int triangleBytes, int const* quads, unsigned int quadBytes) {
    // Sizes come in bytes: 12 for three coordinates or three indexes, 16 for four indexes. An
    // incomplete last entry is dropped, so 40 bytes of coordinates give 3 points.
    int const points = int(coordinateBytes / 12);
    int const triangleCount = int(triangleBytes / 12);
    int const quadCount = int(quadBytes / 16);
    // An array may be null as long as its size makes no whole entry.
    if ((points && !coordinates) || (triangleCount && !triangles) || (quadCount && !quads))
        return nullptr;
    CMeshWriter mesh(points, triangleCount + quadCount, 4, false, 0, 0, 0);
    C3DPointList& list = *mesh.Points();
    for (int i = 0; i < points; ++i)
        list[i] = C3DTPoint<float>(coordinates[3 * i], coordinates[3 * i + 1], coordinates[3 * i + 2]);
    C3DFaceList* const faces = mesh.Faces();
    // Only the corners are set through this view; the material given to the writer is applied by
    // Triangle and Quad, which are not used here.
    CFace view;
    for (int f = 0; f < triangleCount; ++f) {
        faces->GetFace(unsigned(f), view);
        view.SetTriangle(triangles[3 * f], triangles[3 * f + 1], triangles[3 * f + 2]);
    }
    for (int f = 0; f < quadCount; ++f) {
        // Quads follow the triangles in the face list: with 5 triangles, quad 0 becomes face 5.
        faces->GetFace(unsigned(triangleCount + f), view);
        view.SetQuadrangle(quads[4 * f], quads[4 * f + 1], quads[4 * f + 2], quads[4 * f + 3]);
    }
    faces->FreeExtra();
    return mesh.Release();
}

// Returns an array of count entries, one for each point of the object, holding the index of a UVW
// value for that point. The caller owns it, and as it comes from xmalloc it must be freed with
// xfree. A null result comes with count 0.
unsigned int* GetUVVertexFromUVFace(C3DGeomObject* object, unsigned int uvwChannelID, int& count) {
    count = 0;
    if (!object || !object->GetChannels())
        return nullptr;
    CUVWFaceList* uvwFaces = nullptr;
    CUVWPointList* uvwPoints = nullptr;
    if (!object->GetChannels()->GetUVWChannelByID(uvwChannelID, uvwFaces, uvwPoints) || !uvwFaces)
        return nullptr;
    count = object->GetPointNbr();
    if (count == 0)
        return nullptr;
    unsigned int* const map = static_cast<unsigned int*>(xmalloc(sizeof(unsigned int) * size_t(count)));
    if (!map)
        xThrowMemoryException();
    // 0xFFFFFFFF marks a point that no counted face uses, so callers must test for it before
    // indexing the UVW values.
    for (int i = 0; i < count; ++i)
        map[i] = 0xFFFFFFFF;
    C3DFaceList const* const faces = object->GetFaceList();
    // Faces are paired by index, so only those present in both lists count; without a face list
    // none do.
    int const faceCount = std::min(uvwFaces->GetSize(), faces ? faces->GetSize() : 0);
    bool used = false;
    for (int f = 0; f < faceCount; ++f) {
        if ((faces->GetFaceFlags(unsigned(f)) & kFaceDegenerate) || (uvwFaces->GetFaceFlags(unsigned(f)) & kFaceInactive))
            continue;
        // A point shared by several faces keeps the UVW index of the last one. On a mesh from
        // CreateCube, point 0 gets 0 from face 0, then 1 from face 1 and again from face 4, and
        // ends with 1.
        int corners = 0;
        int uvwCorners = 0;
        int const* const indexes = faces->GetFaceIndexes(unsigned(f), corners);
        int const* const uvwIndexes = uvwFaces->GetFaceIndexes(unsigned(f), uvwCorners);
        // Corners outside either list are left out rather than written
        // past the array.
        for (int k = 0; k < std::min(corners, uvwCorners); ++k)
            if (indexes[k] >= 0 && indexes[k] < count)
                map[indexes[k]] = unsigned(uvwIndexes[k]);
        used = true;
    }
    // When every face was skipped the array would hold only the marker, so it is freed and the
    // caller gets the same answer as for an object without the channel.
    if (!used) {
        count = 0;
        xfree(map);
        return nullptr;
    }
    return map;
}

}  // namespace kelvane
