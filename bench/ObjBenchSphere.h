// The OBJ file the OBJ benchmarks read: an icosphere subdivided 8 times
// (655,362 vertices, 1,310,720 triangles) with spherical UVs (seam vertices
// duplicated in the UVs) and normals, in 4 groups with 4 materials of an MTL
// file (about 136 MB of text). SphereFile() writes it once per process into
// a temporary folder, in a child process so that the generator's memory does
// not stay in the benchmark's resident set; the folder goes at exit.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace obj_bench {

struct Vec {
    double x, y, z;
};

inline Vec normalized(Vec v) {
    double const n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

inline void appendFloat(std::string& out, double value) {
    char text[32];
    int const n = std::snprintf(text, sizeof text, "%f", value);
    out.append(text, static_cast<size_t>(n));
}

inline void appendInt(std::string& out, long value) {
    char text[24];
    auto const r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// Writes the OBJ file and its MTL file into the folder.
inline void WriteSphere(std::string const& folder) {
    std::string const obj = folder + "/sphere.obj";

    // Icosahedron, then 8 subdivisions with shared midpoints.
    double const t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Vec> vertices = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                 {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (Vec& v : vertices)
        v = normalized(v);
    std::vector<std::array<int, 3> > faces = {
        {0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
        {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
    for (int level = 0; level < 8; ++level) {
        std::unordered_map<uint64_t, int> middle;
        auto midpoint = [&](int a, int b) {
            uint64_t const key = a < b ? (uint64_t(a) << 32 | uint32_t(b)) : (uint64_t(b) << 32 | uint32_t(a));
            auto found = middle.find(key);
            if (found != middle.end())
                return found->second;
            Vec const& p = vertices[size_t(a)];
            Vec const& q = vertices[size_t(b)];
            vertices.push_back(normalized({(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2}));
            return middle[key] = int(vertices.size() - 1);
        };
        std::vector<std::array<int, 3> > next;
        next.reserve(faces.size() * 4);
        for (auto const& f : faces) {
            int const a = midpoint(f[0], f[1]), b = midpoint(f[1], f[2]), c = midpoint(f[2], f[0]);
            next.push_back({f[0], a, c});
            next.push_back({f[1], b, a});
            next.push_back({f[2], c, b});
            next.push_back({a, b, c});
        }
        faces.swap(next);
    }

    // Spherical UVs; a triangle across the seam takes copies of its
    // low-u corners moved by 1.
    double const pi = 3.14159265358979323846;
    std::vector<std::array<double, 2> > uvs(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i)
        uvs[i] = {std::atan2(vertices[i].z, vertices[i].x) / (2 * pi) + 0.5, std::acos(vertices[i].y) / pi};
    std::map<int, int> seamCopy;
    std::vector<std::array<int, 3> > faceUVs(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        double lo = 2, hi = -1;
        for (int k = 0; k < 3; ++k) {
            lo = std::min(lo, uvs[size_t(faces[f][k])][0]);
            hi = std::max(hi, uvs[size_t(faces[f][k])][0]);
        }
        for (int k = 0; k < 3; ++k) {
            int const v = faces[f][k];
            if (hi - lo > 0.5 && uvs[size_t(v)][0] < 0.5) {
                auto found = seamCopy.find(v);
                if (found == seamCopy.end()) {
                    uvs.push_back({uvs[size_t(v)][0] + 1.0, uvs[size_t(v)][1]});
                    found = seamCopy.emplace(v, int(uvs.size() - 1)).first;
                }
                faceUVs[f][k] = found->second;
            } else {
                faceUVs[f][k] = v;
            }
        }
    }

    std::string text;
    text.reserve(size_t(150) << 20);
    text += "# icosphere, 8 subdivisions\nmtllib sphere.mtl\n";
    for (Vec const& v : vertices) {
        text += "v ";
        appendFloat(text, v.x);
        text += ' ';
        appendFloat(text, v.y);
        text += ' ';
        appendFloat(text, v.z);
        text += '\n';
    }
    for (auto const& uv : uvs) {
        text += "vt ";
        appendFloat(text, uv[0]);
        text += ' ';
        appendFloat(text, uv[1]);
        text += '\n';
    }
    for (Vec const& v : vertices) {
        text += "vn ";
        appendFloat(text, v.x);
        text += ' ';
        appendFloat(text, v.y);
        text += ' ';
        appendFloat(text, v.z);
        text += '\n';
    }
    // Groups by quadrant of the face's first corner.
    for (int g = 0; g < 4; ++g) {
        text += "g quadrant" + std::to_string(g) + "\nusemtl paint" + std::to_string(g) + "\n";
        for (size_t f = 0; f < faces.size(); ++f) {
            Vec const& p = vertices[size_t(faces[f][0])];
            if ((p.x >= 0 ? 1 : 0) + (p.z >= 0 ? 2 : 0) != g)
                continue;
            text += 'f';
            for (int k = 0; k < 3; ++k) {
                text += ' ';
                appendInt(text, faces[f][k] + 1);
                text += '/';
                appendInt(text, faceUVs[f][k] + 1);
                text += '/';
                appendInt(text, faces[f][k] + 1);
            }
            text += '\n';
        }
    }
    std::ofstream(obj, std::ios::binary) << text;
    std::string mtl;
    for (int g = 0; g < 4; ++g)
        mtl += "newmtl paint" + std::to_string(g) + "\nKd 0.8 0." + std::to_string(g) +
               " 0.2\nNs 100\nmap_Kd paint" + std::to_string(g) + ".png\n";
    std::ofstream(folder + "/sphere.mtl", std::ios::binary) << mtl;
}

// The file's path; made on first use, in a child process, so that the
// memory the generator used does not stay in this process's resident set.
// The folder goes at exit, with whatever else was written into it.
inline char g_folder[] = "/tmp/objbenchXXXXXX";

inline std::string const& SphereFile() {
    static std::string const path = [] {
        if (!::mkdtemp(g_folder))
            std::abort();
        pid_t const child = ::fork();
        if (child == 0) {
            WriteSphere(g_folder);
            ::_exit(0);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_folder, ignored);
        });
        return std::string(g_folder) + "/sphere.obj";
    }();
    return path;
}

// A size field of /proc/self/status ("VmRSS:", "VmHWM:") in MB.
inline double StatusMB(char const* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t const n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0)
            return std::strtod(line.c_str() + n, nullptr) / 1024.0;
    return 0;
}

}  // namespace obj_bench
