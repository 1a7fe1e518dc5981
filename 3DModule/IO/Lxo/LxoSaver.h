// LxoSaver: the writing side of the LXO export. An LxoWriter over the
// export's channel table that adds the writers of one converted mesh layer
// (LAYR, PNTS, POLS 'FACE', VMAD normals/colours/UVs, PTAG, mesh item and its
// transforms) and of one group locator, and ends the file with the render
// items and the materials.
#pragma once

#include <cstdint>

#include "3DModule/IO/Lxo/LxoGeomData.h"
#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriter.h"

namespace kelvane {

// The channels the export's items set; ten names come twice (202 entries).
extern const char* const s_channelNames[202];

// 'POLS' of type 'FACE' from polygon records: U2 vertex count, VX indexes.
class LxoPolygonsChunkEx : public LxoChunk {
public:
    explicit LxoPolygonsChunkEx(LxoWriteData* w) : LxoChunk(w, xFourCC("POLS")) {}
    // A polygon of 1,024 corners or more has no count word and is refused.
    LxResult Write(const LXtPolyData* polygons, uint32_t count);
};

// 'VMAD' from a layer's per-polygon values, polygons and vertices ascending.
class LxoVertexMapDiscChunkEx : public LxoChunk {
public:
    explicit LxoVertexMapDiscChunkEx(LxoWriteData* w) : LxoChunk(w, xFourCC("VMAD")) {}
    template <int N>
    LxResult Write(const LXtLayerData_t<N>& layer, LXtID4 type, const char* name);
};

// A "groupLocator" item.
class LxoGroupItemChunkEx : public LxoChunk {
public:
    explicit LxoGroupItemChunkEx(LxoWriteData* w) : LxoChunk(w, xFourCC("ITEM")) {}
    LxResult Write(uint32_t layerIndex, const char* name, uint32_t parentItem);
};

class LxoSaver : public LxoWriter {
public:
    explicit LxoSaver(const char* path);

    // Render items with the default settings (short form), then the materials.
    LxResult EndFile();
    // Enters the material's tag, and a copy of it (UV map count 0) unless the
    // table has one of that name; the table's material.
    LXtMaterial* AddMaterial(const LXtMaterial& material);
    LxResult WriteGeomData(const char* name, const LXtGeomData& geometry, const float position[3],
                           const float rotation[3], const float scale[3], uint32_t parentItem);
    // The geometry chunks of one layer after its 'LAYR': PNTS, POLS, the
    // first NORM and RGBA 'VMAD', PTAG of the tagged polygons, every TXUV 'VMAD'.
    LxResult WriteLayerGeometry(const LXtGeomData& geometry);
    void WriteGroup(const char* name, const float position[3], const float rotation[3], const float scale[3],
                    uint32_t parentItem);

    int32_t LastItemId() const { return m_lastItemId; }

private:
    LxResult WriteTransforms(const float position[3], const float rotation[3], const float scale[3]);

    int32_t m_lastItemId = 0;
};

}  // namespace kelvane
