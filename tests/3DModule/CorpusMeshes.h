// Meshes of other programs from the test corpus, read by minimal readers
// written for the tests: ASCII PLY (x, y, z the first three vertex
// properties, a list of indexes per face) and OBJ ("v" and "f" lines, a
// corner "p/t/n" reduced to its position, negative indexes counted back).
// Tests skip when the corpus is absent.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "MeshFixtures.h"

namespace kelvane {
namespace mesh_testing {

enum class CorpusRead { kRead, kAbsent, kMalformed };

inline CorpusRead ReadAsciiPly(std::istream& in, Mesh& mesh) {
    std::string line, word;
    long vertices = -1, faces = -1;
    bool ascii = false;
    while (std::getline(in, line) && line.rfind("end_header", 0) != 0) {
        std::istringstream fields(line);
        fields >> word;
        if (word == "format") {
            fields >> word;
            ascii = word == "ascii";
        } else if (word == "element") {
            long count = -1;
            fields >> word >> count;
            (word == "vertex" ? vertices : word == "face" ? faces : count) = count;
        }
    }
    if (!ascii || vertices < 0 || faces < 0)
        return CorpusRead::kMalformed;
    for (long v = 0; v < vertices && std::getline(in, line); ++v) {
        float x = 0, y = 0, z = 0;
        if (std::sscanf(line.c_str(), "%f %f %f", &x, &y, &z) != 3)
            return CorpusRead::kMalformed;
        mesh.points.emplace_back(x, y, z);
    }
    for (long f = 0; f < faces && std::getline(in, line); ++f) {
        std::istringstream fields(line);
        int n = 0;
        fields >> n;
        std::vector<int> face(size_t(n > 0 ? n : 0));
        for (int& index : face)
            if (!(fields >> index) || index < 0 || index >= int(mesh.points.size()))
                return CorpusRead::kMalformed;
        mesh.faces.push_back(face);
    }
    return long(mesh.points.size()) == vertices && long(mesh.faces.size()) == faces ? CorpusRead::kRead
                                                                                   : CorpusRead::kMalformed;
}

inline CorpusRead ReadObj(std::istream& in, Mesh& mesh) {
    std::string line, word;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> word))
            continue;
        if (word == "v") {
            float x = 0, y = 0, z = 0;
            if (!(fields >> x >> y >> z))
                return CorpusRead::kMalformed;
            mesh.points.emplace_back(x, y, z);
        } else if (word == "f") {
            std::vector<int> face;
            while (fields >> word) {
                long index = std::strtol(word.c_str(), nullptr, 10);
                index = index < 0 ? long(mesh.points.size()) + index : index - 1;
                if (index < 0 || index >= long(mesh.points.size()))
                    return CorpusRead::kMalformed;
                face.push_back(int(index));
            }
            mesh.faces.push_back(face);
        }
    }
    return mesh.faces.empty() ? CorpusRead::kMalformed : CorpusRead::kRead;
}

// Reads "ply/bunny.ply" or "obj/spot.obj" (by the name's ending) from the corpus.
inline CorpusRead ReadCorpusMesh(std::string const& name, Mesh& mesh) {
    mesh = Mesh();
    std::ifstream in(std::string(TRELMOR_CORPUS_DIR) + "/" + name);
    if (!in)
        return CorpusRead::kAbsent;
    bool const ply = name.size() > 4 && name.compare(name.size() - 4, 4, ".ply") == 0;
    return ply ? ReadAsciiPly(in, mesh) : ReadObj(in, mesh);
}

}  // namespace mesh_testing
}  // namespace kelvane

// Reads a corpus mesh into `mesh` inside a test, which is skipped when the
// corpus is absent and fails when the file does not read.
#define TRELMOR_READ_CORPUS_MESH(name, mesh)                                       \
    do {                                                                           \
        namespace corpus = ::kelvane::mesh_testing;                                \
        corpus::CorpusRead const corpusRead = corpus::ReadCorpusMesh(name, mesh); \
        if (corpusRead == corpus::CorpusRead::kAbsent)                             \
            GTEST_SKIP() << "corpus file not present";                             \
        ASSERT_EQ(corpusRead, corpus::CorpusRead::kRead) << (name);                \
    } while (0)
