// The mesh pairs of the Hausdorff benchmarks, as plain point and triangle
// tables so that the comparison under test and the reference both read the
// same data: a sphere of about 1M triangles against the same sphere with
// radial noise, and a cube of about 1M triangles against a copy moved by
// 0.1 along x (true distance exactly 0.1).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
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

// About 1M triangles each.
inline Mesh BigSphere(double noise, unsigned int seed) { return Sphere(500, 1001, noise, seed); }
inline Mesh BigCube(float dx) { return Cube(289, dx); }

}  // namespace hausdorff_bench
