// Test meshes made by code: triangle tables turned into geometry objects,
// a single triangle, a triangulated unit cube, a grid of the unit square, a
// jittered sphere and a triangle soup; curves through a list of points; and
// the brute-force closest distance to a mesh.
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/FaceDistance.h"

namespace kelvane {
namespace mesh_testing {

struct Mesh {
    std::vector<C3DTPoint<float> > points;
    std::vector<std::vector<int> > faces;
};

// A new polygon mesh holding the table (release it with Delete).
inline C3DObject* MakeObject(Mesh const& mesh) {
    C3DObject* object = new C3DObject;
    object->Init(static_cast<int>(mesh.points.size()), static_cast<int>(mesh.faces.size()), 3, false, 0, 0);
    C3DPointList& points = *object->GetPointList();
    for (size_t i = 0; i < mesh.points.size(); ++i) points[static_cast<int>(i)] = mesh.points[i];
    C3DFaceList& faces = *object->GetFaceList();
    for (size_t i = 0; i < mesh.faces.size(); ++i)
        faces.SetFaceIndexes(static_cast<unsigned int>(i), mesh.faces[i].data(),
                             static_cast<unsigned int>(mesh.faces[i].size()));
    return object;
}

// A new curve through the points, in order (release it with Delete).
inline C3DCurve* MakeCurve(std::vector<C3DTPoint<float> > const& points) {
    C3DCurve* const curve = new C3DCurve;
    C3DPointList* const list = new C3DPointList;
    list->SetSize(static_cast<int>(points.size()), false, -1);
    for (size_t i = 0; i < points.size(); ++i)
        (*list)[static_cast<int>(i)] = points[i];
    curve->SetPointList(list, true);
    return curve;
}

// One triangle: (0,0,0), (1,0,0), (0,1,0).
inline Mesh Triangle() {
    Mesh mesh;
    mesh.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    return mesh;
}

// The unit cube as 12 outward triangles, moved by (dx, 0, 0).
inline Mesh Cube(float dx = 0.0f) {
    Mesh mesh;
    for (int i = 0; i < 8; ++i)
        mesh.points.emplace_back(float(i & 1) + dx, float((i >> 1) & 1), float((i >> 2) & 1));
    int const quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (auto const& q : quads) {
        mesh.faces.push_back({q[0], q[1], q[2]});
        mesh.faces.push_back({q[0], q[2], q[3]});
    }
    return mesh;
}

// cx by cy cells over the unit square at z = 0, two triangles each.
inline Mesh Square(int cx, int cy) {
    Mesh mesh;
    for (int j = 0; j <= cy; ++j)
        for (int i = 0; i <= cx; ++i) mesh.points.emplace_back(float(i) / cx, float(j) / cy, 0.0f);
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i) {
            int const a = j * (cx + 1) + i, b = a + 1, c = a + cx + 1, d = c + 1;
            mesh.faces.push_back({a, b, d});
            mesh.faces.push_back({a, d, c});
        }
    return mesh;
}

// A unit sphere of rings x segments quads split in two, each point moved
// radially by up to jitter.
inline Mesh Sphere(int rings, int segments, double jitter, unsigned int seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Mesh mesh;
    double const pi = 3.14159265358979323846;
    for (int r = 0; r <= rings; ++r) {
        double const theta = pi * r / rings;
        for (int s = 0; s < segments; ++s) {
            double const phi = 2.0 * pi * s / segments;
            double const radius = 1.0 + jitter * unit(rng);
            mesh.points.emplace_back(float(radius * std::sin(theta) * std::cos(phi)),
                                     float(radius * std::sin(theta) * std::sin(phi)),
                                     float(radius * std::cos(theta)));
        }
    }
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            int const a = r * segments + s, b = r * segments + (s + 1) % segments;
            int const c = a + segments, d = b + segments;
            mesh.faces.push_back({a, b, d});
            mesh.faces.push_back({a, d, c});
        }
    return mesh;
}

// A unit sphere of quads with a triangle fan at each pole: point 0 the north
// pole, ring r (1 to rings - 1) the points 1 + segments * (r - 1) + s, the
// south pole last; the fan round the north pole, then the quads (a, a +
// segments, b + segments, b) band by band, then the fan round the south pole.
inline Mesh PolarSphere(int rings, int segments) {
    Mesh mesh;
    double const pi = 3.14159265358979323846;
    mesh.points.emplace_back(0.0f, 0.0f, 1.0f);
    for (int r = 1; r < rings; ++r) {
        double const theta = pi * r / rings;
        for (int s = 0; s < segments; ++s) {
            double const phi = 2.0 * pi * s / segments;
            mesh.points.emplace_back(float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                     float(std::cos(theta)));
        }
    }
    mesh.points.emplace_back(0.0f, 0.0f, -1.0f);
    int const south = static_cast<int>(mesh.points.size()) - 1;
    for (int s = 0; s < segments; ++s) mesh.faces.push_back({0, 1 + s, 1 + (s + 1) % segments});
    for (int r = 1; r < rings - 1; ++r)
        for (int s = 0; s < segments; ++s) {
            int const a = 1 + segments * (r - 1) + s, b = 1 + segments * (r - 1) + (s + 1) % segments;
            mesh.faces.push_back({a, a + segments, b + segments, b});
        }
    for (int s = 0; s < segments; ++s) {
        int const a = south - segments + s, b = south - segments + (s + 1) % segments;
        mesh.faces.push_back({a, south, b});
    }
    return mesh;
}

// count independent random triangles in the box [-1, 1]^3, of size up to
// scale.
inline Mesh Soup(int count, double scale, unsigned int seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Mesh mesh;
    for (int i = 0; i < count; ++i) {
        double const c[3] = {unit(rng), unit(rng), unit(rng)};
        for (int k = 0; k < 3; ++k)
            mesh.points.emplace_back(float(c[0] + scale * unit(rng)), float(c[1] + scale * unit(rng)),
                                     float(c[2] + scale * unit(rng)));
        mesh.faces.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
    return mesh;
}

// Closest point of a triangle, by region (Ericson, "Real-Time Collision
// Detection", 5.1.5), all in double: the reference the searches are held to.
inline double ReferenceDistance(double const (&a)[3], double const (&b)[3], double const (&c)[3],
                                double const (&p)[3]) {
    auto sub = [](double const (&u)[3], double const (&v)[3]) {
        return std::array<double, 3>{u[0] - v[0], u[1] - v[1], u[2] - v[2]};
    };
    auto dot = [](std::array<double, 3> const& u, std::array<double, 3> const& v) {
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    };
    auto dist = [&](std::array<double, 3> const& q) {
        return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                         (p[2] - q[2]) * (p[2] - q[2]));
    };
    auto at = [&](double const (&o)[3], std::array<double, 3> const& u, double s, std::array<double, 3> const& v,
                  double t) {
        return std::array<double, 3>{o[0] + s * u[0] + t * v[0], o[1] + s * u[1] + t * v[1],
                                     o[2] + s * u[2] + t * v[2]};
    };
    std::array<double, 3> const ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    std::array<double, 3> const zero{0, 0, 0};
    double const d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0)
        return dist(at(a, zero, 0, zero, 0));
    std::array<double, 3> const bp = sub(p, b);
    double const d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return dist(at(b, zero, 0, zero, 0));
    double const vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return dist(at(a, ab, d1 / (d1 - d3), zero, 0));
    std::array<double, 3> const cp = sub(p, c);
    double const d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return dist(at(c, zero, 0, zero, 0));
    double const vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return dist(at(a, zero, 0, ac, d2 / (d2 - d6)));
    double const va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        std::array<double, 3> const bc = sub(c, b);
        return dist(at(b, bc, (d4 - d3) / ((d4 - d3) + (d5 - d6)), zero, 0));
    }
    double const denom = 1.0 / (va + vb + vc);
    return dist(at(a, ab, vb * denom, ac, vc * denom));
}

inline double ReferenceDistance(C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& c,
                                double const (&p)[3]) {
    double const da[3] = {a.x, a.y, a.z}, db[3] = {b.x, b.y, b.z}, dc[3] = {c.x, c.y, c.z};
    return ReferenceDistance(da, db, dc, p);
}

// The smallest reference distance from the point to a face of the mesh.
inline double BruteForceDistance(Mesh const& mesh, double const (&p)[3]) {
    double best = std::numeric_limits<double>::infinity();
    for (auto const& f : mesh.faces)
        best = std::min(best, ReferenceDistance(mesh.points[f[0]], mesh.points[f[1]], mesh.points[f[2]], p));
    return best;
}

}  // namespace mesh_testing
}  // namespace kelvane
