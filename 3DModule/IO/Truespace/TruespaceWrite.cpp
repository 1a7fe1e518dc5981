#include <cmath>
#include <cstring>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Truespace/TruespaceIo.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Export flag words: vertex colours removed, patches made polygons, one
// global UVW channel per object (forced); UVW generated where maps need it
// (default).
constexpr uint32_t kForcedExportFlags = 0x44020;
constexpr uint32_t kDefaultExportFlags = 0x20000;

constexpr double kPi = 3.14159265358979323846;
// A u16 length cannot say more.
constexpr int kLongestString = 65535;

// A smoothing angle in radians as the byte of whole degrees, truncated. A
// whole number of degrees read into a float comes back a hair below itself
// (40 as 39.999998): that hair is not a degree less.
uint8_t wholeDegrees(float radians) {
    double const degrees = double(radians) * 180.0 / kPi + 1e-4;
    return degrees <= 0.0 || !(degrees == degrees) ? 0 : degrees >= 255.0 ? 255 : uint8_t(degrees);
}

}  // namespace

void CTruespaceIo::SaveDefaultOptions(CSceneExportOptions& options) {
    options.forcedFlags = kForcedExportFlags;
    options.defaultFlags = kDefaultExportFlags;
}

void CTruespaceIo::Put(void const* bytes, size_t n) {
    m_output.Put(bytes, n);
}

void CTruespaceIo::WriteHeader() {
    std::memset(m_fileHeader, 0, sizeof m_fileHeader);
    std::memcpy(m_fileHeader, "Caligari ", 9);
    std::memcpy(m_fileHeader + 9, "V00.01", 6);
    m_fileHeader[15] = 'B';
    std::memcpy(m_fileHeader + 16, "LH", 2);
    m_fileHeader[31] = 0x0A;
    Put(m_fileHeader, sizeof m_fileHeader);
}

int CTruespaceIo::BeginWriteChunk(char const* type, int parentID, uint16_t major, uint16_t minor) {
    Put(type, 4);
    PutValue(major);
    PutValue(minor);
    int const id = m_nextChunkID++;
    PutValue(uint32_t(id));
    PutValue(uint32_t(parentID));
    m_chunkStart = m_output.Size();
    PutValue(uint32_t(0));
    return id;
}

void CTruespaceIo::EndWriteChunk() {
    if (!m_output.PatchSize(m_chunkStart, m_output.Size() - 4 - m_chunkStart, 4, false))
        m_chunkTooLarge = true;
}

void CTruespaceIo::WriteString(CXTString<char> const& text) {
    // A longer string is cut before a character the cut would split, so
    // that what is written stays UTF-8.
    int const length = xUTF8LeftLength(text.GetString(), text.GetLength(), kLongestString);
    PutValue(uint16_t(length));
    Put(text.GetString(), size_t(length));
}

void CTruespaceIo::WriteName(CXTString<char> const& name) {
    PutValue(m_nameCounter);
    WriteString(name);
    ++m_nameCounter;
}

void CTruespaceIo::WriteAxes() {
    float const axes[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    Put(axes, sizeof axes);
}

void CTruespaceIo::WritePosition(C4x4TMatrix<float> const& transform) {
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            PutValue(transform.m[row][column]);
}

int CTruespaceIo::GetParentID(C3DSceneNode* node) {
    C3DSceneNode* const parent = C3DScene::GetParent(node);
    int id = 0;
    if (parent)
        m_writtenIDs.Find(parent, id);
    return id;
}

void CTruespaceIo::WriteGroup(C3DSceneNode* node) {
    int const id = BeginWriteChunk("Grou", GetParentID(node), 0, 1);
    m_writtenIDs.Insert(node, id);
    C4x4TMatrix<float> transform;
    node->GetNodeTM(m_scene->GetCurrentTime(), transform, true);
    WriteName(node->GetName());
    WriteAxes();
    WritePosition(transform);
    EndWriteChunk();
}

void CTruespaceIo::WriteObject(C3DSceneNode* node, C3DGeomObject* object) {
    ++m_meshesWritten;
    int const id = BeginWriteChunk("PolH", GetParentID(node), 0, 4);
    m_writtenIDs.Insert(node, id);
    C4x4TMatrix<float> transform;
    node->GetNodeTM(m_scene->GetCurrentTime(), transform, true);
    WriteName(node->GetName());
    WriteAxes();
    WritePosition(transform);
    WritePoints(object);
    WriteUVPoints(object);
    WriteFaces(object, id);
    EndWriteChunk();
}

void CTruespaceIo::WriteBaseObject(C3DSceneNode* node, C3DBaseObject* object) {
    if (!object || object->IsFlagSet(kObjectEmpty))
        return;
    if (object->GetKindOf() == kObjectGroup)
        WriteGroup(node);
    else if (object->GetKindOf() == kObjectPolygon || object->GetKindOf() == kObjectPatch)
        WriteObject(node, ObjectCast<C3DGeomObject>(object));
}

void CTruespaceIo::WritePoints(C3DGeomObject* object) {
    C3DPointList* const points = object ? object->GetPointList() : nullptr;
    int const count = points ? points->GetCount() : 0;
    PutValue(uint32_t(count));
    for (int i = 0; i < count; ++i) {
        C3DTPoint<float> const& point = (*points)[i];
        PutValue(point.x);
        PutValue(point.y);
        PutValue(point.z);
    }
}

namespace {

// The object's global UVW channel lists, or nulls.
bool globalUVs(C3DGeomObject* object, CUVWFaceList*& faces, CUVWPointList*& points) {
    faces = nullptr;
    points = nullptr;
    CDependentChannels* const channels = object ? object->GetChannels() : nullptr;
    return channels && channels->GetUVWChannelByID(object->GetGlobalUVWChannel(), faces, points) && points;
}

}  // namespace

void CTruespaceIo::WriteUVPoints(C3DGeomObject* object) {
    CUVWFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    if (!globalUVs(object, faces, points) || points->GetCount() == 0) {
        // Every corner names a UV index, 0 without UVs: one UV at the origin
        // gives that index an entry, as readers check indexes against the
        // count (and drop the mesh when one is past it). Our reader takes
        // this lone origin UV for no UVs at all.
        PutValue(uint32_t(1));
        PutValue(0.0f);
        PutValue(0.0f);
        return;
    }
    PutValue(uint32_t(points->GetCount()));
    for (int i = 0; i < points->GetCount(); ++i) {
        CUVWPoint const& uv = (*points)[i];
        PutValue(uv.u);
        PutValue(-uv.v);
    }
}

void CTruespaceIo::WriteFaces(C3DGeomObject* object, int chunkID) {
    C3DFaceList* const faces = object ? object->GetFaceList() : nullptr;
    CUVWFaceList* uvFaces = nullptr;
    CUVWPointList* uvPoints = nullptr;
    if (!globalUVs(object, uvFaces, uvPoints) || uvPoints->GetCount() == 0)
        uvFaces = nullptr;
    int const faceCount = faces ? faces->GetSize() : 0;
    // A corner count is a u16: a larger face cannot be written.
    uint32_t written = 0;
    for (int i = 0; i < faceCount; ++i) {
        int count = 0;
        faces->GetFaceIndexes(unsigned(i), count);
        written += count <= 0xFFFF ? 1u : 0u;
    }
    PutValue(written);

    CHashMap<unsigned int, unsigned int, uint16_t> localIndexes;
    uint16_t nextLocal = 1;
    for (int i = 0; i < faceCount; ++i) {
        int count = 0;
        int const* const corners = faces->GetFaceIndexes(unsigned(i), count);
        if (count > 0xFFFF)
            continue;
        // UV indexes come from the channel face only when it is usable and
        // has as many corners as the face: never a read past either face.
        int const* uvCorners = nullptr;
        if (uvFaces && i < uvFaces->GetSize() && (uvFaces->GetFaceFlags(unsigned(i)) & 0x3u) == 0) {
            int uvCount = 0;
            int const* const candidate = uvFaces->GetFaceIndexes(unsigned(i), uvCount);
            if (uvCount == count)
                uvCorners = candidate;
        }
        unsigned int const* const record = faces->GetFaceProperties(unsigned(i));
        unsigned int const materialID = record ? record[1] : 0u;
        uint16_t local = 0;
        if (!localIndexes.Find(materialID, local)) {
            // A u16 gives 65536 local indexes (1 to 65535, then 0): one more
            // material would repeat an index, and its faces would read back
            // on the other material.
            if (localIndexes.GetCount() > 0xFFFF)
                m_localIndexesRepeat = true;
            local = nextLocal++;
            localIndexes.Insert(materialID, local);
        }
        PutValue(uint8_t(0));
        PutValue(uint16_t(count));
        PutValue(local);
        for (int c = count - 1; c >= 0; --c) {
            PutValue(int32_t(corners[c]));
            PutValue(int32_t(uvCorners ? uvCorners[c] : 0));
        }
    }

    bool sceneAngle = true;
    uint8_t const angle = wholeDegrees(object ? object->GetSmoothAngle(&sceneAngle) : 0.0f);
    for (unsigned int position = localIndexes.GetFirstPos(); position != kHashNoPosition;) {
        unsigned int materialID = 0;
        uint16_t local = 0;
        localIndexes.GetNext(position, materialID, local);
        _MatPair pair;
        pair.objectID = chunkID;
        pair.materialID = materialID;
        pair.localIndex = local;
        pair.smoothAngle = angle;
        // The angle is the material's in this format, and reading puts it
        // there: an object without an angle of its own writes its material's,
        // or a file read and written again would lose every material's angle
        // (faceted ones included) to the scene's.
        C3DMaterial const* const material = sceneAngle ? m_scene->GetMaterialByID(materialID) : nullptr;
        C3DFloatKey own(kKeySmoothAngle);
        if (material && material->Evaluate(0, own) && own.value != -1.0f)
            pair.smoothAngle = wholeDegrees(own.value);
        m_materialPairs.push_back(pair);
    }
}

void CTruespaceIo::WriteMaterial(C3DMaterial const& material, int parentID, uint16_t localIndex, uint8_t angle) {
    BeginWriteChunk("Mat1", parentID, 0, 6);
    PutValue(localIndex);
    PutValue(uint8_t('p'));
    PutValue(uint8_t('a'));
    PutValue(angle);
    CRGBColor const diffuse = material.GetDiffuseColor(0, false);
    PutValue(float(diffuse.red / 255.0));
    PutValue(float(diffuse.green / 255.0));
    PutValue(float(diffuse.blue / 255.0));
    PutValue(1.0f - material.GetTransparencyFactor(0));
    PutValue(material.GetAmbientFactor(0));
    PutValue(material.GetSpecularColor(0).GetLuminance());
    PutValue(material.GetSpecularFactor(0));
    PutValue(1.0f);
    if (CMaterialMap* const map = material.GetDiffuseMaps()) {
        CXTString<char> fileName;
        map->GetFileName(fileName);
        Put("t:", 2);
        PutValue(uint8_t(2));
        WriteString(fileName);
        float const placement[4] = {0.0f, 0.0f, 1.0f, 1.0f};
        Put(placement, sizeof placement);
    }
    EndWriteChunk();
}

void CTruespaceIo::WriteMaterials() {
    for (_MatPair const& pair : m_materialPairs)
        if (C3DMaterial const* const material = m_scene->GetMaterialByID(pair.materialID))
            WriteMaterial(*material, pair.objectID, pair.localIndex, pair.smoothAngle);
}

void CTruespaceIo::WriteScene() {
    m_writtenIDs.Insert(m_scene->GetRoot(), 0);
    C3DNodePos cursor = m_scene->GetFirstNode(0xFFFFFFFFu, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const node = m_scene->GetNextNode(object, cursor))
        if (object) {
            m_objectsOffered = true;
            WriteBaseObject(node, object);
        }
    WriteMaterials();
    BeginWriteChunk("END ", 0, 1, 0);
    EndWriteChunk();
}

bool CTruespaceIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    if (!scene)
        return false;
    ReplacingFile output(fileName, IsSilentMode(), kIoFileInMemory);
    if (!output.Open()) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return false;
    }
    IoFile& file = output.File();
    m_scene = scene;
    m_file = &file;
    m_output.Clear();
    // The chunk ids, name counter and material pairs start over for each
    // file: an I/O object keeps its parser between saves.
    m_nextChunkID = 1;
    m_chunkStart = 0;
    m_nameCounter = 1;
    m_materialPairs.clear();
    m_writtenIDs.Free();
    m_localIndexesRepeat = false;
    m_chunkTooLarge = false;
    m_objectsOffered = false;
    m_meshesWritten = 0;
    WriteHeader();
    WriteScene();
    // Refused: a mesh whose local indexes would repeat, a chunk of 4 GiB or
    // more (its u32 size would wrap), and a scene whose objects were all left
    // out (curves, lights, lone groups), as its file would hold no geometry
    // that any reader takes for the scene.
    int32_t const refused = m_localIndexesRepeat || m_chunkTooLarge    ? kIoInvalidExportFile
                            : m_objectsOffered && m_meshesWritten == 0 ? kIoNothingToExport
                                                                       : kIoSuccess;
    if (refused != kIoSuccess) {
        m_output.Release();
        m_file = nullptr;
        m_scene = nullptr;
        SetIoResult(m_owner, refused, &options, IoLogInfo::error);
        return false;
    }
    // A write or close that fails is reported, not taken for success.
    int32_t const written = output.CommitBytes(m_output.Data(), m_output.Size());
    m_output.Release();
    m_file = nullptr;
    m_scene = nullptr;
    if (written != kIoSuccess) {
        SetIoResult(m_owner, written, &options, IoLogInfo::error);
        return false;
    }
    return true;
}

}  // namespace kelvane
