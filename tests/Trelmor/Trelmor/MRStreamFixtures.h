// Multiresolution streams for tests, seeds and benchmarks: a textured mesh,
// reduced with its collapses recorded, turned into a multiresolution object
// and written as a stream by the project's producer.
#pragma once

#include <cstdint>
#include <vector>

#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/MRContractions.h"
#include "Trelmor/Trelmor/MRStreamProducer.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "tests/3DModule/MeshFixtures.h"
#include "tests/Trelmor/Trelmor/ExtObjectFixtures.h"

namespace kelvane {
namespace mesh_testing {

// The mesh with one texture coordinate per point (x, y of the point).
inline C3DObject* TexturedObject(Mesh const& mesh, unsigned int channelId) {
    C3DObject* object = MakeObject(mesh);
    auto* channel = new CUVWChannel(channelId);
    CUVWPointList& values = *channel->GetUVWPointList();
    values.SetSize(int(mesh.points.size()), false, -1);
    for (size_t i = 0; i < mesh.points.size(); ++i)
        values[int(i)] = CUVWPoint(0.5f + 0.5f * mesh.points[i].x, 0.5f + 0.5f * mesh.points[i].y, 0.0f);
    CFaceList& faces = *channel->GetUVWFaceList();
    faces.SetSize(int(mesh.faces.size()), kSetSizeDefault, 3);
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        faces.SetFaceIndexes(unsigned(f), mesh.faces[f].data(), unsigned(mesh.faces[f].size()));
    object->GetChannels()->AddChannel(channel);
    return object;
}

// A reduction of the mesh to ratio, recorded, and its multiresolution object.
struct RecordedMesh {
    C3DExtObject* ext = nullptr;
    CMultiresolutionObject1* object = nullptr;
    RecordedMesh() = default;
    RecordedMesh(RecordedMesh const&) = delete;
    RecordedMesh& operator=(RecordedMesh const&) = delete;
    ~RecordedMesh() {
        DeleteMe(object);
        DeleteMe(ext);
    }
};

inline void RecordMesh(Mesh const& mesh, double ratio, RecordedMesh& out) {
    out.ext = MakeExtObject(TexturedObject(mesh, 7));
    out.ext->SetOptimizeExtMode(0x1, true);
    out.ext->SetRecordContractions(true);
    bool cancelled = false;
    out.ext->Optimize(ratio, cancelled, 0x1);
    out.object = out.ext->GetMultiresolutionObject(cancelled);
}

// Header and data block of a written stream.
struct StreamBytes {
    std::vector<uint8_t> header;
    std::vector<uint8_t> data;
};

inline bool TakeStream(CMRContractionsCreator& writer, StreamBytes& out) {
    uint64_t size = 0;
    void* header = writer.GetHeaderData(size);
    if (!header)
        return false;
    out.header.assign(static_cast<uint8_t*>(header), static_cast<uint8_t*>(header) + size);
    CMRContractionsCreator::FreeHeaderData(header);
    const uint8_t* data = writer.GetMRData(size);
    if (!data)
        return false;
    out.data.assign(data, data + size);
    return true;
}

// A stream whose first atom is an n x n grid of points with its 2 (n - 1)^2
// triangles, all in one piece, followed by `more` small atoms that each add a
// point and a face on it; every second atom, and the last, is a key atom.
inline bool GridStream(uint32_t n, uint32_t more, StreamBytes& out) {
    uint32_t const gridPoints = n * n, gridFaces = 2 * (n - 1) * (n - 1);
    _BuildInfo build{};
    build.m_coarsePoints = gridPoints;
    build.m_coarseFaces = gridFaces;
    build.m_points = gridPoints + more;
    build.m_faces = gridFaces + more;
    build.m_materials = 1;
    CMRContractionsCreator writer;
    if (!writer.BeginBuild(build))
        return false;
    bool ok = true;
    auto cell = [&](uint8_t byte0, uint32_t a, uint32_t b = 0, uint32_t c = 0, float x = 0, float y = 0) {
        MRCell out;
        out.m_byte0 = byte0;
        out.m_index[0] = a;
        out.m_index[1] = b;
        out.m_index[2] = c;
        out.m_value[0] = x;
        out.m_value[1] = y;
        ok = ok && writer.AppendCell(out);
    };
    cell(kMRCellAtom | kMRKeyAtom, 0);
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i)
            cell(kMRCellAddPoint, 0, 0, 0, float(i), float(j));
    for (uint32_t j = 0; j + 1 < n; ++j)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            uint32_t const p = j * n + i;
            cell(kMRCellAddFace, p, p + 1, p + n);
            cell(kMRCellAddFace, p + 1, p + n + 1, p + n);
        }
    for (uint32_t k = 0; k < more; ++k) {
        bool const key = k % 2 == 1 || k + 1 == more;
        cell(uint8_t(kMRCellAtom | (key ? kMRKeyAtom : 0)), k % n);
        cell(kMRCellAddPoint, 0, 0, 0, float(k % n) + 0.5f, -1.0f);
        cell(kMRCellAddFace, k % n, (k + 1) % n, gridPoints + k);
    }
    _ParsingInfo final{};
    final.m_points = build.m_points;
    final.m_faces = build.m_faces;
    final.m_materials = 1;
    _IndexMapper identity;
    return ok && writer.EndBuild(final, identity, nullptr) == more + 1 && TakeStream(writer, out);
}

}  // namespace mesh_testing
}  // namespace kelvane
