// The mesh pairs of the Hausdorff benchmarks, as plain point and triangle
// tables so that the comparison under test and the reference both read the
// same data: a sphere of about 1M triangles against the same sphere with
// radial noise, a cube of about 1M triangles against a copy moved by 0.1
// along x (true distance exactly 0.1), a bumpy icosphere (1.31M triangles
// at 8 subdivisions) for reductions, a fan of slivers around one point and
// a regular grid of as many triangles.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace hausdorff_bench {

struct Mesh {
    std::vector<std::array<float, 3> > points;
    std::vector<std::array<int, 3> > triangles;
};

// rings x segments quads on the unit sphere, two triangles each; points
// moved radially by up to noise.
inline Mesh Sphere(int rings, int segments, double noise, unsigned int seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Mesh mesh;
    double const pi = 3.14159265358979323846;
    for (int r = 0; r <= rings; ++r) {
        double const theta = pi * r / rings;
        for (int s = 0; s < segments; ++s) {
            double const phi = 2.0 * pi * s / segments;
            double const radius = 1.0 + noise * unit(rng);
            mesh.points.push_back({float(radius * std::sin(theta) * std::cos(phi)),
                                   float(radius * std::sin(theta) * std::sin(phi)), float(radius * std::cos(theta))});
        }
    }
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            int const a = r * segments + s, b = r * segments + (s + 1) % segments;
            int const c = a + segments, d = b + segments;
            if (r != 0)
                mesh.triangles.push_back({a, b, d});
            if (r != rings - 1)
                mesh.triangles.push_back({a, d, c});
        }
    return mesh;
}

// The unit cube with each side an n x n grid of quads split in two, moved by
// dx along x. Grid points are not shared between sides (the comparison
// needs no connectivity).
inline Mesh Cube(int n, float dx) {
    Mesh mesh;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            int const first = static_cast<int>(mesh.points.size());
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) {
                    float p[3];
                    p[axis] = float(side);
                    p[(axis + 1) % 3] = float(i) / n;
                    p[(axis + 2) % 3] = float(j) / n;
                    mesh.points.push_back({p[0] + dx, p[1], p[2]});
                }
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    int const a = first + j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
                    if (side) {
                        mesh.triangles.push_back({a, b, d});
                        mesh.triangles.push_back({a, d, c});
                    } else {
                        mesh.triangles.push_back({a, d, b});
                        mesh.triangles.push_back({a, c, d});
                    }
                }
        }
    return mesh;
}

// An icosahedron subdivided `levels` times (20 x 4^levels triangles, points
// shared), projected on the unit sphere and displaced radially by smooth
// bumps of 3% of the radius.
inline Mesh BumpySphere(int levels) {
    double const t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3> > points = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                                  {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                                  {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int, 3> > triangles = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                                  {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                                  {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                                  {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (auto& p : points) {
        double const l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        p = {p[0] / l, p[1] / l, p[2] / l};
    }
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<int, int>, int> middles;
        auto middle = [&](int a, int b) {
            auto const key = std::make_pair(std::min(a, b), std::max(a, b));
            auto const found = middles.find(key);
            if (found != middles.end())
                return found->second;
            std::array<double, 3> m;
            for (int k = 0; k < 3; ++k) m[k] = (points[a][k] + points[b][k]) / 2.0;
            double const l = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
            points.push_back({m[0] / l, m[1] / l, m[2] / l});
            int const index = static_cast<int>(points.size()) - 1;
            middles.emplace(key, index);
            return index;
        };
        std::vector<std::array<int, 3> > finer;
        finer.reserve(triangles.size() * 4);
        for (auto const& f : triangles) {
            int const ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
            finer.push_back({f[0], ab, ca});
            finer.push_back({f[1], bc, ab});
            finer.push_back({f[2], ca, bc});
            finer.push_back({ab, bc, ca});
        }
        triangles.swap(finer);
    }
    Mesh mesh;
    mesh.triangles = std::move(triangles);
    mesh.points.reserve(points.size());
    for (auto const& p : points) {
        double const r = 1.0 + 0.03 * std::sin(7.0 * p[0]) * std::sin(9.0 * p[1]) * std::sin(8.0 * p[2]);
        mesh.points.push_back({float(r * p[0]), float(r * p[1]), float(r * p[2])});
    }
    return mesh;
}

// The fan triangulation of a convex polygon of n corners on the unit circle:
// n - 2 slivers, all sharing the first corner.
inline Mesh PolygonFan(int n) {
    Mesh mesh;
    double const pi = 3.14159265358979323846;
    for (int i = 0; i < n; ++i)
        mesh.points.push_back({float(std::cos(2.0 * pi * i / n)), float(std::sin(2.0 * pi * i / n)), 0.0f});
    for (int i = 1; i + 1 < n; ++i) mesh.triangles.push_back({0, i, i + 1});
    return mesh;
}

// A flat nx x ny grid of quads over [-1, 1]^2, each split in two.
inline Mesh FlatGrid(int nx, int ny) {
    Mesh mesh;
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i)
            mesh.points.push_back({float(-1.0 + 2.0 * i / nx), float(-1.0 + 2.0 * j / ny), 0.0f});
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            int const a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
            mesh.triangles.push_back({a, b, d});
            mesh.triangles.push_back({a, d, c});
        }
    return mesh;
}

// The same triangles in another order: 0 as they are, 1 shuffled (fixed
// seed), 2 reversed.
inline Mesh Reordered(Mesh mesh, int order) {
    if (order == 1) {
        std::mt19937 rng(12345);
        std::shuffle(mesh.triangles.begin(), mesh.triangles.end(), rng);
    } else if (order == 2) {
        std::reverse(mesh.triangles.begin(), mesh.triangles.end());
    }
    return mesh;
}

// About 1M triangles each.
inline Mesh BigSphere(double noise, unsigned int seed) { return Sphere(500, 1001, noise, seed); }
inline Mesh BigCube(float dx) { return Cube(289, dx); }

}  // namespace hausdorff_bench
