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

}  // namespace mesh_testing
}  // namespace kelvane
