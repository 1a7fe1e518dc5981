// CDxfIo: the parser of ASCII DXF files (".dxf", class 'DXF4'). The reader
// (DxfRead.cpp) understands the layer table (name and colour number) and the
// entities POLYLINE with its VERTEX records, 3DFACE and LINE, gathered per
// layer or per polyline into one node each (and a layer's LINEs into one
// more); the writer (DxfWrite.cpp) puts a layer table and one POLYLINE per
// mesh or curve.
//
// The text: a sequence of groups, each a group code line (an integer) and a
// value line. Code 0 starts an entity, a table entry or a section keyword
// (SECTION, ENDSEC, EOF ...); 2 a name, 8 a layer, 10-13/20-23/30-33 the x/y/z
// of up to four points (30 of a POLYLINE its elevation), 62 a colour number
// (AutoCAD Color Index), 66 "vertices follow", 70 flags, 71-74 mesh sizes or
// polyface corner indexes (1-based, negative for a hidden edge), 210/220/230
// the extrusion direction, the z axis of a 2D polyline's plane. Lines are
// trimmed and upper-cased on reading, so keywords match in any case and every
// name reads in upper case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "3DModule/3DPoint.h"
#include "3DModule/Io3dmgr.h"
#include "CommonClass/HashMap.h"
#include "CommonClass/StackAr.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

class C3DFace;
class C3DFaceList;
class C3DGeomObject;
class C3DMaterial;
class C3DPointList;
class C3DScene;
class C3DSceneNode;
class IoFile;
class TextOutput;

// The keyword of a line; kDxfNoKeyword for a line that is none.
enum DxfToken : int {
    kDxfPolyline = 1,
    kDxf3DFace = 2,
    kDxfLine = 3,
    kDxfSection = 4,
    kDxfHeader = 5,
    kDxfEndSec = 6,
    kDxfSeqEnd = 7,
    kDxfBlocks = 8,
    kDxfBlock = 9,
    kDxfEndBlk = 10,
    kDxfVertex = 11,
    kDxfTables = 12,
    kDxfTable = 13,
    kDxfLayer = 14,
    kDxfContinuous = 15,
    kDxfEndTab = 16,
    kDxfEntities = 17,
    kDxfEof = 18,
    kDxfNoKeyword = 19,
};

// A group code.
using DxfGroup = int32_t;

// Up to N groups of one kind: a code met again takes the later value. An
// entity holds a handful of known codes, so a short array serves where three
// hash tables cost some thirty allocations per entity.
template <class T, int N>
class GroupSlots {
public:
    void Insert(DxfGroup code, T const& value) {
        for (int i = 0; i < m_count; ++i)
            if (m_codes[size_t(i)] == code) {
                m_values[size_t(i)] = value;
                return;
            }
        if (m_count < N) {
            m_codes[size_t(m_count)] = code;
            m_values[size_t(m_count)] = value;
            ++m_count;
        }
    }
    bool Find(DxfGroup code, T& value) const {
        for (int i = 0; i < m_count; ++i)
            if (m_codes[size_t(i)] == code) {
                value = *m_values[size_t(i)];
                return true;
            }
        return false;
    }

private:
    std::array<DxfGroup, N> m_codes{};
    std::array<std::optional<T>, N> m_values{};
    int m_count = 0;
};

// The groups of one entity that the reader uses; a code met twice keeps its
// later value.
struct GroupInfo {
    GroupSlots<int32_t, 6> integers;          // 62, 70-74 (0 is never stored)
    GroupSlots<float, 15> floats;             // 10-13, 20-23, 30-33, 210/220/230
    GroupSlots<CXTString<char>, 2> strings;   // 2, 8
};

// What one layer or one polyline has gathered until it becomes a node.
struct DxfData {
    C3DPointList* points = nullptr;      // owned until handed to an object
    C3DFaceList* faces = nullptr;        // corner indexes into points; owned likewise
    C3DPointList* linePoints = nullptr;  // the chain of the LINEs, made by the first; owned likewise
    int32_t colorNumber = 0;             // selects the material
    int32_t faceCount = 0;               // faces filled
    int32_t faceCapacity = 0;            // faces allocated in the list
};

class CDxfIo : public C3DParser {
public:
    struct TokenRow {
        char const* keyword;  // null on the closing row
        DxfToken token;
    };
    // The keywords in lookup order, closed by a row with no text.
    static TokenRow const TokenTable[19];
    // Colour number to (red, green, blue): the AutoCAD Color Index.
    static std::array<std::array<uint8_t, 3>, 256> const layerColors;

    explicit CDxfIo(CFileIo& owner);
    ~CDxfIo() override;

    // ---- reading (DxfRead.cpp) ----------------------------------------------------------
    // Forces the weld (import flag 0x2): the reader makes one point per corner.
    void LoadDefaultOptions(CSceneImportOptions& options) override;
    // A new scene the caller owns, or null with -1 (cannot open) or -11
    // (cancelled) in the owner. A file that ends early gives what was read.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;

    // The next line, trimmed and upper-cased; false at the end of the file.
    bool ReadString(CXTString<char>& line);
    // The keyword of the line ReadString gave last: kDxfNoKeyword unless the
    // line before it was a code 0 or 2, since only their values name an
    // entity, a table entry, a table or a section (our own writer starts its
    // layer entries with code 2).
    DxfToken LineToken(CXTString<char> const& line) const;
    // The leading integer of a code line; 1000 when there is none.
    static int GetGroup(CXTString<char> const& line);
    static DxfToken GetToken(CXTString<char> const& line);
    // The groups of one entity up to the next code 0 (whose keyword line is
    // left for the caller); false when the file ends first.
    bool GetGroups(GroupInfo& info);
    // Point n (groups 10+n, 20+n, 30+n; a missing coordinate is left as it
    // is); true when at least two coordinates were there.
    static bool GetPointFromGroupInfo(GroupInfo const& info, C3DTPoint<float>& point, int n);
    // A polyface face from groups 71-74: 3 or 4 corners set, or 0 with the
    // face untouched.
    static int GetFaceFromGroupInfo(GroupInfo const& info, C3DFace& face);
    // Reads up to a line of that keyword (true) or the end of the file
    // (true); false when an "EOF" line comes first. With codePage, the value
    // of a $DWGCODEPAGE variable met on the way (in the HEADER section).
    bool SkipUntil(DxfToken token, CXTString<char>* codePage = nullptr);
    bool ReadLayer();
    bool ReadPolyline();
    // A vertex or face record of the polyline on top of the name stack;
    // record is that polyline's record, looked up at its first vertex and
    // kept for the rest.
    bool ReadVertex(DxfData*& record);
    bool Read3DFace();
    bool ReadLine();
    // The record of the name, made when absent.
    DxfData* GetData(CXTString<char> const& name);
    void ReleaseData(CXTString<char> const& name);
    // Every remaining record becomes a node and goes.
    void ReleaseDatas();
    // The node of a record under the group node of its name; null when the
    // record holds nothing usable. The chain of the record's LINEs becomes a
    // curve node of its own beside it.
    C3DSceneNode* ConstructNodeFromData(CXTString<char> const& name, DxfData* data);
    // The material of a colour number, made on first use.
    C3DMaterial* GetMaterial(int colorNumber);

    // ---- writing (DxfWrite.cpp) ---------------------------------------------------------
    // Forces flatten, no UVW or vertex colours, at most four corners, patches
    // as meshes, checked names and global coordinates (0x94831).
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    void WriteStrings(char const* code, char const* value);
    void WriteInt(char const* code, int value);
    void WritePoint1(C3DTPoint<float> const& point);
    // A polyface-mesh POLYLINE; false, writing nothing, without geometry.
    bool WritePolMesh(C3DSceneNode* node);
    // An open POLYLINE through the curve's points.
    bool WriteCurve(C3DSceneNode* node);

private:
    // Read, once its want of memory is taken care of.
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    // The entity loop of ENTITIES and BLOCKS, and the table loop of TABLES:
    // true when an "EOF" line was met.
    bool ReadEntities();
    bool ReadTables();
    // The name of a record of a layer-less entity, or the layer's.
    CXTString<char> EntityName(GroupInfo const& info);
    void Write(char const* text);
    // The two sections and EOF, for the scene being saved.
    void WriteSections();
    // A node of the record's name carrying the object, under the group node
    // of that name (made when absent). The object is the node's, or freed
    // when the node cannot be made.
    C3DSceneNode* AddRecordNode(CXTString<char> const& name, C3DGeomObject* object);
    // The names of the records, in the records map's slot order.
    std::vector<CXTString<char> > RecordNames() const;
    // Every record and its lists.
    void ReleaseAll();
    // Empties what a read before left: an I/O object keeps its parser, so
    // one parser may read again, and the group nodes and materials of the
    // last read belong to the scene it returned (which its caller may have
    // deleted since); names, counters and layer colours start over too.
    void StartRead();

    C3DScene* m_scene = nullptr;
    // The options of the read under way, for what it leaves out.
    CSceneImportOptions* m_options = nullptr;
    IoFile* m_file = nullptr;    // the file being read
    TextOutput* m_out = nullptr;  // the text of the save under way
    int32_t m_colorCounter = 1;
    // Whether names that are not UTF-8 are Windows-1252 text: the drawing's
    // code page says so, or none is given.
    bool m_westernText = true;
    // Whether the last line read may be a keyword, and whether it was a
    // code 0 or 2 (so that the next one may): a text reading EOF or a layer
    // named LINE is a value, not the end of the file or an entity.
    bool m_keywordLine = false;
    bool m_afterKeywordCode = false;
    CHashMap<CXTString<char>, CXTString<char> const&, C3DSceneNode*> m_groupNodes;
    CXStringHashSet m_entityNames;
    CXStringHashSet m_materialNames;
    // Files of many polylines on one layer, or many layers, make many names
    // of one base.
    CUniqueNameHints m_entityNameHints;
    CUniqueNameHints m_materialNameHints;
    CStack<CXTString<char> > m_polylineNames;
    CHashMap<CXTString<char>, CXTString<char> const&, DxfData*> m_datas;
    CHashMap<int32_t, int32_t, C3DMaterial*> m_materials;
    // The colour numbers of the layer table's entries, by layer name: every
    // record of a layer takes it, also those made after the layer's record
    // went with its first polyline.
    CHashMap<CXTString<char>, CXTString<char> const&, int32_t> m_layerColors;
};

}  // namespace kelvane
