// Reading and writing of STL files (see StlIo.h).
#include "3DModule/IO/STL/StlIo.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Import and export defaults of the format.
constexpr uint32_t kForcedImportFlags = kImportWeld;
constexpr uint32_t kForcedExportFlags = 0xC6403;  // flatten, no curves, triangulate, concatenate, patches, global UVW and coordinates

// Text of the written header, ours to choose.
constexpr char kWrittenHeader[] = "Created by Scenoria (https://trelmor.invalid/)";

// Attribute word bits.
constexpr uint16_t kAttributeHasColor = 0x8000;
constexpr uint16_t kAttributeChannel = 0x1F;  // each 5-bit component

// A face with neither colour nor material is written in this grey.
constexpr float kDefaultGrey = 192.0f / 255.0f;

// Words of the first ASCII line are held in buffers of this size.
constexpr size_t kWordSize = 1024;
constexpr int kLinesPerFacet = 7;

// The node name when the "solid" line names none.
constexpr char kDefaultNodeName[] = "Object";
// The header colour's material.
constexpr char kHeaderColorName[] = "COLOR";

// Scales each component from 0..1 to 0..31, cutting the fraction off, and packs red into the
// lowest bits. The limits are tested before the cast, since converting a negative or too large
// float to unsigned is undefined; a NaN fails the first test and becomes 0. The default grey gives
// 192 / 255 * 31 = 23.3, so 23 in each channel and the word 0xDEF7.
uint16_t attributeWord(float const (&rgb)[3]) {
    unsigned int channels[3];
    for (int i = 0; i < 3; ++i) {
        float const scaled = rgb[i] * 31.0f;
        channels[i] = !(scaled > 0.0f) ? 0u : scaled >= 31.0f ? 31u : unsigned(scaled);
    }
    return uint16_t(kAttributeHasColor | (channels[2] << 10) | (channels[1] << 5) | channels[0]);
}

// The colour of a face as written: its colour face's average, else its
// material's unscaled diffuse colour, else grey.
uint16_t faceAttribute(C3DScene const& scene, C3DGeomObject const& object, CChannel const* colors, unsigned int face) {
    // The grey stays in place when the face has no usable colours and its material ID finds no
    // material.
    float rgb[3] = {kDefaultGrey, kDefaultGrey, kDefaultGrey};
    int corners = 0;
    int const* values = nullptr;
    // A colour face flagged degenerate carries no colour, so values stays null and the face falls
    // through to its material.
    if (colors && colors->GetFaceList() && !(colors->GetFaceList()->GetFaceFlags(face) & kFaceDegenerate))
        values = colors->GetFaceList()->GetFaceIndexes(face, corners);
    CVCPointList const* const points = colors ? static_cast<CVCPointList const*>(colors->GetPointList()) : nullptr;
    // One index outside the colour list rejects the whole colour face: the material is used
    // instead of an average over some of the corners.
    bool usable = values && corners > 0 && points;
    for (int c = 0; usable && c < corners; ++c)
        usable = values[c] >= 0 && values[c] < points->GetCount();
    if (usable) {
        rgb[0] = rgb[1] = rgb[2] = 0.0f;
        for (int c = 0; c < corners; ++c) {
            float color[4];
            // The argument divides: 255 takes each byte to 0..1.
            (*points)[values[c]].color.GetColor4f(color, 255.0f);
            for (int i = 0; i < 3; ++i)
                rgb[i] += color[i];
        }
        // The sum over the corners divided by three, as the format's triangles have.
        for (float& value : rgb)
            value /= 3.0f;
    } else if (C3DMaterial const* const material = scene.GetMaterialByID(object.GetFaceList()->GetFrontMaterial(face))) {
        CRGBColor const diffuse = material->GetDiffuseColor(0, false);
        rgb[0] = diffuse.red / 255.0f;
        rgb[1] = diffuse.green / 255.0f;
        rgb[2] = diffuse.blue / 255.0f;
    }
    // The word comes back with bit 15 set whichever source was used, so a written facet carries a
    // colour even if it is the grey.
    return attributeWord(rgb);
}

// The object's colour source: the global vertex-colour channel it names,
// else its first usable one.
CChannel const* colorChannel(C3DGeomObject const& object) {
    // GetGlobalVCChannel needs a variable for the channel's value; the choice here depends on the
    // ID alone.
    float value = 0.0f;
    unsigned int const id = object.GetGlobalVCChannel(value);
    // A named channel settles the choice, even if the lookup finds nothing: there is no second try
    // with the first channel.
    if (id != kNewChannelID)
        return object.GetChannelByID(id, kChannelVC);
    return object.GetChannelByIndex(0, kChannelVC, true);
}

// Whether the line's first word is the keyword, in any letter case.
bool startsWithWord(CXTString<char> const& line, char const* keyword) {
    // The character after the keyword must be the terminator or white space: "SOLID part" and a
    // bare "solid" match, "solidify" does not. Reading text[length] stays inside the string,
    // because a match of that many characters puts the terminator at that index or later.
    size_t const length = std::strlen(keyword);
    char const* const text = line.GetString();
    return strncasecmp(text, keyword, length) == 0 &&
           (text[length] == '\0' || std::isspace(static_cast<unsigned char>(text[length])));
}

// Copies the value's memory as it stands, so numbers go out in the machine's own byte order; the
// little-endian layout of the format relies on a little-endian machine.
void appendBytes(std::vector<uint8_t>& out, void const* data, size_t size) {
    auto const* const bytes = static_cast<uint8_t const*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

CStlIo::CStlIo(CFileIo& owner) : C3DParser(owner) {}

// Frees a scene that a read left behind. A scene handed to the caller is not touched, as ReadFile
// clears m_scene before returning it.
CStlIo::~CStlIo() { ReleaseScene(); }

void CStlIo::LoadDefaultOptions(CSceneImportOptions& options) {
    options.forcedFlags = kForcedImportFlags;
    options.defaultFlags = 0;
}

void CStlIo::SaveDefaultOptions(CSceneExportOptions& options) {
    options.forcedFlags = kForcedExportFlags;
    options.defaultFlags = 0;
}

// m_object is not deleted here: the scene's node owns it, so the pointer is dropped together with
// the scene. Calling this again, or without a scene, does no harm.
void CStlIo::ReleaseScene() {
    if (m_scene)
        static_cast<CInstanciatedObject*>(m_scene)->Delete();
    m_scene = nullptr;
    m_object = nullptr;
}

// The counts arrive in 64 bits and are tested before being cast to int. With three points per
// facet the point count is the tighter limit: 715827882 facets need 2147483646 points and pass,
// one facet more needs 2147483649 and is refused.
C3DScene* CStlIo::CreateMeshScene(char const* name, uint64_t points, uint64_t faces) {
    if (faces == 0 || points > uint64_t(INT32_MAX) || faces > uint64_t(INT32_MAX))
        return nullptr;
    // Each part is held until the next one owns it: any allocation may throw.
    PartHolder<C3DScene> scene(C3DScene::Create());
    PartHolder<C3DObject> object(new C3DObject);
    object->SetPointList(new C3DPointList, true);
    object->GetPointList()->SetSize(int(points), false, -1);
    object->SetFaceList(new C3DFaceList, true);
    object->GetFaceList()->SetSize(int(faces), kSetSizeDefault, 3);
    PartHolder<CSpecNormalChannel> normals(new CSpecNormalChannel);
    normals->GetNormalFaceList()->SetSize(int(faces), kSetSizeDefault, 3);
    normals->GetNormalVectorList()->SetSize(int(faces), false, -1);
    object->AddChannel(normals.get());
    // Released after AddChannel has returned, so that the holder still frees the channel if adding
    // it throws.
    normals.release();
    PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
    // A borrowed pointer that SetFacet works through. If a later step here throws, the holders
    // free the parts while m_scene is still null, and the ReleaseScene call in Read's memory
    // handler clears this pointer.
    m_object = object.get();
    node->SetObject(object.release(), true);
    node->SetName(name);
    scene->AddNode(nullptr, node.release(), false);
    m_scene = scene.release();
    return m_scene;
}

// Needs the lists sized by CreateMeshScene and i below the face count. Facets share no points:
// facet 2 fills points 6, 7 and 8 and normal 2. The values are the normal in 0..2, then x, y, z of
// each vertex from index 3 on.
void CStlIo::SetFacet(int i, float const (&values)[12]) {
    CSpecNormalChannel* const normals = m_object->GetChannels()->GetSpecNormalChannel();
    (*normals->GetNormalVectorList())[i] = C3DTVector<float>(values[0], values[1], values[2]);
    // All three corners refer to the facet's one normal, which makes the normal hold for the whole
    // face.
    int const normalCorners[3] = {i, i, i};
    normals->GetNormalFaceList()->SetFaceIndexes(unsigned(i), normalCorners, 3);
    C3DPointList& points = *m_object->GetPointList();
    int const p = 3 * i;
    for (int v = 0; v < 3; ++v)
        points[p + v] = C3DTPoint<float>(values[3 + 3 * v], values[4 + 3 * v], values[5 + 3 * v]);
    // Both forms list a facet's vertices counter-clockwise seen from the
    // side its normal points to.
    int const corners[3] = {p, p + 1, p + 2};
    C3DFaceList& faces = *m_object->GetFaceList();
    faces.SetFaceIndexes(unsigned(i), corners, 3);
    // Save leaves out faces that carry this flag, so it is cleared for each facet that has
    // received its corners.
    faces.SetFacesFlags(unsigned(i), unsigned(i) + 1, kFaceDegenerate, false);
}

int CStlIo::GetNextSolidLine(CXTString<char>& line) {
    while (GetNextLine(line)) {
        if (!startsWithWord(line, "endsolid"))
            return 1;
        // The "solid" line is consumed here and the loop goes on to the line after it, so callers
        // see the facets of several solids as one unbroken list. A solid without facets passes
        // through the same way, its "endsolid" being met in the next round.
        if (!GetNextLine(line) || !startsWithWord(line, "solid"))
            break;
    }
    // Emptied so that the caller does not take the line that ended the list for a facet line.
    line.Empty();
    return 0;
}

int CStlIo::GetNextLine(CXTString<char>& line) {
    while (m_file && m_file->ReadString(line)) {
        if (line.IsEmpty())
            continue;
        int start = 0;
        // The cast matters for bytes above 127: isspace is undefined for a negative char.
        while (start < line.GetLength() && std::isspace(static_cast<unsigned char>(line[start])))
            ++start;
        line = line.Mid(start);
        return 1;
    }
    line.Empty();
    return 0;
}

// ---- reading ------------------------------------------------------------------------------

// "COLOR=" in the header text gives, in the four bytes after the marker and
// its one separator, the diffuse colour and the transparency of a material
// that every face uses. Only bytes inside the header count.
void CStlIo::ApplyHeaderColor(char const (&header)[kHeaderSize]) {
    // The header need not be terminated, so the search length is the distance to the first zero
    // byte, or 80 without one.
    size_t const length = strnlen(header, kHeaderSize);
    static constexpr char kMarker[] = "COLOR=";
    size_t const markerLength = sizeof kMarker - 1;
    // Written as a sum because length is unsigned: length - markerLength would wrap round for a
    // header text shorter than the marker.
    for (size_t j = 0; j + markerLength <= length; ++j) {
        if (strncasecmp(header + j, kMarker, markerLength) != 0)
            continue;
        // Tested against the header's size and not the text length, since a colour byte may itself
        // be 0 and so end the text early. The highest index read below is j + 10, so a marker at
        // 69 still fits and one at 70 does not.
        if (j + 10 >= kHeaderSize)
            return;
        auto const* const bytes = reinterpret_cast<uint8_t const*>(header);
        C3DMaterial* const material = m_scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
        if (!material)
            return;
        material->SetName(kHeaderColorName);
        material->SetDiffuseColor(0, CRGBColor(bytes[j + 7], bytes[j + 8], bytes[j + 9]));
        material->SetTransparencyFactor(0, bytes[j + 10] / 255.0f);
        C3DFaceList& faces = *m_object->GetFaceList();
        for (int f = 0; f < faces.GetSize(); ++f)
            if (unsigned int* const record = faces.GetFaceProperties(unsigned(f)))
                record[1] = material->GetMaterialID();
        return;
    }
}

C3DScene* CStlIo::ReadBinary() {
    char header[kHeaderSize];
    uint32_t count = 0;
    // ReadFile has already moved the file position to look at the count, hence the seek back to
    // the start.
    if (!m_file->GetFile() || m_file->GetFile()->Seek(0, CXFile::begin) != 0 || !m_file->FileRead(header, sizeof header) ||
        !m_file->FileRead(&count, sizeof count))
        return nullptr;
    if (!CreateMeshScene("", uint64_t(count) * 3, count))
        return nullptr;
    C3DFaceList& faces = *m_object->GetFaceList();
    CVCChannel* colors = nullptr;
    int colorCount = 0;
    uint32_t read = 0;
    for (; read < count; ++read) {
        // Asked once per facet. Cancelling leaves the loop, and the second test after it discards
        // the partly filled mesh.
        if (ShouldCancelThread(0))
            break;
        float values[12];
        uint16_t attribute = 0;
        // 48 bytes of floats and 2 of attribute make up the 50 bytes of kFacetSize, read straight
        // into memory without any byte swapping.
        if (!m_file->FileRead(values, sizeof values) || !m_file->FileRead(&attribute, sizeof attribute))
            break;
        int const i = int(read);
        SetFacet(i, values);
        if (!(attribute & kAttributeHasColor))
            continue;
        // The channel is made at the first coloured facet, so a file without colours gets none.
        // Its faces are sized with the degenerate flag, which is cleared below for the coloured
        // facets; faceAttribute relies on that flag to tell the two apart.
        if (!colors) {
            PartHolder<CVCChannel> made(new CVCChannel);
            made->GetFaceList()->SetSizeAndFlags(faces, kFaceDegenerate);
            made->GetVCPointList()->SetSize(int(count), false, -1);
            m_object->AddChannel(made.get());
            colors = made.release();
            // Naming the channel as the global one lets colorChannel find it by ID when the object
            // is saved.
            m_object->SetGlobalVCChannel(colors->GetChannelID(), 1.0f);
        }
        // The three corners share one colour entry, and colorCount advances for coloured facets
        // alone: if facet 5 is the first with a colour, it uses entry 0.
        int const colorCorners[3] = {colorCount, colorCount, colorCount};
        colors->GetFaceList()->SetFaceIndexes(unsigned(i), colorCorners, 3);
        colors->GetFaceList()->SetFacesFlags(unsigned(i), unsigned(i) + 1, kFaceDegenerate, false);
        // Five bits are widened to a byte by multiplying by 8, so 16 becomes 128 and the largest
        // value, 31, becomes 248.
        CRGBColor const color(uint8_t((attribute & kAttributeChannel) * 8), uint8_t(((attribute >> 5) & kAttributeChannel) * 8),
                              uint8_t(((attribute >> 10) & kAttributeChannel) * 8), uint8_t(255));
        (*colors->GetVCPointList())[colorCount] = CVCPoint(color);
        ++colorCount;
    }
    if (read == 0 || ShouldCancelThread(0))
        return nullptr;
    m_object->GetPointList()->FreeExtra();
    faces.FreeExtra();
    if (colors) {
        colors->GetVCPointList()->SetSize(colorCount, false, -1);
        colors->GetFaceList()->SetSize(int(read), kSetSizeTight);
    }
    ApplyHeaderColor(header);
    return m_scene;
}

// Makes two passes over the file: the first counts lines so that the lists can be sized once, the
// second opens the file again and fills them through SetFacet.
C3DScene* CStlIo::ReadAscii() {
    CXTString<char> line;
    if (!GetNextLine(line))
        return nullptr;
    // The words are cut at the buffers' size; a longer name is kept in part.
    char keyword[kWordSize] = {};
    char name[kWordSize] = {};
    // The width 1023 leaves room for the terminator in the 1024-byte buffers. The name is the
    // first word after the keyword, so "solid left wheel" names the node "left".
    int const words = std::sscanf(line.GetString(), "%1023s %1023s", keyword, name);
    if (words < 1 || strcasecmp(keyword, "solid") != 0)
        return nullptr;
    if (words < 2)
        std::strcpy(name, kDefaultNodeName);

    // Counting pass: complete groups of seven lines.
    uint64_t lines = 0;
    while (GetNextSolidLine(line))
        ++lines;
    // The division drops an incomplete last group: 20 lines give 2 facets, and fewer than 7 lines
    // give none, which refuses the file.
    uint64_t const facets = lines / kLinesPerFacet;
    if (facets == 0)
        return nullptr;

    // The file again from its start, past the "solid" line.
    CXTString<char> const path = m_file->GetPath();
    m_file->CloseFile(true);
    if (!m_file->OpenFile(path, true) || !GetNextLine(line))
        return nullptr;
    if (!CreateMeshScene(name, facets * 3, facets))
        return nullptr;
    uint64_t done = 0;
    // A facet's first line is fetched with GetNextSolidLine, since this is where an "endsolid" may
    // stand; the lines inside a facet use GetNextLine. Testing done first keeps a line from being
    // read once the last facet is in.
    while (done < facets && !ShouldCancelThread(0) && GetNextSolidLine(line)) {
        int const i = int(done);
        // Zeroed because sscanf leaves a variable alone when its number cannot be converted; such
        // a coordinate is then 0 and not an undefined value.
        float values[12] = {};
        float* const n = values;
        // The keyword is checked on the first facet alone. A mismatch leaves the loop with done at
        // 0, so the file is refused below; later facets skip two words and take the numbers.
        if (done == 0) {
            char first[kWordSize] = {};
            char second[kWordSize] = {};
            std::sscanf(line.GetString(), "%1023s %1023s %f %f %f", first, second, &n[0], &n[1], &n[2]);
            if (strcasecmp(first, "facet") != 0 && strcasecmp(first, "normal") != 0)
                break;
        } else {
            std::sscanf(line.GetString(), "%*s %*s %f %f %f", &n[0], &n[1], &n[2]);
        }
        if (!GetNextLine(line))  // outer loop
            break;
        bool complete = true;
        for (int v = 0; v < 3 && complete; ++v) {
            // Vertex v starts at index 3 + 3 * v, so vertex 1 fills values 6, 7 and 8.
            float* const xyz = values + 3 + 3 * v;
            complete = GetNextLine(line) != 0;
            if (complete)
                std::sscanf(line.GetString(), "%*s %f %f %f", &xyz[0], &xyz[1], &xyz[2]);
        }
        if (!complete)
            break;
        // Reached with all three vertex lines read, so a facet broken off by the end of the file
        // is neither stored nor counted.
        SetFacet(i, values);
        ++done;
        if (done == facets)
            break;
        // Consuming both closing lines puts the next GetNextSolidLine on a "facet" or an
        // "endsolid" line; skipping just one would shift every group after it.
        if (!GetNextLine(line) || !GetNextLine(line))  // endloop, endfacet
            break;
    }
    if (done == 0 || ShouldCancelThread(0))
        return nullptr;
    // A file cut inside a facet keeps the facets before it, and no empty faces.
    if (done < facets) {
        // All four lists are cut together, because facet i is found by the same index in the
        // faces, normal faces and normals, and at 3 * i in the points.
        m_object->GetFaceList()->SetSize(int(done), kSetSizeTight);
        m_object->GetPointList()->SetSize(int(done * 3), false, -1);
        CSpecNormalChannel* const normals = m_object->GetChannels()->GetSpecNormalChannel();
        normals->GetNormalFaceList()->SetSize(int(done), kSetSizeTight);
        normals->GetNormalVectorList()->SetSize(int(done), false, -1);
    }
    m_object->GetPointList()->FreeExtra();
    m_object->GetFaceList()->FreeExtra();
    return m_scene;
}

C3DScene* CStlIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // A line refused its memory is no end of the file: the read fails whole.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); },
        [&] {
            // m_file points at an IoFile local to ReadFile, which no longer exists once the
            // exception has left that function.
            m_file = nullptr;
            ReleaseScene();
        });
}

C3DScene* CStlIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // sscanf follows the locale's decimal separator: where that is a comma, "1.5" would be read as
    // 1.
    CSwitchLocale const locale(0, "English");
    ReleaseScene();
    IoFile binary(IsSilentMode(), kIoFileInMemory);
    if (!binary.OpenFile(fileName, true)) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    // Without a file object the length is -1, which the size test below turns into the cannot-open
    // result.
    int64_t const length = binary.GetFile() ? binary.GetFile()->GetLength() : -1;
    if (length < int64_t(kHeaderSize)) {
        binary.CloseFile(true);
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    // A file too short to hold the count is not binary.
    uint32_t count = 0xFFFFFFFF;
    // A failed seek or read puts the marker value back, as count may have been changed by then.
    // With 0xFFFFFFFF a binary file would need 214748364834 bytes, so in practice the length
    // comparison fails and the text reader is tried.
    if (length >= int64_t(kHeaderSize) + 4 &&
        (binary.GetFile()->Seek(kHeaderSize, CXFile::begin) != int64_t(kHeaderSize) || !binary.FileRead(&count, 4)))
        count = 0xFFFFFFFF;
    if (count == 0) {
        binary.CloseFile(true);
        return nullptr;
    }
    // The length is compared in 64 bits: no count can wrap round to match.
    bool const isBinary = uint64_t(length) == uint64_t(kHeaderSize) + 4 + uint64_t(kFacetSize) * count;
    C3DScene* scene = nullptr;
    // Tells a text file that could not be opened from one that was opened but not understood,
    // since scene is null in both cases.
    bool opened = true;
    // The length alone decides: 12 facets need exactly 84 + 600 = 684 bytes. The header's words
    // are not consulted, so a binary file whose header begins with "solid" is still read as
    // binary.
    if (isBinary) {
        m_file = &binary;
        scene = ReadBinary();
        binary.CloseFile(true);
    } else {
        binary.CloseFile(true);
        IoFile text(IsSilentMode(), kIoFileText);
        opened = text.OpenFile(fileName, true);
        if (opened) {
            m_file = &text;
            scene = ReadAscii();
            text.CloseFile(true);
        }
    }
    // Both IoFile objects end with their scopes, so the member must not keep pointing at one of
    // them.
    m_file = nullptr;
    if (!opened) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    if (!scene) {
        // A reader can return null after building its scene, for example when cancelled, and that
        // scene is still held in m_scene.
        ReleaseScene();
        // Cancelling also shows up as a null scene, so it is asked for first; otherwise it would
        // be reported as bad data.
        if (ShouldCancelThread(0))
            SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        else
            SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    // Ownership passes to the caller here. Were the members kept, the destructor or the next
    // ReadFile would delete the caller's scene.
    m_scene = nullptr;
    m_object = nullptr;
    return scene;
}

// ---- writing ------------------------------------------------------------------------------

bool CStlIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    CSwitchLocale const locale(0, "English");
    ReplacingFile output(fileName, IsSilentMode(), kIoFileInMemory);
    if (!scene || !output.Open()) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return false;
    }
    // The whole file is gathered in memory and handed over in one CommitBytes call at the end.
    std::vector<uint8_t> out;
    char header[kHeaderSize] = {};
    // The text and its terminator must fit in the 80 bytes; the rest stays zero. The text must not
    // contain "COLOR=", which ApplyHeaderColor would take for a material colour when the file is
    // read back.
    std::memcpy(header, kWrittenHeader, sizeof kWrittenHeader);
    appendBytes(out, header, sizeof header);

    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* found = nullptr;
    C3DGeomObject* mesh = nullptr;
    while (scene->GetNextNode(found, cursor))
        if (found && found->GetKindOf() == kObjectPolygon) {
            mesh = static_cast<C3DGeomObject*>(found);
            break;
        }
    C3DFaceList* const faces = mesh ? mesh->GetFaceList() : nullptr;
    C3DPointList const* const points = mesh ? mesh->GetPointList() : nullptr;
    if (mesh) {
        // This number must equal the records written below, as ReadFile recognises the binary form
        // by count and length together. Both therefore leave out the degenerate faces.
        uint32_t const count = faces && points ? uint32_t(faces->GetNumberOfFaces(kFaceDegenerate, false)) : 0;
        appendBytes(out, &count, sizeof count);
        if (count > 0) {
            out.reserve(out.size() + size_t(count) * kFacetSize);
            CFaceNormalChannel* const normalChannel = mesh->GetFaceNormalChannel();
            C3DVectorList const* const normals = normalChannel ? normalChannel->GetNormalVectorList() : nullptr;
            CChannel const* const colors = colorChannel(*mesh);
            for (int f = 0; f < faces->GetSize(); ++f) {
                if (faces->GetFaceFlags(unsigned(f)) & kFaceDegenerate)
                    continue;
                // Whatever is missing stays zero: the normal without a normal list, and a corner
                // the face lacks or whose index is out of range. The record is still written in
                // full, because the count is already in the output.
                float values[12] = {};
                if (normals && f < normals->GetCount()) {
                    C3DTVector<float> const& n = (*normals)[f];
                    values[0] = n.x;
                    values[1] = n.y;
                    values[2] = n.z;
                }
                int corners = 0;
                int const* const indexes = faces->GetFaceIndexes(unsigned(f), corners);
                // A record has room for three vertices, so corners beyond the third are not
                // written.
                for (int c = 0; c < 3 && c < corners; ++c) {
                    if (indexes[c] < 0 || indexes[c] >= points->GetCount())
                        continue;
                    C3DTPoint<float> const& p = (*points)[indexes[c]];
                    values[3 + 3 * c] = p.x;
                    values[4 + 3 * c] = p.y;
                    values[5 + 3 * c] = p.z;
                }
                appendBytes(out, values, sizeof values);
                uint16_t const attribute = faceAttribute(*scene, *mesh, colors, unsigned(f));
                appendBytes(out, &attribute, sizeof attribute);
            }
        }
    }
    // The code from the commit goes to the owner unchanged, so a failure to write is reported as
    // its own result.
    int32_t const written = output.CommitBytes(out.data(), out.size());
    if (written != kIoSuccess) {
        SetIoResult(m_owner, written, &options, IoLogInfo::error);
        return false;
    }
    return true;
}

}  // namespace kelvane
