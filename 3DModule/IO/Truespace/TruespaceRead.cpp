/*
 * Turns the chunks of a scene file into a C3DScene. ReadFile checks the headers, loads the whole
 * file into m_data and lets ReadChunks walk the chunks, giving each handler a window from m_pos to
 * m_limit that the bounded reads cannot leave. Group and mesh handlers end in PlaceNode, which
 * records the node under its chunk id; channels, hidden flags and child nodes find their parent
 * through that table, so a parent chunk has to come before them. Materials may come in any order,
 * because faces keep local indexes until UpdateMaterials replaces them after the walk.
 */
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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
#include "3DModule/IO/Truespace/TruespaceIo.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Packs four characters with the first as the top byte, so "GROU" gives 0x47524F55. ReadChunks
// builds m_chunk.type the same way, whatever the byte order of the machine.
constexpr uint32_t typeCode(char const (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// These codes are spelled in upper case because ReadChunks upper-cases the type bytes before
// comparing: "Grou" and "GROU" in a file both match.
constexpr uint32_t kGroup = typeCode("GROU");
constexpr uint32_t kPolygons = typeCode("POLH");
constexpr uint32_t kMaterial = typeCode("MAT1");
constexpr uint32_t kChannel = typeCode("CHAN");
constexpr uint32_t kHidden = typeCode("HIDN");
constexpr uint32_t kSceneChunk = typeCode("SCEN");
constexpr uint32_t kEnd = typeCode("END ");

// Tested against the flags byte that starts each face record; a face with this bit set has no
// material field and is skipped.
constexpr uint8_t kHoleFace = 0x08;
constexpr uint16_t kHiddenBit = 0x0008;
constexpr double kPi = 3.14159265358979323846;

// Frame numbers are floats in the file: truncated toward zero, kept in the int range.
int frameTime(float frame) {
    // NaN is the one value that differs from itself. It becomes frame 0, since converting it to
    // int is undefined.
    if (!(frame == frame))
        return 0;
    // 2147483520 is the largest float below 2^31. Converting a float of 2^31 or more to int is
    // undefined, so the range is cut here before the cast.
    if (frame >= 2147483520.0f)
        return std::numeric_limits<int>::max();
    if (frame <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    // The cast drops the fraction: 29.97 becomes 29 and -1.5 becomes -1.
    return int(frame);
}

bool sameWord(CXTString<char> const& text, char const* word) { return ::strcasecmp(text, word) == 0; }

}  // namespace

CTruespaceIo::CTruespaceIo(CFileIo& owner) : C3DParser(owner) {}

CTruespaceIo::~CTruespaceIo() = default;

// ---- bounded reads -------------------------------------------------------------------

bool CTruespaceIo::ReadBytes(void* out, uint64_t n) {
    // A read is all or nothing. On failure out keeps what the caller put there, which is how the
    // axes and position readers fall back to their defaults. The position moves to the limit, so
    // later reads of one byte or more in this chunk fail too.
    if (n > Remaining()) {
        m_pos = m_limit;
        return false;
    }
    // An empty vector may hand over a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n)
        std::memcpy(out, m_data.data() + m_pos, size_t(n));
    m_pos += n;
    return true;
}

bool CTruespaceIo::Skip(uint64_t n) {
    if (n > Remaining()) {
        m_pos = m_limit;
        return false;
    }
    m_pos += n;
    return true;
}

// Reads a u16 length and that many bytes, and answers the bytes consumed: 6 for a four-character
// string. An empty string answers 2, so 0 means failure alone.
int CTruespaceIo::ReadString(CXTString<char>& out) {
    out.Empty();
    uint16_t length = 0;
    if (!ReadValue(length))
        return 0;
    uint64_t const available = length <= Remaining() ? length : Remaining();
    char const* const text = reinterpret_cast<char const*>(m_data.data() + m_pos);
    // The text in the file need not end in a null, so the search is bounded by the bytes at hand.
    // A null inside the text ends the string early, but the position still moves by the full
    // stored length.
    size_t const used = ::strnlen(text, size_t(available));
    out = CXTString<char>(text, int(used));
    if (available < length) {
        m_pos = m_limit;  // a string cut by the payload's end
        return 0;
    }
    m_pos += length;
    return 2 + length;
}

// A name is a u16 counter followed by a string. The counter is stepped over and not handed back,
// but it counts in the answer: "Cube" gives 2 + 2 + 4 = 8.
int CTruespaceIo::ReadName(CXTString<char>& out) {
    uint16_t counter = 0;
    if (!ReadValue(counter)) {
        out.Empty();
        return 0;
    }
    int const used = ReadString(out);
    return used ? used + 2 : 0;
}

void CTruespaceIo::ReadLocalAxes(C4x4TMatrix<float>& axes) {
    // The defaults are an origin at zero and three unit axes, and they stand if the payload is too
    // short for all 48 bytes.
    float values[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    ReadBytes(values, sizeof values);
    axes.SetIdentity();
    for (int column = 0; column < 3; ++column) {
        axes.m[column][3] = values[column];
        // The file lists the origin and then three axis vectors, each of which goes down one
        // matrix column: values[6] to values[8], the second axis, become m[0][1], m[1][1] and
        // m[2][1].
        for (int axis = 0; axis < 3; ++axis)
            axes.m[column][axis] = values[3 + axis * 3 + column];
    }
}

void CTruespaceIo::ReadCurrentPosition(C4x4TMatrix<float>& position) {
    // Three rows of four floats, with the translation in values[3], values[7] and values[11]. The
    // fourth row is not in the file and stays as SetIdentity left it; a short payload leaves the
    // identity.
    float values[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    ReadBytes(values, sizeof values);
    position.SetIdentity();
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            position.m[row][column] = values[row * 4 + column];
}

// ---- nodes ---------------------------------------------------------------------------

C3DSceneNode* CTruespaceIo::NodeOfChunk(uint32_t id) const {
    C3DSceneNode* node = nullptr;
    // Id 0 stands for no parent here and is not looked up; PlaceNode then uses the root.
    if (id != 0)
        m_nodesByID.Find(int(id), node);
    return node;
}

void CTruespaceIo::PlaceNode(C3DSceneNode* node, C4x4TMatrix<float> const& position) {
    PartHolder<C3DSceneNode> held(node);  // until the scene owns it
    C3DSceneNode* parent = NodeOfChunk(m_chunk.parentID);
    // A parent id that is 0 or not read yet puts the node under the root, so a child stored before
    // its parent is not attached to it later.
    if (!parent)
        parent = m_scene->GetRoot();
    C4x4TMatrix<float> inverse;
    // A singular position counts as the identity: its inverse would be NaN.
    if (!position.Inverse(inverse))
        inverse.SetIdentity();
    C4x4TMatrix<float> parentInverse;
    m_inversePositions.Find(parent, parentInverse);
    // Kept for the children of this node, which are placed later and need it to make their own
    // positions relative.
    m_inversePositions.Insert(node, inverse);
    // Positions in the file are global while the key is relative to the parent. With a parent
    // moved to x = 10 and a node at x = 12, the parent's inverse takes off 10 and the key holds x
    // = 2.
    if (auto* key = dynamic_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0)))
        key->SetMatrix(parentInverse * position);
    m_scene->AddNode(parent, held.release(), false);
    m_readIDs.Insert(node, int(m_chunk.id));
    m_nodesByID.Insert(int(m_chunk.id), node);
}

// Makes a node even when the payload is cut short, with whatever name was read and default axes
// and position, so that children naming this chunk still find their parent.
bool CTruespaceIo::ReadGroup() {
    CXTString<char> name;
    C4x4TMatrix<float> axes, position;
    ReadName(name);
    ReadLocalAxes(axes);
    ReadCurrentPosition(position);
    PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
    node->SetObject(new C3DGroup, true);
    node->SetName(name);
    PlaceNode(node.release(), position);
    return true;
}

// Reads points, UVs and faces into plain arrays first and builds the scene objects after that, so
// a bad payload is dropped before any object exists. A false answer leaves no node: channels for
// this id are then ignored and children go under the root.
bool CTruespaceIo::ReadPOLH() {
    CXTString<char> name;
    C4x4TMatrix<float> axes, position;
    ReadName(name);
    // The fields follow one another without offsets, so the axes must be read here to reach the
    // position and the point count after them.
    ReadLocalAxes(axes);
    ReadCurrentPosition(position);
    uint32_t pointCount = 0;
    if (!ReadValue(pointCount) || pointCount == 0)
        return false;
    // Counts must fit in what the payload still holds: a chunk that claims
    // more is dropped whole, before anything is sized by it.
    if (uint64_t(pointCount) * 12 > Remaining())
        return false;
    std::vector<float> xyz(size_t(pointCount) * 3);
    ReadBytes(xyz.data(), xyz.size() * sizeof(float));
    uint32_t uvCount = 0;
    if (!ReadValue(uvCount) || uint64_t(uvCount) * 8 > Remaining())
        return false;
    std::vector<float> uv(size_t(uvCount) * 2);
    ReadBytes(uv.data(), uv.size() * sizeof(float));
    uint32_t faceCount = 0;
    // Three bytes, flags and corner count, are the smallest face record, that of a hole without
    // corners. The test bounds the reserve below by the size of the payload.
    if (!ReadValue(faceCount) || uint64_t(faceCount) * 3 > Remaining())
        return false;

    // The field first is an offset into corners counted in ints, two per corner: after one
    // triangle the next face starts at 6.
    struct Face {
        size_t first;
        uint16_t count;
        uint16_t material;
    };
    std::vector<Face> faces;
    std::vector<int> corners;  // point index, UV index, in stored (reversed) order
    faces.reserve(faceCount);
    for (uint32_t i = 0; i < faceCount; ++i) {
        uint8_t flags = 0;
        uint16_t count = 0;
        if (!ReadValue(flags) || !ReadValue(count))
            return false;
        if (flags & kHoleFace) {
            // Each corner is a pair of 32-bit indexes, 8 bytes, so a hole with 4 corners skips 32
            // bytes.
            if (!Skip(uint64_t(count) * 8))
                return false;
            continue;
        }
        uint16_t material = 0;
        if (!ReadValue(material) || uint64_t(count) * 8 > Remaining())
            return false;
        Face face{corners.size(), count, material};
        corners.resize(corners.size() + size_t(count) * 2);
        // Filling from the last slot down reverses the winding: the corners of a triangle stored
        // as a, b, c end up as c, b, a. Point and UV indexes move together, so they stay matched.
        for (int c = count - 1; c >= 0; --c) {
            int32_t pair[2] = {};
            ReadBytes(pair, sizeof pair);
            // The cast makes a negative index a huge one, so a single comparison catches both
            // ends. A bad index becomes 0 instead of dropping the mesh, and entry 0 exists because
            // pointCount is not zero.
            corners[face.first + size_t(c) * 2] = uint32_t(pair[0]) < pointCount ? pair[0] : 0;
            corners[face.first + size_t(c) * 2 + 1] = uint32_t(pair[1]) < uvCount ? pair[1] : 0;
        }
        faces.push_back(face);
    }

    // Each part is held until the next one owns it: any allocation may throw.
    PartHolder<C3DPointList> points(new C3DPointList);
    points->SetSize(int(pointCount), false, -1);
    for (uint32_t i = 0; i < pointCount; ++i)
        (*points)[int(i)] = C3DTPoint<float>(xyz[i * 3], xyz[i * 3 + 1], xyz[i * 3 + 2]);

    PartHolder<C3DGeomObject> object;
    // The test is on the count in the file, not on the faces kept: a chunk whose faces are all
    // holes becomes a mesh with no faces, not a curve.
    if (faceCount == 0) {
        object.reset(new C3DCurve);
        object->SetPointList(points.release(), true);
    } else {
        PartHolder<C3DObject> mesh(new C3DObject);
        mesh->SetPointList(points.release(), true);
        PartHolder<C3DFaceList> faceList(new C3DFaceList);
        faceList->SetSize(int(faces.size()), kSetSizeDefault, 4);
        PartHolder<CUVWChannel> channel;
        // A lone UV at the origin is what writers put where a mesh has no
        // UVs, so that the corners' UV index 0 has an entry.
        bool const standIn = uvCount == 1 && uv[0] == 0.0f && uv[1] == 0.0f;
        if (uvCount > 0 && !standIn) {
            channel.reset(new CUVWChannel(kNewChannelID));
            CUVWPointList& list = *channel->GetUVWPointList();
            list.SetSize(int(uvCount), false, -1);
            // The V coordinate changes sign: a stored (0.25, 0.75) becomes (0.25, -0.75).
            for (uint32_t i = 0; i < uvCount; ++i)
                list[int(i)] = CUVWPoint(uv[i * 2], -uv[i * 2 + 1], 0.0f);
            // The UV faces must match the mesh faces in number and order, since the loop below
            // fills both lists under the same index.
            channel->GetFaceList()->SetSize(int(faces.size()), kSetSizeDefault, 4);
        }
        std::vector<int> indexes;
        for (size_t i = 0; i < faces.size(); ++i) {
            Face const& face = faces[i];
            // A face with fewer than three corners is kept but flagged, so that the face numbers
            // in both lists stay aligned.
            unsigned int const degenerate = face.count < 3 ? kFaceDegenerate : 0u;
            indexes.resize(face.count);
            for (size_t c = 0; c < face.count; ++c)
                indexes[c] = corners[face.first + c * 2];
            faceList->SetFaceIndexes(unsigned(i), indexes.data(), face.count);
            if (unsigned int* const record = faceList->GetFaceProperties(unsigned(i))) {
                record[0] = (record[0] & ~unsigned(kFaceDegenerate)) | degenerate;
                // For now this is the local index from the file. The material chunks may still be
                // to come, so UpdateMaterials puts the scene's material id here at the end of the
                // read.
                record[1] = face.material;
            }
            if (channel) {
                CFaceList& uvFaces = *channel->GetFaceList();
                for (size_t c = 0; c < face.count; ++c)
                    indexes[c] = corners[face.first + c * 2 + 1];
                uvFaces.SetFaceIndexes(unsigned(i), indexes.data(), face.count);
                if (unsigned int* const record = uvFaces.GetFaceProperties(unsigned(i)))
                    record[0] = (record[0] & ~unsigned(kFaceDegenerate)) | degenerate;
            }
        }
        mesh->SetFaceList(faceList.release(), true);
        if (channel) {
            // The holder lets go of the channel only after AddChannel has returned, so the channel
            // is not lost if that call throws.
            mesh->AddChannel(channel.get());
            mesh->SetGlobalUVWChannel(channel.release()->GetChannelID());
        }
        object.reset(mesh.release());
    }
    PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
    node->SetObject(object.release(), true);
    node->SetName(name);
    PlaceNode(node.release(), position);
    return true;
}

// ---- materials and keys ----------------------------------------------------------------

void CTruespaceIo::ReadMAT1(uint32_t size) {
    // Bytes 0 and 1 hold the local index, byte 3 the facet letter, byte 4 the angle in degrees,
    // and eight floats start at byte 5: 5 + 32 = 37. The floats are unaligned there, hence the
    // memcpy.
    uint8_t fixed[kMaterialFixedSize];
    if (size < kMaterialFixedSize || !ReadBytes(fixed, sizeof fixed))
        return;
    uint16_t localIndex = 0;
    float values[8];  // diffuse r, g, b, opacity, ambient, specular, highlight, refraction
    std::memcpy(&localIndex, fixed, 2);
    std::memcpy(values, fixed + 5, sizeof values);
    uint8_t const facet = fixed[3];
    uint8_t const angle = fixed[4];

    C3DMaterial material;
    material.SetName(FormatString("Mat %d", int(localIndex)));
    // The angle applies to both letters, in radians: 90 becomes about 1.571. For 'f' the angle is
    // 0, and for other letters the material keeps the value it was made with.
    if (facet == 'a' || facet == 's')
        material.SetSmoothAngle(0, float(double(angle) * kPi / 180.0));
    else if (facet == 'f')
        material.SetSmoothAngle(0, 0.0f);
    material.SetDiffuseColor(0, CRGBColor(values[0], values[1], values[2], 255.0f));
    // The file stores opacity, so 0.25 there becomes a transparency of 0.75.
    material.SetTransparencyFactor(0, 1.0f - values[3]);
    material.SetAmbientFactor(0, values[4]);
    material.SetSpecularColor(0, CRGBColor(values[5], values[5], values[5], 255.0f));
    material.SetSpecularFactor(0, values[6]);

    // The attribute list fills the rest of the payload; a length that runs
    // past it drops the whole material.
    uint64_t rest = size - kMaterialFixedSize;
    while (rest != 0) {
        char tag[2];
        if (rest < 2 || !ReadBytes(tag, 2))
            return;
        bool const texture = tag[0] == 't' && tag[1] == ':';
        bool const environment = tag[0] == 'e' && tag[1] == ':';
        bool const bump = tag[0] == 'b' && tag[1] == ':';
        // An unknown tag has no length to skip by, so the list ends here and the material is kept
        // with what was read so far. A cut attribute, in contrast, returns and drops the material.
        if (!texture && !environment && !bump)
            break;
        uint8_t flags = 0;
        CXTString<char> fileName;
        uint64_t const start = m_pos;
        ReadValue(flags);
        if (!ReadString(fileName))
            return;
        // Offset and then scale, two floats each. Environment maps have no such fields, so reading
        // them for that tag would eat into the next attribute.
        float placement[4] = {0, 0, 1, 1};
        if ((texture || bump) && !ReadBytes(placement, sizeof placement))
            return;
        // The 2 is the tag, read before start was taken. A texture with a ten-character file name
        // uses 2 + 1 + 2 + 10 + 16 = 31 bytes.
        uint64_t const used = 2 + (m_pos - start);
        if (used > rest)
            return;
        rest -= used;
        if (texture)
            if (CMaterialMap* const map = material.AddMaterialMap(fileName, kNewChannelID, kMapDiffuse, kMapUVW)) {
                map->SetScale(0, C3DTVector<float>(placement[2], placement[3], 0.0f));
                map->SetTranslation(0, C3DTVector<float>(placement[0], placement[1], 0.0f));
            }
    }

    // Every material of one local index has the same name, so the scene's
    // search by name would compare each new material with all of them: the
    // materials read so far are looked for among those that also share the
    // diffuse colour and map file, the only ones that can have the same
    // parameters. The scene holds no other materials of such a name.
    CXTString<char> mapFile;
    if (CMaterialMap const* const map = material.GetDiffuseMaps())
        map->GetFileName(mapFile);
    uint32_t const rgb = material.GetDiffuseColor(0, false).GetRGB();
    // The index and the colour have fixed sizes and come before the file name, so two different
    // looks cannot give the same string. The bytes may include zeros, which std::string keeps.
    std::string look(reinterpret_cast<char const*>(&localIndex), sizeof localIndex);
    look.append(reinterpret_cast<char const*>(&rgb), sizeof rgb);
    look.append(mapFile.GetString(), size_t(mapFile.GetLength()));
    std::vector<unsigned int>& alike = m_materialsByLook[look];
    C3DMaterial* target = nullptr;
    for (unsigned int const id : alike) {
        C3DMaterial* const candidate = m_scene->GetMaterialByID(id);
        if (candidate && candidate->HasSameParameters(material)) {
            target = candidate;
            break;
        }
    }
    // Equal materials of different meshes share one scene material, while each mesh gets its own
    // entry in m_materialIDs pointing to it.
    if (!target) {
        target = m_scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
        *target = material;
        alike.push_back(target->GetMaterialID());
    }
    CTruespaceMaterialID key;
    // The parent of a material chunk is its mesh, so this is the chunk id that UpdateMaterials
    // pairs with the local index of a face.
    key.objectID = int32_t(m_chunk.parentID);
    key.localIndex = localIndex;
    m_materialIDs.Insert(key, target->GetMaterialID());
}

// Takes the first key of a global move, rotate or scale channel and leaves the other keys unread;
// ReadChunks goes on from the chunk's end regardless. No key is created until all its values have
// been read, so a cut channel changes nothing.
void CTruespaceIo::ReadChannel() {
    C3DSceneNode* const node = NodeOfChunk(m_chunk.parentID);
    if (!node)
        return;
    CXTString<char> group, channel;
    if (!ReadString(group) || !ReadString(channel) || !sameWord(group, "global"))
        return;
    bool const move = sameWord(channel, "move");
    bool const rotate = sameWord(channel, "rotate");
    bool const scale = sameWord(channel, "scale");
    if (!move && !rotate && !scale)
        return;
    uint16_t head[2] = {};
    // The second u16 must not be zero, or no key is taken from the channel.
    if (!ReadBytes(head, sizeof head) || head[1] == 0)
        return;
    // The first float is the frame and the last three are tension, continuity and bias; key[1] is
    // read to keep the position right.
    float key[5];
    if (!ReadBytes(key, sizeof key))
        return;
    float value[4] = {};
    if (scale) {
        // Each scale value is followed by 16 bytes this reader has no use for.
        for (int axis = 0; axis < 3; ++axis)
            if (!ReadBytes(&value[axis], 4) || !Skip(16))
                return;
    } else if (!ReadBytes(value, move ? 12 : 16)) {
        return;
    }
    int const time = frameTime(key[0]);
    C3DKeyframe* created = nullptr;
    if (move) {
        created = node->CreateKey(time, kKeyTranslate, 0);
        if (auto* vector = dynamic_cast<C3DVectorKey*>(created))
            vector->SetVector(C3DTVector<float>(value[0], -value[1], -value[2]));
    } else if (rotate) {
        created = node->CreateKey(time, kKeyRotate, 0);
        // Stored as w, x, y, z; a zero vector part is no turn at all.
        CQuaternion quaternion(value[1], value[2], value[3], -value[0]);
        if (value[1] == 0.0f && value[2] == 0.0f && value[3] == 0.0f)
            quaternion = CQuaternion();
        if (auto* rotation = dynamic_cast<C3DRotateKey*>(created))
            rotation->SetQuaternion(quaternion);
    } else {
        created = node->CreateKey(time, kKeyScale, 0);
        if (auto* vector = dynamic_cast<C3DVectorKey*>(created))
            vector->SetVector(C3DTVector<float>(value[0], value[1], value[2]));
    }
    if (created) {
        C3DTCBCurve curve;
        curve.tension = key[2];
        curve.continuity = key[3];
        curve.bias = key[4];
        created->SetKeyCurve(curve);
    }
}

// Replaces the local index in each face by the id of a scene material. It must run once per read,
// after all chunks: a second pass would take the ids for local indexes.
void CTruespaceIo::UpdateMaterials() {
    for (unsigned int position = m_readIDs.GetFirstPos(); position != kHashNoPosition;) {
        C3DSceneNode* node = nullptr;
        int chunkID = 0;
        m_readIDs.GetNext(position, node, chunkID);
        C3DGeomObject* const object = node ? ObjectCast<C3DGeomObject>(node->GetBaseObject()) : nullptr;
        C3DFaceList* const faces = object ? object->GetFaceList() : nullptr;
        if (!faces || faces->GetSize() == 0)
            continue;
        for (int i = 0; i < faces->GetSize(); ++i) {
            unsigned int* const record = faces->GetFaceProperties(unsigned(i));
            if (!record)
                continue;
            CTruespaceMaterialID key;
            key.objectID = chunkID;
            key.localIndex = int32_t(record[1]);
            // A face whose mesh and index have no material chunk gets id 0.
            unsigned int id = 0;
            m_materialIDs.Find(key, id);
            record[1] = id;
        }
    }
}

// ---- the read ------------------------------------------------------------------------------

bool CTruespaceIo::ReadChunks() {
    // The walk succeeds only on reaching an end chunk. A file that stops before one fails, even
    // when the last chunk ends exactly at the end of the file.
    for (;;) {
        if (ShouldCancelThread(0))
            return false;
        if (m_pos > m_data.size() || m_data.size() - m_pos < uint64_t(kChunkHeaderSize))
            return false;
        uint8_t const* const header = m_data.data() + m_pos;
        m_chunk.type = 0;
        for (int i = 0; i < 4; ++i)
            m_chunk.type = (m_chunk.type << 8) | uint8_t(std::toupper(header[i]));
        std::memcpy(&m_chunk.major, header + 4, 2);
        std::memcpy(&m_chunk.minor, header + 6, 2);
        std::memcpy(&m_chunk.id, header + 8, 4);
        std::memcpy(&m_chunk.parentID, header + 12, 4);
        std::memcpy(&m_chunk.size, header + 16, 4);
        uint64_t const start = m_pos + kChunkHeaderSize;
        // Added in 64 bits, so a size near 2^32 cannot wrap and send the walk backwards. A chunk
        // at 32 with size 100 has its payload from 52 to 152.
        uint64_t const end = start + m_chunk.size;
        m_pos = start;
        // Cutting the limit to the data keeps the bounded reads inside m_data when the size field
        // claims more than the file holds.
        m_limit = end < m_data.size() ? end : m_data.size();
        if (m_chunk.type == kGroup) {
            // The answers of the handlers are not looked at: a bad group, mesh or material costs
            // that chunk and not the whole scene.
            ReadGroup();
        } else if (m_chunk.type == kPolygons) {
            ReadPOLH();
        } else if (m_chunk.type == kMaterial) {
            ReadMAT1(m_chunk.size);
        } else if (m_chunk.type == kChannel) {
            ReadChannel();
        } else if (m_chunk.type == kHidden) {
            uint16_t flags = 0;
            if (ReadValue(flags))
                if (C3DSceneNode* const node = NodeOfChunk(m_chunk.parentID))
                    node->SetFlags(0x1, (flags & kHiddenBit) != 0);
        } else if (m_chunk.type == kSceneChunk) {
            // Gives the root the id of the scene chunk, so nodes that name it as their parent are
            // placed under the root.
            m_readIDs.Insert(m_scene->GetRoot(), int(m_chunk.id));
            m_nodesByID.Insert(int(m_chunk.id), m_scene->GetRoot());
        }
        // Tested before the step to the next chunk, so the size field of the end chunk does not
        // matter.
        if (m_chunk.type == kEnd)
            return true;
        // The next chunk is found by the payload size, whatever the handler read.
        m_pos = end;
        if (m_pos > m_data.size())
            return false;
    }
}

C3DScene* CTruespaceIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // Want of memory fails the read whole, with its code.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); },
        [&] {
            // A failure can come at any point of ReadFile, so the half-built scene goes and the
            // tables that hold pointers to its nodes are emptied with it.
            DeleteMe(static_cast<CInstanciatedObject*>(m_scene));
            m_scene = nullptr;
            m_data.clear();
            m_data.shrink_to_fit();
            m_materialsByLook.clear();
            m_inversePositions.Free();
            m_readIDs.Free();
            m_nodesByID.Free();
        });
}

C3DScene* CTruespaceIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // Read from disk, not buffered whole: the file header and the first
    // chunk's header are checked before the rest of the file is read, so a
    // file that is not ours fails at once whatever its size.
    IoFile file(IsSilentMode(), 0);
    if (!file.OpenFile(fileName, true)) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    int64_t const length = file.GetFile() ? file.GetFile()->GetLength() : -1;
    if (length < 0) {
        file.CloseFile(true);
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    if (length < kFileHeaderSize) {
        file.CloseFile(true);
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    m_data.resize(kFileHeaderSize);
    if (!file.FileRead(m_data.data(), kFileHeaderSize)) {
        file.CloseFile(true);
        m_data.clear();
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    std::memcpy(m_fileHeader, m_data.data(), kFileHeaderSize);
    // The signature takes bytes 0 to 14; byte 15 then tells binary from text and bytes 16 and 17
    // give the byte order.
    if (std::memcmp(m_fileHeader, "Caligari ", 9) != 0 || std::memcmp(m_fileHeader + 9, "V00.01", 6) != 0) {
        file.CloseFile(true);
        m_data.clear();
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    // ASCII and big-endian files are another parser's to try.
    if (m_fileHeader[15] != 'B' || std::memcmp(m_fileHeader + 16, "LH", 2) != 0) {
        file.CloseFile(true);
        m_data.clear();
        return nullptr;
    }
    m_scene = C3DScene::Create();
    // An I/O object keeps its parser, so this may be a second read: what the
    // last one left names the nodes of the scene it returned. Sizing a table
    // to the size it already has keeps its entries, so each is emptied first.
    m_readIDs.Free();
    m_nodesByID.Free();
    m_materialIDs.Free();
    m_inversePositions.Free();
    m_readIDs.InitHashTable(20);
    m_nodesByID.InitHashTable(20);
    m_materialIDs.InitHashTable(100);
    m_inversePositions.InitHashTable(20);
    m_materialsByLook.clear();
    m_pos = kFileHeaderSize;
    // A file too short for a chunk, or whose first chunk (other than the end)
    // runs past the file, fails here as the walk would fail on it.
    bool read = false;
    // 32 + 20 = 52 bytes is the least a readable file can have. A shorter one leaves read false
    // and ends as bad data.
    uint64_t const firstChunk = uint64_t(kFileHeaderSize) + kChunkHeaderSize;
    if (uint64_t(length) >= firstChunk) {
        m_data.resize(size_t(firstChunk));
        if (file.FileRead(m_data.data() + kFileHeaderSize, kChunkHeaderSize)) {
            uint8_t const* const header = m_data.data() + kFileHeaderSize;
            uint32_t type = 0;
            for (int i = 0; i < 4; ++i)
                type = (type << 8) | uint8_t(std::toupper(header[i]));
            uint32_t size = 0;
            std::memcpy(&size, header + 16, 4);
            if (type == kEnd || firstChunk + size <= uint64_t(length)) {
                // Growing the vector keeps the 52 bytes already read, so the next read goes on
                // right behind them and offsets in m_data equal offsets in the file.
                m_data.resize(size_t(length));
                read = file.FileRead(m_data.data() + firstChunk, m_data.size() - firstChunk);
            }
        }
    }
    file.CloseFile(true);
    bool const ok = read && ReadChunks();
    m_data.clear();
    m_data.shrink_to_fit();
    m_materialsByLook.clear();
    // From here the scene belongs to this function: it is returned on success and deleted on
    // failure, and the member must not go on pointing to it.
    C3DScene* scene = m_scene;
    m_scene = nullptr;
    if (ok) {
        m_scene = scene;
        UpdateMaterials();
        m_scene = nullptr;
        return scene;
    }
    m_inversePositions.Free();
    m_readIDs.Free();
    m_nodesByID.Free();
    static_cast<CInstanciatedObject*>(scene)->Delete();
    // ReadChunks answers false both for a cancel and for bad data, so the thread is asked again to
    // choose the result to report.
    if (ShouldCancelThread(0))
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
    else
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
    return nullptr;
}

}  // namespace kelvane
