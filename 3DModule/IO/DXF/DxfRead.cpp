// Reading of ASCII DXF files (see DxfIo.h). The file is scanned line by
// line: a keyword line (the value of a code 0 or 2) starts what it names
// wherever it stands, and only the entities the reader knows collect their
// groups. Geometry is gathered per layer (3DFACE, LINE) or per polyline into
// a DxfData record; each record becomes a group node of its name holding one
// node with a mesh, or a curve when it has no faces, and a curve node for the
// chain of its LINEs. Every corner gets a point of its own: the forced weld
// of the import joins them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/DXF/DxfIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// ---- the colour table -----------------------------------------------------------------

using ColorTable = std::array<std::array<uint8_t, 3>, 256>;

// Rows 10 to 249 are 24 hue families of ten rows: five shades, each full
// then pastel (half way to the shade's value).
constexpr ColorTable buildLayerColors() {
    ColorTable table{};
    constexpr uint8_t kFirstRows[10][3] = {{0, 0, 0},       {250, 0, 0},     {250, 250, 0},   {0, 250, 0},
                                           {0, 250, 250},   {0, 0, 250},     {250, 0, 250},   {250, 250, 250},
                                           {135, 135, 135}, {203, 203, 203}};
    constexpr uint8_t kGreys[6] = {84, 118, 152, 186, 220, 255};
    constexpr int kShadeValues[5] = {255, 165, 127, 76, 38};
    // The three levels between 0 and the shade's value.
    constexpr int kShadeLevels[5][3] = {{63, 127, 191}, {41, 82, 124}, {31, 63, 95}, {19, 38, 57}, {9, 19, 28}};
    // Pastel rows whose middle component rounds one higher.
    constexpr int kRoundedUp[12] = {33, 43, 63, 73, 113, 123, 143, 153, 193, 203, 223, 233};

    for (int i = 0; i < 10; ++i)
        table[i] = {kFirstRows[i][0], kFirstRows[i][1], kFirstRows[i][2]};
    for (int i = 0; i < 6; ++i)
        table[250 + i] = {kGreys[i], kGreys[i], kGreys[i]};
    for (int i = 10; i < 250; ++i) {
        int const family = (i - 10) / 10;
        int const position = (i - 10) % 10;
        int const shade = position / 2;
        int const value = kShadeValues[shade];
        int levels[5] = {0, kShadeLevels[shade][0], kShadeLevels[shade][1], kShadeLevels[shade][2], value};
        int const q = family / 4;
        int const r = family % 4;
        int c[3] = {};
        switch (q) {
        case 0: c[0] = value, c[1] = levels[r], c[2] = 0; break;
        case 1: c[0] = levels[4 - r], c[1] = value, c[2] = 0; break;
        case 2: c[0] = 0, c[1] = value, c[2] = levels[r]; break;
        case 3: c[0] = 0, c[1] = levels[4 - r], c[2] = value; break;
        case 4: c[0] = levels[r], c[1] = 0, c[2] = value; break;
        default: c[0] = value, c[1] = 0, c[2] = levels[4 - r]; break;
        }
        if (position % 2 == 1) {
            bool roundedUp = false;
            for (int row : kRoundedUp)
                roundedUp = roundedUp || row == i;
            for (int& component : c) {
                component = (component + value) / 2;
                if (roundedUp && component > 82 && component < 165)
                    ++component;
            }
        }
        table[i] = {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])};
    }
    return table;
}

// A colour number's row. A negative number marks a layer switched off and
// selects the row of its absolute value; the arithmetic is unsigned so that
// the most negative number has one too.
int colorRow(int32_t colorNumber) {
    uint32_t const magnitude = colorNumber < 0 ? 0u - uint32_t(colorNumber) : uint32_t(colorNumber);
    return int(magnitude % 256u);
}

// ---- value lines ----------------------------------------------------------------------

// The leading integer of a line, as "%d" reads it; a value out of range is
// held at +-(2^31 - 1), so that its absolute value is still an int.
bool scanInt(char const* text, int32_t& value) {
    char* end = nullptr;
    long long const read = std::strtoll(text, &end, 10);
    if (end == text)
        return false;
    constexpr long long kLimit = 0x7FFFFFFF;
    value = int32_t(read > kLimit ? kLimit : read < -kLimit ? -kLimit : read);
    return true;
}

// The leading real number of a line, as "%f" reads it. A value that is no
// finite float (nan, inf, 1e39) counts as absent: no later step has a use
// for it and several would misbehave.
bool scanFloat(char const* text, float& value) {
    char* end = nullptr;
    float const read = std::strtof(text, &end);
    if (end == text || !std::isfinite(read))
        return false;
    value = read;
    return true;
}

// What the reader does with the value line of a group code.
enum class GroupKind { kFloat, kString, kInteger, kOther };

GroupKind groupKind(DxfGroup code) {
    if ((code >= 10 && code <= 13) || (code >= 20 && code <= 23) || (code >= 30 && code <= 33) ||
        code == 210 || code == 220 || code == 230)
        return GroupKind::kFloat;
    if (code == 2 || code == 8)
        return GroupKind::kString;
    if (code == 62 || (code >= 70 && code <= 74))
        return GroupKind::kInteger;
    return GroupKind::kOther;
}

constexpr int kNoGroup = 1000;
// The first line of a binary DXF ("AutoCAD Binary DXF" then CR LF, SUB, NUL),
// as ReadString gives it.
constexpr char kBinarySentinel[] = "AUTOCAD BINARY DXF";
constexpr int32_t kClosedPolyline = 0x1;
// Polyline kinds whose vertices are world coordinates: 3D polyline, polygon
// mesh, polyface mesh. Without any of them the polyline is 2D, its vertices
// in the coordinate system of its extrusion direction at its elevation.
constexpr int32_t kWorldPolyline = 0x8 | 0x10 | 0x40;
// Vertex flags: bit 128 with bit 64 clear is a polyface face record.
constexpr int32_t kFaceRecordMask = 0xC0;
constexpr int32_t kFaceRecord = 0x80;
constexpr int32_t kFaceGrowth = 1024;
constexpr int32_t kFirstFaces = 8;

// ---- text of names --------------------------------------------------------------------

// The code page of drawings from Western Europe and the Americas, the
// default of files that name none.
constexpr char kWesternCodePage[] = "ANSI_1252";

// Windows-1252 bytes 0x80 to 0x9F; from 0xA0 on a byte is its own code point.
// The five bytes the code page leaves free stand for the controls of their
// value, so that distinct names stay distinct.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isValidUtf8(CXTString<char> const& text) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.GetString());
    for (int i = 0; i < text.GetLength();) {
        uint32_t codePoint = 0;
        int const used = bytes[i] < 0x80 ? 1 : xDecodeUTF8(bytes + i, codePoint);
        if (used == 0)
            return false;
        i += used;
    }
    return true;
}

int hexDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

// The character of a "\U+XXXX" escape at the position (upper-cased, as
// lines are read), or -1.
int32_t escapeAt(CXTString<char> const& text, int at) {
    if (at + 7 > text.GetLength() || text[at] != '\\' || text[at + 1] != 'U' || text[at + 2] != '+')
        return -1;
    int32_t value = 0;
    for (int i = at + 3; i < at + 7; ++i) {
        int const digit = hexDigit(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// A string value as UTF-8. Drawings before AutoCAD 2007 keep text in their
// code page, later ones in UTF-8, and any may spell a character "\U+XXXX"
// (UTF-16, a pair for a character past U+FFFF). A value that is valid UTF-8
// is taken as such (later drawings, and writers that ignore the code page);
// one that is not is read as Windows-1252 where that is the drawing's code
// page, so that a layer "D\xE9cor" is "Décor" and not invalid text. Other
// code pages have no table here: such a value keeps its bytes.
CXTString<char> nameText(CXTString<char> const& value, bool westernText) {
    bool const utf8 = isValidUtf8(value);
    // Every entity's layer goes through here: text that needs nothing is
    // handed back as it is, not decoded and encoded again.
    if (utf8 ? std::strstr(value.GetString(), "\\U+") == nullptr : !westernText)
        return value;
    auto const* bytes = reinterpret_cast<unsigned char const*>(value.GetString());
    std::wstring characters;
    characters.reserve(size_t(value.GetLength()));
    for (int i = 0; i < value.GetLength();) {
        int32_t const escaped = escapeAt(value, i);
        int32_t const low = escaped >= 0xD800 && escaped < 0xDC00 ? escapeAt(value, i + 7) : -1;
        if (low >= 0xDC00 && low < 0xE000) {
            characters += wchar_t(0x10000 + ((escaped - 0xD800) << 10) + (low - 0xDC00));
            i += 14;
        } else if (escaped > 0 && (escaped < 0xD800 || escaped >= 0xE000)) {
            characters += wchar_t(escaped);
            i += 7;
        } else if (bytes[i] < 0x80) {
            characters += wchar_t(bytes[i++]);
        } else if (utf8) {
            uint32_t codePoint = 0;
            i += xDecodeUTF8(bytes + i, codePoint);
            characters += wchar_t(codePoint);
        } else {
            unsigned char const byte = bytes[i++];
            characters += wchar_t(byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte);
        }
    }
    return CXTString<char>(characters.c_str());
}

bool samePoint(C3DTPoint<float> const& a, C3DTPoint<float> const& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Moves the points of a 2D polyline into world coordinates. The header's
// elevation (group 30) is the z of every vertex; a vertex's own z counts
// only when the header gives none, as some writers put it there. The
// extrusion direction (210/220/230) gives the plane's axes by the arbitrary
// axis rule: its x axis is the world Y axis (or, for a direction within
// 1/64 of the Z axis, the world Z axis) crossed with the direction.
void placeFlatPolyline(GroupInfo const& header, C3DPointList& points) {
    float elevation = 0.0f;
    header.floats.Find(30, elevation);
    C3DTVector<double> normal(0.0, 0.0, 1.0);
    float component = 0.0f;
    if (header.floats.Find(210, component))
        normal.x = component;
    if (header.floats.Find(220, component))
        normal.y = component;
    if (header.floats.Find(230, component))
        normal.z = component;
    if (!normal.Normalize())
        normal = C3DTVector<double>(0.0, 0.0, 1.0);
    bool const upright = normal.x == 0.0 && normal.y == 0.0 && normal.z > 0.0;
    if (upright && elevation == 0.0f)
        return;
    constexpr double kNearZ = 1.0 / 64.0;
    C3DTVector<double> const pole = std::fabs(normal.x) < kNearZ && std::fabs(normal.y) < kNearZ
                                        ? C3DTVector<double>(0.0, 1.0, 0.0)
                                        : C3DTVector<double>(0.0, 0.0, 1.0);
    C3DTVector<double> xAxis = pole.Cross(normal);
    xAxis.Normalize();
    C3DTVector<double> yAxis = normal.Cross(xAxis);
    yAxis.Normalize();
    for (int i = 0; i < points.GetCount(); ++i) {
        C3DTPoint<float>& point = points[i];
        double const x = point.x;
        double const y = point.y;
        double const z = elevation != 0.0f ? double(elevation) : double(point.z);
        point.x = float(x * xAxis.x + y * yAxis.x + z * normal.x);
        point.y = float(x * xAxis.y + y * yAxis.y + z * normal.y);
        point.z = float(x * xAxis.z + y * yAxis.z + z * normal.z);
    }
}

bool holdsGeometry(DxfData const& data) {
    return data.faceCount > 0 || (data.points && data.points->GetCount() > 0) ||
           (data.linePoints && data.linePoints->GetCount() > 0);
}

// Drops the lists the record still owns and gives it new empty ones. Each
// pointer is cleared as its list goes: a new list refused its memory leaves
// the record holding nothing it no longer owns.
void startLists(DxfData& data) {
    DeleteMe(data.points);
    data.points = nullptr;
    DeleteMe(data.faces);
    data.faces = nullptr;
    DeleteMe(data.linePoints);
    data.linePoints = nullptr;
    data.faceCount = 0;
    data.faceCapacity = 0;
    data.points = new C3DPointList;
    data.faces = new C3DFaceList;
}

// A large list's own growth adds a fixed step of records, so appending the
// points of a file one by one copied the list over and over (a layer of a
// million 3DFACEs); from that size on its room doubles instead. The list
// keeps its grow factor, and is trimmed to its points when it becomes an
// object's.
constexpr int kDoublingFrom = 8192;

void appendPoint(C3DPointList& points, C3DTPoint<float> const& point) {
    int const count = points.GetCount();
    if (count >= kDoublingFrom && count == points.GetCapacity() && count <= INT_MAX / 2)
        points.SetSize(count * 2, true, CElementArray::kGrowKeep);
    points.SetSize(count + 1, true, CElementArray::kGrowKeep);
    points[count] = point;
}

// Points the view at the face slot after the filled faces; a full list first
// grows, keeping those filled. A record's room doubles from a few faces up to
// kFaceGrowth, so that the many small layers or polylines of a file do not
// each hold a thousand empty faces; a larger list grows by half of itself (a
// fixed step would copy every face so far at each step: a million-face
// polyface spent over a second on it).
void nextFaceSlot(DxfData& data, C3DFace& face) {
    if (data.faceCount == data.faceCapacity) {
        int32_t const capacity = data.faceCapacity;
        data.faceCapacity += capacity >= kFaceGrowth ? std::min(capacity / 2, INT_MAX - capacity)
                                                     : std::max(capacity, kFirstFaces);
        data.faces->SetSize(data.faceCapacity, 4, kSetSizeDefault, -1);
    }
    data.faces->GetFace(unsigned(data.faceCount), face);
}

}  // namespace

// ---- tables ---------------------------------------------------------------------------

CDxfIo::TokenRow const CDxfIo::TokenTable[19] = {
    {"POLYLINE", kDxfPolyline}, {"3DFACE", kDxf3DFace},     {"LINE", kDxfLine},
    {"SECTION", kDxfSection},   {"HEADER", kDxfHeader},     {"ENDSEC", kDxfEndSec},
    {"SEQEND", kDxfSeqEnd},     {"BLOCKS", kDxfBlocks},     {"BLOCK", kDxfBlock},
    {"ENDBLK", kDxfEndBlk},     {"VERTEX", kDxfVertex},     {"TABLES", kDxfTables},
    {"TABLE", kDxfTable},       {"LAYER", kDxfLayer},       {"CONTINUOUS", kDxfContinuous},
    {"ENDTAB", kDxfEndTab},     {"ENTITIES", kDxfEntities}, {"EOF", kDxfEof},
    {nullptr, kDxfNoKeyword},
};

ColorTable const CDxfIo::layerColors = buildLayerColors();

// ---- the parser object ----------------------------------------------------------------

CDxfIo::CDxfIo(CFileIo& owner) : C3DParser(owner) { m_polylineNames.InitSize(5); }

CDxfIo::~CDxfIo() { ReleaseAll(); }

std::vector<CXTString<char> > CDxfIo::RecordNames() const {
    std::vector<CXTString<char> > names;
    names.reserve(m_datas.GetCount());
    for (unsigned int pos = m_datas.GetFirstPos(); pos != kHashNoPosition;) {
        CXTString<char> name;
        DxfData* data = nullptr;
        m_datas.GetNext(pos, name, data);
        names.push_back(name);
    }
    return names;
}

void CDxfIo::ReleaseAll() {
    for (CXTString<char> const& name : RecordNames())
        ReleaseData(name);
}

void CDxfIo::StartRead() {
    ReleaseAll();
    m_groupNodes.Free();
    m_entityNames.Free();
    m_materialNames.Free();
    m_entityNameHints.clear();
    m_materialNameHints.clear();
    m_polylineNames.MakeEmpty();
    m_keywordLine = false;
    m_afterKeywordCode = false;
    m_materials.Free();
    m_layerColors.Free();
    m_colorCounter = 1;
    m_westernText = true;
}

void CDxfIo::LoadDefaultOptions(CSceneImportOptions& options) {
    options.forcedFlags = kImportWeld;
    options.defaultFlags = 0;
}

// ---- lines and groups -----------------------------------------------------------------

bool CDxfIo::ReadString(CXTString<char>& line) {
    if (!m_file || !m_file->ReadString(line))
        return false;
    // The C library's space class and toupper, in the "C" locale held by
    // Read.
    line.Trim().MakeUpper();
    m_keywordLine = m_afterKeywordCode;
    int const code = GetGroup(line);
    m_afterKeywordCode = code == 0 || code == 2;
    return true;
}

DxfToken CDxfIo::LineToken(CXTString<char> const& line) const {
    return m_keywordLine ? GetToken(line) : kDxfNoKeyword;
}

int CDxfIo::GetGroup(CXTString<char> const& line) {
    int32_t code = 0;
    return scanInt(line.GetString(), code) ? code : kNoGroup;
}

DxfToken CDxfIo::GetToken(CXTString<char> const& line) {
    for (TokenRow const& row : TokenTable)
        if (!row.keyword || line == row.keyword)
            return row.token;
    return kDxfNoKeyword;
}

bool CDxfIo::GetGroups(GroupInfo& info) {
    CXTString<char> line;
    for (;;) {
        if (!ReadString(line))
            return false;
        DxfGroup const code = GetGroup(line);
        if (code == 0)
            return true;
        if (!ReadString(line))
            return false;
        switch (groupKind(code)) {
        case GroupKind::kFloat: {
            float value = 0.0f;
            if (scanFloat(line.GetString(), value))
                info.floats.Insert(code, value);
            break;
        }
        case GroupKind::kString:
            info.strings.Insert(code, nameText(line, m_westernText));
            break;
        case GroupKind::kInteger: {
            int32_t value = 0;
            if (scanInt(line.GetString(), value) && value != 0)
                info.integers.Insert(code, value);
            break;
        }
        case GroupKind::kOther:
            break;
        }
    }
}

bool CDxfIo::GetPointFromGroupInfo(GroupInfo const& info, C3DTPoint<float>& point, int n) {
    int found = 0;
    found += info.floats.Find(10 + n, point.x) ? 1 : 0;
    found += info.floats.Find(20 + n, point.y) ? 1 : 0;
    found += info.floats.Find(30 + n, point.z) ? 1 : 0;
    return found >= 2;
}

int CDxfIo::GetFaceFromGroupInfo(GroupInfo const& info, C3DFace& face) {
    int32_t corners[4] = {};
    if (!info.integers.Find(71, corners[0]) || !info.integers.Find(72, corners[1]) ||
        !info.integers.Find(73, corners[2]))
        return 0;
    int const count = info.integers.Find(74, corners[3]) ? 4 : 3;
    // 1-based; a negative index only marks its edge hidden.
    for (int32_t& corner : corners)
        corner = std::abs(corner) - 1;
    if (count == 4)
        face.SetQuadrangle(corners[0], corners[1], corners[2], corners[3]);
    else
        face.SetTriangle(corners[0], corners[1], corners[2]);
    face.SetFlags(kFaceDegenerate, false);
    return count;
}

bool CDxfIo::SkipUntil(DxfToken token, CXTString<char>* codePage) {
    CXTString<char> line;
    CXTString<char> variable;  // the name of the header variable whose groups follow
    int code = kNoGroup;       // of the group whose value line comes next
    bool codeLine = true;
    while (ReadString(line)) {
        DxfToken const found = LineToken(line);
        if (found == token)
            return true;
        if (found == kDxfEof)
            return false;
        if (codeLine)
            code = GetGroup(line);
        else if (code == 9)
            variable = line;
        else if (code == 3 && codePage && variable == "$DWGCODEPAGE")
            *codePage = line;
        codeLine = !codeLine;
    }
    return true;
}

CXTString<char> CDxfIo::EntityName(GroupInfo const& info) {
    CXTString<char> layer;
    if (info.strings.Find(8, layer))
        return layer;
    return GetUniqueName(m_entityNames, "", 0, false, &m_entityNameHints);
}

// ---- sections -------------------------------------------------------------------------

bool CDxfIo::ReadEntities() {
    bool eof = false;
    CXTString<char> line;
    while (ReadString(line)) {
        DxfToken const token = LineToken(line);
        if (token == kDxfEndSec || token == kDxfEndBlk)
            break;
        switch (token) {
        case kDxfPolyline: ReadPolyline(); break;
        case kDxf3DFace: Read3DFace(); break;
        case kDxfLine: ReadLine(); break;
        case kDxfEof: eof = true; break;  // the loop still reads to its end
        default: break;
        }
    }
    return eof;
}

bool CDxfIo::ReadTables() {
    bool eof = false;
    CXTString<char> line;
    while (ReadString(line)) {
        DxfToken const token = LineToken(line);
        if (token == kDxfEndSec || token == kDxfEndBlk)
            break;
        if (token == kDxfLayer)
            ReadLayer();
        else if (token == kDxfEof)
            eof = true;
    }
    return eof;
}

C3DScene* CDxfIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // A line refused its memory is no end of the file: the read fails whole.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); },
        [&] {
            m_file = nullptr;
            ReleaseAll();
            DeleteMe(static_cast<CInstanciatedObject*>(m_scene));
            m_scene = nullptr;
        });
}

C3DScene* CDxfIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    CSwitchLocale locale;
    m_options = &options;
    IoFile file(IsSilentMode(), kIoFileText);
    if (!file.OpenFile(fileName, true)) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    StartRead();
    m_file = &file;
    m_scene = C3DScene::Create();
    bool stop = false;
    CXTString<char> line;
    // A binary DXF opens with its sentinel line; it is no group code, so
    // the loop below would pass over the whole file and report an empty
    // scene. Refused like any form of a format that no reader here takes.
    if (ReadString(line) && line == kBinarySentinel) {
        file.CloseFile(true);
        m_file = nullptr;
        DeleteMe(static_cast<CInstanciatedObject*>(m_scene));
        m_scene = nullptr;
        return nullptr;
    }
    while (!stop && ReadString(line) && !ShouldCancelThread(0)) {
        switch (LineToken(line)) {
        case kDxfHeader: {
            CXTString<char> codePage;
            stop = !SkipUntil(kDxfEndSec, &codePage);
            m_westernText = codePage.IsEmpty() || codePage == kWesternCodePage;
            break;
        }
        // Blocks are read as plain geometry: each BLOCK line starts the
        // entity loop again after the previous ENDBLK.
        case kDxfEntities:
        case kDxfBlocks:
        case kDxfBlock: stop = ReadEntities(); break;
        case kDxfTables: stop = ReadTables(); break;
        case kDxfEof: stop = true; break;
        default: break;
        }
    }
    file.CloseFile(true);
    m_file = nullptr;
    ReleaseDatas();
    C3DScene* scene = m_scene;
    m_scene = nullptr;
    if (ShouldCancelThread(0)) {
        DeleteMe(static_cast<CInstanciatedObject*>(scene));
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        return nullptr;
    }
    return scene;
}

// ---- entities -------------------------------------------------------------------------

bool CDxfIo::ReadLayer() {
    GroupInfo info;
    if (!GetGroups(info))
        return false;
    CXTString<char> name;
    int32_t color = 0;
    if (!info.strings.Find(2, name) || !info.integers.Find(62, color))
        return false;
    GetData(name)->colorNumber = color;
    m_layerColors.Insert(name, color);
    return true;
}

bool CDxfIo::ReadPolyline() {
    GroupInfo info;
    if (!GetGroups(info))
        return false;
    int32_t flags = 0;
    info.integers.Find(70, flags);
    // The first polyline of a layer takes the layer's name (and its record);
    // the next ones are made unique from it.
    CXTString<char> const layer = EntityName(info);
    CXTString<char> const name = GetUniqueName(m_entityNames, layer, 0, false, &m_entityNameHints);
    // Face records count the polyline's own vertices from 1: what the
    // layer's record gathered before (faces, LINEs) becomes its node first,
    // and the polyline keeps the record's colour.
    DxfData* held = nullptr;
    if (m_datas.Find(name, held) && holdsGeometry(*held)) {
        ConstructNodeFromData(name, held);
        startLists(*held);
    }
    int32_t layerColor = 0;
    if (m_layerColors.Find(layer, layerColor))
        GetData(name)->colorNumber = layerColor;
    m_polylineNames.Push(name);
    // Looked up once, not per vertex: hashing a long layer name for each of
    // many vertices cost far more than reading them.
    DxfData* record = nullptr;
    bool ended = false;
    CXTString<char> line;
    while (!ended && ReadString(line)) {
        DxfToken const token = LineToken(line);
        if (token == kDxfVertex)
            ReadVertex(record);
        else if (token == kDxfSeqEnd || token == kDxfEof)
            ended = true;
    }
    m_polylineNames.Pop();
    // The record holds this polyline's points alone: what it gathered
    // before became a node above.
    if ((flags & kWorldPolyline) == 0 && record)
        placeFlatPolyline(info, *record->points);
    if (!ended)
        return false;  // the record waits for ReleaseDatas
    DxfData* const data = GetData(name);
    C3DPointList& points = *data->points;
    if ((flags & kClosedPolyline) && points.GetCount() > 0 &&
        !samePoint(points[points.GetCount() - 1], points[0])) {
        C3DTPoint<float> const first = points[0];
        appendPoint(points, first);
    }
    ConstructNodeFromData(name, data);
    ReleaseData(name);
    return true;
}

bool CDxfIo::ReadVertex(DxfData*& record) {
    GroupInfo info;
    if (!GetGroups(info))
        return false;
    if (!record)
        record = GetData(m_polylineNames.Top());
    DxfData& data = *record;
    int32_t flags = 0;
    info.integers.Find(70, flags);
    if ((flags & kFaceRecordMask) == kFaceRecord) {
        C3DFace face;
        nextFaceSlot(data, face);
        if (GetFaceFromGroupInfo(info, face) < 3)
            return false;  // the slot is taken by the next face record
        ++data.faceCount;
        return true;
    }
    C3DTPoint<float> point(0.0f, 0.0f, 0.0f);
    if (!GetPointFromGroupInfo(info, point, 0))
        return false;
    appendPoint(*data.points, point);
    return true;
}

bool CDxfIo::Read3DFace() {
    GroupInfo info;
    if (!GetGroups(info))
        return false;
    CXTString<char> const name = EntityName(info);
    C3DTPoint<float> corners[4];
    for (int i = 0; i < 3; ++i)
        if (!GetPointFromGroupInfo(info, corners[i], i))
            return false;
    // A fourth corner repeating the third or the first makes a triangle.
    bool const quad = GetPointFromGroupInfo(info, corners[3], 3) && !samePoint(corners[3], corners[2]) &&
                      !samePoint(corners[3], corners[0]);
    int const count = quad ? 4 : 3;
    DxfData& data = *GetData(name);
    m_layerColors.Find(name, data.colorNumber);
    int const first = data.points->GetCount();
    for (int i = 0; i < count; ++i)
        appendPoint(*data.points, corners[i]);
    C3DFace face;
    nextFaceSlot(data, face);
    if (quad)
        face.SetQuadrangle(first, first + 1, first + 2, first + 3);
    else
        face.SetTriangle(first, first + 1, first + 2);
    face.SetFlags(kFaceDegenerate, false);
    ++data.faceCount;
    return true;
}

bool CDxfIo::ReadLine() {
    GroupInfo info;
    if (!GetGroups(info))
        return false;
    CXTString<char> const name = EntityName(info);
    C3DTPoint<float> start;
    C3DTPoint<float> end;
    if (!GetPointFromGroupInfo(info, start, 0) || !GetPointFromGroupInfo(info, end, 1))
        return false;
    // The lines of a layer form one chain, joined where one ends where the
    // next begins, kept apart from the layer's faces.
    DxfData& data = *GetData(name);
    m_layerColors.Find(name, data.colorNumber);
    if (!data.linePoints)
        data.linePoints = new C3DPointList;
    C3DPointList& points = *data.linePoints;
    if (points.GetCount() == 0 || !samePoint(points[points.GetCount() - 1], start))
        appendPoint(points, start);
    appendPoint(points, end);
    return true;
}

// ---- records and nodes ----------------------------------------------------------------

DxfData* CDxfIo::GetData(CXTString<char> const& name) {
    DxfData* data = nullptr;
    if (m_datas.Find(name, data))
        return data;
    // In the map before its lists are made, so that the map frees them.
    std::unique_ptr<DxfData> made(new DxfData);
    m_datas.Insert(name, made.get());
    data = made.release();
    startLists(*data);
    data->colorNumber = m_colorCounter++;
    return data;
}

void CDxfIo::ReleaseData(CXTString<char> const& name) {
    DxfData* data = nullptr;
    if (!m_datas.Find(name, data))
        return;
    DeleteMe(data->points);
    DeleteMe(data->faces);
    DeleteMe(data->linePoints);
    delete data;
    m_datas.Remove(name);
}

void CDxfIo::ReleaseDatas() {
    // In the records map's slot order, taken before any record goes.
    for (CXTString<char> const& name : RecordNames()) {
        DxfData* data = nullptr;
        if (m_datas.Find(name, data))
            ConstructNodeFromData(name, data);
        ReleaseData(name);
    }
}

C3DSceneNode* CDxfIo::ConstructNodeFromData(CXTString<char> const& name, DxfData* data) {
    C3DMaterial* const material = GetMaterial(data->colorNumber);
    unsigned int const materialID = material ? material->GetMaterialID() : 0;
    int const pointCount = data->points->GetCount();
    C3DGeomObject* object = nullptr;
    if (data->faceCount > 0) {
        data->faces->SetSize(data->faceCount, 4, kSetSizeDefault, -1);
        data->faceCapacity = data->faceCount;
    }
    if (data->faceCount > 0 && pointCount > 0) {
        C3DFaceList& faces = *data->faces;
        int kept = 0;
        for (int f = 0; f < data->faceCount; ++f) {
            unsigned int* const record = faces.GetFaceProperties(unsigned(f));
            record[1] = materialID;
            int corners = 0;
            int const* const indexes = faces.GetFaceIndexes(unsigned(f), corners);
            bool outside = false;
            for (int c = 0; c < corners; ++c)
                outside = outside || indexes[c] < 0 || indexes[c] >= pointCount;
            if (outside)
                record[0] |= kFaceDegenerate;
            else
                ++kept;
        }
        PartHolder<C3DObject> mesh(new C3DObject);
        data->points->FreeExtra();
        mesh->SetPointList(data->points, true);
        data->points = nullptr;
        if (kept == data->faceCount) {
            mesh->SetFaceList(data->faces, true);
            data->faces = nullptr;
        } else {
            // Faces with corners past the points are left out, and said.
            AddLeftOutWarning(m_options, "Faces", name.GetString(), unsigned(data->faceCount - kept));
            PartHolder<C3DFaceList> usable(new C3DFaceList);
            usable->SetSize(kept, 4, kSetSizeDefault, -1);
            int to = 0;
            for (int f = 0; f < data->faceCount; ++f) {
                unsigned int const* const record = faces.GetFaceProperties(unsigned(f));
                if (record[0] & kFaceDegenerate)
                    continue;
                int corners = 0;
                int const* const indexes = faces.GetFaceIndexes(unsigned(f), corners);
                usable->SetFaceIndexes(unsigned(to), indexes, unsigned(corners));
                unsigned int* const copy = usable->GetFaceProperties(unsigned(to));
                copy[0] = record[0];
                copy[1] = record[1];
                ++to;
            }
            mesh->SetFaceList(usable.release(), true);
        }
        object = mesh.release();
    } else if (data->faceCount == 0 && pointCount > 0) {
        PartHolder<C3DCurve> curve(new C3DCurve);
        data->points->FreeExtra();
        curve->SetPointList(data->points, true);
        data->points = nullptr;
        curve->SetMaterialID(materialID);
        object = curve.release();
    }
    C3DSceneNode* node = object ? AddRecordNode(name, object) : nullptr;
    if (data->linePoints && data->linePoints->GetCount() > 0) {
        PartHolder<C3DCurve> lines(new C3DCurve);
        data->linePoints->FreeExtra();
        lines->SetPointList(data->linePoints, true);
        data->linePoints = nullptr;
        lines->SetMaterialID(materialID);
        C3DSceneNode* const linesNode = AddRecordNode(name, lines.release());
        node = node ? node : linesNode;
    }
    return node;
}

C3DSceneNode* CDxfIo::AddRecordNode(CXTString<char> const& name, C3DGeomObject* object) {
    // Each part is held until the scene owns it: any allocation may throw.
    PartHolder<C3DGeomObject> held(object);
    C3DSceneNode* group = nullptr;
    if (!m_groupNodes.Find(name, group)) {
        PartHolder<C3DGroup> groupObject(new C3DGroup);
        PartHolder<C3DSceneNode> groupNode(new C3DSceneNode(groupObject.get()));
        groupObject.release();
        groupNode->SetName(name);
        group = groupNode.get();
        m_scene->AddNode(nullptr, groupNode.release(), false);
        m_groupNodes.Insert(name, group);
    }
    PartHolder<C3DSceneNode> node(new C3DSceneNode(held.get()));
    held.release();
    node->SetName(name);
    m_scene->AddNode(group, node.get(), false);
    return node.release();
}

C3DMaterial* CDxfIo::GetMaterial(int colorNumber) {
    C3DMaterial* material = nullptr;
    if (m_materials.Find(colorNumber, material))
        return material;
    material = m_scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    if (!material)
        return nullptr;
    std::array<uint8_t, 3> const& rgb = layerColors[size_t(colorRow(colorNumber))];
    material->SetDiffuseColor(0, CRGBColor(rgb[0], rgb[1], rgb[2]));
    material->SetName(GetUniqueName(m_materialNames, "Mat ", 0, false, &m_materialNameHints));
    m_materials.Insert(colorNumber, material);
    return material;
}

}  // namespace kelvane
