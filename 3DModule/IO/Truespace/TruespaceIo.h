// CTruespaceIo: the parser of binary little-endian trueSpace scene files
// (".cob", ".scn"). The file is a 32-byte header and a flat list of 20-byte
// chunk headers with their payloads, linked into a tree by parent ids. The
// reader keeps groups, polygon meshes (or curves) with one UV set, materials
// with a diffuse map, hidden flags and the first key of the global rotate,
// move and scale channels; the writer produces exactly that subset.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "3DModule/4x4Matrix.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/ByteOutput.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DGeomObject;
class C3DMaterial;
class C3DSceneNode;
class IoFile;

// A material of one object: the chunk id of the owning "PolH" chunk and the
// local index its faces carry.
struct CTruespaceMaterialID {
    int32_t objectID = -1;
    int32_t localIndex = 0;
    uint32_t KeyValue() const { return (uint32_t(objectID) << 16) + uint32_t(localIndex); }
};

template <>
class CHashMethods<CTruespaceMaterialID> {
public:
    static uint32_t HashValue(CTruespaceMaterialID const& key) { return key.KeyValue() << 4; }
    // Both fields, not the key value: that keeps only the low 16 bits of the
    // id, so objects whose ids are 65536 apart would take each other's
    // materials.
    static bool IsEqual(CTruespaceMaterialID const& a, CTruespaceMaterialID const& b) {
        return a.objectID == b.objectID && a.localIndex == b.localIndex;
    }
};

class CTruespaceIo : public C3DParser {
public:
    // One (mesh, distinct material) pair to write as a "Mat1" chunk.
    struct _MatPair {
        int objectID = 0;
        unsigned int materialID = 0;
        uint16_t localIndex = 0;
        uint8_t smoothAngle = 0;
    };

    static constexpr int kFileHeaderSize = 32;
    static constexpr int kChunkHeaderSize = 20;
    // Fixed fields of a "Mat1" payload before its attribute list.
    static constexpr int kMaterialFixedSize = 37;

    explicit CTruespaceIo(CFileIo& owner);
    ~CTruespaceIo() override;

    // A new scene the caller owns, or null: -1 the file cannot be opened,
    // -3 bad data, -11 cancelled; an ASCII or big-endian file gives null
    // with no result so that another parser may try it.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;

    void SaveDefaultOptions(CSceneExportOptions& options) override;
    // False when the file cannot be created or written.
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

private:
    // ---- reading
    struct ChunkHeader {
        uint32_t type = 0;  // upper-cased, first byte most significant
        uint16_t major = 0;
        uint16_t minor = 0;
        uint32_t id = 0;
        uint32_t parentID = 0;
        uint32_t size = 0;
    };

    // Read, once its want of memory is taken care of.
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    bool ReadChunks();
    bool ReadGroup();
    bool ReadPOLH();
    void ReadMAT1(uint32_t size);
    void ReadChannel();
    int ReadString(CXTString<char>& out);
    int ReadName(CXTString<char>& out);
    void ReadLocalAxes(C4x4TMatrix<float>& axes);
    void ReadCurrentPosition(C4x4TMatrix<float>& position);
    void UpdateMaterials();
    // Puts the node under its parent with its position; the node is the
    // scene's, or freed when placing it fails.
    void PlaceNode(C3DSceneNode* node, C4x4TMatrix<float> const& position);
    C3DSceneNode* NodeOfChunk(uint32_t id) const;

    // Bounded reads of the current chunk's payload: a read past the payload
    // or the file reads nothing and answers false.
    bool ReadBytes(void* out, uint64_t n);
    bool Skip(uint64_t n);
    template <class T>
    bool ReadValue(T& value) {
        return ReadBytes(&value, sizeof value);
    }
    uint64_t Remaining() const { return m_pos < m_limit ? m_limit - m_pos : 0; }

    // ---- writing
    void WriteHeader();
    int BeginWriteChunk(char const* type, int parentID, uint16_t major, uint16_t minor);
    void EndWriteChunk();
    void WriteString(CXTString<char> const& text);
    void WriteName(CXTString<char> const& name);
    void WriteAxes();
    void WritePosition(C4x4TMatrix<float> const& transform);
    void WriteBaseObject(C3DSceneNode* node, C3DBaseObject* object);
    void WriteGroup(C3DSceneNode* node);
    void WriteObject(C3DSceneNode* node, C3DGeomObject* object);
    void WritePoints(C3DGeomObject* object);
    void WriteUVPoints(C3DGeomObject* object);
    void WriteFaces(C3DGeomObject* object, int chunkID);
    void WriteMaterials();
    void WriteMaterial(C3DMaterial const& material, int parentID, uint16_t localIndex, uint8_t angle);
    int GetParentID(C3DSceneNode* node);
    void WriteScene();
    void Put(void const* bytes, size_t n);
    template <class T>
    void PutValue(T value) {
        m_output.PutValue(value);
    }

    C3DScene* m_scene = nullptr;
    IoFile* m_file = nullptr;
    int m_nextChunkID = 1;
    size_t m_chunkStart = 0;  // where the open chunk's size field is
    uint16_t m_nameCounter = 1;
    std::vector<_MatPair> m_materialPairs;
    CHashMap<C3DSceneNode*, C3DSceneNode*, int> m_writtenIDs;
    CHashMap<C3DSceneNode*, C3DSceneNode*, C4x4TMatrix<float>> m_inversePositions;
    ChunkHeader m_chunk;
    CHashMap<C3DSceneNode*, C3DSceneNode*, int> m_readIDs;
    CHashMap<int, int, C3DSceneNode*> m_nodesByID;
    CHashMap<CTruespaceMaterialID, CTruespaceMaterialID const&, unsigned int> m_materialIDs;
    // Scene materials made by the read, by local index, diffuse colour and
    // diffuse map file: a new material can only equal one of its own group.
    std::unordered_map<std::string, std::vector<unsigned int>> m_materialsByLook;
    uint8_t m_fileHeader[kFileHeaderSize] = {};

    // The file being read (whole), and the read position and the end of
    // what the current chunk may read; the file being written.
    std::vector<uint8_t> m_data;
    uint64_t m_pos = 0;
    uint64_t m_limit = 0;
    ByteOutput m_output;
    // A mesh had more materials than its faces' u16 local indexes tell apart.
    bool m_localIndexesRepeat = false;
    // A chunk's size did not fit its u32 field.
    bool m_chunkTooLarge = false;
    // The scene offered objects, and how many of them were written as meshes.
    bool m_objectsOffered = false;
    int m_meshesWritten = 0;
};

}  // namespace kelvane
