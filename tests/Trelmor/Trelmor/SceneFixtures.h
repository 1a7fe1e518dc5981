// Scenes of sphere meshes converted for a scene optimizer, for its tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/MeshFixtures.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

namespace kelvane {
namespace mesh_testing {

// A closed unit sphere with one point at each pole: 2 + (rings - 1) x
// segments points, 2 x segments x (rings - 1) triangles.
inline Mesh ClosedSphere(int rings, int segments, float dx = 0.0f) {
    Mesh mesh;
    double const pi = 3.14159265358979323846;
    mesh.points.emplace_back(dx, 0.0f, 1.0f);
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            double const theta = pi * r / rings, phi = 2.0 * pi * s / segments;
            mesh.points.emplace_back(float(dx + std::sin(theta) * std::cos(phi)),
                                     float(std::sin(theta) * std::sin(phi)), float(std::cos(theta)));
        }
    mesh.points.emplace_back(dx, 0.0f, -1.0f);
    int const south = int(mesh.points.size()) - 1;
    auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        mesh.faces.push_back({0, ring(1, s), ring(1, s + 1)});
        mesh.faces.push_back({south, ring(rings - 1, s + 1), ring(rings - 1, s)});
    }
    for (int r = 1; r < rings - 1; ++r)
        for (int s = 0; s < segments; ++s) {
            int const a = ring(r, s), b = ring(r, s + 1), c = ring(r + 1, s), d = ring(r + 1, s + 1);
            mesh.faces.push_back({a, c, d});
            mesh.faces.push_back({a, d, b});
        }
    return mesh;
}

// A sphere of about the given number of faces.
inline Mesh SphereOfFaces(int faces, float dx) {
    int const rings = std::max(3, int(std::lround(std::sqrt(faces / 4.0))));
    int const segments = std::max(3, faces / (2 * (rings - 1)));
    return ClosedSphere(rings, segments, dx);
}

struct SceneDeleter {
    void operator()(C3DScene* scene) const { DeleteMe(static_cast<CInstanciatedObject*>(scene)); }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneDeleter>;

// A scene of one plain mesh node per table.
inline C3DScene* MakeScene(std::vector<Mesh> const& meshes) {
    C3DScene* scene = C3DScene::Create();
    for (Mesh const& mesh : meshes)
        scene->AddNode(nullptr, new C3DSceneNode(mesh_testing::MakeObject(mesh)), true);
    return scene;
}

// Gives the optimizer a scene of the meshes, converted to reduction objects.
inline void Convert(CSceneOptimizer& optimizer, std::vector<Mesh> const& meshes) {
    optimizer.SetScene(*MakeScene(meshes), true);
    optimizer.ModifyScene(kModifyConvert);
}

}  // namespace mesh_testing
}  // namespace kelvane
