// Writing of 3D Studio chunk files (see 3DStudioIo.h). The file is
// assembled in memory: each chunk's length is written as 0 and patched when
// the chunk ends, and the whole file goes out at close.
//
//   0x4D4D main
//     0x0002 version: u32 3
//     0x3D3D editor
//       0x3D3E mesh version: u32 3
//       0xAFFF material (per scene material)
//         0xA000 name (0-ended) / 0xA010, 0xA020, 0xA030 ambient, diffuse,
//         specular, each a 0x0011 and a 0x0012 (r, g, b u8, the same
//         bytes) / 0xA050 transparency, a 0x0031
//         (f32) / [0xA200 diffuse map: 0x0030 (i16 100), 0xA300 file name]
//       0x0100 master scale: f32
//       0x4000 named object (per mesh): name (0-ended)
//         0x4100 triangle mesh
//           0x4110 points: u16 n, n x 3 f32
//           [0x4140 UVs: u16 n, n x (f32 u, f32 -v)]
//           0x4160 matrix: 12 f32, column by column
//           0x4120 faces: u16 n, n x (u16 a, b, c, flags)
//             0x4130 material group: name (0-ended), u16 n, n x u16 triangle
//     0xB000 keyframer
//       0xB00A header: u16 5, "" (0-ended), u32 100
//       0xB008 segment: u32 0, u32 100
//       0xB009 current time: u32 0
//       0xB002 object node (per mesh, patch or group node, and a dummy per
//              other node that holds one of these)
//         0xB030 node id: u16
//         0xB010 header: name (0-ended), u16 0x4000, u16 0, u16 parent id
//         0xB013 pivot: 3 f32
//         [0xB011 instance name (0-ended), for a dummy]
//         0xB020 / 0xB021 / 0xB022 position, rotation and scale tracks:
//           u16 0, u32 first time, u32 last time, u32 n, per key: u32 time,
//           u16 spline flags, one f32 per flag, the value (rotation: f32
//           angle, axis x, y, z, the turn since the key before)
//         [0xB014 bounding box: 6 f32, for a dummy]
#include <algorithm>
#include <cmath>
#include <cstring>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/IO/3DS/3DStudioChunks.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/NewellNormal.h"
#include "3DModule/Quaternion.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

using namespace chunk3ds;  // the chunk ids read as plain names

// Export defaults of the format.
constexpr uint32_t kForcedExportFlags = 0x00050822;   // no curves, no vertex colours, big polygons triangulated, unique names, global UVW
constexpr uint32_t kDefaultExportFlags = 0x00121000;  // borders disconnected, UVW generated, groups and textures
constexpr int kPointLimit = 65535;
constexpr int kFaceLimit = 65535;
constexpr uint32_t kNameRule = 0x03000020;  // unique, at most 32 characters, no spaces, a default for empty names
constexpr uint32_t kTextureNameLength = 12;

constexpr uint32_t kFormatVersion = 3;
constexpr int kObjectNameLength = 10;
constexpr int kMaterialNameLength = 16;
constexpr char kDefaultMaterialName[] = "Default Material";
constexpr uint16_t kNoParent = 0xFFFF;
constexpr uint16_t kNodeFlags = 0x4000;
constexpr int kMapBaseLength = 8;
constexpr int kMapExtensionLength = 4;  // the dot and three characters
constexpr size_t kMapNameBytes = 63;     // a name's bytes before its 0
// Triangle flags: all three edges visible, or the closing edge hidden.
constexpr uint16_t kTriangleFlags = 7;
constexpr uint16_t kSplitTriangleFlags = 6;

// What makes a key time give a key of each track.
constexpr double kNoTranslation = 1e-15;
constexpr double kNoRotation = 1e-6;

uint64_t const kPivotKey = xKeyID(xFourCC("VECT"), xFourCC("PIVO"));

// Name part of a map file: the name without extension cut to the 8
// characters the format keeps, and the extension whole, as the texture copy
// beside the file keeps it; cut to 4 (".jpe", ".tif"), a ".jpeg" or ".tiff"
// copy would be named by no file. An extension too long for the bytes a
// reader takes for a name (no copy has one) is cut to those 4, or the
// material would lose its map.
CXTString<char> shortMapName(CXTString<char> const& path) {
    std::string const name = fileStripPath(path).GetString();
    size_t const dot = name.rfind('.');
    std::string const base = name.substr(0, dot);
    std::string const extension = dot == std::string::npos ? std::string() : name.substr(dot);
    CXTString<char> const shortBase = xUTF8Left(base.c_str(), kMapBaseLength);
    if (size_t(shortBase.GetLength()) + extension.size() > kMapNameBytes)
        return shortBase + xUTF8Left(extension.c_str(), kMapExtensionLength);
    return shortBase + extension.c_str();
}

// The triangles a face gives: one for three corners, two for four, none
// for any other count (which the export preparation never leaves).
int trianglesOf(int corners) { return corners == 3 ? 1 : corners == 4 ? 2 : 0; }

// The corner from which a quad is cut in two: 0, along the diagonal (0, 2),
// unless corner 1 or 3 is reflex (its triangle on that diagonal turns
// against the quad's normal), when that diagonal runs outside the quad and
// the cut goes along (1, 3). Faces that give no direction keep corner 0.
int quadSplitCorner(C3DPointList const* points, int const* c) {
    if (!points)
        return 0;
    for (int k = 0; k < 4; ++k)
        if (c[k] < 0 || c[k] >= points->GetCount())
            return 0;
    C3DTVector<float> normal;
    if (!NewellNormal(*points, c, 4, normal, false))
        return 0;
    auto turn = [&](int a, int b, int d) {
        C3DTVector<float> const u = (*points)[c[b]] - (*points)[c[a]];
        C3DTVector<float> const v = (*points)[c[d]] - (*points)[c[a]];
        return u.Cross(v).Dot(normal);
    };
    return turn(0, 1, 2) < 0.0 || turn(2, 3, 0) < 0.0 ? 1 : 0;
}

// Meshes, patches and groups are the keyframer's nodes.
bool isKeyframerNode(C3DBaseObject const* object) {
    unsigned int const kind = object ? unsigned(object->GetKindOf()) : 0u;
    return kind == kObjectPolygon || kind == kObjectPatch || kind == kObjectGroup;
}

// Grows the box [minimum, maximum] (found says whether it holds anything
// yet) by the box [low, high], as C3DSceneNode::GetBoundingBox grows a box by
// a descendant's. Boxes grown this way along the subtrees, children in order,
// end as that call's walk of the nodes one by one does: min and max keep the
// first of equal values, so even signed zeros come out the same. A NaN does
// not: it sticks when it comes first and is passed over otherwise.
void growBox(C3DTPoint<float>& minimum, C3DTPoint<float>& maximum, bool& found, C3DTPoint<float> const& low,
             C3DTPoint<float> const& high) {
    if (!found) {
        minimum = low;
        maximum = high;
        found = true;
        return;
    }
    C3DTBBox<float>::Include(minimum, maximum, low);
    C3DTBBox<float>::Include(minimum, maximum, high);
}

bool holdsNaN(C3DTPoint<float> const& low, C3DTPoint<float> const& high) {
    return std::isnan(low.x) || std::isnan(low.y) || std::isnan(low.z) || std::isnan(high.x) || std::isnan(high.y) ||
           std::isnan(high.z);
}

// The transform's pieces at one key time.
struct TrackSample {
    int time = 0;
    C3DKeyframe const* firstKey = nullptr;
    C3DTVector<float> translation;
    float angle = 0.0f;
    CQuaternion rotation;
    C3DTVector<float> scale;
    bool mirrored = false;
};

// The scale along the node's own axes, before its rotation, as a scale key
// holds it. The decomposition's stretch lies along axes of its own, which
// turn with the node: a node scaled (2, 1, 1) and turned a quarter about Z
// stretches along the world's Y, and its stretch reads (1, 2, 1). With the
// rotation taken out of the matrix, each of the node's axes keeps its own
// length. A stretch that already gives those lengths (within rounding)
// is kept as it is.
C3DTVector<float> ScaleAlongOwnAxes(C4x4TMatrix<float> const& local, _MatrixDecomposition const& parts) {
    C4x4TMatrix<float> turn;
    turn = parts.rotation;
    double along[3];
    bool same = true;
    double const tolerance =
        1e-5 * std::max({1.0, std::fabs(double(parts.stretch.x)), std::fabs(double(parts.stretch.y)),
                         std::fabs(double(parts.stretch.z))});
    for (int axis = 0; axis < 3; ++axis) {
        double sum = 0.0;
        for (int row = 0; row < 3; ++row)
            sum += double(turn.m[row][axis]) * double(local.m[row][axis]);
        along[axis] = sum * parts.sign;
        same = same && std::fabs(along[axis] - double(parts.stretch[axis])) <= tolerance;
    }
    if (same)
        return parts.stretch;
    return C3DTVector<float>(float(along[0]), float(along[1]), float(along[2]));
}

// A mirroring transform reads as its rotation followed by a scale negated
// along all three axes, and just as well as that rotation turned half about
// one of its own axes followed by a scale negated along that axis alone.
// Readers interpolate each track apart, so the form kept is the one whose
// rotation lies nearest the key before's (the identity for the first): a
// node keyed from scale 1 to -1 along X flattens between its keys, where
// the all-negated form made it turn half about X while shrinking to a point.
void ChooseMirrorAxis(TrackSample& sample, CQuaternion const& before) {
    C4x4TMatrix<float> turn;
    turn = sample.rotation;
    float best = -1.0f;
    int chosen = -1;  // -1: all three axes negated
    CQuaternion chosenTurn = sample.rotation;
    for (int axis = -1; axis < 3; ++axis) {
        C4x4TMatrix<float> candidate = turn;
        // A half turn about the axis negates the other two columns.
        for (int column = 0; column < 3 && axis >= 0; ++column)
            for (int row = 0; row < 3; ++row)
                if (column != axis)
                    candidate.m[row][column] = -candidate.m[row][column];
        CQuaternion q;
        q = candidate;
        float const nearness =
            std::fabs(q.x * before.x + q.y * before.y + q.z * before.z + q.w * before.w);
        if (nearness > best + 1e-6f) {
            best = nearness;
            chosen = axis;
            chosenTurn = q;
        }
    }
    if (chosen < 0)
        return;
    sample.rotation = chosenTurn;
    C3DTVector<float> axisOut;
    double angle = 0.0;
    chosenTurn.GetAxisAngle(axisOut, angle);
    sample.angle = float(angle);
    // A mirrored sample's scale goes out negated: the two other axes are
    // negated here first, so that the chosen one alone goes out negated.
    for (int axis = 0; axis < 3; ++axis)
        if (axis != chosen)
            sample.scale[axis] = -sample.scale[axis];
}

}  // namespace

// ---- chunk bytes --------------------------------------------------------------------

void C3DStudioIo::PutString(char const* text) { Put(text, std::strlen(text) + 1); }

size_t C3DStudioIo::BeginChunk(uint16_t id) {
    size_t const start = m_out.Size();
    PutValue(id);
    PutValue(uint32_t(0));
    return start;
}

void C3DStudioIo::EndChunk(size_t start) {
    if (!m_out.PatchSize(start + 2, m_out.Size() - start, 4, false))
        m_chunkTooLarge = true;
}

// ---- options and the file -----------------------------------------------------------

void C3DStudioIo::SaveDefaultOptions(CSceneExportOptions& options) {
    options.forcedFlags = kForcedExportFlags;
    options.defaultFlags = kDefaultExportFlags;
    options.pointLimit = kPointLimit;
    options.faceLimit = kFaceLimit;
    options.nodeNameRule = kNameRule;
    options.materialNameRule = kNameRule;
    options.texturesBesideFile = true;
    options.textureNameRule = kTextureNameLength;
}

bool C3DStudioIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    ReplacingFile output(fileName, IsSilentMode(), kIoFileInMemory);
    if (!scene || !output.Open()) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return false;
    }
    m_saveScene = scene;
    m_out.Clear();
    // An I/O object keeps its parser between saves: the names, node ids and
    // name maps of the last file (keyed by its nodes and material ids) go.
    m_objectNames.Free();
    m_materialNames.Free();
    m_objectNameHints.clear();
    m_materialNameHints.clear();
    m_materialNameMap.clear();
    m_nodeNameMap.clear();
    m_nodeIdMap.clear();
    m_nodeIdCounter = 0;
    m_chunkTooLarge = false;
    m_nodeIdsRunOut = false;
    m_meshesWritten = 0;
    m_meshesTooLarge.clear();
    // Readers take a node of these names for no object's: an object named
    // so would lose its node, and with it its place and its parent.
    for (char const* reserved : {kDummyNodeName, kOldDummyNodeName, kSkippedNodeName})
        m_objectNames.Insert(reserved);
    WriteChunk(kMain);
    // A mesh left out is lost to the file: the caller hears which. (Four
    // corners make two triangles here, so a mesh within the export's face
    // limit can still be too large.)
    for (CXTString<char> const& name : m_meshesTooLarge)
        options.AddLogInfo(IoLogInfo::warning,
                           FormatString("%s has more than %d points or triangles and is left out", name.GetString(),
                                        kFaceLimit));
    // A chunk of 4 GiB or more cannot say its length, nor more nodes than
    // u16 ids tell apart be written: no file is left.
    if (m_chunkTooLarge || m_nodeIdsRunOut) {
        m_out.Release();
        m_saveScene = nullptr;
        SetIoResult(m_owner, kIoInvalidExportFile, &options, IoLogInfo::error);
        return false;
    }
    // The export's limits count faces, and a face of four corners is two
    // triangles here: when every mesh went out for its size, the file would
    // hold none, and the save is refused as the export refuses it.
    if (!m_meshesTooLarge.empty() && m_meshesWritten == 0) {
        m_out.Release();
        m_saveScene = nullptr;
        SetIoResult(m_owner, kIoNothingToExport, &options, IoLogInfo::error);
        return false;
    }
    int32_t const written = output.CommitBytes(m_out.Data(), m_out.Size());
    m_out.Release();
    m_saveScene = nullptr;
    if (written != kIoSuccess) {
        SetIoResult(m_owner, written, &options, IoLogInfo::error);
        return false;
    }
    return true;
}

int C3DStudioIo::WriteChunk(uint16_t id) {
    size_t const start = BeginChunk(id);
    if (id == kVersion) {
        PutValue(kFormatVersion);
    } else if (id == kMain) {
        WriteChunk(kVersion);
        WriteMeshChunk(kEditor, nullptr);
        WriteKFChunk(kKeyframer, nullptr);
    }
    EndChunk(start);
    return 1;
}

// ---- editor section -----------------------------------------------------------------

bool C3DStudioIo::VerifyNodeSize(C3DGeomObject* object) {
    if (!object || object->GetPointNbr() > kPointLimit)
        return false;
    C3DFaceList const* const faces = object->GetFaceList();
    uint64_t triangles = 0;
    for (int f = 0; faces && f < faces->GetSize(); ++f) {
        int corners = 0;
        faces->GetFaceIndexes(unsigned(f), corners);
        triangles += corners == 4 ? 2 : 1;
    }
    return triangles < 65536;
}

CXTString<char> C3DStudioIo::ObjectNameOf(C3DSceneNode* node) {
    auto const found = m_nodeNameMap.find(node);
    if (found != m_nodeNameMap.end())
        return found->second;
    CXTString<char> const name =
        GetUniqueName(m_objectNames, node->GetName(), kObjectNameLength, false, &m_objectNameHints);
    m_nodeNameMap[node] = name;
    return name;
}

int C3DStudioIo::WriteMeshChunk(uint16_t id, void* data) {
    WriteMeshInfo* const info = static_cast<WriteMeshInfo*>(data);
    size_t const start = BeginChunk(id);
    switch (id) {
    case kEditor: {
        WriteMeshChunk(kMeshVersion, nullptr);
        for (unsigned int position = m_saveScene->GetFirstMaterial(); position != kHashNoPosition;)
            if (C3DMaterial* const material = m_saveScene->GetNextMaterial(position))
                WriteMaterialChunk(kMaterialBlock, material);
        WriteMeshChunk(kMasterScale, nullptr);
        C3DNodePos cursor = m_saveScene->GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (C3DSceneNode* const node = m_saveScene->GetNextNode(object, cursor)) {
            if (!object || object->IsFlagSet(kObjectEmpty) || object->GetKindOf() == kObjectCurve)
                continue;
            C3DGeomObject* const geometry = static_cast<C3DGeomObject*>(object);
            // An object without points or faces has nothing to write.
            if (!geometry->GetPointList() || !geometry->GetFaceList())
                continue;
            if (!VerifyNodeSize(geometry)) {
                m_meshesTooLarge.push_back(node->GetName());
                continue;
            }
            WriteMeshInfo mesh;
            mesh.node = node;
            mesh.object = geometry;
            node->GetNodeTM(0, mesh.matrix, true);
            // A transform that flattens the mesh at time 0 (a node growing
            // from scale 0) leaves points that no reader can take back to the
            // object's own: they go out in the object's frame under the
            // identity instead, and the keyframer places them.
            C4x4TMatrix<float> inverse;
            if (!mesh.matrix.Inverse(inverse))
                mesh.matrix.SetIdentity();
            WriteMeshChunk(kNamedObject, &mesh);
            ++m_meshesWritten;
        }
        break;
    }
    case kMeshVersion:
        PutValue(kFormatVersion);
        break;
    case kMasterScale:
        PutValue(float(m_saveScene->IsUnitDefined() ? m_saveScene->GetScaleFactor() / 2.54 : 1.0));
        break;
    case kNamedObject:
        PutString(ObjectNameOf(info->node));
        WriteMeshChunk(kTriMesh, info);
        break;
    case kTriMesh:
        WriteGeomObject(*info);
        break;
    case kPointArray: {
        C3DPointList const& points = *info->object->GetPointList();
        PutValue(uint16_t(points.GetCount()));
        // A mirroring transform is undone on x, which the reader mirrors back.
        float const s = info->matrix.GetDeterminant() < 0.0 ? -1.0f : 1.0f;
        for (int i = 0; i < points.GetCount(); ++i) {
            C3DTPoint<float> p(points[i].x * s, points[i].y, points[i].z);
            p *= info->matrix;
            PutValue(p.x);
            PutValue(p.y);
            PutValue(p.z);
        }
        break;
    }
    case kUVArray: {
        int count = 0;
        unsigned int const channelID = info->object->GetGlobalUVWChannel();
        unsigned int* const uvOfPoint = GetUVVertexFromUVFace(info->object, channelID, count);
        CChannel const* const channel = info->object->GetChannelByID(channelID, kChannelUVW);
        CUVWPointList const* const uvs = channel ? static_cast<CUVWPointList const*>(channel->GetPointList()) : nullptr;
        int const points = info->object->GetPointNbr();
        PutValue(uint16_t(points));
        for (int i = 0; i < points; ++i) {
            float uv[2] = {0.0f, 0.0f};
            if (uvOfPoint && uvs && i < count && uvOfPoint[i] < unsigned(uvs->GetCount())) {
                CUVWPoint const& value = (*uvs)[int(uvOfPoint[i])];
                uv[0] = value.u;
                uv[1] = -value.v;
            }
            Put(uv, sizeof uv);
        }
        if (uvOfPoint)
            xfree(uvOfPoint);
        break;
    }
    case kMeshMatrix:
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 3; ++row)
                PutValue(info->matrix.m[row][column]);
        break;
    case kFaceArray:
        WriteFaces(*info);
        break;
    case kMaterialGroup:
        WriteFaceMaterial(*info);
        break;
    default:
        break;
    }
    EndChunk(start);
    return 1;
}

int C3DStudioIo::WriteGeomObject(WriteMeshInfo& info) {
    WriteMeshChunk(kPointArray, &info);
    C3DGeomObject* const object = info.object;
    if (object->GetChannels() && object->GetGlobalUVWChannel() != kNewChannelID &&
        object->GetChannelByID(object->GetGlobalUVWChannel(), kChannelUVW))
        WriteMeshChunk(kUVArray, &info);
    WriteMeshChunk(kMeshMatrix, &info);
    WriteMeshChunk(kFaceArray, &info);
    return 1;
}

int C3DStudioIo::WriteFaces(WriteMeshInfo& info) {
    C3DFaceList& faces = *info.object->GetFaceList();
    C3DPointList const* const points = info.object->GetPointList();
    size_t const countAt = m_out.Size();
    PutValue(uint16_t(0));
    info.firstTriangle.assign(size_t(faces.GetSize()), -1);
    int triangles = 0;
    for (int f = 0; f < faces.GetSize(); ++f) {
        int corners = 0;
        int const* const c = faces.GetFaceIndexes(unsigned(f), corners);
        // Faces of other corner counts are skipped, never read past.
        if (!c || trianglesOf(corners) == 0)
            continue;
        info.firstTriangle[size_t(f)] = triangles;
        int const s = corners == 4 ? quadSplitCorner(points, c) : 0;
        uint16_t const first[4] = {uint16_t(c[s]), uint16_t(c[s + 1]), uint16_t(c[s + 2]),
                                   corners == 3 ? kTriangleFlags : kSplitTriangleFlags};
        Put(first, sizeof first);
        ++triangles;
        if (corners == 4) {
            uint16_t const second[4] = {uint16_t(c[(s + 2) % 4]), uint16_t(c[(s + 3) % 4]), uint16_t(c[s]),
                                        kSplitTriangleFlags};
            Put(second, sizeof second);
            ++triangles;
        }
    }
    uint16_t const count = uint16_t(triangles);
    std::memcpy(m_out.Data() + countAt, &count, sizeof count);
    GroupFacesByMaterial(info);
    CMaterialCountMap used;
    info.object->GetMaterialsHashMap(used, true, true);
    for (unsigned int position = used.GetFirstPos(); position != kHashNoPosition;) {
        unsigned int id = 0, faceCount = 0;
        used.GetNext(position, id, faceCount);
        // Only materials of the written table have a name to refer to.
        info.material = m_saveScene->GetMaterialByID(id);
        if (info.material && m_materialNameMap.count(id))
            WriteMeshChunk(kMaterialGroup, &info);
    }
    info.material = nullptr;
    return 1;
}

void C3DStudioIo::GroupFacesByMaterial(WriteMeshInfo& info) {
    // One pass over the faces instead of one per material: a mesh of many
    // materials would otherwise walk all its faces for each of them.
    C3DFaceList const& faces = *info.object->GetFaceList();
    info.materialGroup.clear();
    info.materialStart.assign(1, 0);
    std::vector<size_t> groupOf(size_t(faces.GetSize()), 0);
    for (int f = 0; f < faces.GetSize(); ++f) {
        if (info.firstTriangle[size_t(f)] < 0)
            continue;
        auto const found = info.materialGroup.emplace(faces.GetFrontMaterial(unsigned(f)), info.materialStart.size() - 1);
        if (found.second)
            info.materialStart.push_back(0);
        groupOf[size_t(f)] = found.first->second;
        ++info.materialStart[found.first->second + 1];
    }
    for (size_t k = 1; k < info.materialStart.size(); ++k)
        info.materialStart[k] += info.materialStart[k - 1];
    std::vector<size_t> next(info.materialStart.begin(), info.materialStart.end() - 1);
    info.facesByMaterial.assign(info.materialStart.back(), 0);
    for (int f = 0; f < faces.GetSize(); ++f)
        if (info.firstTriangle[size_t(f)] >= 0)
            info.facesByMaterial[next[groupOf[size_t(f)]]++] = f;
}

int C3DStudioIo::WriteFaceMaterial(WriteMeshInfo& info) {
    unsigned int const id = info.material->GetMaterialID();
    auto const name = m_materialNameMap.find(id);
    PutString(name != m_materialNameMap.end() ? name->second.GetString() : "");
    size_t const countAt = m_out.Size();
    PutValue(uint16_t(0));
    C3DFaceList const& faces = *info.object->GetFaceList();
    int entries = 0;
    auto const group = info.materialGroup.find(id);
    if (group != info.materialGroup.end()) {
        for (size_t i = info.materialStart[group->second]; i < info.materialStart[group->second + 1]; ++i) {
            int const f = info.facesByMaterial[i];
            int const first = info.firstTriangle[size_t(f)];
            int corners = 0;
            faces.GetFaceIndexes(unsigned(f), corners);
            for (int t = 0; t < trianglesOf(corners); ++t, ++entries)
                PutValue(uint16_t(first + t));
        }
    }
    uint16_t const count = uint16_t(entries);
    std::memcpy(m_out.Data() + countAt, &count, sizeof count);
    return 1;
}

// ---- materials ------------------------------------------------------------------------

int C3DStudioIo::WriteColorChunk(uint16_t id, unsigned char red, unsigned char green, unsigned char blue) {
    size_t const start = BeginChunk(id);
    // The colour as it is, both as the colour readers know and as the linear
    // colour, which tells readers that undo a gamma on the first to take it
    // unchanged.
    uint8_t const rgb[3] = {red, green, blue};
    for (uint16_t const kind : {kColorBytes, kColorLinear}) {
        size_t const color = BeginChunk(kind);
        Put(rgb, sizeof rgb);
        EndChunk(color);
    }
    EndChunk(start);
    return 1;
}

int C3DStudioIo::WriteMaterialChunk(uint16_t id, void* data) {
    C3DMaterial const* const material = static_cast<C3DMaterial const*>(data);
    if (id != kMaterialBlock || !material)
        return 0;
    size_t const start = BeginChunk(id);
    CXTString<char> base = material->GetName();
    if (base.IsEmpty())
        base = kDefaultMaterialName;
    CXTString<char> const name =
        GetUniqueName(m_materialNames, base, kMaterialNameLength, false, &m_materialNameHints);
    m_materialNameMap[material->GetMaterialID()] = name;
    size_t const nameChunk = BeginChunk(kMaterialName);
    PutString(name);
    EndChunk(nameChunk);

    CRGBColor const ambient = material->GetAmbientColor(0, false);
    CRGBColor const diffuse = material->GetDiffuseColor(0, false);
    CRGBColor const specular = material->GetSpecularColor(0);
    WriteColorChunk(kAmbient, ambient.red, ambient.green, ambient.blue);
    WriteColorChunk(kDiffuse, diffuse.red, diffuse.green, diffuse.blue);
    WriteColorChunk(kSpecular, specular.red, specular.green, specular.blue);

    size_t const transparency = BeginChunk(kTransparency);
    size_t const percent = BeginChunk(kPercentFloat);
    PutValue(material->GetTransparencyFactor(0));
    EndChunk(percent);
    EndChunk(transparency);

    if (CMaterialMap const* const map = material->GetDiffuseMaps()) {
        CXTString<char> file;
        map->GetFileName(file);
        size_t const mapChunk = BeginChunk(kDiffuseMap);
        size_t const amount = BeginChunk(kPercentInt);
        PutValue(int16_t(100));
        EndChunk(amount);
        size_t const fileChunk = BeginChunk(kMapFileName);
        PutString(shortMapName(file));
        EndChunk(fileChunk);
        EndChunk(mapChunk);
    }
    EndChunk(start);
    return 1;
}

// ---- keyframer ----------------------------------------------------------------------

int C3DStudioIo::WriteKFChunk(uint16_t id, void* data) {
    C3DSceneNode* const node = static_cast<C3DSceneNode*>(data);
    size_t const start = BeginChunk(id);
    switch (id) {
    case kKeyframer: {
        WriteKFChunk(kKeyframerHeader, nullptr);
        WriteKFChunk(kSegment, nullptr);
        WriteKFChunk(kCurrentTime, nullptr);
        m_nodeIdCounter = 0;
        GatherSubtreeFacts();
        C3DNodePos cursor = m_saveScene->GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (C3DSceneNode* const each = m_saveScene->GetNextNode(object, cursor)) {
            // Any other node (a camera, a light, a node without object) is
            // written, as a dummy, only when it holds keyframer nodes: their
            // keys are relative to it, and without it they would lose its
            // placement.
            if (!isKeyframerNode(object) && !m_subtreeFacts[each].holdsKeyframerNode)
                continue;
            // Node ids are u16 and 0xFFFF says "no parent": a 65536th node
            // would take that id, the next ones those of the first nodes.
            if (m_nodeIdCounter == kNoParent) {
                m_nodeIdsRunOut = true;
                break;
            }
            WriteKFChunk(kObjectNode, each);
            ++m_nodeIdCounter;
        }
        break;
    }
    case kKeyframerHeader:
        PutValue(uint16_t(5));
        PutString("");
        PutValue(uint32_t(100));
        break;
    case kSegment:
        PutValue(uint32_t(0));
        PutValue(uint32_t(100));
        break;
    case kCurrentTime:
        PutValue(uint32_t(0));
        break;
    case kObjectNode: {
        // A mesh left out of the editor section is written as a dummy, so
        // that the reader keeps the file and the node's children their parent.
        C3DBaseObject const* const object = node->GetBaseObject();
        bool const dummy = (object && object->GetKindOf() == kObjectGroup) ||
                           m_nodeNameMap.find(node) == m_nodeNameMap.end();
        WriteGroupNode(node, dummy);
        break;
    }
    default:
        break;
    }
    EndChunk(start);
    return 1;
}

int C3DStudioIo::WriteGroupNode(C3DSceneNode* node, bool dummy) {
    uint16_t const id = m_nodeIdCounter;
    m_nodeIdMap[node] = id;
    size_t chunk = BeginChunk(kNodeId);
    PutValue(id);
    EndChunk(chunk);

    chunk = BeginChunk(kNodeHeader);
    PutString(dummy ? kDummyNodeName : ObjectNameOf(node).GetString());
    PutValue(kNodeFlags);
    PutValue(uint16_t(0));
    C3DSceneNode* const parent = static_cast<C3DSceneNode*>(CTree::GetParent(node));
    auto const parentId = m_nodeIdMap.find(parent);
    PutValue(parent == m_saveScene->GetRoot() || parentId == m_nodeIdMap.end() ? kNoParent : parentId->second);
    EndChunk(chunk);

    chunk = BeginChunk(kPivot);
    float pivot[3] = {0.0f, 0.0f, 0.0f};
    if (auto const* const key = dynamic_cast<C3DVectorKey const*>(node->GetConstKeyByIndex(0, nullptr, kPivotKey))) {
        C3DTVector<float> const v = key->GetVector();
        pivot[0] = -v.x;
        pivot[1] = -v.y;
        pivot[2] = -v.z;
    }
    Put(pivot, sizeof pivot);
    EndChunk(chunk);

    if (dummy) {
        chunk = BeginChunk(kInstanceName);
        PutString(ObjectNameOf(node));
        EndChunk(chunk);
    }
    WriteNodeKeyframes(node);
    if (dummy) {
        chunk = BeginChunk(kBoundingBox);
        C3DTPoint<float> minimum, maximum;
        SubtreeFacts const& below = m_subtreeFacts[node];
        if (below.holdsNaN) {
            node->GetBoundingBox(0, minimum, maximum, kNodeBoxPoints, 0, 0);
        } else {
            // The node's own box, then those below it, as GetBoundingBox
            // takes them; nothing gives both corners at the origin.
            bool found = node->InternalGetBoundingBox(0, minimum, maximum, kNodeBoxPoints, 0, false);
            if (below.found)
                growBox(minimum, maximum, found, below.minimum, below.maximum);
            if (!found)
                minimum = maximum = C3DTPoint<float>();
        }
        float const box[6] = {minimum.x, minimum.y, minimum.z, maximum.x, maximum.y, maximum.z};
        Put(box, sizeof box);
        EndChunk(chunk);
    }
    return 1;
}

// Each dummy's box takes in its whole subtree and each node asks whether a
// keyframer node lies below it: walking the subtree anew for every node
// costs depth times nodes (seconds for a chain of some thousand groups).
// One pass from the leaves up answers both for every node.
void C3DStudioIo::GatherSubtreeFacts() {
    m_subtreeFacts.clear();
    CTree const& tree = *m_saveScene;
    CTreeNode* const root = tree.GetRoot();
    if (!root)
        return;
    std::vector<C3DSceneNode*> order;
    for (CTreeNode* node = tree.GetFirstNode(root); node; node = tree.GetNextNode(node, root))
        order.push_back(static_cast<C3DSceneNode*>(node));
    m_subtreeFacts.reserve(order.size());
    // Pre-order backwards: a node's children are done before it.
    for (auto each = order.rbegin(); each != order.rend(); ++each) {
        SubtreeFacts facts;
        for (CTreeNode* child = CTree::GetChild(*each); child; child = CTree::GetRight(child)) {
            auto* const node = static_cast<C3DSceneNode*>(child);
            SubtreeFacts const& below = m_subtreeFacts[node];
            C3DBaseObject const* const object = node->GetBaseObject();
            facts.holdsKeyframerNode = facts.holdsKeyframerNode || below.holdsKeyframerNode || isKeyframerNode(object);
            facts.holdsNaN = facts.holdsNaN || below.holdsNaN;
            // GetBoundingBox passes over descendants without object (or of
            // no kind) before asking for their box.
            C3DTPoint<float> low, high;
            if (object && unsigned(object->GetKindOf()) != 0u &&
                node->InternalGetBoundingBox(0, low, high, kNodeBoxPoints, 0, false)) {
                facts.holdsNaN = facts.holdsNaN || holdsNaN(low, high);
                growBox(facts.minimum, facts.maximum, facts.found, low, high);
            }
            if (below.found)
                growBox(facts.minimum, facts.maximum, facts.found, below.minimum, below.maximum);
        }
        m_subtreeFacts[*each] = facts;
    }
}

int C3DStudioIo::WriteNodeKeyframes(C3DSceneNode* node) {
    std::vector<TrackSample> samples;
    uint32_t const keys = node->GetKeyNbr(0);
    for (uint32_t i = 0; i < keys; ++i) {
        int time = 0;
        C3DKeyframe const* const key = node->GetConstKeyByIndex(i, &time, 0);
        if (!key || (!samples.empty() && samples.back().time == time))
            continue;
        TrackSample sample;
        sample.time = time;
        sample.firstKey = key;
        C4x4TMatrix<float> local;
        node->GetObjectLocalTM(time, local);
        _MatrixDecomposition parts;
        Decompose(local, parts);
        sample.translation = parts.translation;
        C3DTVector<float> axis;
        double angle = 0.0;
        parts.rotation.GetAxisAngle(axis, angle);
        sample.angle = float(angle);
        sample.rotation = parts.rotation;
        sample.scale = ScaleAlongOwnAxes(local, parts);
        sample.mirrored = parts.sign < 0.0;
        if (sample.mirrored)
            ChooseMirrorAxis(sample, samples.empty() ? CQuaternion() : samples.back().rotation);
        samples.push_back(sample);
    }
    struct Track {
        uint16_t chunk;
        uint64_t keyID;
        bool (*gives)(TrackSample const&);
    };
    static Track const kTracks[] = {
        {kPositionTrack, kKeyTranslate,
         [](TrackSample const& s) {
             return std::fabs(s.translation.x) >= kNoTranslation || std::fabs(s.translation.y) >= kNoTranslation ||
                    std::fabs(s.translation.z) >= kNoTranslation;
         }},
        {kRotationTrack, kKeyRotate, [](TrackSample const& s) { return std::fabs(s.angle) > kNoRotation; }},
        // Every key time gives a scale key, (1, 1, 1) included. Leaving out
        // scales of squared length 1 never left out (1, 1, 1), whose squared
        // length is 3, only real scales such as a uniform 0.577 or (0.5, 0.5,
        // 0.707), which then read back as the key before's, or as none.
        {kScaleTrack, kKeyScale, [](TrackSample const&) { return true; }},
    };
    // A position track, once one key time gives it a key, has a key at every
    // key time: readers hold the first key before it, so leaving out the
    // times at the origin would move a node that starts there (or passes
    // through it) to its next position. So has a rotation track, whose keys
    // after the first turn on from the key before: each holds the turn since
    // then, in the node's own frame, and one without a turn keeps the node
    // as it was.
    for (Track const& track : kTracks) {
        bool const everyTime = track.chunk == kPositionTrack || track.chunk == kRotationTrack;
        auto const keyed = [&](TrackSample const& s) { return everyTime || track.gives(s); };
        if (std::none_of(samples.begin(), samples.end(), track.gives))
            continue;
        uint32_t const count = uint32_t(std::count_if(samples.begin(), samples.end(), keyed));
        size_t const start = BeginChunk(track.chunk);
        CTimeRange const range = node->GetTimeRange(track.keyID);
        PutValue(uint16_t(0));
        PutValue(uint32_t(range.start));
        PutValue(uint32_t(range.end));
        PutValue(count);
        CQuaternion previous;
        for (TrackSample const& s : samples) {
            if (!keyed(s))
                continue;
            PutValue(uint32_t(s.time));
            C3DTCBCurve tcb;
            if (C3DKeyCurve const* const curve = s.firstKey->GetKeyCurve();
                curve && curve->GetClassID() == kKeyCurveTCB)
                tcb = *static_cast<C3DTCBCurve const*>(curve);
            float const parameters[5] = {tcb.tension, tcb.continuity, tcb.bias, tcb.easeTo, tcb.easeFrom};
            uint16_t flags = 0;
            for (int bit = 0; bit < 5; ++bit)
                if (parameters[bit] != 0.0f)
                    flags = uint16_t(flags | (1u << bit));
            PutValue(flags);
            for (int bit = 0; bit < 5; ++bit)
                if (flags & (1u << bit))
                    PutValue(parameters[bit]);
            if (track.chunk == kPositionTrack) {
                float const value[3] = {s.translation.x, s.translation.y, s.translation.z};
                Put(value, sizeof value);
            } else if (track.chunk == kRotationTrack) {
                // The turn from where a reader that adds up the keys written
                // so far has the node, not from the key before: a turn
                // written a little off, or left out as none, is made up for
                // by the next key instead of staying in every later one.
                CQuaternion turn = s.rotation * CQuaternion(-previous.x, -previous.y, -previous.z, previous.w);
                if (turn.w < 0.0f)
                    turn = turn * -1.0;  // the shorter way round
                C3DTVector<float> axis;
                double angle = 0.0;
                if (turn.GetAxisAngle(axis, angle)) {
                    // A small turn's cosine alone, in single precision, keeps
                    // few of its digits (a turn of 0.0005 came out as
                    // 0.00069): the sine and the cosine together give the
                    // angle, about the unit axis.
                    double const sine =
                        std::sqrt(double(turn.x) * turn.x + double(turn.y) * turn.y + double(turn.z) * turn.z);
                    angle = 2.0 * std::atan2(sine, double(turn.w));
                    axis = C3DTVector<float>(float(turn.x / sine), float(turn.y / sine), float(turn.z / sine));
                }
                float const value[4] = {float(angle), axis.x, axis.y, axis.z};
                Put(value, sizeof value);
                if (value[0] != 0.0f && !axis.IsNull()) {
                    previous = CQuaternion(axis, value[0]) * previous;
                    previous.Normalize();
                }
            } else {
                float const sign = s.mirrored ? -1.0f : 1.0f;
                float const value[3] = {s.scale.x * sign, s.scale.y * sign, s.scale.z * sign};
                Put(value, sizeof value);
            }
        }
        EndChunk(start);
    }
    return 1;
}

}  // namespace kelvane
