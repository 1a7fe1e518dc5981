// CLightwaveIo: the LWO2 writer. The file is assembled in memory and written
// at once. Big-endian throughout:
//   FORM size 'LWO2'
//     TAGS  S0 per material (tag index = position), then "Default" when some
//           face has no listed material
//     CLIP  U4 index, STIL S0 file name            (per material with a diffuse map;
//           relative without "./", a volume as "Images:wood.png")
//     per geometric node:
//       LAYR U2 number, U2 flags (1 hidden), VEC12 pivot 0, S0 name, U2 parent (65535: none)
//       PNTS VEC12 per point
//       POLS 'FACE'/'PTCH': per polygon U2 corner count, VX corners in reverse
//            order; 'CURV': one polygon over the points in order. A polygon or
//            curve over 1023 corners is split into pieces that share a corner,
//            so the 10-bit count field stays true.
//       PTAG 'SURF': VX polygon, VX tag        (meshes and patches)
//       VMAD 'TXUV' 2 / 'RGBA' 4, S0 name, per corner: VX point, VX polygon, values
//     SURF S0 name, S0 "", COLR LUMI DIFF SPEC GLOS TRAN SMAN SIDE [BLOK] [VCOL]
// VX: below 0xFF00 as U2, else U4 with the top byte 0xFF; indexes of 2^24
// and more cannot be written and fail the save, as do more than 65535 layers
// or 65536 surfaces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPatch.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/ByteOutput.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr int kMaxCorners = 1023;
constexpr uint32_t kMaxIndex = 0xFFFFFF;
constexpr uint16_t kNoParent = 0xFFFF;
// What an unnamed material is written as.
constexpr char kUnnamedMaterialName[] = "Material";

// Map projection -> LightWave projection code.
constexpr uint16_t kProjectionCodes[7] = {
    0,  // none: planar
    5,  // UV
    0,  // planar
    1,  // cylindrical
    2,  // spherical
    3,  // box: cubic
    3,  // mirrored box: cubic
};

// One polygon as written: the face it comes from and where its corner
// positions in the face, already in file order, lie in the object's list.
// The positions of all pieces share one list: a list per piece cost an
// allocation per face.
struct Piece {
    int face;
    size_t first;
    int count;
};

// The pieces of the object being written and their corner positions.
struct Pieces {
    std::vector<Piece> list;
    std::vector<int> corners;

    void clear() {
        list.clear();
        corners.clear();
    }
    size_t size() const { return list.size(); }
    const Piece& operator[](size_t p) const { return list[p]; }
    const int* begin(const Piece& piece) const { return corners.data() + piece.first; }
    const int* end(const Piece& piece) const { return corners.data() + piece.first + size_t(piece.count); }
    void add(int face, size_t first) { list.push_back({face, first, int(corners.size() - first)}); }
};

// Corner positions in file order (reversed), split into pieces of at most
// 1023 corners: each piece after the first starts again at the first corner
// and repeats the previous piece's last one, so the pieces fan out the polygon.
void SplitPolygon(int face, int count, bool reverse, Pieces& out) {
    auto at = [&](int k) { return reverse ? count - 1 - k : k; };
    if (count <= kMaxCorners) {
        const size_t first = out.corners.size();
        for (int k = 0; k < count; ++k)
            out.corners.push_back(at(k));
        out.add(face, first);
        return;
    }
    for (int start = 1; start < count - 1; start += kMaxCorners - 2) {
        const size_t first = out.corners.size();
        out.corners.push_back(at(0));
        for (int k = start; k < count && int(out.corners.size() - first) < kMaxCorners; ++k)
            out.corners.push_back(at(k));
        out.add(face, first);
    }
}

// A curve's points in runs of at most 1023 that share their end points. A
// run of 2 points is not read back as a curve, so when the last run would
// hold 2 the one before it gives up its last point to it.
void SplitCurve(int count, Pieces& out) {
    if (count <= 0)
        return;
    if (count <= kMaxCorners) {
        const size_t first = out.corners.size();
        for (int k = 0; k < count; ++k)
            out.corners.push_back(k);
        out.add(0, first);
        return;
    }
    for (int start = 0; start < count - 1;) {
        int last = std::min(start + kMaxCorners - 1, count - 1);
        if (last == count - 2)
            --last;
        const size_t first = out.corners.size();
        for (int k = start; k <= last; ++k)
            out.corners.push_back(k);
        out.add(0, first);
        start = last;
    }
}

// A map's file name as a clip names it, undoing what the reader adds: the
// "./" before a relative name (the export's own "./" too) and the slash after
// a volume's colon ("Images:/wood.png" is written "Images:wood.png"). Written
// as held, each read would add its "./" or slash again. Only a leading "./"
// goes: "../" is a folder.
CXTString<char> ClipFileName(CXTString<char> name) {
    name.Replace("\\", "/");
    while (name.GetLength() >= 2 && name[0] == '.' && name[1] == '/')
        name = name.Mid(2);
    name.Replace(":/", ":");
    return name;
}

}  // namespace

// The output under construction.
struct CLightwaveIo::Writer {
    ByteOutput bytes;
    bool tooLarge = false;  // an index of 2^24 or more, over 65535 layers or 65536 surfaces, a size past its field
    bool defaultSurface = false;
    uint16_t defaultTag = 0;
    // Pieces of the object being written, for PTAG and the vertex maps.
    Pieces pieces;
    // Vertex map names given in this save: an object that several nodes
    // share writes its maps under the same names in each of their layers.
    std::map<const CChannel*, CXTString<char> > mapNames;

    // The channel's name from this save, or a new one from the format and
    // the counter, which then goes up.
    CXTString<char> mapName(const CChannel* channel, const char* format, unsigned int& counter) {
        auto found = mapNames.find(channel);
        if (found != mapNames.end())
            return found->second;
        CXTString<char> name;
        name.Format(format, int(counter++));
        mapNames[channel] = name;
        return name;
    }

    void u1(uint8_t v) { bytes.PutValue(v); }
    void u2(uint32_t v) {
        uint8_t* const at = bytes.Extend(2);
        at[0] = uint8_t(v >> 8);
        at[1] = uint8_t(v);
    }
    void u4(uint32_t v) {
        uint8_t* const at = bytes.Extend(4);
        at[0] = uint8_t(v >> 24);
        at[1] = uint8_t(v >> 16);
        at[2] = uint8_t(v >> 8);
        at[3] = uint8_t(v);
    }
    void id(uint32_t v) { u4(v); }
    void f4(float v) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        u4(bits);
    }
    void vec(float x, float y, float z) {
        f4(x);
        f4(y);
        f4(z);
    }
    // S0: bytes, NUL, pad to even.
    void s0(const char* text) {
        const size_t length = std::strlen(text ? text : "");
        bytes.Put(text ? text : "", length);
        u1(0);
        if (length % 2 == 0)
            u1(0);
    }
    // WriteVXChunk: the number of bytes written.
    int vx(uint32_t v) {
        if (v > kMaxIndex) {
            tooLarge = true;
            v = 0;
        }
        if (v < 0xFF00) {
            u2(v);
            return 2;
        }
        u4(0xFF000000u | v);
        return 4;
    }
    // BeginWriteChunk: the position after the id.
    size_t begin(uint32_t chunk, bool isLong) {
        id(chunk);
        const size_t at = bytes.Size();
        if (isLong)
            u4(0);
        else
            u2(0);
        return at;
    }
    // EndWriteChunk: pads to even and patches the size.
    void end(size_t at, bool isLong) {
        const size_t field = isLong ? 4 : 2;
        size_t size = bytes.Size() - at - field;
        if (size % 2) {
            u1(0);
            ++size;
        }
        // A sub-chunk of 64 KiB or a chunk of 4 GiB cannot say its size.
        if (!bytes.PatchSize(at, size, field, true))
            tooLarge = true;
    }
    void colorChunk(const CRGBColor& color, uint32_t chunk) {
        const size_t at = begin(chunk, false);
        vec(color.red / 255.0f, color.green / 255.0f, color.blue / 255.0f);
        u2(0);
        end(at, false);
    }
    void floatEnvChunk(float value, uint32_t chunk) {
        const size_t at = begin(chunk, false);
        f4(value);
        u2(0);
        end(at, false);
    }
    void shortChunk(uint16_t value, uint32_t chunk) {
        const size_t at = begin(chunk, false);
        u2(value);
        end(at, false);
    }
    void intChunk(uint32_t value, uint32_t chunk) {
        const size_t at = begin(chunk, false);
        id(value);
        end(at, false);
    }
};

CXTString<char> GetOrdinalString(int count, int index) {
    int step = 16;
    if (count >= 9)
        for (int limit = 8; limit < count && limit <= 127; limit *= 2)
            step /= 2;
    CXTString<char> text;
    text += char((index * step) ^ 0x80);
    return text;
}

namespace {

// The scene's geometric nodes in tree order (each node before its children,
// its children before its next sibling), as they are written. The tree's own
// step walks it: a call per level ran out of stack in a deep chain of groups.
void CollectWritten(C3DScene* scene, std::vector<C3DSceneNode*>& out) {
    CTreeNode* const root = scene->GetRoot();
    for (CTreeNode* node = scene->CTree::GetNextNode(root, root); node; node = scene->CTree::GetNextNode(node, root)) {
        auto* n = static_cast<C3DSceneNode*>(node);
        C3DBaseObject* object = n->GetBaseObject();
        if (object && !object->IsFlagSet(kObjectEmpty) && (object->GetKindOf() & kObjectGeometric) &&
            dynamic_cast<C3DGeomObject*>(object))
            out.push_back(n);
    }
}

unsigned int FaceMaterial(const CFaceList& faces, int face) {
    const unsigned int* record = faces.GetFaceProperties(unsigned(face));
    return record ? record[1] : 0;
}

// The ids of the materials the object's faces use.
std::vector<unsigned int> MaterialsOf(C3DGeomObject* object) {
    CMaterialCountMap used;
    object->GetMaterialsHashMap(used, false, true);
    std::vector<unsigned int> ids;
    for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int id = 0, faces = 0;
        used.GetNext(pos, id, faces);
        ids.push_back(id);
    }
    return ids;
}

// The UV channel of the object that a UV-projected map shows through: the
// map's own channel when the object holds it, else the object's global UVW
// channel; false when the object has neither.
bool MapUVChannel(C3DGeomObject* object, const CMaterialMap& map, unsigned int& channelID) {
    CDependentChannels* channels = object->GetChannels();
    CUVWFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    if (!channels)
        return false;
    channelID = map.GetChannelID(true);
    if (channels->GetUVWChannelByID(channelID, faces, points))
        return true;
    channelID = object->GetGlobalUVWChannel();
    return channels->GetUVWChannelByID(channelID, faces, points) != nullptr;
}

// A copy of the material under a name not yet taken, which the object's faces
// then use instead of it.
C3DMaterial* CopyMaterial(C3DScene* scene, C3DGeomObject* object, const C3DMaterial& material,
                          CXStringHashSet& names) {
    C3DMaterial* copy = scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    if (!copy)
        return nullptr;
    const unsigned int id = material.GetMaterialID();
    *copy = material;
    copy->SetName(GetUniqueName(names, material.GetName(), 0, false));
    object->ReplaceMaterial(id, copy->GetMaterialID());
    return copy;
}

}  // namespace

bool CLightwaveIo::PrepareScene(C3DScene* scene) {
    // Channel ids become unique across objects, so that a map's channel names one vertex map.
    std::vector<C3DSceneNode*> nodes;
    CollectWritten(scene, nodes);
    CHashTable<unsigned int> seen;
    CXStringHashSet names;
    for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;)
        if (C3DMaterial* material = scene->GetNextMaterial(pos))
            names.Insert(material->GetName());
    // An object that several nodes share is one object: its channels are not
    // seen again through the later nodes.
    std::set<const C3DGeomObject*> prepared;
    for (C3DSceneNode* node : nodes) {
        auto* object = static_cast<C3DGeomObject*>(node->GetBaseObject());
        CDependentChannels* channels = object->GetChannels();
        if (!channels || !prepared.insert(object).second)
            continue;
        CHashMap<unsigned int, unsigned int, unsigned int> replaced;
        for (int i = 0;; ++i) {
            CChannel* channel = channels->GetChannelByIndex(i, 0xFFFFFFFF, false);
            if (!channel)
                break;
            const unsigned int id = channel->GetChannelID();
            if (seen.IsEntryAt(seen.FindPos(id))) {
                const unsigned int fresh = CChannel::CreateID();
                channel->SetChannelID(fresh);
                replaced.Insert(id, fresh);
                seen.Insert(fresh);
            } else {
                seen.Insert(id);
            }
        }
        unsigned int fresh = 0;
        if (replaced.Find(object->GetGlobalUVWChannel(), fresh))
            object->SetGlobalUVWChannel(fresh);
        if (replaced.GetCount() == 0)
            continue;
        // A material whose maps use a renamed channel gets a copy for this object.
        for (unsigned int id : MaterialsOf(object)) {
            C3DMaterial* material = scene->GetMaterialByID(id);
            C3DMaterial* copy = nullptr;
            for (unsigned int type = kMapDiffuse; material && type <= kMapBump; ++type) {
                CMaterialMap* map = material->GetMaterialMap(MapType(type));
                unsigned int channelID = 0;
                if (!map || !replaced.Find(map->GetChannelID(true), channelID))
                    continue;
                if (!copy) {
                    copy = CopyMaterial(scene, object, *material, names);
                    if (!copy)
                        break;
                }
                if (CMaterialMap* copied = copy->GetMaterialMap(MapType(type)))
                    copied->SetChannelID(channelID, true);
            }
        }
    }
    // A surface's texture names one vertex map, and each object's UV map is
    // written under a name of its own: a UV-mapped material that objects show
    // through different UV channels gets a copy per further channel, or only
    // one of the objects would keep its texture coordinates.
    CHashMap<unsigned int, unsigned int, unsigned int> shownThrough;
    for (C3DSceneNode* node : nodes) {
        auto* object = static_cast<C3DGeomObject*>(node->GetBaseObject());
        for (unsigned int id : MaterialsOf(object)) {
            C3DMaterial* material = scene->GetMaterialByID(id);
            CMaterialMap* map = material ? material->GetDiffuseMaps() : nullptr;
            unsigned int channelID = 0;
            if (!map || map->GetProjection() != kMapUVW || !MapUVChannel(object, *map, channelID))
                continue;
            unsigned int claimed = 0;
            if (shownThrough.Find(id, claimed) && claimed != channelID) {
                material = CopyMaterial(scene, object, *material, names);
                map = material ? material->GetDiffuseMaps() : nullptr;
                if (!map)
                    continue;
            }
            map->SetChannelID(channelID, true);
            shownThrough.Insert(material->GetMaterialID(), channelID);
        }
    }
    return true;
}

bool CLightwaveIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    if (!scene)
        return false;
    m_scene = scene;
    PrepareScene(scene);
    Writer out;
    const bool written = SaveLightwave6(out, scene);
    m_scene = nullptr;
    if (!written) {
        SetIoResult(m_owner, kIoNothingToExport, &options, IoLogInfo::error);
        return false;
    }
    if (out.tooLarge) {
        // VX holds 24 bits, layer numbers and tags 16: a larger index or
        // number would be written as another one.
        SetIoResult(m_owner, kIoInvalidExportFile, &options, IoLogInfo::error);
        return false;
    }
    ReplacingFile output(fileName, IsSilentMode(), kIoFileInMemory);
    if (!output.Open()) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return false;
    }
    int32_t const committed = output.CommitBytes(out.bytes.Data(), out.bytes.Size());
    if (committed != kIoSuccess) {
        SetIoResult(m_owner, committed, &options, IoLogInfo::error);
        return false;
    }
    return true;
}

bool CLightwaveIo::SaveLightwave6(Writer& out, C3DScene* scene) {
    if (scene->GetChildCount(nullptr, kObjectGeometric) == 0)
        return false;
    std::vector<C3DSceneNode*> nodes;
    CollectWritten(scene, nodes);
    // Layer numbers are U2 and 65535 says "no parent": more layers would
    // repeat numbers, and layers of one number read back as one.
    if (nodes.size() > kNoParent)
        out.tooLarge = true;
    const size_t form = out.begin(xFourCC("FORM"), true);
    out.id(xFourCC("LWO2"));
    m_nextLayer = 0;
    m_layerNumbers = PtrMap<uint16_t>();
    // Vertex maps are numbered and named for this file alone: an I/O object
    // keeps its parser between saves.
    m_uvMapCounter = 0;
    m_vcMapCounter = 0;
    m_channelMapNames = StringMap();
    m_materialUVNames = StringMap();
    m_materialVCNames = StringMap();
    // A face whose material is not in the table gets the "Default" surface.
    for (C3DSceneNode* node : nodes) {
        auto* object = static_cast<C3DGeomObject*>(node->GetBaseObject());
        if (auto* curve = dynamic_cast<C3DCurve*>(object)) {
            out.defaultSurface |= !scene->GetMaterialByID(curve->GetMaterialID());
            continue;
        }
        const C3DFaceList* faces = object->GetFaceList();
        for (int f = 0; faces && f < faces->GetSize() && !out.defaultSurface; ++f)
            out.defaultSurface = !scene->GetMaterialByID(FaceMaterial(*faces, f));
    }
    SaveMaterialsNames6(out, scene);
    SaveClips6(out, scene);
    for (C3DSceneNode* node : nodes) {
        auto* object = static_cast<C3DGeomObject*>(node->GetBaseObject());
        uint16_t parent = kNoParent;
        for (CTreeNode* up = CTree::GetParent(node); up; up = CTree::GetParent(up))
            if (m_layerNumbers.Find(static_cast<C3DSceneNode*>(up), parent))
                break;
        SaveLayer6(out, node, parent);
        SaveObjects6(out, scene);
        SaveUV6(out, object);
        SaveVC6(out, object);
    }
    SaveMaterials6(out, scene);
    out.end(form, true);
    return true;
}

void CLightwaveIo::SaveMaterialsNames6(Writer& out, C3DScene* scene) {
    m_materialTags = CHashMap<unsigned int, unsigned int, uint16_t>();
    m_surfaceNames = StringMap();
    uint32_t tag = 0;
    if (scene->GetMaterials().GetCount() == 0 && !out.defaultSurface)
        return;
    const size_t at = out.begin(xFourCC("TAGS"), true);
    CXStringHashSet written;
    // Many materials of one name (or none) make many names of one base.
    CUniqueNameHints hints;
    for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;) {
        C3DMaterial* material = scene->GetNextMaterial(pos);
        if (!material)
            continue;
        // An empty tag reads back as no name at all, which leaves its
        // polygons on a default surface: an unnamed material gets a name.
        CXTString<char> name = material->GetName();
        if (name.IsEmpty())
            name = kUnnamedMaterialName;
        if (!written.Insert(name))
            name = GetUniqueName(written, name, 0, false, &hints);
        out.s0(name);
        m_surfaceNames.Insert(material->GetMaterialID(), name);
        m_materialTags.Insert(material->GetMaterialID(), uint16_t(tag++));
    }
    if (out.defaultSurface) {
        out.defaultTag = uint16_t(tag++);
        // "Default" itself unless a material took it.
        m_defaultSurfaceName = GetUniqueName(written, "Default", 0, false, &hints);
        out.s0(m_defaultSurfaceName);
    }
    // Tags are kept as 16-bit values: a later tag would name an earlier surface.
    if (tag > 0x10000)
        out.tooLarge = true;
    out.end(at, true);
}

void CLightwaveIo::SaveClips6(Writer& out, C3DScene* scene) {
    m_materialClips = CHashMap<unsigned int, unsigned int, uint64_t>();
    uint32_t index = 0;
    for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;) {
        C3DMaterial* material = scene->GetNextMaterial(pos);
        CMaterialMap* map = material ? material->GetDiffuseMaps() : nullptr;
        if (!map)
            continue;
        CXTString<char> name;
        map->GetFileName(name);
        name = ClipFileName(name);
        const size_t at = out.begin(xFourCC("CLIP"), true);
        out.u4(index);
        const size_t still = out.begin(xFourCC("STIL"), false);
        out.s0(name);
        out.end(still, false);
        out.end(at, true);
        m_materialClips.Insert(material->GetMaterialID(), index++);
    }
}

void CLightwaveIo::SaveLayer6(Writer& out, C3DSceneNode* node, uint16_t parent) {
    const uint16_t number = m_nextLayer++;
    m_layerNumbers.Insert(node, number);
    const size_t at = out.begin(xFourCC("LAYR"), true);
    out.u2(number);
    out.u2(node->IsFlagSet(kNodeHidden) ? 1 : 0);
    out.vec(0, 0, 0);
    out.s0(node->GetName());
    out.u2(parent);
    out.end(at, true);
    // The object of the node is written by SaveObjects6 next.
    m_currentNode = node;
}

void CLightwaveIo::SaveObjects6(Writer& out, C3DScene* scene) {
    C3DSceneNode* node = m_currentNode;
    C3DBaseObject* held = node->GetBaseObject();
    auto* object = static_cast<C3DGeomObject*>(held);
    out.pieces.clear();
    const C3DPointList* points = object->GetPointList();
    if (points) {
        if (uint32_t(points->GetCount()) > kMaxIndex + 1)
            out.tooLarge = true;
        const size_t at = out.begin(xFourCC("PNTS"), true);
        for (int i = 0; i < points->GetCount(); ++i) {
            const C3DTPoint<float>& p = (*points)[i];
            out.vec(p.x, p.y, p.z);
        }
        out.end(at, true);
    }
    const size_t pols = out.begin(xFourCC("POLS"), true);
    if (dynamic_cast<C3DCurve*>(held)) {
        out.id(xFourCC("CURV"));
        SplitCurve(points ? points->GetCount() : 0, out.pieces);
        for (const Piece& piece : out.pieces.list) {
            out.u2(uint32_t(piece.count));
            for (const int* k = out.pieces.begin(piece); k != out.pieces.end(piece); ++k)
                out.vx(uint32_t(*k));
        }
        out.end(pols, true);
        // A curve's surface goes with its only polygon.
        const unsigned int material = static_cast<C3DCurve*>(held)->GetMaterialID();
        uint16_t tag = out.defaultTag;
        if (!m_materialTags.Find(material, tag))
            tag = out.defaultTag;
        const size_t ptag = out.begin(xFourCC("PTAG"), true);
        out.id(xFourCC("SURF"));
        for (size_t p = 0; p < out.pieces.size(); ++p) {
            out.vx(uint32_t(p));
            out.vx(tag);
        }
        out.end(ptag, true);
        return;
    }
    out.id(dynamic_cast<C3DPatch*>(held) ? xFourCC("PTCH") : xFourCC("FACE"));
    const C3DFaceList* faces = object->GetFaceList();
    for (int f = 0; faces && f < faces->GetSize(); ++f) {
        int count = 0;
        faces->GetFaceIndexes(unsigned(f), count);
        SplitPolygon(f, count, true, out.pieces);
    }
    if (out.pieces.size() > size_t(kMaxIndex) + 1)
        out.tooLarge = true;
    for (const Piece& piece : out.pieces.list) {
        int count = 0;
        const int* corners = faces->GetFaceIndexes(unsigned(piece.face), count);
        out.u2(uint32_t(piece.count));
        for (const int* k = out.pieces.begin(piece); k != out.pieces.end(piece); ++k)
            out.vx(uint32_t(corners[*k]));
    }
    out.end(pols, true);
    const size_t ptag = out.begin(xFourCC("PTAG"), true);
    out.id(xFourCC("SURF"));
    for (size_t p = 0; p < out.pieces.size(); ++p) {
        uint16_t tag = out.defaultTag;
        if (!m_materialTags.Find(FaceMaterial(*faces, out.pieces[p].face), tag))
            tag = out.defaultTag;
        out.vx(uint32_t(p));
        // A tag is an index like any other: from 0xFF00 on, a U2 would be
        // read as the first half of a long index.
        out.vx(tag);
    }
    out.end(ptag, true);
    (void)scene;
}

namespace {

// The 'VMAD' entries of one channel: per corner of each written piece whose
// channel face has values, VX point, VX polygon and the values.
template <class Values>
void WriteCornerEntries(CLightwaveIo::Writer& out, const C3DFaceList& faces, const CFaceList& channelFaces,
                        const Pieces& pieces, Values values) {
    for (size_t p = 0; p < pieces.size(); ++p) {
        const int face = pieces[p].face;
        if (face >= channelFaces.GetSize() || (channelFaces.GetFaceFlags(unsigned(face)) & kFaceInactive))
            continue;
        int count = 0, channelCount = 0;
        const int* corners = faces.GetFaceIndexes(unsigned(face), count);
        const int* channelCorners = channelFaces.GetFaceIndexes(unsigned(face), channelCount);
        for (const int* at = pieces.begin(pieces[p]); at != pieces.end(pieces[p]); ++at) {
            const int k = *at;
            if (k >= channelCount)
                continue;
            out.vx(uint32_t(corners[k]));
            out.vx(uint32_t(p));
            values(channelCorners[k]);
        }
    }
}

}  // namespace

void CLightwaveIo::SaveUV6(Writer& out, C3DGeomObject* object) {
    CDependentChannels* channels = object->GetChannels();
    const C3DFaceList* faces = object->GetFaceList();
    if (!channels || !faces || dynamic_cast<C3DCurve*>(object))
        return;
    for (int n = 0;; ++n) {
        CUVWFaceList* channelFaces = nullptr;
        CUVWPointList* uvs = nullptr;
        CChannel* channel = channels->GetUVWChannelByIndex(n, channelFaces, uvs);
        if (!channel)
            break;
        if (!channelFaces || !uvs)
            continue;
        const CXTString<char> name = out.mapName(channel, "UV Texture %d", m_uvMapCounter);
        m_channelMapNames.Insert(channel->GetChannelID(), name);
        if (channel->GetChannelID() == object->GetGlobalUVWChannel())
            for (int f = 0; f < faces->GetSize(); ++f)
                m_materialUVNames.Insert(FaceMaterial(*faces, f), name);
        const size_t at = out.begin(xFourCC("VMAD"), true);
        out.id(xFourCC("TXUV"));
        out.u2(2);
        out.s0(name);
        WriteCornerEntries(out, *faces, *channelFaces, out.pieces, [&](int index) {
            const bool inside = index >= 0 && index < uvs->GetCount();
            const CUVWPoint uv = inside ? (*uvs)[index] : CUVWPoint();
            out.f4(uv.u);
            out.f4(-uv.v);
        });
        out.end(at, true);
    }
}

void CLightwaveIo::SaveVC6(Writer& out, C3DGeomObject* object) {
    CDependentChannels* channels = object->GetChannels();
    const C3DFaceList* faces = object->GetFaceList();
    if (!channels || !faces || dynamic_cast<C3DCurve*>(object))
        return;
    float intensity = 0;
    const unsigned int global = object->GetGlobalVCChannel(intensity);
    for (int n = 0;; ++n) {
        CVCFaceList* channelFaces = nullptr;
        CVCPointList* colours = nullptr;
        CChannel* channel = channels->GetVCChannelByIndex(n, channelFaces, colours);
        if (!channel)
            break;
        if (!channelFaces || !colours)
            continue;
        const CXTString<char> name = out.mapName(channel, "VC Texture %d", m_vcMapCounter);
        m_channelMapNames.Insert(channel->GetChannelID(), name);
        if (channel->GetChannelID() == global)
            for (int f = 0; f < faces->GetSize(); ++f)
                m_materialVCNames.Insert(FaceMaterial(*faces, f), name);
        const size_t at = out.begin(xFourCC("VMAD"), true);
        out.id(xFourCC("RGBA"));
        out.u2(4);
        out.s0(name);
        WriteCornerEntries(out, *faces, *channelFaces, out.pieces, [&](int index) {
            const bool inside = index >= 0 && index < colours->GetCount();
            const CRGBColor c = inside ? (*colours)[index].color : CRGBColor();
            out.f4(c.red / 255.0f);
            out.f4(c.green / 255.0f);
            out.f4(c.blue / 255.0f);
            out.f4(c.alpha / 255.0f);
        });
        out.end(at, true);
    }
}

void CLightwaveIo::SaveMaterials6(Writer& out, C3DScene* scene) {
    auto surface = [&](C3DMaterial* material, const char* name) {
        const size_t at = out.begin(xFourCC("SURF"), true);
        out.s0(name);
        out.s0("");
        out.colorChunk(material ? material->GetDiffuseColor(0, false) : CRGBColor(200, 200, 200), xFourCC("COLR"));
        out.floatEnvChunk(material ? material->GetAmbientFactor(0) : 0.0f, xFourCC("LUMI"));
        out.floatEnvChunk(material ? material->GetDiffuseFactor(0) : 1.0f, xFourCC("DIFF"));
        out.floatEnvChunk(material ? material->GetSpecularColor(0).GetLuminance() : 0.0f, xFourCC("SPEC"));
        out.floatEnvChunk(material ? material->GetSpecularFactor(0) : 0.0f, xFourCC("GLOS"));
        out.floatEnvChunk(material ? material->GetTransparencyFactor(0) : 0.0f, xFourCC("TRAN"));
        out.floatEnvChunk(material ? material->GetSmoothAngle(0) : 0.0f, xFourCC("SMAN"));
        out.shortChunk(3, xFourCC("SIDE"));
        if (!material) {
            out.end(at, true);
            return;
        }
        const unsigned int id = material->GetMaterialID();
        if (CMaterialMap* map = material->GetDiffuseMaps()) {
            CXTString<char> uvName;
            const bool uv = map->GetProjection() == kMapUVW;
            const bool named = !uv || m_channelMapNames.Find(map->GetChannelID(true), uvName) ||
                               m_materialUVNames.Find(id, uvName);
            if (named) {
                const size_t blok = out.begin(xFourCC("BLOK"), false);
                const size_t imap = out.begin(xFourCC("IMAP"), false);
                out.s0(GetOrdinalString(1, 0));
                out.intChunk(xFourCC("COLR"), xFourCC("CHAN"));
                out.shortChunk(1, xFourCC("ENAB"));
                const size_t opac = out.begin(xFourCC("OPAC"), false);
                out.u2(0);
                out.f4(1.0f);
                out.u2(0);
                out.end(opac, false);
                out.end(imap, false);
                const MapAxis axis = map->GetAxis();
                out.shortChunk(axis == kMapAxisY ? 1 : axis == kMapAxisZ ? 2 : 0, xFourCC("AXIS"));
                const unsigned int projection = map->GetProjection();
                out.shortChunk(projection < 7 ? kProjectionCodes[projection] : 0, xFourCC("PROJ"));
                uint64_t clip = 0;
                if (m_materialClips.Find(id, clip)) {
                    const size_t imag = out.begin(xFourCC("IMAG"), false);
                    out.vx(uint32_t(clip));
                    out.end(imag, false);
                }
                if (!uv) {
                    C3DTVector<float> tile, move, scale, hpb;
                    map->GetTile(0, tile);
                    out.floatEnvChunk(tile.x, xFourCC("WRPW"));
                    out.floatEnvChunk(tile.y, xFourCC("WRPH"));
                    map->GetTranslation(0, move);
                    map->GetScale(0, scale);
                    map->GetHPBRotation(0, hpb);
                    auto inverse = [](float v) { return v != 0.0f ? 1.0f / v : 1.0f; };
                    const size_t tmap = out.begin(xFourCC("TMAP"), false);
                    const size_t cntr = out.begin(xFourCC("CNTR"), false);
                    out.vec(-move.x, -move.y, -move.z);
                    out.u2(0);
                    out.end(cntr, false);
                    const size_t size = out.begin(xFourCC("SIZE"), false);
                    out.vec(inverse(scale.x), inverse(scale.y), inverse(scale.z));
                    out.u2(0);
                    out.end(size, false);
                    const size_t rota = out.begin(xFourCC("ROTA"), false);
                    out.vec(-hpb.x, hpb.y, hpb.z);
                    out.u2(0);
                    out.end(rota, false);
                    out.end(tmap, false);
                } else if (!uvName.IsEmpty()) {
                    const size_t vmap = out.begin(xFourCC("VMAP"), false);
                    out.s0(uvName);
                    out.end(vmap, false);
                }
                out.end(blok, false);
            }
        }
        float intensity = 0;
        const unsigned int channel = material->GetVertexColor(0, intensity);
        CXTString<char> vcName;
        if ((channel != 0xFFFFFFFF && m_channelMapNames.Find(channel, vcName)) || m_materialVCNames.Find(id, vcName)) {
            const size_t vcol = out.begin(xFourCC("VCOL"), false);
            out.f4(intensity);
            out.u2(0);
            out.id(xFourCC("RGBA"));
            out.s0(vcName);
            out.end(vcol, false);
        }
        out.end(at, true);
    };
    for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;) {
        C3DMaterial* material = scene->GetNextMaterial(pos);
        CXTString<char> name;
        if (material && m_surfaceNames.Find(material->GetMaterialID(), name))
            surface(material, name);
    }
    if (out.defaultSurface)
        surface(nullptr, m_defaultSurfaceName);
}

}  // namespace kelvane
