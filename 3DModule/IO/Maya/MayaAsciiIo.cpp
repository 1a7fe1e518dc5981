// Writing of Maya ASCII files (see MayaAsciiIo.h). Text lines ended by "\n",
// numbers in the "C" locale, every number followed by a blank ("%f ", "%d "),
// also before a closing bracket or semicolon. Nested lines start with one tab
// per level.
//   //Maya ASCII 2.0 scene
//   //Name : <file name>
//   //Write by Scenoria.
//   //Connect <web address>
//   requires maya "2.0";
//   currentUnit -l centimeter -a degree -t film;
//   per polygon mesh (or patch):
//     createNode "mesh" -n "<name>";
//     	setAttr -k off ".v";
//     	setAttr -s N ".vt";
//     	setAttr ".vt[0:N-1 ]" -type "float3"
//     		x y z        one line per point, the last ending ";"
//     	setAttr -s E ".ed";
//     	setAttr ".ed[0:E-1 ]"
//     		a b 0 ...    ten edges a line (points smaller first, 0: hard), the last ending ";"
//     	setAttr -s F ".fc";
//     	setAttr ".fc[0:F-1 ]" -type "polyFaces"
//     		f n e0 ...   one line per face: the edge from each corner to the next,
//     		             its number, or its complement -(e + 1) when it runs from
//     		             the larger point to the smaller; the last line ending ";"
//   per curve:
//     curve -n "<name>" -d 1
//     	-p x y z         one line per point, the last ending ";"; a curve of
//     	                 one point gives it twice
//   // End of file <file name>
// Edges are numbered in the iteration order of the face list's edge graph.
// Node names keep to letters, digits and '_', and a name used before gets a
// number (see UniqueName).
// A scene without any mesh, curve or patch gives an empty file.
#include "3DModule/IO/Maya/MayaAsciiIo.h"

#include <algorithm>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DEdge.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/TextOutput.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Flatten, no UVW, no vertex colours, global coordinates.
constexpr uint32_t kForcedExportFlags = 0x1 | 0x10 | 0x20 | 0x80000;
constexpr char kWebAddress[] = "https://trelmor.invalid/";
constexpr int kEdgesPerLine = 10;

// A node name in Maya's name alphabet. The file is a script that Maya runs
// on open, and a name holding a quote would end the string and append
// commands of its own: letters, digits and '_' pass, everything else
// becomes '_', and a leading digit gets a '_' in front.
CXTString<char> mayaName(CXTString<char> const& name) {
    CXTString<char> safe = name;
    for (int i = 0; i < safe.GetLength(); ++i) {
        char const c = safe[i];
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed)
            safe.SetAt(i, '_');
    }
    if (!safe.IsEmpty() && safe[0] >= '0' && safe[0] <= '9')
        safe = CXTString<char>("_") + safe;
    return safe;
}

}  // namespace

void CMayaAsciiIo::SaveDefaultOptions(CSceneExportOptions& options) {
    options.forcedFlags = kForcedExportFlags;
    options.exportUnit = kUnitCentimetre;
}

void CMayaAsciiIo::Number(TextOutput& out, float value) {
    out.Number(double(value));
    out.Char(' ');
}

void CMayaAsciiIo::Integer(TextOutput& out, int value) {
    out.Integer(value);
    out.Char(' ');
}

void CMayaAsciiIo::Indent(TextOutput& out) { out.Chars('\t', m_tabs); }

void CMayaAsciiIo::WriteLine(TextOutput& out, CXTString<char> const& text, bool withTabs) {
    if (withTabs)
        Indent(out);
    out.Text(text);
    out.FlushIfFull();
}

bool CMayaAsciiIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    if (!scene)
        return false;
    CSwitchLocale locale;
    m_scene = scene;
    // The file name goes in a comment line: a line break would end the
    // comment and start a command.
    m_fileName = OneLineText(fileStripPath(fileName));
    m_usedNames.clear();
    m_nextNumber.clear();
    // A save that ended part way (refused memory) left its nesting behind.
    m_tabs = 0;
    bool const saved = WriteReplacingFile(*this, fileName, options, [&](IoFile& file) {
        TextOutput out(file);
        SaveScene(out, scene);
        out.Flush();
        return !out.Failed();
    });
    m_scene = nullptr;
    return saved;
}

CXTString<char> CMayaAsciiIo::UniqueName(C3DSceneNode* node) {
    std::string const name = mayaName(node->GetName()).GetString();
    // An empty name leaves the naming to Maya, which picks a free one.
    if (name.empty() || m_usedNames.insert(name).second)
        return name.c_str();
    // The stem is the name without its closing digits (mayaName keeps a
    // letter or '_' in front of them); their number plus one is tried first.
    size_t stemLength = name.size();
    while (stemLength > 0 && name[stemLength - 1] >= '0' && name[stemLength - 1] <= '9')
        --stemLength;
    std::string const stem = name.substr(0, stemLength);
    size_t const digits = name.size() - stemLength;
    unsigned const first = digits > 0 && digits <= 9 ? unsigned(std::stoul(name.substr(stemLength))) + 1 : 1u;
    unsigned& number = m_nextNumber.try_emplace(stem, first).first->second;
    number = std::max(number, first);
    std::string candidate;
    do
        candidate = stem + std::to_string(number++);
    while (!m_usedNames.insert(candidate).second);
    return candidate.c_str();
}

void CMayaAsciiIo::SaveScene(TextOutput& out, C3DScene* scene) {
    if (scene->GetChildCount(nullptr, kObjectGeometric) == 0)
        return;
    SaveHeader(out);
    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const node = scene->GetNextNode(object, cursor)) {
        if (!object || object->IsFlagSet(kObjectEmpty))
            continue;
        unsigned int const kind = object->GetKindOf();
        if (kind == kObjectCurve)
            SaveCurve(out, node, static_cast<C3DCurve*>(object));
        else if (kind == kObjectPolygon || kind == kObjectPatch)
            SaveMesh(out, node, static_cast<C3DGeomObject*>(object));
    }
    WriteLine(out, "// End of file " + m_fileName + "\n", false);
}

void CMayaAsciiIo::SaveHeader(TextOutput& out) {
    WriteLine(out, "//Maya ASCII 2.0 scene\n", false);
    WriteLine(out, "//Name : " + m_fileName + "\n", false);
    WriteLine(out, "//Write by Scenoria.\n", false);
    WriteLine(out, CXTString<char>("//Connect ") + kWebAddress + "\n", false);
    WriteLine(out, "requires maya \"2.0\";\n", false);
    WriteLine(out, "currentUnit -l centimeter -a degree -t film;\n", false);
}

// "setAttr -s <count> \"<attribute>\";" and the first line of the range
// "setAttr \"<attribute>[0:<count - 1> ]\"<rest>".
void CMayaAsciiIo::WriteRangeHead(TextOutput& out, char const* attribute, int count, char const* rest) {
    Indent(out);
    out.Text("setAttr -s ");
    Integer(out, count);
    out.Text("\"");
    out.Text(attribute);
    out.Text("\";\n");
    Indent(out);
    out.Text("setAttr \"");
    out.Text(attribute);
    out.Text("[0:");
    Integer(out, count - 1);
    out.Text("]\"");
    out.Text(rest);
}

bool CMayaAsciiIo::SaveMesh(TextOutput& out, C3DSceneNode* node, C3DGeomObject* object) {
    C3DPointList* const points = object->GetPointList();
    C3DFaceList* const faces = object->GetFaceList();
    if (!points || !faces)
        return false;
    CGeomInfo context(node, object);
    faces->InitEdgeToFaceGraph(&context);
    // Edges are numbered in the graph's key order; the graph keeps each
    // key's entry, a dense index, so the numbers go in an array by entry.
    std::vector<C3DEdge> edges;
    std::vector<int> numberOfEntry;
    CHashMap<C3DEdge, C3DEdge const&, unsigned int> const* keys = nullptr;
    if (CEdgeFaceMap const* const graph = faces->GetEdgeGraph()) {
        keys = &graph->GetKeys();
        edges.reserve(keys->GetCount());
        numberOfEntry.assign(keys->GetCount(), -1);
        for (unsigned int pos = keys->GetFirstPos(); pos != kHashNoPosition;) {
            C3DEdge edge;
            unsigned int entry = 0;
            keys->GetNext(pos, edge, entry);
            if (entry < numberOfEntry.size())
                numberOfEntry[entry] = int(edges.size());
            edges.push_back(edge);
        }
    }
    // A face needs every one of its edges in the graph (inactive faces and
    // corners past the points have none); the others are left out, and the
    // face count says so. The edge numbers of the faces kept, corner by
    // corner, are gathered here for the face lines.
    std::vector<int> written;
    std::vector<int> cornerNumbers;
    for (int f = 0; keys && f < faces->GetSize(); ++f) {
        int corners = 0;
        int const* const indexes = faces->GetFaceIndexes(unsigned(f), corners);
        bool usable = indexes && corners >= 3 && faces->IsFaceActive(unsigned(f));
        size_t const first = cornerNumbers.size();
        for (int j = 0; usable && j < corners; ++j) {
            C3DEdge const edge(indexes[j], indexes[(j + 1) % corners]);
            unsigned int entry = 0;
            usable = keys->Find(edge, entry) && entry < numberOfEntry.size();
            if (usable)
                // An edge run from its larger point to its smaller one is written complemented.
                cornerNumbers.push_back(indexes[j] == edge.first ? numberOfEntry[entry] : ~numberOfEntry[entry]);
        }
        if (usable)
            written.push_back(f);
        else
            cornerNumbers.resize(first);
    }
    int const pointCount = points->GetCount();
    int const edgeCount = int(edges.size());
    int const faceCount = int(written.size());
    // Ranges such as ".vt[0:-1]" would not read back.
    if (pointCount == 0 || faceCount == 0) {
        faces->DeleteEdgeToFaceGraph();
        return false;
    }

    WriteLine(out, "createNode \"mesh\" -n \"" + UniqueName(node) + "\";\n", true);
    AddTab();
    WriteLine(out, "setAttr -k off \".v\";\n", true);
    WriteRangeHead(out, ".vt", pointCount, " -type \"float3\"\n");
    AddTab();
    for (int i = 0; i < pointCount; ++i) {
        C3DTPoint<float> const& p = (*points)[i];
        Indent(out);
        Number(out, p.x);
        Number(out, p.y);
        Number(out, p.z);
        out.Text(i + 1 < pointCount ? "\n" : ";\n");
        out.FlushIfFull();
    }
    RemoveTab();

    WriteRangeHead(out, ".ed", edgeCount, "\n");
    AddTab();
    for (int e = 0; e < edgeCount; ++e) {
        if (e % kEdgesPerLine == 0)
            Indent(out);
        Integer(out, edges[size_t(e)].first);
        Integer(out, edges[size_t(e)].second);
        out.Text("0 ");
        if (e + 1 == edgeCount)
            out.Text(";\n");
        else if (e % kEdgesPerLine == kEdgesPerLine - 1)
            out.Char('\n');
        out.FlushIfFull();
    }
    RemoveTab();

    WriteRangeHead(out, ".fc", faceCount, " -type \"polyFaces\"\n");
    AddTab();
    size_t corner = 0;
    for (int i = 0; i < faceCount; ++i) {
        int corners = 0;
        faces->GetFaceIndexes(unsigned(written[size_t(i)]), corners);
        Indent(out);
        out.Text("f ");
        Integer(out, corners);
        for (int j = 0; j < corners; ++j) Integer(out, cornerNumbers[corner++]);
        out.Text(i + 1 < faceCount ? "\n" : ";\n");
        out.FlushIfFull();
    }
    RemoveTab();
    RemoveTab();
    faces->DeleteEdgeToFaceGraph();
    return true;
}

bool CMayaAsciiIo::SaveCurve(TextOutput& out, C3DSceneNode* node, C3DCurve* curve) {
    C3DPointList const* const points = curve->GetPointList();
    // A curve command without points would have no ';' to end it.
    if (!points || points->GetCount() == 0)
        return false;
    WriteLine(out, "curve -n \"" + UniqueName(node) + "\" -d 1\n", true);
    AddTab();
    // A degree-1 curve needs two control points, and Maya refuses the
    // command with one: a lone point is written twice, a curve of length 0
    // that keeps the point and its name.
    int const stored = points->GetCount();
    int const count = std::max(stored, 2);
    for (int i = 0; i < count; ++i) {
        C3DTPoint<float> const& p = (*points)[std::min(i, stored - 1)];
        Indent(out);
        out.Text("-p ");
        Number(out, p.x);
        Number(out, p.y);
        Number(out, p.z);
        out.Text(i + 1 < count ? "\n" : ";\n");
        out.FlushIfFull();
    }
    RemoveTab();
    return true;
}

}  // namespace kelvane
