// Point-to-face distances. A point whose projection falls inside the polygon
// (every edge sees it on its inner side) is at its plane distance; otherwise
// the nearest edge segment decides.
#include "3DModule/FaceDistance.h"

#include <cmath>
#include <limits>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomInfo.h"

namespace kelvane {

namespace {

struct Vec {
    double x, y, z;
};

Vec difference(C3DTPoint<float> const& a, C3DTPoint<float> const& b) {
    // Float differences, as the stored points subtract, widened to double.
    return {double(float(a.x - b.x)), double(float(a.y - b.y)), double(float(a.z - b.z))};
}

double dot(Vec const& a, Vec const& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Cross product with each component rounded to float.
Vec crossToFloat(Vec const& a, Vec const& b) {
    return {double(float(a.y * b.z - a.z * b.y)), double(float(a.z * b.x - a.x * b.z)),
            double(float(a.x * b.y - a.y * b.x))};
}

int sign(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }

// Squared distance from the point to the segment from corner to corner + edge.
double squaredDistanceToSegment(C3DTPoint<float> const& corner, Vec const& edge, C3DTPoint<float> const& point) {
    Vec const toPoint = difference(point, corner);
    double t = dot(toPoint, edge) / dot(edge, edge);
    if (!(t == t))
        t = 0.0;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    double const cx = double(corner.x) + double(float(t * edge.x));
    double const cy = double(corner.y) + double(float(t * edge.y));
    double const cz = double(corner.z) + double(float(t * edge.z));
    double const dx = double(point.x) - cx, dy = double(point.y) - cy, dz = double(point.z) - cz;
    return dx * dx + dy * dy + dz * dz;
}

// The polygon of N corners in order; the normal is the cross product of the
// first edge with the last, so that inner sides count positive.
template <int N>
double distanceToPolygon(C3DTPoint<float> const* const (&corners)[N], C3DTPoint<float> const& point) {
    Vec edges[N];
    for (int i = 0; i < N; ++i) edges[i] = difference(*corners[(i + 1) % N], *corners[i]);
    Vec const normal = crossToFloat(edges[0], edges[N - 1]);
    int signs = 0;
    for (int i = 0; i < N; ++i) signs += sign(dot(crossToFloat(edges[i], normal), difference(point, *corners[i])));
    if (signs >= N - 1) {
        double const d = dot(difference(point, *corners[0]), normal);
        return std::sqrt(d * d / dot(normal, normal));
    }
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < N; ++i) {
        double const d = squaredDistanceToSegment(*corners[i], edges[i], point);
        if (d < best)
            best = d;
    }
    return std::sqrt(best);
}

// The face's corner points when every index lies in the context's source
// point list; null otherwise.
C3DPointList const* facePoints(CGeomInfo const* context, C3DFaceList const& list, unsigned int face, int const*& idx,
                               int& count) {
    idx = list.GetFaceIndexes(face, count);
    C3DPointList const* points = context ? context->GetSrc3DPointList() : nullptr;
    if (!idx || !points)
        return nullptr;
    for (int i = 0; i < count; ++i)
        if (idx[i] < 0 || idx[i] >= points->GetCount())
            return nullptr;
    return points;
}

}  // namespace

double DistanceToTriangle(C3DTPoint<float> const& p0, C3DTPoint<float> const& p1, C3DTPoint<float> const& p2,
                          C3DTPoint<float> const& point) {
    C3DTPoint<float> const* const corners[3] = {&p0, &p1, &p2};
    return distanceToPolygon<3>(corners, point);
}

double DistanceToQuad(C3DTPoint<float> const& p0, C3DTPoint<float> const& p1, C3DTPoint<float> const& p2,
                      C3DTPoint<float> const& p3, C3DTPoint<float> const& point) {
    C3DTPoint<float> const* const corners[4] = {&p0, &p1, &p2, &p3};
    return distanceToPolygon<4>(corners, point);
}

double C3DFaceList::GetDistanceToFace(CGeomInfo const* context, unsigned int face,
                                      C3DTPoint<float> const& point) const {
    int const* idx = nullptr;
    int count = 0;
    C3DPointList const* points = facePoints(context, *this, face, idx, count);
    if (!points)
        return std::numeric_limits<double>::infinity();
    C3DPointList const& p = *points;
    if (count == 4)
        return DistanceToQuad(p[idx[0]], p[idx[1]], p[idx[2]], p[idx[3]], point);
    if (count == 3)
        return DistanceToTriangle(p[idx[0]], p[idx[1]], p[idx[2]], point);
    return std::numeric_limits<double>::infinity();
}

double C3DFaceList::GetDistanceToFacePlane(CGeomInfo const* context, unsigned int face,
                                           C3DTPoint<float> const& point, bool absolute) const {
    int const* idx = nullptr;
    int count = 0;
    C3DPointList const* points = facePoints(context, *this, face, idx, count);
    if (!points || count < 3)
        return std::numeric_limits<double>::infinity();
    C4DTVector<float> plane;
    plane.InitPlane((*points)[idx[0]], (*points)[idx[1]], (*points)[idx[2]], true);
    float const value = plane.x * point.x + plane.y * point.y + plane.z * point.z + plane.w;
    return absolute ? std::fabs(value) : value;
}

}  // namespace kelvane
