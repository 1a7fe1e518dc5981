// C3DStudioIo: the parser of 3D Studio chunk files (".3ds"). The reader walks
// the whole chunk tree and keeps triangle meshes with their material groups
// and one UV set, 2D shape polylines, materials with a diffuse and an
// opacity map, the master scale and the keyframer's node hierarchy; every
// other chunk is stepped over by its length. The writer (3DStudioWrite.cpp)
// puts out triangle meshes, materials with a diffuse map, the master scale
// and a keyframer node per mesh, patch or group with its tracks.
//
// A chunk is u16 id, u32 length (its 6-byte header and children included),
// its data, then its children; all numbers little-endian.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/ByteOutput.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

class C3DGeomObject;
class C3DMaterial;
class C3DPointList;
class C3DFaceList;
class C3DSceneNode;
class CUVWChannel;

// Parameters of one map or mask of a material.
struct MapData {
    char fileName[64] = {};
    uint16_t tiling = 0;
    float uScale = 1.0f;
    float vScale = 1.0f;
    float uOffset = 0.0f;
    float vOffset = 0.0f;
    float rotationSin = 0.0f;
    float rotationCos = 1.0f;
    float blur = 0.0f;
    uint8_t colors[5][3] = {};
};

// One map slot: set as soon as its map or mask chunk is met.
struct Mapping {
    bool used = false;
    int16_t amount = 100;
    MapData map;
    MapData mask;
};

// A material while its chunk is read.
struct SMtl {
    static constexpr int kMapSlots = 8;
    char name[64] = {};
    uint8_t ambient[3] = {};
    uint8_t diffuse[3] = {};
    uint8_t specular[3] = {};
    int16_t transparency = 0;
    int16_t shininess = 50;
    Mapping* maps[kMapSlots] = {};
};

// What the mesh chunk writers hand each other: the node being written, the
// material of the group being written and the node's global transform.
struct WriteMeshInfo {
    C3DSceneNode* node = nullptr;
    C3DGeomObject* object = nullptr;
    C3DMaterial* material = nullptr;
    C4x4TMatrix<float> matrix;
    // The first triangle written for each face (-1 for a face left out).
    std::vector<int> firstTriangle;
    // The faces written, in order, grouped by front material: the faces of
    // the material whose group starts at materialStart[k] are
    // facesByMaterial[materialStart[k] .. materialStart[k + 1]), in face order.
    std::vector<int> facesByMaterial;
    std::unordered_map<unsigned int, size_t> materialGroup;
    std::vector<size_t> materialStart;
};

// One chunk header.
struct Chunk3DS {
    uint16_t id = 0;
    uint32_t length = 0;
};

class C3DStudioIo : public C3DParser {
public:
    explicit C3DStudioIo(CFileIo& owner);
    ~C3DStudioIo() override;

    // A new scene the caller owns, or null with the result set (-1 the file
    // cannot be opened, -3 bad data, -4 out of memory, -11 cancelled).
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;

    // Deepest nesting of containers read; deeper files are bad data.
    static constexpr int kMaxDepth = 64;

    // One chunk at the current position, header included; 1 or 0. The
    // destination receives a master scale value.
    int ReadChunk(void* destination);
    // Peeks at the next header; 0 when it cannot be read or does not fit.
    int ReadNextChunk(Chunk3DS& chunk);
    int SkipChunk();
    bool SkipRead(uint32_t count);
    int ReadMaterialChunk(void* destination);
    // One map parameter chunk (header already read, data of length bytes).
    bool ReadMapData(uint16_t id, uint32_t length, MapData& data);
    void AddMaterialToScene(SMtl const& material);

    // ---- writing (3DStudioWrite.cpp) ----
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    // False, with -1, when the file cannot be created or written.
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    // The chunk writers: 1 on success, 0 on failure. WriteChunk writes the
    // main and version chunks; WriteMeshChunk the editor's (data: a
    // WriteMeshInfo for the object chunks); WriteMaterialChunk a material
    // (data: the C3DMaterial) and its colour and percentage chunks;
    // WriteKFChunk the keyframer's (data: the C3DSceneNode for a node).
    int WriteChunk(uint16_t id);
    int WriteMeshChunk(uint16_t id, void* data);
    int WriteMaterialChunk(uint16_t id, void* data);
    int WriteKFChunk(uint16_t id, void* data);
    int WriteGeomObject(WriteMeshInfo& info);
    int WriteFaces(WriteMeshInfo& info);
    int WriteFaceMaterial(WriteMeshInfo& info);
    // The info's faces by front material, from its first triangles.
    void GroupFacesByMaterial(WriteMeshInfo& info);
    // Whether the mesh fits the format: at most 65535 points and fewer than
    // 65536 triangles (a quad gives two).
    bool VerifyNodeSize(C3DGeomObject* object);
    int WriteNodeKeyframes(C3DSceneNode* node);

    static Mapping* NewMapping();
    static void InitMappingValues(Mapping& mapping);
    static void ResetMapData(MapData& data);
    static void Init3DSMaterial(SMtl& material);
    static void Free3DSMaterial(SMtl& material);

private:
    // The read itself; Read frees what it built when memory is refused.
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    bool ReadBytes(void* out, uint32_t n);
    bool ReadU16(uint16_t& v) { return ReadBytes(&v, 2); }
    bool ReadCount(uint16_t& count, uint64_t end);
    bool ReadU32(uint32_t& v) { return ReadBytes(&v, 4); }
    bool ReadFloat(float& v) { return ReadBytes(&v, 4); }
    // A 0-ended string of at most 64 bytes within the limit.
    bool ReadName(char (&out)[64], uint64_t limit);
    // Reads children up to end; each through the member, depth counted.
    template <class F>
    bool ReadChildren(uint64_t end, F readChild);
    bool SkipChildren(uint64_t end);
    bool ReadContainer(uint16_t id, uint64_t end);
    bool ReadNamedObject(uint64_t end);
    bool ReadMesh(uint64_t end);
    bool ReadPoints(uint64_t end);
    bool ReadFaces(uint64_t end);
    bool ReadMaterialGroup(uint64_t end);
    bool ReadUVs(uint64_t end);
    bool ReadMeshMatrix(uint64_t end);
    bool ReadShapes(uint64_t end);
    bool ReadPolyline(uint64_t end);
    bool ReadMaterial(uint64_t end);
    bool ReadColor(uint64_t end, uint8_t (&out)[3]);
    bool ReadPercent(uint64_t end, int16_t& out);
    bool ReadMap(int slot, bool mask, uint64_t end);
    bool ReadKeyframer(uint64_t end);
    bool ReadObjectNode(uint64_t end);
    bool ReadNodeHeader(uint64_t end);
    bool ReadTrack(uint16_t id, uint64_t end);
    // The keys of the track into the list (the current node's own, or one
    // gathering the track apart); null: the keys are read and skipped.
    bool ReadTrackKeys(uint16_t id, uint64_t end, C3DKeyframable* list);
    static uint64_t trackKeyID(uint16_t track);
    void BuildMeshObject();
    void ClearMesh();
    void DropBadFaces();
    void PlaceNodes();
    void Cleanup();

    // Writing: a chunk's header with length 0, patched by EndChunk.
    size_t BeginChunk(uint16_t id);
    void EndChunk(size_t start);
    void Put(void const* data, size_t size) { m_out.Put(data, size); }
    template <class T>
    void PutValue(T value) {
        m_out.PutValue(value);
    }
    void PutString(char const* text);
    // The name written for a node's object, made and remembered on first use.
    CXTString<char> ObjectNameOf(C3DSceneNode* node);
    int WriteColorChunk(uint16_t id, unsigned char red, unsigned char green, unsigned char blue);
    int WriteGroupNode(C3DSceneNode* node, bool group);

    ByteOutput m_out;
    C3DScene* m_saveScene = nullptr;
    CXStringHashSet m_objectNames;
    CXStringHashSet m_materialNames;
    // Names are cut short: many objects or materials share a base.
    CUniqueNameHints m_objectNameHints;
    CUniqueNameHints m_materialNameHints;
    std::map<unsigned int, CXTString<char>> m_materialNameMap;
    std::map<C3DSceneNode const*, CXTString<char>> m_nodeNameMap;
    std::map<C3DSceneNode const*, uint16_t> m_nodeIdMap;
    uint16_t m_nodeIdCounter = 0;
    // What the keyframer section asks of a node's subtree, gathered in one
    // pass from the leaves up before it is written: the box of the points
    // below the node (those a parent's box takes in), whether a NaN lies in
    // one of the boxes, and whether a keyframer node lies below.
    struct SubtreeFacts {
        C3DTPoint<float> minimum;
        C3DTPoint<float> maximum;
        bool found = false;
        bool holdsNaN = false;
        bool holdsKeyframerNode = false;
    };
    void GatherSubtreeFacts();
    std::unordered_map<C3DSceneNode const*, SubtreeFacts> m_subtreeFacts;

    std::vector<uint8_t> m_data;
    uint64_t m_pos = 0;
    int m_depth = 0;
    CSceneImportOptions* m_options = nullptr;
    C3DScene* m_scene = nullptr;

    C3DPointList* m_points = nullptr;
    C3DFaceList* m_faces = nullptr;
    CUVWChannel* m_uvs = nullptr;
    C4x4TMatrix<float> m_meshMatrix;

    // The object nodes of one name, in file order (names may repeat), and
    // how many of them keyframer nodes have taken.
    struct NamedObjects {
        std::vector<C3DSceneNode*> nodes;
        size_t taken = 0;
    };
    std::map<std::string, NamedObjects> m_objectNodes;
    std::vector<C3DSceneNode*> m_nodes;
    static constexpr int kNoNodeId = -1;
    std::map<uint32_t, C3DSceneNode*> m_nodeIds;
    // Node to parent, in order of entry.
    std::vector<std::pair<C3DSceneNode*, C3DSceneNode*>> m_parents;
    // The nodes of m_parents, looked up once per keyframer node.
    std::unordered_set<C3DSceneNode*> m_parentKeys;
    C3DSceneNode* m_currentNode = nullptr;
    // The node id chunk's value, or kNoNodeId before one is read.
    int m_currentNodeId = kNoNodeId;
    int m_nodeCounter = -1;
    // A chunk's length did not fit its u32 field.
    bool m_chunkTooLarge = false;
    // More keyframer nodes than u16 node ids.
    bool m_nodeIdsRunOut = false;
    // Meshes the editor section wrote, and the names of the nodes whose
    // meshes it left out for holding more points or triangles than its u16
    // counts tell.
    int m_meshesWritten = 0;
    std::vector<CXTString<char> > m_meshesTooLarge;
    float m_pivot[3] = {};
    float m_shapeOrigin[2] = {};
    SMtl m_material;
    char m_objectName[64] = {};
};

}  // namespace kelvane
