// Reading of 3D Studio chunk files (see 3DStudioIo.h). The whole file is
// held in memory; every chunk is bounded by what is left of its parent.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/3DS/3DStudioChunks.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/Quaternion.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

using namespace chunk3ds;  // the chunk ids read as plain names

constexpr uint32_t kHeaderSize = 6;
constexpr uint32_t kPolylineVertexSize = 38;
constexpr float kUVLimit = 1e10f;
constexpr double kPi = 3.14159265358979323846;

// Map chunks in slot order, then mask chunks in the order of their slots.
constexpr uint16_t kMapChunks[SMtl::kMapSlots] = {0xA200, 0xA33A, 0xA210, 0xA230, 0xA204, 0xA33C, 0xA33D, 0xA220};
constexpr uint16_t kMaskChunks[SMtl::kMapSlots] = {0xA33E, 0xA340, 0xA342, 0xA344, 0xA348, 0xA346, 0xA34A, 0xA34C};

int slotOf(uint16_t const (&ids)[SMtl::kMapSlots], uint16_t id) {
    for (int i = 0; i < SMtl::kMapSlots; ++i)
        if (ids[i] == id)
            return i;
    return -1;
}

uint8_t byteOf(float value) {
    float const scaled = value * 255.0f;
    if (!(scaled > 0.0f))
        return 0;
    return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

}  // namespace

C3DStudioIo::C3DStudioIo(CFileIo& owner) : C3DParser(owner) {}

C3DStudioIo::~C3DStudioIo() {
    Cleanup();
    Free3DSMaterial(m_material);
}

// ---- records ----------------------------------------------------------------------

Mapping* C3DStudioIo::NewMapping() {
    Mapping* const mapping = new Mapping;
    InitMappingValues(*mapping);
    return mapping;
}

void C3DStudioIo::InitMappingValues(Mapping& mapping) {
    mapping.used = false;
    mapping.amount = 100;
    ResetMapData(mapping.map);
    ResetMapData(mapping.mask);
}

void C3DStudioIo::ResetMapData(MapData& data) {
    data = MapData();
}

void C3DStudioIo::Init3DSMaterial(SMtl& material) {
    Free3DSMaterial(material);
    material = SMtl();
}

void C3DStudioIo::Free3DSMaterial(SMtl& material) {
    for (Mapping*& mapping : material.maps) {
        delete mapping;
        mapping = nullptr;
    }
}

// ---- bytes ------------------------------------------------------------------------

bool C3DStudioIo::ReadBytes(void* out, uint32_t n) {
    if (n > m_data.size() - m_pos)
        return false;
    std::memcpy(out, m_data.data() + m_pos, n);
    m_pos += n;
    return true;
}

bool C3DStudioIo::ReadName(char (&out)[64], uint64_t limit) {
    uint64_t const room = std::min<uint64_t>(limit - m_pos, sizeof out);
    void const* const end = std::memchr(m_data.data() + m_pos, 0, room);
    if (!end)
        return false;
    size_t const length = static_cast<uint8_t const*>(end) - (m_data.data() + m_pos);
    std::memcpy(out, m_data.data() + m_pos, length + 1);
    m_pos += length + 1;
    return true;
}

// A count that lies in its own chunk: past an empty chunk, the bytes are the
// next chunk's and would size what this one holds.
bool C3DStudioIo::ReadCount(uint16_t& count, uint64_t end) {
    return m_pos + 2 <= end && ReadU16(count);
}

bool C3DStudioIo::SkipRead(uint32_t count) {
    if (count > m_data.size() - m_pos)
        return false;
    m_pos += count;
    return true;
}

int C3DStudioIo::ReadNextChunk(Chunk3DS& chunk) {
    if (m_data.size() - m_pos < kHeaderSize)
        return 0;
    std::memcpy(&chunk.id, m_data.data() + m_pos, 2);
    std::memcpy(&chunk.length, m_data.data() + m_pos + 2, 4);
    return chunk.length <= m_data.size() ? 1 : 0;
}

int C3DStudioIo::SkipChunk() {
    Chunk3DS chunk;
    if (!ReadNextChunk(chunk) || chunk.length > m_data.size() - m_pos)
        return 0;
    m_pos += chunk.length < kHeaderSize ? kHeaderSize : chunk.length;
    return 1;
}

// Walks the children filling [m_pos, end): each must fit in what is left,
// its data must end within it, and together they must use it up exactly.
template <class F>
bool C3DStudioIo::ReadChildren(uint64_t end, F readChild) {
    if (++m_depth > kMaxDepth) {
        --m_depth;
        return false;
    }
    bool ok = true;
    while (ok && m_pos < end) {
        Chunk3DS chunk;
        if (!ReadNextChunk(chunk) || chunk.length < kHeaderSize || chunk.length > end - m_pos) {
            ok = false;
            break;
        }
        uint64_t const childEnd = m_pos + chunk.length;
        ok = readChild(chunk, childEnd);
        // Fixed data read past the child's length came from what follows
        // it: the child is cut short and its values are not its own.
        if (ok && m_pos > childEnd)
            ok = false;
        else if (ok && m_pos != childEnd)
            m_pos = childEnd;  // data the reader did not need is stepped over
    }
    --m_depth;
    return ok && m_pos == end;
}

bool C3DStudioIo::SkipChildren(uint64_t end) {
    return ReadChildren(end, [this](Chunk3DS const&, uint64_t) { return SkipChunk() != 0; });
}

// ---- chunks -----------------------------------------------------------------------

int C3DStudioIo::ReadChunk(void* destination) {
    if (ShouldCancelThread(0))
        return 0;
    Chunk3DS chunk;
    if (!ReadNextChunk(chunk) || chunk.length < kHeaderSize || chunk.length > m_data.size() - m_pos)
        return 0;
    uint64_t const end = m_pos + chunk.length;
    m_pos += kHeaderSize;
    switch (chunk.id) {
    case kMain:
    case kEditor:
    case kProject:
        return ReadContainer(chunk.id, end) ? 1 : 0;
    case kMasterScale: {
        float scale = 0.0f;
        if (!ReadFloat(scale))
            return 0;
        if (destination)
            *static_cast<float*>(destination) = scale;
        return SkipChildren(end) ? 1 : 0;
    }
    case kShapes:
        return ReadShapes(end) ? 1 : 0;
    case kMaterialBlock:
        return ReadMaterial(end) ? 1 : 0;
    case kNamedObject:
        return ReadNamedObject(end) ? 1 : 0;
    case kKeyframer:
        return ReadKeyframer(end) ? 1 : 0;
    default:
        m_pos = end;
        return 1;
    }
}

// Main, editor and project containers: which children are read depends on
// the chunk ids alone, as the files nest them.
bool C3DStudioIo::ReadContainer(uint16_t id, uint64_t end) {
    bool const project = id == kProject;
    return ReadChildren(end, [this, project](Chunk3DS const& chunk, uint64_t childEnd) {
        switch (chunk.id) {
        case kEditor:
        case kKeyframer:
            return ReadChunk(nullptr) != 0;
        case kShapes:
            if (!project)
                break;
            return ReadChunk(nullptr) != 0;
        case kMaterialBlock:
        case kNamedObject:
            if (project)
                break;
            return ReadChunk(nullptr) != 0;
        case kMasterScale: {
            if (project)
                break;
            float scale = 1.0f;
            if (!ReadChunk(&scale))
                return false;
            // A scale that is no number (a damaged file) counts as none, as
            // 0 does: the scene's sizes would all become that number.
            if (scale < 0.000001f || !std::isfinite(scale))
                scale = 1.0f;
            if (std::fabs(scale - 39.37f) < 0.005f) {
                m_scene->SetScaleFactor(100.0);
                m_scene->SetUnit(5);
            } else if (std::fabs(scale - 0.3937f) < 0.005f) {
                m_scene->SetScaleFactor(1.0);
                m_scene->SetUnit(4);
            } else {
                m_scene->SetScaleFactor(static_cast<double>(scale) * 2.54);
                m_scene->SetUnit(7);
            }
            return true;
        }
        default:
            break;
        }
        m_pos = childEnd;
        return true;
    });
}

bool C3DStudioIo::ReadNamedObject(uint64_t end) {
    if (!ReadName(m_objectName, end))
        return false;
    return ReadChildren(end, [this](Chunk3DS const& chunk, uint64_t childEnd) {
        if (chunk.id != kTriMesh) {
            m_pos = childEnd;
            return true;
        }
        ClearMesh();
        m_pos += kHeaderSize;
        if (!ReadMesh(childEnd))
            return false;
        BuildMeshObject();
        return true;
    });
}

bool C3DStudioIo::ReadMesh(uint64_t end) {
    return ReadChildren(end, [this](Chunk3DS const& chunk, uint64_t childEnd) {
        if (ShouldCancelThread(0))
            return false;
        switch (chunk.id) {
        case kPointArray:
        case kFaceArray:
        case kUVArray:
        case kMeshMatrix:
            m_pos += kHeaderSize;
            break;
        default:
            m_pos = childEnd;
            return true;
        }
        switch (chunk.id) {
        case kPointArray:
            return ReadPoints(childEnd);
        case kFaceArray:
            return ReadFaces(childEnd);
        case kUVArray:
            return ReadUVs(childEnd);
        default:
            return ReadMeshMatrix(childEnd);
        }
    });
}

bool C3DStudioIo::ReadPoints(uint64_t end) {
    uint16_t count = 0;
    if (!ReadCount(count, end) || uint64_t(count) * 12 > end - m_pos)
        return false;
    if (m_points) {
        DeleteMe(m_points);
        m_points = nullptr;
    }
    if (count > 0) {
        m_points = new C3DPointList;
        m_points->SetSize(count, false, -1);
        for (int i = 0; i < count; ++i) {
            float xyz[3] = {};
            ReadBytes(xyz, sizeof xyz);
            (*m_points)[i] = C3DTPoint<float>(xyz[0], xyz[1], xyz[2]);
        }
    }
    return SkipChildren(end);
}

bool C3DStudioIo::ReadFaces(uint64_t end) {
    uint16_t count = 0;
    if (!ReadCount(count, end) || uint64_t(count) * 8 > end - m_pos)
        return false;
    if (m_faces) {
        DeleteMe(m_faces);
        m_faces = nullptr;
    }
    if (count == 0) {
        m_pos = end;
        return true;
    }
    m_faces = new C3DFaceList;
    m_faces->SetSize(count, kSetSizeDefault, 3);
    for (int i = 0; i < count; ++i) {
        uint16_t abcf[4] = {};
        ReadBytes(abcf, sizeof abcf);
        int const corners[3] = {abcf[0], abcf[1], abcf[2]};
        m_faces->SetFaceIndexes(unsigned(i), corners, 3);
    }
    bool const ok = ReadChildren(end, [this](Chunk3DS const& chunk, uint64_t childEnd) {
        if (chunk.id != kMaterialGroup) {
            m_pos = childEnd;
            return true;
        }
        m_pos += kHeaderSize;
        return ReadMaterialGroup(childEnd);
    });
    if (!ok) {
        DeleteMe(m_faces);
        m_faces = nullptr;
    }
    return ok;
}

bool C3DStudioIo::ReadMaterialGroup(uint64_t end) {
    char name[64];
    uint16_t count = 0;
    if (!ReadName(name, end) || !ReadCount(count, end) || uint64_t(count) * 2 > end - m_pos)
        return false;
    unsigned int id = m_scene->GetMaterialID(name);
    if (id == kNoObjectID)
        id = 0;
    for (int i = 0; i < count; ++i) {
        uint16_t face = 0;
        ReadU16(face);
        if (face >= m_faces->GetSize())
            continue;
        if (unsigned int* const record = m_faces->GetFaceProperties(face))
            record[1] = id;
    }
    return SkipChildren(end);
}

bool C3DStudioIo::ReadUVs(uint64_t end) {
    uint16_t count = 0;
    if (!ReadCount(count, end) || uint64_t(count) * 8 > end - m_pos)
        return false;
    if (m_uvs) {
        DeleteMe(m_uvs);
        m_uvs = nullptr;
    }
    m_uvs = new CUVWChannel(kNewChannelID);
    CUVWPointList& list = *m_uvs->GetUVWPointList();
    list.SetSize(count, false, -1);
    for (int i = 0; i < count; ++i) {
        float uv[2] = {};
        ReadBytes(uv, sizeof uv);
        for (float& value : uv)
            if (value > kUVLimit || value < -kUVLimit)
                value = 0.0f;
        list[i] = CUVWPoint(uv[0], -uv[1], 0.0f);
    }
    return SkipChildren(end);
}

bool C3DStudioIo::ReadMeshMatrix(uint64_t end) {
    float values[12];
    if (!ReadBytes(values, sizeof values))
        return false;
    m_meshMatrix.SetIdentity();
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row)
            m_meshMatrix.m[row][column] = values[column * 3 + row];
    return SkipChildren(end);
}

void C3DStudioIo::ClearMesh() {
    m_meshMatrix.SetIdentity();
    if (m_points)
        DeleteMe(m_points);
    if (m_faces)
        DeleteMe(m_faces);
    if (m_uvs)
        DeleteMe(m_uvs);
    m_points = nullptr;
    m_faces = nullptr;
    m_uvs = nullptr;
}

// A face with a corner at or past the point count is dropped, so that no
// later step reads outside the point list, and said.
void C3DStudioIo::DropBadFaces() {
    int const points = m_points->GetCount();
    int const count = m_faces->GetSize();
    std::vector<int> kept;
    for (int i = 0; i < count; ++i) {
        int corners = 0;
        int const* const indexes = m_faces->GetFaceIndexes(unsigned(i), corners);
        bool good = indexes && corners == 3;
        for (int c = 0; good && c < corners; ++c)
            good = indexes[c] >= 0 && indexes[c] < points;
        if (good)
            kept.push_back(i);
    }
    if (int(kept.size()) == count)
        return;
    // The mesh comes in without them: the caller hears how many it lost.
    AddLeftOutWarning(m_options, "Faces", m_objectName, unsigned(count - int(kept.size())));
    PartHolder<C3DFaceList> faces(new C3DFaceList);
    faces->SetSize(int(kept.size()), kSetSizeDefault, 3);
    for (size_t i = 0; i < kept.size(); ++i) {
        int corners = 0;
        int const* const indexes = m_faces->GetFaceIndexes(unsigned(kept[i]), corners);
        faces->SetFaceIndexes(unsigned(i), indexes, unsigned(corners));
        unsigned int const* const from = m_faces->GetFaceProperties(unsigned(kept[i]));
        if (unsigned int* const to = faces->GetFaceProperties(unsigned(i)); to && from)
            to[1] = from[1];
    }
    DeleteMe(m_faces);
    m_faces = faces.release();
}

void C3DStudioIo::BuildMeshObject() {
    // Each part is held until the next one owns it: any allocation may throw.
    PartHolder<C3DBaseObject> object;
    if (m_points) {
        // A singular matrix counts as the identity: its inverse would be NaN.
        C4x4TMatrix<float> inverse;
        if (!m_meshMatrix.Inverse(inverse))
            inverse.SetIdentity();
        bool const mirrored = m_meshMatrix.GetDeterminant() < 0.0;
        for (int i = 0; i < m_points->GetCount(); ++i) {
            C3DTPoint<float>& point = (*m_points)[i];
            point *= inverse;
            if (mirrored)
                point.x = -point.x;
        }
    }
    if (m_points && m_faces)
        DropBadFaces();
    if (m_points && m_faces) {
        PartHolder<C3DObject> mesh(new C3DObject);
        mesh->SetPointList(m_points, true);
        m_points = nullptr;
        mesh->SetFaceList(m_faces, true);
        C3DFaceList* const faces = m_faces;
        m_faces = nullptr;
        if (m_uvs && m_uvs->GetUVWPointList()->GetCount() == mesh->GetPointList()->GetCount()) {
            CFaceList& uvFaces = *m_uvs->GetFaceList();
            uvFaces.SetSize(faces->GetSize(), kSetSizeDefault, 3);
            for (int i = 0; i < faces->GetSize(); ++i) {
                int count = 0;
                int const* const corners = faces->GetFaceIndexes(unsigned(i), count);
                uvFaces.SetFaceIndexes(unsigned(i), corners, unsigned(count));
            }
            mesh->AddChannel(m_uvs);
            mesh->SetGlobalUVWChannel(m_uvs->GetChannelID());
            m_uvs = nullptr;
        } else if (m_uvs && m_options) {
            CXTString<char> const text =
                FormatString("The UV coordinates of %s do not match its points and were left out.", m_objectName);
            m_options->AddLogInfo(IoLogInfo::warning, text);
        }
        object = std::move(mesh);
    } else if (m_points) {
        PartHolder<C3DCurve> curve(new C3DCurve);
        curve->SetPointList(m_points, true);
        m_points = nullptr;
        object = std::move(curve);
    } else {
        object.reset(new C3DGroup);
    }
    ClearMesh();
    PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
    node->SetObject(object.release(), true);
    node->SetName(m_objectName);
    // m_nodes frees the node from here on; the name's list only points to it.
    m_nodes.push_back(node.get());
    m_objectNodes[m_objectName].nodes.push_back(node.release());
}

// ---- 2D shapes --------------------------------------------------------------------

bool C3DStudioIo::ReadShapes(uint64_t end) {
    return ReadChildren(end, [this](Chunk3DS const& chunk, uint64_t childEnd) {
        if (ShouldCancelThread(0))
            return false;
        if (chunk.id == kShapeOrigin) {
            m_pos += kHeaderSize;
            return ReadBytes(m_shapeOrigin, sizeof m_shapeOrigin) && SkipChildren(childEnd);
        }
        if (chunk.id == kMasterScale)
            return ReadChunk(nullptr) != 0;  // read and ignored here
        if (chunk.id == kPolyline) {
            m_pos += kHeaderSize;
            return ReadPolyline(childEnd);
        }
        m_pos = childEnd;
        return true;
    });
}

bool C3DStudioIo::ReadPolyline(uint64_t end) {
    uint16_t count = 0;
    if (!ReadCount(count, end) || uint64_t(count) * kPolylineVertexSize > end - m_pos)
        return false;
    std::vector<C3DTPoint<float>> points;
    points.reserve(size_t(count) * 2);
    for (int i = 0; i < count; ++i) {
        uint8_t vertex[kPolylineVertexSize] = {};
        ReadBytes(vertex, sizeof vertex);
        float xy[2];
        std::memcpy(xy, vertex, sizeof xy);
        points.emplace_back(xy[0] - m_shapeOrigin[0], xy[1] - m_shapeOrigin[1], 0.0f);
        if (vertex[36] & 1)
            points.push_back(points.front());
    }
    PartHolder<C3DPointList> list(new C3DPointList);
    list->SetSize(int(points.size()), false, -1);
    for (size_t i = 0; i < points.size(); ++i)
        (*list)[int(i)] = points[i];
    PartHolder<C3DCurve> curve(new C3DCurve);
    curve->SetPointList(list.release(), true);
    PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
    node->SetObject(curve.release(), true);
    m_scene->AddNode(nullptr, node.get(), false);
    m_nodes.push_back(node.release());
    return SkipChildren(end);
}

// ---- materials ----------------------------------------------------------------------

bool C3DStudioIo::ReadMaterial(uint64_t end) {
    Init3DSMaterial(m_material);
    bool const ok = ReadChildren(end, [this](Chunk3DS const&, uint64_t) { return ReadMaterialChunk(nullptr) != 0; });
    if (ok)
        AddMaterialToScene(m_material);
    Free3DSMaterial(m_material);
    return ok;
}

int C3DStudioIo::ReadMaterialChunk(void* destination) {
    Chunk3DS chunk;
    if (!ReadNextChunk(chunk) || chunk.length < kHeaderSize || chunk.length > m_data.size() - m_pos)
        return 0;
    uint64_t const end = m_pos + chunk.length;
    m_pos += kHeaderSize;
    bool ok = true;
    switch (chunk.id) {
    case kMaterialName:
        ok = ReadName(m_material.name, end);
        break;
    case kAmbient:
        ok = ReadColor(end, m_material.ambient);
        break;
    case kDiffuse:
        ok = ReadColor(end, m_material.diffuse);
        break;
    case kSpecular:
        ok = ReadColor(end, m_material.specular);
        break;
    case kShininess:
        ok = ReadPercent(end, m_material.shininess);
        break;
    case kTransparency:
        ok = ReadPercent(end, m_material.transparency);
        break;
    default: {
        int slot = slotOf(kMapChunks, chunk.id);
        bool const mask = slot < 0;
        if (mask)
            slot = slotOf(kMaskChunks, chunk.id);
        if (slot >= 0) {
            // A map that cannot be read fails neither its material nor the file.
            ReadMap(slot, mask, end);
        }
        (void)destination;
        break;
    }
    }
    if (ok)
        m_pos = end;
    return ok ? 1 : 0;
}

bool C3DStudioIo::ReadColor(uint64_t end, uint8_t (&out)[3]) {
    uint8_t lastBytes[3] = {};
    uint8_t linearBytes[3] = {};
    bool linearRead = false;
    CGammaColor const gamma(1.3f);
    return ReadChildren(end, [&](Chunk3DS const& chunk, uint64_t) {
        m_pos += kHeaderSize;
        if (chunk.id == kColorFloat) {
            float rgb[3];
            if (!ReadBytes(rgb, sizeof rgb))
                return false;
            for (int i = 0; i < 3; ++i)
                lastBytes[i] = byteOf(rgb[i]);
        } else if (chunk.id == kColorBytes) {
            if (!ReadBytes(lastBytes, 3))
                return false;
        } else if (chunk.id == kColorLinear) {
            if (!ReadBytes(linearBytes, 3))
                return false;
            linearRead = true;
        }
        // The linear colour is the colour itself, wherever it stands; the
        // others are gamma-corrected. Files carry both, the linear one after.
        if (linearRead) {
            std::memcpy(out, linearBytes, 3);
        } else {
            CRGBColor const color = gamma.GetDegammaColor(CRGBColor(lastBytes[0], lastBytes[1], lastBytes[2]));
            out[0] = color.red;
            out[1] = color.green;
            out[2] = color.blue;
        }
        return true;
    });
}

bool C3DStudioIo::ReadPercent(uint64_t end, int16_t& out) {
    return ReadChildren(end, [&](Chunk3DS const& chunk, uint64_t) {
        m_pos += kHeaderSize;
        if (chunk.id == kPercentInt) {
            int16_t percent = 0;
            if (!ReadBytes(&percent, 2))
                return false;
            out = percent;
        } else if (chunk.id == kPercentFloat) {
            float fraction = 0.0f;
            if (!ReadFloat(fraction))
                return false;
            float const percent = fraction * 100.0f;
            out = percent > -32768.0f && percent < 32768.0f ? static_cast<int16_t>(percent) : 0;
        }
        return true;
    });
}

bool C3DStudioIo::ReadMap(int slot, bool mask, uint64_t end) {
    Mapping*& mapping = m_material.maps[slot];
    if (!mapping)
        mapping = NewMapping();
    mapping->used = true;
    MapData& data = mask ? mapping->mask : mapping->map;
    return ReadChildren(end, [&](Chunk3DS const& chunk, uint64_t childEnd) {
        m_pos += kHeaderSize;
        if (!ReadMapData(chunk.id, uint32_t(childEnd - m_pos), data))
            return false;
        m_pos = childEnd;
        return true;
    });
}

bool C3DStudioIo::ReadMapData(uint16_t id, uint32_t length, MapData& data) {
    uint64_t const end = m_pos + length;
    switch (id) {
    case kMapFileName:
        return ReadName(data.fileName, end);
    case kMapTiling:
        return length >= 2 && ReadU16(data.tiling);
    case kMapTilingOld:
        if (length < 2 || !ReadU16(data.tiling))
            return false;
        if (data.tiling & 0x0001)
            data.tiling |= 0x0010;
        return true;
    case kMapUScale:
        return length >= 4 && ReadFloat(data.uScale);
    case kMapVScale:
        return length >= 4 && ReadFloat(data.vScale);
    case kMapUOffset:
        return length >= 4 && ReadFloat(data.uOffset);
    case kMapVOffset:
        return length >= 4 && ReadFloat(data.vOffset);
    case kMapAngle: {
        float angle = 0.0f;
        if (length < 4 || !ReadFloat(angle))
            return false;
        double const radians = double(angle) * kPi / 180.0;
        data.rotationSin = float(std::sin(radians));
        data.rotationCos = float(std::cos(radians));
        return true;
    }
    default:
        return true;
    }
}

void C3DStudioIo::AddMaterialToScene(SMtl const& record) {
    C3DMaterial* const material = m_scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    if (!material)
        return;
    material->SetAmbientColor(0, CRGBColor(record.ambient[0], record.ambient[1], record.ambient[2]));
    material->SetAmbientFactor(0, 0.2f);
    material->SetDiffuseColor(0, CRGBColor(record.diffuse[0], record.diffuse[1], record.diffuse[2]));
    material->SetDiffuseFactor(0, 0.7f);
    material->SetSpecularColor(0, CRGBColor(record.specular[0], record.specular[1], record.specular[2]));
    material->SetSpecularFactor(0, record.shininess / 100.0f);
    material->SetTransparencyFactor(0, record.transparency / 100.0f);
    for (int slot : {0, 2}) {
        Mapping const* const mapping = record.maps[slot];
        if (!mapping || !mapping->used)
            continue;
        MapData const& data = mapping->map;
        CMaterialMap* const map =
            material->AddMaterialMap(data.fileName, kNewChannelID, slot == 0 ? kMapDiffuse : kMapTransparency,
                                     slot == 0 ? kMapUVW : kMapProjectionNone);
        if (!map)
            continue;
        float const s = data.rotationSin;
        float const c = data.rotationCos;
        float const t = c != 0.0f ? -s / c : 0.0f;
        float const k = std::fabs(c - s);
        float const doubled = (data.tiling & 0x0002) ? 2.0f : 1.0f;
        map->SetScale(0, C3DTVector<float>(data.uScale * k * doubled, data.vScale * k * doubled, 0.0f));
        map->SetHPBRotation(0, C3DTVector<float>(0.0f, 0.0f, -std::atan2(s, c)));
        // t = -1 (a 45 degree turn) would divide by zero: no offset from it then.
        float const denominator = t + 1.0f;
        float const tu = denominator != 0.0f ? t / denominator : 0.0f;
        float const tv = denominator != 0.0f ? 1.0f / denominator : 0.0f;
        map->SetTranslation(0, C3DTVector<float>(-(tu + data.uOffset), -(tv + data.vOffset), 0.0f));
        if (data.tiling & 0x0010)
            map->SetFlag(0x3, true);
    }
    material->SetName(record.name);
}

// ---- keyframer ----------------------------------------------------------------------

bool C3DStudioIo::ReadKeyframer(uint64_t end) {
    return ReadChildren(end, [this](Chunk3DS const& chunk, uint64_t childEnd) {
        if (ShouldCancelThread(0))
            return false;
        if (chunk.id >= kObjectNode && chunk.id <= kLastNodeKind)
            ++m_nodeCounter;
        if (chunk.id != kObjectNode) {
            m_pos = childEnd;
            return true;
        }
        m_pos += kHeaderSize;
        return ReadObjectNode(childEnd);
    });
}

bool C3DStudioIo::ReadObjectNode(uint64_t end) {
    m_pivot[0] = m_pivot[1] = m_pivot[2] = 0.0f;
    m_currentNode = nullptr;
    m_currentNodeId = kNoNodeId;
    return ReadChildren(end, [this](Chunk3DS const& chunk, uint64_t childEnd) {
        m_pos += kHeaderSize;
        switch (chunk.id) {
        case kNodeId: {
            // Unsigned, as the parent ids that refer to it: nodes past 32767
            // keep their children.
            uint16_t id = 0;
            if (!ReadU16(id))
                return false;
            m_currentNodeId = id;
            return true;
        }
        case kNodeHeader:
            return ReadNodeHeader(childEnd);
        case kInstanceName: {
            char name[64];
            if (!ReadName(name, childEnd))
                return false;
            if (m_currentNode)
                m_currentNode->SetName(name);
            return true;
        }
        case kPivot: {
            if (!ReadBytes(m_pivot, sizeof m_pivot))
                return false;
            bool const any = std::fabs(m_pivot[0]) >= 1e-15f || std::fabs(m_pivot[1]) >= 1e-15f ||
                             std::fabs(m_pivot[2]) >= 1e-15f;
            if (m_currentNode && any) {
                if (auto* key = dynamic_cast<C3DVectorKey*>(
                        m_currentNode->CreateKey(0, xKeyID(xFourCC("VECT"), xFourCC("PIVO")), 0)))
                    key->SetVector(C3DTVector<float>(-m_pivot[0], -m_pivot[1], -m_pivot[2]));
            }
            return true;
        }
        case kPositionTrack:
        case kRotationTrack:
        case kScaleTrack:
            return ReadTrack(chunk.id, childEnd);
        default:
            m_pos = childEnd;
            return true;
        }
    });
}

bool C3DStudioIo::ReadNodeHeader(uint64_t end) {
    char name[64];
    if (!ReadName(name, end))
        return false;
    if (std::strcmp(name, kSkippedNodeName) == 0) {
        m_pos = end;
        return true;
    }
    // A node that names no object is a dummy, like "$$$DUMMY": other
    // programs write the groups of their hierarchy under the group's own name.
    auto const found = m_objectNodes.find(name);
    if (std::strcmp(name, kOldDummyNodeName) == 0 || std::strcmp(name, kDummyNodeName) == 0 ||
        found == m_objectNodes.end()) {
        PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
        node->SetObject(new C3DGroup, true);
        node->SetName(name);
        m_nodes.push_back(node.get());
        m_currentNode = node.release();
    } else {
        // Objects may share a name (some writers repeat one for every copy of
        // a mesh): each node of that name takes the next object not placed
        // yet, and a node past them is a further copy of the first.
        NamedObjects& named = found->second;
        if (named.taken < named.nodes.size()) {
            m_currentNode = named.nodes[named.taken++];
        } else {
            PartHolder<C3DSceneNode> copy(named.nodes.front()->Copy(0, nullptr));
            if (!copy)
                return false;
            copy->DeleteAllKeys();
            m_nodes.push_back(copy.get());
            m_currentNode = copy.release();
        }
    }
    uint32_t const id = m_currentNodeId == kNoNodeId ? uint32_t(m_nodeCounter) : uint32_t(m_currentNodeId);
    m_nodeIds[id] = m_currentNode;
    uint16_t flags[2];
    uint16_t parentId = 0;
    if (!ReadBytes(flags, sizeof flags) || !ReadU16(parentId))
        return false;
    C3DSceneNode* parent = nullptr;
    if (parentId != 0xFFFF) {
        auto const it = m_nodeIds.find(parentId);
        if (it != m_nodeIds.end())
            parent = it->second;
    }
    if (parent == m_currentNode)
        parent = nullptr;  // a node cannot hold itself
    m_parents.emplace_back(m_currentNode, parent);
    m_parentKeys.insert(m_currentNode);
    return true;
}

// The key ID a keyframer track's keys take.
uint64_t C3DStudioIo::trackKeyID(uint16_t track) {
    return track == kPositionTrack ? kKeyTranslate : track == kScaleTrack ? kKeyScale : kKeyRotate;
}

bool C3DStudioIo::ReadTrack(uint16_t id, uint64_t end) {
    if (!m_currentNode)
        return ReadTrackKeys(id, end, nullptr);
    // A track the node has no key of yet is gathered apart and joined to the
    // node's other tracks in one pass: added one by one, each of its keys
    // would go between the keys of the tracks before it and move every key
    // after it. Its keys only ever look at keys of its own ID, so the keys
    // made, and the node's list after the join, are the same either way.
    if (m_currentNode->GetKeyNbr(trackKeyID(id)) != 0)
        return ReadTrackKeys(id, end, m_currentNode);
    C3DKeyframable gathered;
    bool const ok = ReadTrackKeys(id, end, &gathered);
    m_currentNode->TakeKeys(gathered);
    return ok;
}

bool C3DStudioIo::ReadTrackKeys(uint16_t id, uint64_t end, C3DKeyframable* list) {
    uint8_t header[10];
    uint32_t keys = 0;
    if (!ReadBytes(header, sizeof header) || !ReadU32(keys) || m_pos > end)
        return false;
    // Each key takes at least its frame, its flags and its value.
    uint64_t const smallest = id == kRotationTrack ? 22 : 18;
    uint64_t const keyID = trackKeyID(id);
    if (uint64_t(keys) * smallest > end - m_pos)
        return false;
    // A rotation key turns on from the key before it: the first key is the
    // start, each later one adds its angle about its axis in the node's own
    // frame. The keys made here hold the sums.
    CQuaternion turned;
    bool turning = false;  // a key before this one turned the node
    // The first and last of the keys without a turn before the first turn:
    // the node holds still between them, which keys say once a turn follows.
    // Frames past 2^31 are negative times, so none is marked apart.
    bool still = false;
    int stillFrom = 0, stillTo = 0;
    for (uint32_t i = 0; i < keys; ++i) {
        uint32_t frame = 0;
        uint16_t spline = 0;
        if (!ReadU32(frame) || !ReadU16(spline))
            return false;
        float parameters[5] = {};
        for (int bit = 0; bit < 5; ++bit)
            if ((spline & (1u << bit)) && !ReadFloat(parameters[bit]))
                return false;
        float value[4] = {};
        int const count = id == kRotationTrack ? 4 : 3;
        if (uint64_t(count) * 4 > end - m_pos || !ReadBytes(value, uint32_t(count) * 4))
            return false;
        if (!list)
            continue;
        C3DTCBCurve curve;
        curve.tension = parameters[0];
        curve.continuity = parameters[1];
        curve.bias = parameters[2];
        curve.easeTo = parameters[3];
        curve.easeFrom = parameters[4];
        int const time = int(frame);
        C3DKeyframe* key = nullptr;
        if (id == kPositionTrack) {
            key = list->CreateKey(time, keyID, 0);
            if (auto* vector = dynamic_cast<C3DVectorKey*>(key))
                vector->SetVector(C3DTVector<float>(value[0], value[1], value[2]));
        } else if (id == kScaleTrack) {
            key = list->CreateKey(time, keyID, 0);
            if (auto* vector = dynamic_cast<C3DVectorKey*>(key))
                vector->SetVector(C3DTVector<float>(value[0], value[1], value[2]));
        } else {
            C3DTVector<float> const axis(value[1], value[2], value[3]);
            bool const turns = value[0] != 0.0f && !axis.IsNull();
            if (turns) {
                turned = CQuaternion(axis, value[0]) * turned;
                turned.Normalize();
            }
            if (!turns && !turning) {
                stillFrom = still ? stillFrom : time;
                stillTo = time;
                still = true;
            } else {
                for (int stillTime : {stillFrom, stillTo})
                    if (still && stillTime != time)
                        list->CreateKey(stillTime, keyID, 0);
                still = false;
                turning = true;
                key = list->CreateKey(time, keyID, 0);
                if (auto* rotation = dynamic_cast<C3DRotateKey*>(key))
                    rotation->SetQuaternion(turned);
            }
        }
        if (key)
            key->SetKeyCurve(curve);
    }
    return true;
}

// ---- placement and the read ---------------------------------------------------------

void C3DStudioIo::PlaceNodes() {
    for (C3DSceneNode* node : m_nodes)
        if (!node->GetScene() && m_parentKeys.count(node) == 0)
            m_scene->AddNode(nullptr, node, false);
    std::vector<std::pair<C3DSceneNode*, C3DSceneNode*>> pending = m_parents;
    while (!pending.empty()) {
        // Each pass works the entries off in order and keeps, in order, those
        // whose parent is not placed yet.
        bool progress = false;
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            C3DSceneNode* const node = pending[i].first;
            C3DSceneNode* const parent = pending[i].second;
            if (node->GetScene()) {
                progress = true;  // an entry of a node already linked
            } else if (!parent || parent->GetScene()) {
                m_scene->AddNode(parent, node, false);
                progress = true;
            } else {
                pending[kept++] = pending[i];
            }
        }
        pending.resize(kept);
        // Parents that form a cycle never become placeable: the rest goes under the root.
        if (!progress) {
            for (auto const& entry : pending)
                if (!entry.first->GetScene())
                    m_scene->AddNode(nullptr, entry.first, false);
            pending.clear();
        }
    }
    m_parents.clear();
    m_parentKeys.clear();
    m_nodes.clear();
    m_objectNodes.clear();
    m_nodeIds.clear();
}

void C3DStudioIo::Cleanup() {
    ClearMesh();
    for (C3DSceneNode* node : m_nodes)
        if (!node->GetScene())
            node->DeleteNode();
    m_nodes.clear();
    m_objectNodes.clear();
    m_nodeIds.clear();
    m_parents.clear();
    m_parentKeys.clear();
    m_currentNode = nullptr;
    if (m_scene)
        static_cast<CInstanciatedObject*>(m_scene)->Delete();
    m_scene = nullptr;
}

C3DScene* C3DStudioIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // A read refused its memory part-way fails whole, with what it built freed.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); },
        [&] {
            m_data.clear();
            m_data.shrink_to_fit();
            Cleanup();
            Free3DSMaterial(m_material);
        });
}

C3DScene* C3DStudioIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    m_options = &options;
    // Read from disk, not buffered whole: the first chunk's header is checked
    // before the rest of it is read, so a file that is not ours fails at once
    // whatever its size.
    IoFile file(IsSilentMode(), 0);
    if (!file.OpenFile(fileName, true)) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    int64_t const length = file.GetFile() ? file.GetFile()->GetLength() : -1;
    if (length < 2) {
        file.CloseFile(true);
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    size_t const head = size_t(std::min<int64_t>(length, kHeaderSize));
    m_data.resize(head);
    if (!file.FileRead(m_data.data(), head)) {
        file.CloseFile(true);
        m_data.clear();
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    uint16_t first = 0;
    std::memcpy(&first, m_data.data(), 2);
    if (first != kMain && first != kEditor && first != kProject) {
        file.CloseFile(true);
        m_data.clear();
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    // The first chunk must hold its header and fit in the file.
    uint32_t firstLength = 0;
    if (head == kHeaderSize)
        std::memcpy(&firstLength, m_data.data() + 2, 4);
    if (head < kHeaderSize || firstLength < kHeaderSize || firstLength > uint64_t(length)) {
        file.CloseFile(true);
        m_data.clear();
        if (ShouldCancelThread(0))
            SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        else
            SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    // Everything is read within the first chunk: what follows it is not read.
    m_data.resize(size_t(firstLength));
    bool const read = file.FileRead(m_data.data() + head, m_data.size() - head);
    file.CloseFile(true);
    if (!read) {
        m_data.clear();
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    m_pos = 0;
    // An I/O object keeps its parser, so this may be a second read: the
    // keyframer numbers its nodes from the first, and shapes without an
    // origin of their own are placed at none.
    m_nodeCounter = -1;
    m_shapeOrigin[0] = m_shapeOrigin[1] = 0.0f;
    m_scene = C3DScene::Create();
    bool const ok = ReadChunk(nullptr) != 0;
    m_data.clear();
    m_data.shrink_to_fit();
    if (ok) {
        PlaceNodes();
        ClearMesh();
        C3DScene* const scene = m_scene;
        m_scene = nullptr;
        return scene;
    }
    Cleanup();
    if (ShouldCancelThread(0))
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
    else
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
    return nullptr;
}

}  // namespace kelvane
