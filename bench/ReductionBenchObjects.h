// The corpus bunny and plain polygon objects made from the benchmark mesh
// tables, shared by the reduction benchmarks.
#pragma once

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "HausdorffBenchMeshes.h"

namespace hausdorff_bench {

// The vertex and face elements of an ASCII PLY file (x, y, z first); an
// empty mesh when absent or malformed. The format module only writes PLY,
// so the benchmarks read the bunny here.
inline Mesh ReadAsciiPly(std::string const& path) {
    Mesh mesh;
    std::ifstream in(path);
    std::string line, word;
    long vertices = -1, faces = -1;
    while (std::getline(in, line) && line.rfind("end_header", 0) != 0) {
        std::istringstream fields(line);
        fields >> word;
        if (word == "element") {
            long count = -1;
            fields >> word >> count;
            (word == "vertex" ? vertices : word == "face" ? faces : count) = count;
        }
    }
    if (vertices < 0 || faces < 0 || vertices > 100000000 || faces > 100000000)
        return Mesh();
    for (long v = 0; v < vertices && std::getline(in, line); ++v) {
        std::array<float, 3> p{};
        if (std::sscanf(line.c_str(), "%f %f %f", &p[0], &p[1], &p[2]) != 3)
            return Mesh();
        mesh.points.push_back(p);
    }
    for (long f = 0; f < faces && std::getline(in, line); ++f) {
        std::istringstream fields(line);
        int n = 0;
        fields >> n;
        std::vector<int> corners(size_t(n > 0 ? n : 0));
        for (int& c : corners)
            if (!(fields >> c) || c < 0 || c >= long(mesh.points.size()))
                return Mesh();
        for (size_t k = 1; k + 1 < corners.size(); ++k)
            mesh.triangles.push_back({corners[0], corners[k], corners[k + 1]});
    }
    return mesh;
}

inline Mesh const& Bunny() {
    static Mesh const bunny = ReadAsciiPly(std::string(TRELMOR_CORPUS_DIR) + "/ply/bunny.ply");
    return bunny;
}

inline kelvane::C3DObject* MakePlain(Mesh const& mesh) {
    using namespace kelvane;
    auto* object = new C3DObject;
    object->Init(int(mesh.points.size()), int(mesh.triangles.size()), 3, 0, 0, 0);
    C3DPointList& points = *object->GetPointList();
    for (size_t i = 0; i < mesh.points.size(); ++i)
        points[int(i)] = C3DTPoint<float>(mesh.points[i][0], mesh.points[i][1], mesh.points[i][2]);
    C3DFaceList& faces = *object->GetFaceList();
    for (size_t i = 0; i < mesh.triangles.size(); ++i)
        faces.SetFaceIndexes(unsigned(i), mesh.triangles[i].data(), 3);
    return object;
}

}  // namespace hausdorff_bench
