// CWavefrontIo: the built-in parser of Wavefront OBJ geometry with its MTL
// material libraries. Reading runs two passes over the text into a WFModel
// (count, then fill, so every list is sized once), reads the libraries named
// by "mtllib", and turns each OBJ group into one polymesh node of a new scene.
// Writing (WavefrontWrite.cpp) puts one OBJ file and one MTL file beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "3DModule/Io3dmgr.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class C3DBaseObject;
class C3DScene;
class C3DSceneNode;
class CSceneExportOptions;
class CSceneImportOptions;
class IoFile;
class WFModel;
class WFTextReader;

// One "newmtl" of a library, with the values a material has before any
// statement changes it.
struct KELVANE_API WFMaterial {
    CXTString<char> m_name;
    CXTString<char> m_diffuseMap;                        // map_Kd, options included
    float m_diffuse[4] = {0.8f, 0.8f, 0.8f, 1.0f};       // Kd; alpha never read
    float m_ambient[4] = {0.2f, 0.2f, 0.2f, 1.0f};       // Ka
    float m_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};      // Ks
    float m_unused[4] = {0.0f, 0.0f, 0.0f, 0.0f};        // read by nothing
    float m_shininess = 0.0f;                            // Ns / 1000
    float m_dissolve = 1.0f;                             // 1 opaque, 0 clear
    int m_dissolveSeen = 0;                              // a "d" set the dissolve
};

// The OBJ indexes of every face of one kind (vertex, UV or normal), face
// after face. Faces are filled strictly in order, so the entries sit packed
// in one index array with a start offset per face. A relative index (below 1)
// is stored resolved against the model's running counter of its kind; one
// that names no element (0, or before the first) is stored as 0, which the
// conversion reports as a bad index.
class KELVANE_API WFPolygon {
public:
    WFPolygon() = default;
    ~WFPolygon();
    WFPolygon(WFPolygon const&) = delete;
    WFPolygon& operator=(WFPolygon const&) = delete;

    // Room for faces entries and corners indexes (more indexes grow the
    // array; more faces are refused). Throws CXMemoryException.
    void Init(size_t faces, size_t corners);
    void Free();
    // Begins entry face, which must be the next one; false when it is
    // beyond the counted faces.
    bool BeginEntry(size_t face) {
        if (!m_starts || face != m_filled || face >= m_faceCapacity)
            return false;
        m_starts[face] = m_starts[face + 1] = static_cast<uint32_t>(m_indexCount);
        ++m_filled;
        return true;
    }
    // Appends an index to the entry being filled (face); an index below 1 is
    // resolved against counter. Index 0, and a relative index before the
    // first element, name nothing: stored as 0, a bad index. False when no
    // more indexes fit.
    bool AddIndex(size_t face, long long index, int counter) {
        if (face + 1 != m_filled || (m_indexCount == m_indexCapacity && !GrowIndexes()))
            return false;
        long long resolved = index >= 1 ? index : index == 0 ? 0 : index + counter;
        resolved = resolved < 0 ? 0 : resolved > 0x7FFFFFFF ? 0x7FFFFFFF : resolved;
        m_indexes[m_indexCount++] = static_cast<int>(resolved);
        m_starts[face + 1] = static_cast<uint32_t>(m_indexCount);
        return true;
    }
    // AddIndex with the model's running counter of the kind.
    inline bool AddVertex(size_t face, long long index, WFModel const& model);
    inline bool AddUVW(size_t face, long long index, WFModel const& model);
    inline bool AddNormal(size_t face, long long index, WFModel const& model);
    // The entry's index count, 0 beyond the last entry.
    size_t GetSize(size_t face) const;
    // The entry's indexes, null when empty or beyond the last entry.
    int const* GetData(size_t face) const;
    // Entries filled so far.
    size_t GetFilledCount() const { return m_filled; }
    size_t GetFaceCapacity() const { return m_faceCapacity; }
    bool IsAllocated() const { return m_starts != nullptr; }
    // Gives back the spare room of the index array.
    void FreeExtra();
    // Bytes held.
    size_t GetMemorySize() const;

private:
    // Room for more indexes (half as many again); false at the 32-bit limit.
    bool GrowIndexes();

    // Offsets are 32-bit to halve their memory; the index count is held
    // below 2^32 (AddIndex refuses more).
    int* m_indexes = nullptr;
    size_t m_indexCount = 0;
    size_t m_indexCapacity = 0;
    uint32_t* m_starts = nullptr;  // m_faceCapacity + 1 offsets
    size_t m_faceCapacity = 0;
    size_t m_filled = 0;  // entries begun
};

// The vertex indexes plus one material index per face (-1: none).
class KELVANE_API WFPolygon2 : public WFPolygon {
public:
    void Init(size_t faces, size_t corners);
    void Free();
    CXArray<int, int> m_materials;
};

// One OBJ group: its faces in file order, each with its index in the
// model and its UV-face and normal-face index (-1: none).
struct KELVANE_API WFGroup {
    CXTString<char> m_name;
    CXArray<int, int> m_faces;
    CXArray<int, int> m_uvFaces;
    CXArray<int, int> m_normalFaces;
    int m_filled = 0;   // faces recorded by the filling pass
    int m_counted = 0;  // faces seen by the counting pass
    WFGroup* m_next = nullptr;
};

// The OBJ file between the two passes and the conversion. Coordinate
// arrays are 1-based: element 0 stays zero.
class KELVANE_API WFModel {
public:
    explicit WFModel(CXTString<char> const& path);
    ~WFModel();
    WFModel(WFModel const&) = delete;
    WFModel& operator=(WFModel const&) = delete;

    // Trims the three index collections.
    void FreeExtra();
    // Frees the coordinates, the index collections, the materials and the
    // groups.
    void Free();

    CHashMap<CXTString<char>, CXTString<char> const&, int> m_materialMap;
    CXTString<char> m_path;
    CXTString<char> m_second;  // kept for symmetry; read by nothing
    size_t m_vertexCount = 0;
    float* m_vertices = nullptr;  // 3 per vertex
    size_t m_normalCount = 0;
    float* m_normals = nullptr;  // 3 per normal
    size_t m_uvCount = 0;
    float* m_uvs = nullptr;  // 2 per UV
    size_t m_faceCount = 0;
    WFPolygon2 m_vertexFaces;
    WFPolygon m_uvFaces;
    WFPolygon m_normalFaces;
    int m_materialCount = 0;
    WFMaterial* m_materials = nullptr;
    int m_materialRoom = 0;  // materials the array has room for
    int m_groupCount = 0;
    WFGroup* m_groups = nullptr;  // the group made last first
    // 1-based index the next element of each kind gets in the filling pass.
    int m_vertexCounter = 1;
    int m_normalCounter = 1;
    int m_uvCounter = 1;

    // Corners each index collection is first sized for (3 per face).
    size_t m_cornerRoom = 0;
    // The libraries already read: each is read once per file.
    CHashMap<CXTString<char>, CXTString<char> const&, int> m_libraries;
    // Group lookup by name (the list alone would make many groups quadratic).
    CHashMap<CXTString<char>, CXTString<char> const&, WFGroup*> m_groupIndex;
};

inline bool WFPolygon::AddVertex(size_t face, long long index, WFModel const& model) {
    return AddIndex(face, index, model.m_vertexCounter);
}
inline bool WFPolygon::AddUVW(size_t face, long long index, WFModel const& model) {
    return AddIndex(face, index, model.m_uvCounter);
}
inline bool WFPolygon::AddNormal(size_t face, long long index, WFModel const& model) {
    return AddIndex(face, index, model.m_normalCounter);
}

class KELVANE_API CWavefrontIo : public C3DParser {
public:
    explicit CWavefrontIo(CFileIo& owner);
    ~CWavefrontIo() override;

    // Reading (WavefrontRead.cpp): a new scene, or null with the result code
    // in the owner.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;
    // Writing (WavefrontWrite.cpp).
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    // ---- read side ------------------------------------------------------------------
    // Read, once its want of memory is taken care of.
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    bool FirstPass(WFModel& model);
    bool SecondPass(WFModel& model);
    // The text after "mtllib"; every library it names is read once. True.
    bool ReadMaterialsLibrary(WFModel& model, CXTString<char> const& text);
    // One logical line ('\' continuations joined, blanks trimmed); false at
    // the end of the file.
    bool ReadString(WFTextReader& file, CXTString<char>& line);
    WFGroup* AddGroup(WFModel& model, CXTString<char> const& name);
    WFGroup* FindGroup(WFModel& model, CXTString<char> const& name);
    int FindMaterial(WFModel& model, CXTString<char> const& name);
    C3DScene* ConvertModelToScene(WFModel* model);

    // ---- write side -----------------------------------------------------------------
    // False for objects flagged empty, groups and curves.
    bool IsValidNode(C3DSceneNode* node, C3DBaseObject* object);

protected:
    C3DScene* m_scene = nullptr;          // built (read) or written (save)
    IoFile* m_outputFile = nullptr;       // write side
    WFTextReader* m_inputFile = nullptr;  // read side, during Read
    CSceneImportOptions* m_loadOptions = nullptr;
    CSceneExportOptions* m_saveOptions = nullptr;
};

// Orders two unsigned material IDs (the second member of the writer's
// face/material pairs): -1, 0 or 1.
KELVANE_API int CompareMaterial(void const* a, void const* b);

}  // namespace kelvane
