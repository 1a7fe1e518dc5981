// LxoSaver and its chunk writers.
#include "3DModule/IO/Lxo/LxoSaver.h"

#include <cstring>
#include <vector>

#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

// Turns converted meshes and groups into LXO chunks that go out one after another through the
// LxoWriter base. A mesh passes through WriteGeomData as its layer chunk, then its geometry, then
// its mesh item, then three transform items, while a group is a locator item followed by the same
// transforms. The steps share m_status, which stops a sequence at its first failure,
// m_itemCounter, which numbers the items, and m_lastItemId, which tells the transforms what they
// belong to. The channel table goes to the base with its length written out as 202, so both must
// change together.
const char* const s_channelNames[202] = {
    "ambColor", "ambRad", "rayThresh", "rayShadow", "reflDepth", "refrDepth", "globRays", "globLimit",
    "globEnable", "globSuper", "globRange", "irrRays", "irrVals", "irrCache", "irrRate", "irrRatio", "irrGrads",
    "globCaus", "globSubs", "dispEnable", "dispRate", "dispRatio", "edgeMin", "dispSmooth", "causEnable",
    "causTotal", "causLocal", "aa", "aaFilter", "resX", "resY", "fineRate", "fineThresh", "bucketX", "bucketY",
    "bloom", "bloomRad", "bloomThr", "clamp", "depthMax", "filename", "format", "gamma", "occlRange", "occlRays",
    "toneAmt", "white", "time", "sceneS", "sceneE", "currentS", "currentE", "timeSys", "fps", "drawSize",
    "projType", "focalLen", "focusDist", "offsetX", "offsetY", "fStop", "apertureX", "apertureY", "distort",
    "enable", "opacity", "blend", "invert", "effect", "projType", "projAxis", "tileU", "tileV", "wrapU", "wrapV",
    "min", "max", "alpha", "redInv", "greenInv", "blueInv", "fogColor", "shadeRate", "dirMult", "indMult",
    "indSat", "indType", "shadCast", "shadRecv", "visInd", "visCam", "visRefl", "visRefr", "dblSided",
    "physical", "diffAmt", "diffCol", "bump", "specAmt", "specFres", "rough", "specCol", "reflAmt", "reflFres",
    "reflRays", "coatAmt", "reflType", "reflCol", "reflBlur", "tranAmt", "refIndex", "tranCol", "subsAmt",
    "subsDist", "disperse", "subsCol", "sameSurf", "radiance", "lumiCol", "exitCol", "aniso", "tranRays",
    "tranRough", "tranDist", "subsSmps", "subsPhase", "displace", "dist", "length", "width", "flex",
    "growthJitter", "posJitter", "sclJitter", "nrmJitter", "maxSegment", "bumpAmp", "density", "display",
    "curls", "clumps", "clumpSize", "taper", "type", "adaptive", "furOnly", "guides", "tanShade", "guideRange",
    "guideLength", "rootBend", "stripRot", "yOffset", "rate", "angle", "guideBlend", "seed", "autoFade",
    "skyExp", "gndExp", "render", "visible", "dissolve", "curves", "blend", "type", "pos", "order", "rot",
    "radiance", "fast", "samples", "shadType", "cone", "edge", "base", "height", "radius", "volumetrics",
    "vsamples", "vrad", "width", "height", "filename", "azimuth", "clamp", "day", "haze", "lat", "lon", "north",
    "spread", "sunPos", "time", "timeZone", "scattering", "scatteringColor", "density", "attenuate", "shift",
    "normalize", "disc"};

namespace {

constexpr uint32_t kMaxPolygonCorners = 1023;  // the U2 count word keeps 10 bits for it
constexpr uint32_t kMeshLayerColor = 0xC8C8C8FF;

}  // namespace

// A failure already in m_status skips the remaining writes. With a count of 0 the chunk holds just
// its type word.
LxResult LxoPolygonsChunkEx::Write(const LXtPolyData* polygons, uint32_t count) {
    const LXtID4 type = xFourCC("FACE");
    if (m_status == kLxoOk)
        m_status = m_writer->WriteLongs(&type, 1);
    for (uint32_t i = 0; i < count && m_status == kLxoOk; ++i) {
        const LXtPolyData& polygon = polygons[i];
        // The test comes before the count word is written: 1023 (0x3FF) fills all 10 bits and
        // passes, 1024 (0x400) needs an eleventh and ends the call with the chunk unfinished.
        if (polygon.count > kMaxPolygonCorners)
            return m_status = kLxoBadValueType;
        m_status = m_writer->WriteShorts(&polygon.count, 1);
        if (m_status == kLxoOk)
            m_status = m_writer->WriteIndexes(polygon.indices, polygon.count);
    }
    return Finish();
}

// Each record is a vertex index, a polygon index and N floats. For N = 2, vertex 7 of polygon 3
// gives 7, 3, u, v. The layer's nested maps are keyed the other way round, polygon first, so the
// two keys are swapped on writing.
template <int N>
LxResult LxoVertexMapDiscChunkEx::Write(const LXtLayerData_t<N>& layer, LXtID4 type, const char* name) {
    // WriteShorts reads through a pointer and a template argument has no address, hence the
    // variable.
    const uint16_t dimension = N;
    if (m_status == kLxoOk)
        m_status = m_writer->WriteLongs(&type, 1);
    if (m_status == kLxoOk)
        m_status = m_writer->WriteShorts(&dimension, 1);
    if (m_status == kLxoOk)
        m_status = m_writer->WriteString(name);
    for (const auto& polygon : layer.discontinuous)
        for (const auto& corner : polygon.second) {
            if (m_status == kLxoOk)
                m_status = m_writer->WriteIndex(corner.first);
            if (m_status == kLxoOk)
                m_status = m_writer->WriteIndex(polygon.first);
            if (m_status == kLxoOk)
                m_status = m_writer->WriteFloats(corner.second.value, N);
            // Leaves both loops at once; a break would end just the inner one and go on to the
            // next polygon.
            if (m_status != kLxoOk)
                return m_status;
        }
    return Finish();
}

// The template's body is visible in this source file alone, so a caller elsewhere links only
// against the sizes instantiated here: 2 for UVs, 3 for normals, 4 for colours.
template LxResult LxoVertexMapDiscChunkEx::Write<2>(const LXtLayerData_t<2>&, LXtID4, const char*);
template LxResult LxoVertexMapDiscChunkEx::Write<3>(const LXtLayerData_t<3>&, LXtID4, const char*);
template LxResult LxoVertexMapDiscChunkEx::Write<4>(const LXtLayerData_t<4>&, LXtID4, const char*);

// The layer and link subchunks go through the same writer before Finish, which places them inside
// this ITEM chunk. Both links, "parent" and "particle", point at parentItem.
LxResult LxoGroupItemChunkEx::Write(uint32_t layerIndex, const char* name, uint32_t parentItem) {
    if (m_status == kLxoOk)
        m_status = m_writer->WriteItemHeader("groupLocator", name, 0);
    if (m_status == kLxoOk)
        m_status = LxoLayerSubChunk(m_writer).Write(layerIndex, 5, kMeshLayerColor);
    if (m_status == kLxoOk)
        m_status = LxoLinkSubChunk(m_writer).Write("parent", parentItem, 0);
    if (m_status == kLxoOk)
        m_status = LxoLinkSubChunk(m_writer).Write("particle", parentItem, 0);
    return Finish();
}

// When the file is not valid, m_lastItemId keeps its initial 0; otherwise it starts at -2, meaning
// no item has been written yet.
LxoSaver::LxoSaver(const char* path) : LxoWriter(path, s_channelNames, 202) {
    if (IsLxoValid())
        m_lastItemId = -2;
}

LxResult LxoSaver::EndFile() {
    LXtRenderSettings settings;
    settings.Init();
    return WriteRenderItems(settings, 0xFFFFFFFF, true);
}

// Materials are told apart by name alone: a second one with the same name but other settings
// leaves the first unchanged. The returned pointer addresses the table's own entry, so what the
// caller changes through it changes the stored material.
LXtMaterial* LxoSaver::AddMaterial(const LXtMaterial& material) {
    AddMaterialTag(material.name);
    auto found = m_materials.find(material.name);
    if (found == m_materials.end()) {
        LXtMaterial copy = material;
        copy.uvMapCount = 0;
        found = m_materials.emplace(material.name, copy).first;
    }
    return &found->second;
}

// Needs m_lastItemId to hold the owning item already. The first write overwrites m_status, so
// callers must deal with an earlier failure before they come here.
LxResult LxoSaver::WriteTransforms(const float position[3], const float rotation[3], const float scale[3]) {
    const uint32_t item = uint32_t(m_lastItemId);
    m_status = LxoTranslationItemChunk(this).Write(item, 0, position, nullptr);
    if (m_status == kLxoOk)
        m_status = LxoRotationItemChunk(this).Write(item, 0, rotation, nullptr, "zxy");
    if (m_status == kLxoOk)
        m_status = LxoScaleItemChunk(this).Write(item, 0, scale, nullptr);
    return m_status;
}

LxResult LxoSaver::WriteGeomData(const char* name, const LXtGeomData& g, const float position[3],
                                 const float rotation[3], const float scale[3], uint32_t parentItem) {
    // Until the mesh item is written, LastItemId() gives -2, so a failure before that point does
    // not leave the previous mesh's id behind.
    m_lastItemId = -2;
    uint32_t layerIndex = 0;
    if ((m_status = NextLayerIndex(layerIndex)) != kLxoOk)
        return m_status;
    // The layer precedes its mesh item in the file and must name it in advance: with the counter
    // at 4 it refers to item 5, the number the mesh item then takes. No other item may be written
    // between the two.
    LXtLayerChunk layer(uint16_t(layerIndex), m_itemCounter + 1);
    // A name longer than the field is cut before a character it would
    // split, so that the layer's name stays UTF-8.
    const char* const layerName = name ? name : "";
    // One byte of the field is held back for the closing zero.
    const size_t nameLength = size_t(xUTF8LeftLength(layerName, int(std::strlen(layerName)), int(sizeof layer.name) - 1));
    std::memcpy(layer.name, layerName, nameLength);
    layer.name[nameLength] = 0;
    for (int i = 0; i < 3; ++i)
        layer.pivot[i] = g.pivot[i];
    if ((m_status = LxoLayerChunk(this).Write(layer)) != kLxoOk)
        return m_status;
    if ((m_status = WriteLayerGeometry(g)) != kLxoOk)
        return m_status;
    // The item gets the name as passed in, not the shortened copy in the layer.
    if ((m_status = LxoMeshItemChunk(this).Write(0, name, parentItem)) != kLxoOk)
        return m_status;
    m_lastItemId = int32_t(m_itemCounter);
    return WriteTransforms(position, rotation, scale);
}

// LxoUpdater calls this as well, after a layer chunk of its own, so nothing here writes items or
// touches m_lastItemId.
LxResult LxoSaver::WriteLayerGeometry(const LXtGeomData& g) {
    if ((m_status = LxoPointsChunk(this).Write(g.points, g.pointCount)) != kLxoOk)
        return m_status;
    if ((m_status = LxoPolygonsChunkEx(this).Write(g.polygons, g.polygonCount)) != kLxoOk)
        return m_status;
    if (g.normalLayers.GetSize() > 0) {
        const LXtLayerData_t<3>& normals = *g.normalLayers[0];
        if ((m_status = LxoVertexMapDiscChunkEx(this).Write(normals, xFourCC("NORM"), normals.name)) !=
            kLxoOk)
            return m_status;
    }
    if (g.colorLayers.GetSize() > 0) {
        const LXtLayerData_t<4>& colors = *g.colorLayers[0];
        if ((m_status = LxoVertexMapDiscChunkEx(this).Write(colors, xFourCC("RGBA"), colors.name)) !=
            kLxoOk)
            return m_status;
    }
    {
        LxoPolyTagChunk tags(this);
        m_status = tags.WriteType(xFourCC("MATR"));
        // Entries pair a polygon's position in g.polygons with its tag, so the order must match
        // the POLS chunk. A tag of -2 means untagged and gets no entry: tags 0, -2, 1 give (0, 0)
        // and (2, 1).
        for (uint32_t i = 0; i < g.polygonCount && m_status == kLxoOk; ++i)
            if (g.polygons[i].tag != -2)
                m_status = tags.Write(i, uint16_t(g.polygons[i].tag));
        if (m_status == kLxoOk)
            m_status = tags.CloseChunk();
        if (m_status != kLxoOk)
            return m_status;
    }
    for (int i = 0; i < g.uvLayers.GetSize(); ++i) {
        const LXtLayerData_t<2>& uv = *g.uvLayers[i];
        if ((m_status = LxoVertexMapDiscChunkEx(this).Write(uv, xFourCC("TXUV"), uv.name)) != kLxoOk)
            return m_status;
    }
    return m_status;
}

// Returns nothing, so a failure shows only in m_status. If the locator itself fails, m_lastItemId
// keeps the id of the item before it.
void LxoSaver::WriteGroup(const char* name, const float position[3], const float rotation[3], const float scale[3],
                          uint32_t parentItem) {
    m_status = LxoGroupItemChunkEx(this).Write(0, name, parentItem);
    if (m_status != kLxoOk)
        return;
    // Must come before WriteTransforms, which would otherwise attach the transforms to the
    // previous item.
    m_lastItemId = int32_t(m_itemCounter);
    WriteTransforms(position, rotation, scale);
}

}  // namespace kelvane
