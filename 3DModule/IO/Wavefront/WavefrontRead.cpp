// The read side of CWavefrontIo. The first pass counts vertices, UVs,
// normals and faces (per group) and reads the material libraries; the
// second pass fills arrays sized by the first, never past them (the file may
// change between the passes); the conversion
// makes one polymesh node per group with the group's points, UVs and normals
// numbered in order of first use.
//
// Statements read, by the first one or two characters (lowered):
//   v x y z / vt u v / vn x y z   coordinates (a tab after "v" is a blank)
//   f c c c ...                   corners "v", "v/t", "v/t/n" or "v//n",
//                                 the form taken from the first corner
//   g name / o word               the current group
//   usemtl name / mtllib a.mtl b.mtl ...
// MTL: newmtl, d, Tr (only while no d was seen, not inverted), Ka, Kd, Ks,
// Ns (divided by 1000), map_Kd.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/IO/Wavefront/WavefrontTextReader.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/StdioFileEx.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Resource text of a bad index (empty on this platform).
constexpr unsigned int kTextBadIndex = 307;
// Words (the word after 'o', MTL keywords) are cut here.
constexpr size_t kMaxWordLength = 1023;
// Before the first vertex, a line this long means the file is no OBJ text.
constexpr size_t kMaxHeaderLineLength = 1024;
// The face list keeps corner counts in 16 bits.
constexpr size_t kMaxFaceCorners = 65535;
// Groups from this many faces build their geometry, UVs and normals in
// parallel.
constexpr int kParallelFaces = 4096;
constexpr char kTextLineTooLong[] = "A line longer than 16 MiB was passed over.";
constexpr char kTextBadIndexFallback[] =
    "A face names a vertex, texture coordinate or normal the file does not hold and was left incomplete.";

// Cursor over one line.
struct Span {
    char const* p;
    char const* e;
    bool AtEnd() const { return p >= e; }
    void SkipBlanks() {
        while (p < e && IsTextBlank(*p))
            ++p;
    }
};

void trimSpan(Span& s) {
    s.SkipBlanks();
    while (s.e > s.p && IsTextBlank(s.e[-1]))
        --s.e;
}

CXTString<char> textOf(Span s) {
    size_t const n = std::min<size_t>(static_cast<size_t>(s.e - s.p), INT_MAX);
    return CXTString<char>(s.p, static_cast<int>(n));
}

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "%f": blanks, an optional '+' (which from_chars does not take), a number.
bool scanFloat(Span& s, float& value) {
    s.SkipBlanks();
    char const* start = s.p;
    if (start < s.e && *start == '+') {
        ++start;
        if (start < s.e && *start == '-')
            return false;
    }
    std::from_chars_result const r = std::from_chars(start, s.e, value, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument)
        return false;
    if (r.ec == std::errc::result_out_of_range) {
        // What "%f" gives there: an infinity or a value rounded to zero.
        std::string const copy(start, r.ptr);
        value = std::strtof(copy.c_str(), nullptr);
    }
    s.p = r.ptr;
    return true;
}

// "%d": blanks, an optional sign, digits. Values beyond the int range are
// saturated far beyond it, so that they read as bad indexes.
bool scanInt(Span& s, long long& value) {
    s.SkipBlanks();
    char const* q = s.p;
    bool negative = false;
    if (q < s.e && (*q == '+' || *q == '-'))
        negative = *q++ == '-';
    char const* const digits = q;
    long long v = 0;
    constexpr long long kSaturated = 1LL << 40;
    while (q < s.e && *q >= '0' && *q <= '9') {
        if (v < kSaturated)
            v = v * 10 + (*q - '0');
        ++q;
    }
    if (q == digits)
        return false;
    value = negative ? -v : v;
    s.p = q;
    return true;
}

bool takeChar(Span& s, char c) {
    if (s.p < s.e && *s.p == c) {
        ++s.p;
        return true;
    }
    return false;
}

// Up to n floats in a row; how many were read.
int scanFloats(Span s, float* values, int n) {
    int read = 0;
    while (read < n && scanFloat(s, values[read]))
        ++read;
    return read;
}

// Corner forms of a face line.
enum CornerForm { kFormNone = 0, kFormVertex = 1, kFormVertexUV = 2, kFormVertexUVNormal = 3, kFormVertexNormal = 4 };

// The number of values "%d/%d/%d" reads from the line.
int countTripleValues(Span s) {
    long long v;
    if (!scanInt(s, v))
        return 0;
    if (!takeChar(s, '/') || !scanInt(s, v))
        return 1;
    if (!takeChar(s, '/') || !scanInt(s, v))
        return 2;
    return 3;
}

bool containsDoubleSlash(Span s) {
    for (char const* q = s.p; q + 1 < s.e; ++q)
        if (q[0] == '/' && q[1] == '/')
            return true;
    return false;
}

// One corner in the form; the cursor moves past it only when all its values
// were read.
bool readCorner(CornerForm form, Span& s, long long (&v)[3]) {
    Span t = s;
    switch (form) {
    case kFormVertex:
        if (!scanInt(t, v[0]))
            return false;
        break;
    case kFormVertexUV:
        if (!scanInt(t, v[0]) || !takeChar(t, '/') || !scanInt(t, v[1]))
            return false;
        break;
    case kFormVertexUVNormal:
        if (!scanInt(t, v[0]) || !takeChar(t, '/') || !scanInt(t, v[1]) || !takeChar(t, '/') || !scanInt(t, v[2]))
            return false;
        break;
    case kFormVertexNormal:
        if (!scanInt(t, v[0]) || !takeChar(t, '/') || !takeChar(t, '/') || !scanInt(t, v[2]))
            return false;
        break;
    default:
        return false;
    }
    s = t;
    return true;
}

bool formHasUV(CornerForm form) { return form == kFormVertexUV || form == kFormVertexUVNormal; }
bool formHasNormal(CornerForm form) { return form == kFormVertexUVNormal || form == kFormVertexNormal; }

// The first blank-separated word, cut to the word buffer's length before
// any character the cut would split, so that a cut name stays UTF-8.
Span firstWord(Span s) {
    s.SkipBlanks();
    char const* q = s.p;
    while (q < s.e && !IsTextBlank(*q))
        ++q;
    Span word{s.p, q};
    if (static_cast<size_t>(word.e - word.p) > kMaxWordLength)
        word.e = word.p + xUTF8LeftLength(word.p, static_cast<int>(word.e - word.p), static_cast<int>(kMaxWordLength));
    return word;
}

// A face line that the filling pass can read starts "f" + a blank, a sign
// or a digit; others ("ff", "fo") are not counted, so they cost no memory.
bool mayBeFaceLine(char const* line, size_t length) {
    if (length < 2)
        return false;
    char const c = line[1];
    return IsTextBlank(c) || c == '+' || c == '-' || (c >= '0' && c <= '9');
}

template <class T>
T* allocateZeroedArray(size_t count) {
    if (count == 0)
        return nullptr;
    if (count > SIZE_MAX / sizeof(T))
        xThrowMemoryException();
    void* block = xcalloc(count, sizeof(T));
    if (!block)
        xThrowMemoryException();
    return static_cast<T*>(block);
}

// c x 255 cut to a byte; the 0.001 lets a byte written as "%f" of
// byte / 255 read back as the same byte.
float colorByte(float c) { return static_cast<float>(static_cast<double>(c) * 255.0 + 0.001); }

CRGBColor colorOf(float const (&c)[4]) { return CRGBColor(colorByte(c[0]), colorByte(c[1]), colorByte(c[2]), 1.0f); }

bool isRegularFile(char const* path) {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// The file of a library a mtllib statement names (name without its
// extension, extension as spelt): beside the OBJ file, with the extension as
// spelt, else with ".mtl". A name from an absolute path is taken as it
// stands first; a name that is not where it says (an absolute path of the
// machine that wrote the file, a folder since left out) is looked for by its
// file name beside the OBJ file. None found: the name beside the OBJ file
// with ".mtl".
CXTString<char> locateLibrary(CXTString<char> const& folder, CXTString<char> const& name,
                              CXTString<char> const& extension) {
    CXTString<char> const alone = fileStripPath(name + ".mtl", true);
    CXTString<char> const candidates[] = {
        name + extension, name + ".mtl", folder + name + extension, folder + name + ".mtl",
        folder + alone + extension, folder + alone + ".mtl"};
    size_t const first = name.IsEmpty() || fileIsPathRelative(name) ? 2 : 0;
    for (size_t i = first; i < sizeof candidates / sizeof candidates[0]; ++i)
        if (isRegularFile(candidates[i]))
            return candidates[i];
    return candidates[3];
}

// Dense per-group numbering of one kind of OBJ index: the number each index
// got in the current group (-1: none), and the indexes in order of first use.
class FirstUseNumbering {
public:
    explicit FirstUseNumbering(size_t count) : m_numberOf(count + 1, -1) {}
    // The number of index, made when new.
    int Number(int index) {
        int& number = m_numberOf[static_cast<size_t>(index)];
        if (number < 0) {
            number = static_cast<int>(m_used.size());
            m_used.push_back(index);
        }
        return number;
    }
    std::vector<int> const& Used() const { return m_used; }
    // Forgets the group's numbers.
    void Reset() {
        for (int index : m_used)
            m_numberOf[static_cast<size_t>(index)] = -1;
        m_used.clear();
    }

private:
    std::vector<int> m_numberOf;
    std::vector<int> m_used;
};

bool isBadIndex(int index, size_t count) { return index <= 0 || static_cast<size_t>(index) > count; }


// Fills a face list of faceCount faces (sized to capacities, the geometry's
// corner counts) from the OBJ entries the group's faces name in source,
// numbering the indexes per group. For the geometry (no geometry entries
// given) every face is kept and a face under 3 corners flagged 0x1; a bad
// index flags the face and drops its remaining corners. For a channel
// (geometry entries given) every face starts flagged 0x2 ("no value"),
// which is cleared when the face's entry has as many corners as the
// geometry's and all are good; a bad index flags it 0x1 and empties it.
template <class REPORT>
void fillFaceList(CFaceList& list, int faceCount, unsigned int const* capacities, CXArray<int, int> const& sourceFaces,
                  WFPolygon const& source, FirstUseNumbering& numbering, size_t count, REPORT const& reportBadIndex,
                  CXArray<int, int> const* geometryFaces = nullptr, WFPolygon const* geometry = nullptr) {
    bool const channel = geometry != nullptr;
    list.SetSize(faceCount, capacities, 0, -1);
    CFaceIndexPool& pool = list.GetIndexPool();
    for (int i = 0; i < faceCount; ++i) {
        unsigned int* const record = list.GetFaceProperties(static_cast<unsigned int>(i));
        unsigned int flags = record ? record[0] : 0;
        int const sourceFace = sourceFaces[i];
        size_t const size = sourceFace < 0 ? 0 : source.GetSize(static_cast<size_t>(sourceFace));
        // The entries start empty with the room asked for: taking the room
        // moves nothing.
        unsigned int const room = capacities[i];
        int* const items = pool.InitElementsSize(static_cast<unsigned int>(i), room, CFaceIndexPool::kSetCount);
        if (channel) {
            flags |= kFaceLostGeometry;
            if (sourceFace < 0 || size != geometry->GetSize(static_cast<size_t>((*geometryFaces)[i]))) {
                if (record)
                    record[0] = flags;
                continue;
            }
        }
        int const* const indexes = source.GetData(static_cast<size_t>(sourceFace < 0 ? 0 : sourceFace));
        bool bad = size > kMaxFaceCorners;
        size_t kept = 0;
        for (; kept < size && !bad; ++kept) {
            if (isBadIndex(indexes[kept], count)) {
                bad = true;
                break;
            }
            items[kept] = numbering.Number(indexes[kept]);
        }
        if (bad)
            reportBadIndex();
        // A channel face with a bad index is emptied; the geometry keeps the
        // corners before it.
        if (channel && bad)
            kept = 0;
        if (kept != room)
            pool.InitElementsSize(static_cast<unsigned int>(i), static_cast<unsigned int>(kept), CFaceIndexPool::kSetCount);
        if (bad || size < 3)
            flags |= kFaceDegenerate;
        else
            flags &= ~static_cast<unsigned int>(kFaceDegenerate);
        if (channel && !bad)
            flags &= ~static_cast<unsigned int>(kFaceLostGeometry);
        if (record)
            record[0] = flags;
    }
}

bool anySourceFace(CXArray<int, int> const& sourceFaces, int faceCount) {
    for (int i = 0; i < faceCount; ++i)
        if (sourceFaces[i] >= 0)
            return true;
    return false;
}
}  // namespace

// ---- WFPolygon ---------------------------------------------------------------------------------

WFPolygon::~WFPolygon() { Free(); }

void WFPolygon::Init(size_t faces, size_t corners) {
    Free();
    corners = std::min<size_t>(corners, UINT32_MAX);
    m_starts = allocateZeroedArray<uint32_t>(faces + 1);
    m_faceCapacity = faces;
    m_indexes = corners ? allocateZeroedArray<int>(corners) : nullptr;
    m_indexCapacity = corners;
}

void WFPolygon::Free() {
    xfree(m_indexes);
    xfree(m_starts);
    m_indexes = nullptr;
    m_starts = nullptr;
    m_indexCount = m_indexCapacity = m_faceCapacity = m_filled = 0;
}

bool WFPolygon::GrowIndexes() {
    if (m_indexCapacity >= UINT32_MAX)
        return false;
    size_t const grown = std::min<size_t>(std::max<size_t>(m_indexCapacity + m_indexCapacity / 2, 64), UINT32_MAX);
    m_indexes = static_cast<int*>(xresizeOrThrow(m_indexes, grown * sizeof(int), m_indexCount * sizeof(int)));
    m_indexCapacity = grown;
    return true;
}

size_t WFPolygon::GetSize(size_t face) const {
    return face < m_filled ? static_cast<size_t>(m_starts[face + 1] - m_starts[face]) : 0;
}

int const* WFPolygon::GetData(size_t face) const { return GetSize(face) ? m_indexes + m_starts[face] : nullptr; }

void WFPolygon::FreeExtra() {
    // Only a sizeable spare is worth the copy a shrinking realloc may make.
    if (m_indexes && m_indexCapacity - m_indexCount > m_indexCapacity / 8) {
        if (m_indexCount == 0) {
            xfree(m_indexes);
            m_indexes = nullptr;
        } else {
            size_t const bytes = m_indexCount * sizeof(int);
            m_indexes = static_cast<int*>(xresizeOrThrow(m_indexes, bytes, bytes));
        }
        m_indexCapacity = m_indexCount;
    }
}

size_t WFPolygon::GetMemorySize() const {
    return m_indexCapacity * sizeof(int) + (m_starts ? (m_faceCapacity + 1) * sizeof(uint32_t) : 0);
}

void WFPolygon2::Init(size_t faces, size_t corners) {
    WFPolygon::Init(faces, corners);
    m_materials.SetSize(static_cast<int>(faces), -1);
    std::fill(m_materials.GetData(), m_materials.GetData() + faces, -1);
}

void WFPolygon2::Free() {
    WFPolygon::Free();
    m_materials.RemoveAll();
}

// ---- WFModel -----------------------------------------------------------------------------------

WFModel::WFModel(CXTString<char> const& path) : m_path(path) {
    m_materialMap.InitHashTable(23);
    m_libraries.InitHashTable(23);
    m_groupIndex.InitHashTable(23);
}

WFModel::~WFModel() { Free(); }

void WFModel::FreeExtra() {
    m_vertexFaces.FreeExtra();
    m_uvFaces.FreeExtra();
    m_normalFaces.FreeExtra();
}

void WFModel::Free() {
    xfree(m_vertices);
    xfree(m_normals);
    xfree(m_uvs);
    m_vertices = m_normals = m_uvs = nullptr;
    m_vertexFaces.Free();
    m_uvFaces.Free();
    m_normalFaces.Free();
    delete[] m_materials;
    m_materials = nullptr;
    m_materialCount = 0;
    m_materialRoom = 0;
    while (m_groups) {
        WFGroup* const next = m_groups->m_next;
        delete m_groups;
        m_groups = next;
    }
    m_groupCount = 0;
    m_groupIndex.Free();
}

// ---- CWavefrontIo ------------------------------------------------------------------------------

CWavefrontIo::CWavefrontIo(CFileIo& owner) : C3DParser(owner) {}

CWavefrontIo::~CWavefrontIo() = default;

C3DScene* CWavefrontIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // A line refused its memory is no end of the file: the read fails whole.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); },
        [&] {
            DeleteMe(static_cast<CInstanciatedObject*>(m_scene));
            m_scene = nullptr;
            m_inputFile = nullptr;
            m_loadOptions = nullptr;
        });
}

C3DScene* CWavefrontIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    CSwitchLocale locale(0, "English");
    m_loadOptions = &options;
    m_scene = nullptr;
    IoFile file(IsSilentMode(), kIoFileText);
    if (!file.OpenFile(fileName.GetString(), true)) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        m_loadOptions = nullptr;
        return nullptr;
    }
    CStdioFileEx* const text = dynamic_cast<CStdioFileEx*>(file.GetFile());
    bool const wide = text && (text->GetEncoding() == kEncodingWide || text->GetEncoding() == kEncodingWideSet);
    WFTextReader reader(file.GetFileStream(), wide ? text : nullptr);
    m_inputFile = &reader;
    C3DScene* scene = nullptr;
    {
        WFModel model(fileName);
        if (reader.Rewind() && FirstPass(model) && SecondPass(model))
            scene = ConvertModelToScene(&model);
    }
    m_inputFile = nullptr;
    m_scene = nullptr;
    file.CloseFile(true);
    if (ShouldCancelThread(0)) {
        if (scene)
            static_cast<CInstanciatedObject*>(scene)->Delete();
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        scene = nullptr;
    } else if (!scene) {
        SetIoResult(m_owner, kIoNoGeometry, &options, IoLogInfo::error);
    }
    m_loadOptions = nullptr;
    return scene;
}

bool CWavefrontIo::ReadString(WFTextReader& file, CXTString<char>& line) {
    char const* text = nullptr;
    size_t length = 0;
    for (;;) {
        WFTextReader::Result const result = file.ReadLogicalLine(text, length);
        if (result == WFTextReader::kEnd) {
            line.Empty();
            return false;
        }
        if (result == WFTextReader::kLine)
            break;
        if (m_loadOptions)
            m_loadOptions->AddLogInfo(IoLogInfo::warning, kTextLineTooLong);
    }
    line = textOf(Span{text, text + length});
    return true;
}

WFGroup* CWavefrontIo::FindGroup(WFModel& model, CXTString<char> const& name) {
    WFGroup* group = nullptr;
    return model.m_groupIndex.Find(name, group) ? group : nullptr;
}

WFGroup* CWavefrontIo::AddGroup(WFModel& model, CXTString<char> const& name) {
    if (WFGroup* const found = FindGroup(model, name))
        return found;
    WFGroup* const group = new WFGroup;
    group->m_name = name;
    group->m_next = model.m_groups;
    model.m_groups = group;
    ++model.m_groupCount;
    model.m_groupIndex.Insert(name, group);
    return group;
}

int CWavefrontIo::FindMaterial(WFModel& model, CXTString<char> const& name) {
    int index = -1;
    return model.m_materialMap.Find(name, index) ? index : -1;
}

bool CWavefrontIo::FirstPass(WFModel& model) {
    WFTextReader& reader = *m_inputFile;
    WFGroup* current = AddGroup(model, "default");
    bool sawOverlong = false;
    for (;;) {
        if (ShouldCancelThread(0))
            return false;
        char const* line = nullptr;
        size_t length = 0;
        WFTextReader::Result const result = reader.ReadLogicalLine(line, length);
        if (result == WFTextReader::kEnd)
            break;
        if (result == WFTextReader::kTooLong) {
            if (model.m_vertexCount == 0)
                return false;
            // Reported once: the filling pass meets the same line again.
            if (!sawOverlong && m_loadOptions)
                m_loadOptions->AddLogInfo(IoLogInfo::warning, kTextLineTooLong);
            sawOverlong = true;
            continue;
        }
        // A lone "g" or "o" still names a group (the empty name), as in the
        // filling pass: the faces after it are counted where they are filled.
        if (length < 2 && !(length == 1 && (lowered(line[0]) == 'g' || lowered(line[0]) == 'o')))
            continue;
        if (length > kMaxHeaderLineLength && model.m_vertexCount == 0)
            return false;
        char const c0 = lowered(line[0]);
        char const c1 = length > 1 ? lowered(line[1]) : '\0';
        Span rest{line + 1, line + length};
        switch (c0) {
        case 'f':
            if (!mayBeFaceLine(line, length))
                break;
            if (model.m_faceCount >= static_cast<size_t>(INT_MAX - 1) ||
                current->m_counted >= INT_MAX - 1)
                return false;
            ++model.m_faceCount;
            ++current->m_counted;
            break;
        case 'g':
            trimSpan(rest);
            current = AddGroup(model, textOf(rest));
            break;
        case 'm':
            if (length >= 6 && c1 == 't' && std::memcmp(line + 2, "llib", 4) == 0)
                ReadMaterialsLibrary(model, textOf(Span{line + 6, line + length}));
            break;
        case 'o':
            current = AddGroup(model, textOf(firstWord(rest)));
            break;
        case 'v':
            if (c1 == 't')
                ++model.m_uvCount;
            else if (c1 == 'n')
                ++model.m_normalCount;
            else if (c1 == ' ' || c1 == '\t')
                ++model.m_vertexCount;
            if (model.m_vertexCount >= static_cast<size_t>(INT_MAX - 1) ||
                model.m_uvCount >= static_cast<size_t>(INT_MAX - 1) ||
                model.m_normalCount >= static_cast<size_t>(INT_MAX - 1))
                return false;
            break;
        default:
            break;
        }
    }
    if (ShouldCancelThread(0) || model.m_vertexCount == 0 || model.m_faceCount == 0)
        return false;
    model.m_vertices = allocateZeroedArray<float>(3 * model.m_vertexCount + 3);
    if (model.m_normalCount)
        model.m_normals = allocateZeroedArray<float>(3 * model.m_normalCount + 3);
    if (model.m_uvCount)
        model.m_uvs = allocateZeroedArray<float>(2 * model.m_uvCount + 2);
    // Room for triangles; more corners grow the index array (by half).
    model.m_cornerRoom = 3 * model.m_faceCount;
    model.m_vertexFaces.Init(model.m_faceCount, model.m_cornerRoom);
    for (WFGroup* group = model.m_groups; group; group = group->m_next) {
        group->m_faces.SetSize(group->m_counted, -1);
        group->m_uvFaces.SetSize(group->m_counted, -1);
        group->m_normalFaces.SetSize(group->m_counted, -1);
    }
    return true;
}

bool CWavefrontIo::SecondPass(WFModel& model) {
    WFTextReader& reader = *m_inputFile;
    if (!reader.Rewind())
        return false;
    WFGroup* current = AddGroup(model, "default");
    int material = -1;
    size_t face = 0, uvFace = 0, normalFace = 0;
    size_t vertex = 0, uv = 0, normal = 0;  // elements stored so far
    for (;;) {
        if (ShouldCancelThread(0))
            return false;
        char const* line = nullptr;
        size_t length = 0;
        WFTextReader::Result const result = reader.ReadLogicalLine(line, length);
        if (result == WFTextReader::kEnd)
            break;
        if (result == WFTextReader::kTooLong || length == 0)
            continue;
        char const c0 = lowered(line[0]);
        char const c1 = length > 1 ? lowered(line[1]) : '\0';
        Span rest{line + 1, line + length};
        switch (c0) {
        case 'v':
            if (c1 == 't') {
                float value[2] = {0.0f, 0.0f};
                scanFloats(Span{line + 2, line + length}, value, 2);
                if (uv < model.m_uvCount) {
                    ++uv;
                    std::memcpy(model.m_uvs + 2 * uv, value, sizeof value);
                }
                ++model.m_uvCounter;
            } else if (c1 == 'n') {
                float value[3] = {0.0f, 0.0f, 0.0f};
                scanFloats(Span{line + 2, line + length}, value, 3);
                if (normal < model.m_normalCount) {
                    ++normal;
                    std::memcpy(model.m_normals + 3 * normal, value, sizeof value);
                }
                ++model.m_normalCounter;
            } else if (c1 == ' ' || c1 == '\t') {
                float value[3] = {0.0f, 0.0f, 0.0f};
                scanFloats(rest, value, 3);
                if (vertex < model.m_vertexCount) {
                    ++vertex;
                    std::memcpy(model.m_vertices + 3 * vertex, value, sizeof value);
                }
                ++model.m_vertexCounter;
            }
            // The counters stay within int: the file may have grown.
            model.m_vertexCounter = std::min(model.m_vertexCounter, INT_MAX - 1);
            model.m_uvCounter = std::min(model.m_uvCounter, INT_MAX - 1);
            model.m_normalCounter = std::min(model.m_normalCounter, INT_MAX - 1);
            break;
        case 'g':
            trimSpan(rest);
            current = AddGroup(model, textOf(rest));
            break;
        case 'o':
            current = AddGroup(model, textOf(firstWord(rest)));
            break;
        case 'u': {
            Span name{line + std::min<size_t>(6, length), line + length};
            trimSpan(name);
            material = FindMaterial(model, textOf(name));
            break;
        }
        case 'f': {
            CornerForm form = kFormNone;
            if (containsDoubleSlash(rest))
                form = kFormVertexNormal;
            else
                form = static_cast<CornerForm>(countTripleValues(rest));
            if (form == kFormNone)
                break;
            // The counting pass sized every list: a face it did not see is
            // left out (the file changed in between).
            if (!model.m_vertexFaces.BeginEntry(face))
                break;
            bool const withUV = formHasUV(form), withNormal = formHasNormal(form);
            if (withUV) {
                if (!model.m_uvFaces.IsAllocated())
                    model.m_uvFaces.Init(model.m_faceCount, model.m_cornerRoom);
                model.m_uvFaces.BeginEntry(uvFace);
            }
            if (withNormal) {
                if (!model.m_normalFaces.IsAllocated())
                    model.m_normalFaces.Init(model.m_faceCount, model.m_cornerRoom);
                model.m_normalFaces.BeginEntry(normalFace);
            }
            long long v[3];
            while (readCorner(form, rest, v)) {
                if (!model.m_vertexFaces.AddVertex(face, v[0], model))
                    break;
                if (withUV)
                    model.m_uvFaces.AddUVW(uvFace, v[1], model);
                if (withNormal)
                    model.m_normalFaces.AddNormal(normalFace, v[2], model);
            }
            model.m_vertexFaces.m_materials[static_cast<int>(face)] = material;
            if (current->m_filled < current->m_counted) {
                int const slot = current->m_filled++;
                current->m_faces[slot] = static_cast<int>(face);
                current->m_uvFaces[slot] = withUV ? static_cast<int>(uvFace) : -1;
                current->m_normalFaces[slot] = withNormal ? static_cast<int>(normalFace) : -1;
            }
            ++face;
            uvFace += withUV ? 1 : 0;
            normalFace += withNormal ? 1 : 0;
            break;
        }
        default:
            break;
        }
    }
    model.FreeExtra();
    return true;
}

bool CWavefrontIo::ReadMaterialsLibrary(WFModel& model, CXTString<char> const& text) {
    CXTString<char> names = text;
    names.Replace("\\", "/");
    names.Trim();
    CXTString<char> lower = names;
    lower.MakeLower();
    CXTString<char> const folder = fileStripName(model.m_path);
    // A statement that as a whole names a library ending in ".mtl" is that
    // one library, even when ".mtl" also occurs inside its name: the library
    // written beside "scene.mtl.obj" is "scene.mtl.mtl".
    bool const whole = lower.GetLength() > 4 && lower.Right(4) == ".mtl" &&
                       lower.Find(".mtl") < lower.GetLength() - 4 &&
                       isRegularFile(locateLibrary(folder, names.Left(names.GetLength() - 4), names.Right(4)));
    int from = 0;
    for (;;) {
        int const at = whole ? (from == 0 ? names.GetLength() - 4 : -1) : lower.Find(".mtl", from);
        if (at < 0)
            break;
        CXTString<char> name = names.Mid(from, at - from);
        name.Trim();
        from = at + 4;
        // The extension as the statement spells it, else ".mtl": on a
        // case-sensitive file system "Mats.MTL" is not "Mats.mtl", and a
        // statement written elsewhere may spell the file's extension either way.
        CXTString<char> const path = locateLibrary(folder, name, names.Mid(at, 4));
        // Each library is read once per file, whatever names it again.
        if (!model.m_libraries.Insert(path, 1))
            continue;
        // Regular files only: a FIFO or a device would hang the read.
        if (!isRegularFile(path))
            continue;
        CStdioFileEx library;
        if (!library.Open(path, CXFile::modeRead | CXFile::typeText))
            continue;
        bool const wide = library.GetEncoding() == kEncodingWide || library.GetEncoding() == kEncodingWideSet;
        WFTextReader reader(library.GetStream(), wide ? &library : nullptr, size_t(64) << 10);
        if (!reader.Rewind())
            continue;

        // Keywords: the first word of each line (blank lines hold none).
        auto nextStatement = [&reader](Span& keyword, Span& rest) {
            for (;;) {
                char const* line = nullptr;
                size_t length = 0;
                WFTextReader::Result const result = reader.ReadLogicalLine(line, length, false);
                if (result == WFTextReader::kEnd)
                    return false;
                if (result == WFTextReader::kTooLong || length == 0)
                    continue;
                keyword = firstWord(Span{line, line + length});
                rest = Span{keyword.e, line + length};
                while (rest.p < rest.e && !IsTextBlank(*rest.p))  // a cut word's tail
                    ++rest.p;
                return true;
            }
        };
        auto keywordIs = [](Span keyword, char const* word) {
            size_t const n = std::strlen(word);
            if (static_cast<size_t>(keyword.e - keyword.p) != n)
                return false;
            for (size_t i = 0; i < n; ++i)
                if (lowered(keyword.p[i]) != word[i])
                    return false;
            return true;
        };

        Span keyword{nullptr, nullptr}, rest{nullptr, nullptr};
        size_t materials = 0;
        while (nextStatement(keyword, rest))
            if (keywordIs(keyword, "newmtl"))
                ++materials;
        if (materials == 0 || static_cast<size_t>(model.m_materialCount) + materials > static_cast<size_t>(INT_MAX / 2) ||
            !reader.Rewind())
            continue;

        int const first = model.m_materialCount;
        int const total = first + static_cast<int>(materials);
        if (total > model.m_materialRoom) {
            // The room doubles: a file naming thousands of libraries would
            // otherwise copy every earlier material once per library.
            int const room = std::max(total, std::min(2 * model.m_materialRoom, INT_MAX / 2));
            WFMaterial* const grown = new WFMaterial[static_cast<size_t>(room)];
            for (int i = 0; i < first; ++i)
                grown[i] = model.m_materials[i];
            delete[] model.m_materials;
            model.m_materials = grown;
            model.m_materialRoom = room;
        }
        model.m_materialCount = total;

        int currentIndex = first;
        bool named = false;  // a "newmtl" was met in this library
        while (nextStatement(keyword, rest)) {
            size_t const n = static_cast<size_t>(keyword.e - keyword.p);
            char const k0 = n > 0 ? lowered(keyword.p[0]) : '\0';
            char const k1 = n > 1 ? lowered(keyword.p[1]) : '\0';
            if (keywordIs(keyword, "newmtl")) {
                if (named)
                    ++currentIndex;
                named = true;
                // The first pass counted the statements; more are ignored.
                if (currentIndex >= total)
                    break;
                Span name = rest;
                trimSpan(name);
                model.m_materials[currentIndex].m_name = textOf(name);
                model.m_materialMap.Insert(model.m_materials[currentIndex].m_name, currentIndex);
                continue;
            }
            WFMaterial& m = model.m_materials[currentIndex];
            if (k0 == 'd') {
                float value = 0.0f;
                if (scanFloats(rest, &value, 1) == 1) {
                    m.m_dissolve = value;
                    m.m_dissolveSeen = 1;
                }
            } else if (k0 == 't' && k1 == 'r') {
                // Kept as read: exporters disagree on whether Tr is d or 1 - d.
                float value = 0.0f;
                if (!m.m_dissolveSeen && scanFloats(rest, &value, 1) == 1)
                    m.m_dissolve = value;
            } else if (k0 == 'k' && n == 2 && (k1 == 'a' || k1 == 'd' || k1 == 's')) {
                float* const target = k1 == 'a' ? m.m_ambient : k1 == 'd' ? m.m_diffuse : m.m_specular;
                float value[3];
                int const read = scanFloats(rest, value, 3);
                for (int i = 0; i < read; ++i)
                    target[i] = value[i];
            } else if (k0 == 'n' && k1 == 's') {
                float value = 0.0f;
                if (scanFloats(rest, &value, 1) == 1)
                    m.m_shininess = value / 1000.0f;
            } else if (keywordIs(keyword, "map_kd")) {
                Span name = rest;
                trimSpan(name);
                m.m_diffuseMap = textOf(name);
                m.m_diffuseMap.Remove('\n');
                m.m_diffuseMap.Trim();
            }
        }
    }
    return true;
}

C3DScene* CWavefrontIo::ConvertModelToScene(WFModel* modelPointer) {
    if (!modelPointer)
        return nullptr;
    WFModel& model = *modelPointer;
    m_scene = C3DScene::Create();
    C3DScene& scene = *m_scene;
    CXTString<char> badIndexText;
    // Without a resource table the entry would say nothing.
    if (!badIndexText.LoadString(kTextBadIndex) || badIndexText.IsEmpty())
        badIndexText = kTextBadIndexFallback;
    auto reportBadIndex = [&]() { m_owner.SetIoError(badIndexText, m_loadOptions, IoLogInfo::warning); };

    // Materials.
    std::vector<unsigned int> materialIds(static_cast<size_t>(model.m_materialCount), 0);
    for (int i = 0; i < model.m_materialCount; ++i) {
        WFMaterial const& source = model.m_materials[i];
        C3DMaterial* const material = scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
        material->SetName(source.m_name);
        material->SetAmbientColor(0, colorOf(source.m_ambient));
        material->SetDiffuseColor(0, colorOf(source.m_diffuse));
        material->SetSpecularColor(0, colorOf(source.m_specular));
        material->SetSpecularFactor(0, source.m_shininess);
        material->SetTransparencyFactor(0, 1.0f - source.m_dissolve);
        if (!source.m_diffuseMap.IsEmpty())
            material->AddMaterialMap(source.m_diffuseMap, 1, kMapDiffuse, kMapUVW);
        materialIds[static_cast<size_t>(i)] = material->GetMaterialID();
    }

    FirstUseNumbering points(model.m_vertexCount);
    FirstUseNumbering uvPoints(model.m_uvs ? model.m_uvCount : 0);
    FirstUseNumbering normalPoints(model.m_normals ? model.m_normalCount : 0);
    std::vector<unsigned int> capacities;

    for (WFGroup* group = model.m_groups; group; group = group->m_next) {
        int const faceCount = group->m_filled;
        if (faceCount == 0)
            continue;
        if (ShouldCancelThread(0))
            break;
        // Each part is held until the scene owns it: any allocation may throw.
        PartHolder<C3DObject> made(new C3DObject);
        PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
        C3DObject* const object = made.get();
        node->SetObject(made.release(), true);
        node->SetName(group->m_name);
        scene.AddNode(nullptr, node.release(), false);

        // Faces are sized to their OBJ corner counts and filled in place.
        capacities.resize(static_cast<size_t>(faceCount));
        for (int i = 0; i < faceCount; ++i) {
            size_t const size = model.m_vertexFaces.GetSize(static_cast<size_t>(group->m_faces[i]));
            // The face list counts corners in 16 bits: a bigger face is left empty.
            capacities[static_cast<size_t>(i)] = size > kMaxFaceCorners ? 0u : static_cast<unsigned int>(size);
        }
        C3DFaceList* const faces = new C3DFaceList;
        object->SetFaceList(faces, true);
        C3DPointList* const pointList = new C3DPointList;
        object->SetPointList(pointList, true);
        PartHolder<CUVWChannel> uvHeld;
        if (model.m_uvs && model.m_uvFaces.IsAllocated() && anySourceFace(group->m_uvFaces, faceCount))
            uvHeld.reset(new CUVWChannel(1));
        PartHolder<CSpecNormalChannel> normalHeld;
        if (model.m_normals && model.m_normalFaces.IsAllocated() && anySourceFace(group->m_normalFaces, faceCount))
            normalHeld.reset(new CSpecNormalChannel(kNewChannelID));
        CUVWChannel* const uvChannel = uvHeld.get();
        CSpecNormalChannel* const normalChannel = normalHeld.get();

        // The geometry, the UVs and the normals have their own lists and
        // numberings, so they are built side by side; bad indexes are counted
        // per list and reported after, in list order.
        struct Task {
            int badIndexes = 0;
            std::exception_ptr error;
        } tasks[3];
        auto geometryTask = [&](Task& task) {
            auto countBad = [&task]() { ++task.badIndexes; };
            fillFaceList(*faces, faceCount, capacities.data(), group->m_faces, model.m_vertexFaces, points,
                         model.m_vertexCount, countBad);
            for (int i = 0; i < faceCount; ++i) {
                int const material = model.m_vertexFaces.m_materials[group->m_faces[i]];
                unsigned int* const record = faces->GetFaceProperties(static_cast<unsigned int>(i));
                if (record && material >= 0 && material < model.m_materialCount)
                    record[1] = materialIds[static_cast<size_t>(material)];
            }
            std::vector<int> const& used = points.Used();
            pointList->SetSize(static_cast<int>(used.size()), false, -1);
            for (size_t p = 0; p < used.size(); ++p) {
                float const* const xyz = model.m_vertices + 3 * static_cast<size_t>(used[p]);
                (*pointList)[static_cast<int>(p)] = C3DTPoint<float>(xyz[0], xyz[1], xyz[2]);
            }
        };
        auto uvTask = [&](Task& task) {
            auto countBad = [&task]() { ++task.badIndexes; };
            fillFaceList(*uvChannel->GetFaceList(), faceCount, capacities.data(), group->m_uvFaces, model.m_uvFaces,
                         uvPoints, model.m_uvCount, countBad, &group->m_faces, &model.m_vertexFaces);
            std::vector<int> const& used = uvPoints.Used();
            CUVWPointList& list = *uvChannel->GetUVWPointList();
            list.SetSize(static_cast<int>(used.size()), false, -1);
            for (size_t p = 0; p < used.size(); ++p) {
                float const* const uv = model.m_uvs + 2 * static_cast<size_t>(used[p]);
                list[static_cast<int>(p)] = CUVWPoint(uv[0], -uv[1], 0.0f);
            }
        };
        auto normalTask = [&](Task& task) {
            auto countBad = [&task]() { ++task.badIndexes; };
            fillFaceList(*normalChannel->GetFaceList(), faceCount, capacities.data(), group->m_normalFaces,
                         model.m_normalFaces, normalPoints, model.m_normalCount, countBad, &group->m_faces,
                         &model.m_vertexFaces);
            std::vector<int> const& used = normalPoints.Used();
            C3DVectorList& list = *normalChannel->GetNormalVectorList();
            list.SetSize(static_cast<int>(used.size()), false, -1);
            for (size_t p = 0; p < used.size(); ++p) {
                float const* const n = model.m_normals + 3 * static_cast<size_t>(used[p]);
                list[static_cast<int>(p)] = C3DTVector<float>(n[0], n[1], n[2]);
            }
        };
        auto runTask = [&](int t) {
            try {
                if (t == 0)
                    geometryTask(tasks[0]);
                else if (t == 1 && uvChannel)
                    uvTask(tasks[1]);
                else if (t == 2 && normalChannel)
                    normalTask(tasks[2]);
            } catch (...) {
                tasks[t].error = std::current_exception();
            }
        };
        // A small group runs its tasks here: a parallel region costs a team
        // and its allocations even for one thread, once per group.
        int const threads = faceCount >= kParallelFaces ? std::min(3, OMPGetMaxThreadCount()) : 1;
        if (threads > 1) {
#pragma omp parallel for num_threads(threads) schedule(static, 1)
            for (int t = 0; t < 3; ++t) runTask(t);
        } else {
            for (int t = 0; t < 3; ++t) runTask(t);
        }
        // Channels not added go with their holders.
        bool const keepUV = uvChannel && !tasks[1].error && !uvPoints.Used().empty();
        bool const keepNormals = normalChannel && !tasks[2].error && !normalPoints.Used().empty();
        if (keepUV) {
            object->AddChannel(uvChannel);
            uvHeld.release();
            object->SetGlobalUVWChannel(1);
        }
        if (keepNormals) {
            object->AddChannel(normalChannel);
            normalHeld.release();
        }
        points.Reset();
        uvPoints.Reset();
        normalPoints.Reset();
        for (Task const& task : tasks)
            if (task.error)
                std::rethrow_exception(task.error);
        for (Task const& task : tasks)
            for (int i = 0; i < task.badIndexes; ++i)
                reportBadIndex();

        group->m_faces.RemoveAll();
        group->m_uvFaces.RemoveAll();
        group->m_normalFaces.RemoveAll();
    }
    model.Free();
    return m_scene;
}

}  // namespace kelvane
