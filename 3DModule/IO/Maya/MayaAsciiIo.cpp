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
//     	-p x y z         one line per point, the last ending ";"
//   // End of file <file name>
// Edges are numbered in the iteration order of the face list's edge graph.
// A scene without any mesh, curve or patch gives an empty file.
#include "3DModule/IO/Maya/MayaAsciiIo.h"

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
#include "ToolsModule/IoFile.h"
#include "ToolsModule/ReplacingFile.h"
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

CXTString<char> CMayaAsciiIo::FloatString(float value) {
    CXTString<char> text;
    text.Format("%f ", double(value));
    return text;
}

CXTString<char> CMayaAsciiIo::IntString(int value) {
    CXTString<char> text;
    text.Format("%d ", value);
    return text;
}

void CMayaAsciiIo::WriteString(IoFile& file, CXTString<char> const& text, bool withTabs) {
    if (withTabs && m_tabs > 0)
        m_writeFailed = !file.WriteString(CXTString<char>('\t', m_tabs)) || m_writeFailed;
    m_writeFailed = !file.WriteString(text) || m_writeFailed;
}

bool CMayaAsciiIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    if (!scene)
        return false;
    CSwitchLocale locale;
    m_scene = scene;
    // The file name goes in a comment line: a line break would end the
    // comment and start a command.
    m_fileName = OneLineText(fileStripPath(fileName));
    bool const saved = WriteReplacingFile(*this, fileName, options, [&](IoFile& file) {
        m_writeFailed = false;
        SaveScene(file, scene);
        return !m_writeFailed;
    });
    m_scene = nullptr;
    return saved;
}

void CMayaAsciiIo::SaveScene(IoFile& file, C3DScene* scene) {
    if (scene->GetChildCount(nullptr, kObjectGeometric) == 0)
        return;
    SaveHeader(file);
    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const node = scene->GetNextNode(object, cursor)) {
        if (!object || object->IsFlagSet(kObjectEmpty))
            continue;
        unsigned int const kind = object->GetKindOf();
        if (kind == kObjectCurve)
            SaveCurve(file, node, static_cast<C3DCurve*>(object));
        else if (kind == kObjectPolygon || kind == kObjectPatch)
            SaveMesh(file, node, static_cast<C3DGeomObject*>(object));
    }
    WriteString(file, "// End of file " + m_fileName + "\n", false);
}

void CMayaAsciiIo::SaveHeader(IoFile& file) {
    WriteString(file, "//Maya ASCII 2.0 scene\n", false);
    WriteString(file, "//Name : " + m_fileName + "\n", false);
    WriteString(file, "//Write by Scenoria.\n", false);
    WriteString(file, CXTString<char>("//Connect ") + kWebAddress + "\n", false);
    WriteString(file, "requires maya \"2.0\";\n", false);
    WriteString(file, "currentUnit -l centimeter -a degree -t film;\n", false);
}

bool CMayaAsciiIo::SaveMesh(IoFile& file, C3DSceneNode* node, C3DGeomObject* object) {
    C3DPointList* const points = object->GetPointList();
    C3DFaceList* const faces = object->GetFaceList();
    if (!points || !faces)
        return false;
    CGeomInfo context(node, object);
    faces->InitEdgeToFaceGraph(&context);
    std::vector<C3DEdge> edges;
    CHashMap<C3DEdge, C3DEdge const&, int> numbers;
    if (CEdgeFaceMap const* const graph = faces->GetEdgeGraph()) {
        CHashMap<C3DEdge, C3DEdge const&, unsigned int> const& keys = graph->GetKeys();
        edges.reserve(keys.GetCount());
        for (unsigned int pos = keys.GetFirstPos(); pos != kHashNoPosition;) {
            C3DEdge edge;
            unsigned int entry = 0;
            keys.GetNext(pos, edge, entry);
            numbers.Insert(edge, int(edges.size()));
            edges.push_back(edge);
        }
    }
    // A face needs every one of its edges in the graph (inactive faces and
    // corners past the points have none); the others are left out, and the
    // face count says so.
    std::vector<int> written;
    for (int f = 0; f < faces->GetSize(); ++f) {
        int corners = 0;
        int const* const indexes = faces->GetFaceIndexes(unsigned(f), corners);
        bool usable = indexes && corners >= 3 && faces->IsFaceActive(unsigned(f));
        for (int j = 0; usable && j < corners; ++j)
            usable = numbers.IsFound(C3DEdge(indexes[j], indexes[(j + 1) % corners]));
        if (usable)
            written.push_back(f);
    }
    int const pointCount = points->GetCount();
    int const edgeCount = int(edges.size());
    int const faceCount = int(written.size());
    // Ranges such as ".vt[0:-1]" would not read back.
    if (pointCount == 0 || faceCount == 0) {
        faces->DeleteEdgeToFaceGraph();
        return false;
    }

    CXTString<char> const name = mayaName(node->GetName());
    WriteString(file, "createNode \"mesh\" -n \"" + name + "\";\n", true);
    AddTab();
    WriteString(file, "setAttr -k off \".v\";\n", true);
    WriteString(file, "setAttr -s " + IntString(pointCount) + "\".vt\";\n", true);
    WriteString(file, "setAttr \".vt[0:" + IntString(pointCount - 1) + "]\" -type \"float3\"\n", true);
    AddTab();
    for (int i = 0; i < pointCount; ++i) {
        C3DTPoint<float> const& p = (*points)[i];
        WriteString(file, FloatString(p.x) + FloatString(p.y) + FloatString(p.z) + (i + 1 < pointCount ? "\n" : ";\n"),
                    true);
    }
    RemoveTab();

    WriteString(file, "setAttr -s " + IntString(edgeCount) + "\".ed\";\n", true);
    WriteString(file, "setAttr \".ed[0:" + IntString(edgeCount - 1) + "]\"\n", true);
    AddTab();
    for (int e = 0; e < edgeCount; ++e) {
        bool const firstOfLine = e % kEdgesPerLine == 0;
        CXTString<char> text = IntString(edges[size_t(e)].first) + IntString(edges[size_t(e)].second) + "0 ";
        if (e + 1 == edgeCount)
            text += ";\n";
        else if (e % kEdgesPerLine == kEdgesPerLine - 1)
            text += "\n";
        WriteString(file, text, firstOfLine);
    }
    RemoveTab();

    WriteString(file, "setAttr -s " + IntString(faceCount) + "\".fc\";\n", true);
    WriteString(file, "setAttr \".fc[0:" + IntString(faceCount - 1) + "]\" -type \"polyFaces\"\n", true);
    AddTab();
    for (int i = 0; i < faceCount; ++i) {
        int corners = 0;
        int const* const indexes = faces->GetFaceIndexes(unsigned(written[size_t(i)]), corners);
        CXTString<char> text = "f " + IntString(corners);
        for (int j = 0; j < corners; ++j) {
            C3DEdge const edge(indexes[j], indexes[(j + 1) % corners]);
            int number = 0;
            numbers.Find(edge, number);
            // An edge run from its larger point to its smaller one is written complemented.
            text += IntString(indexes[j] == edge.first ? number : ~number);
        }
        text += i + 1 < faceCount ? "\n" : ";\n";
        WriteString(file, text, true);
    }
    RemoveTab();
    RemoveTab();
    faces->DeleteEdgeToFaceGraph();
    return true;
}

bool CMayaAsciiIo::SaveCurve(IoFile& file, C3DSceneNode* node, C3DCurve* curve) {
    C3DPointList const* const points = curve->GetPointList();
    // A curve command without points would have no ';' to end it.
    if (!points || points->GetCount() == 0)
        return false;
    WriteString(file, "curve -n \"" + mayaName(node->GetName()) + "\" -d 1\n", true);
    AddTab();
    int const count = points->GetCount();
    for (int i = 0; i < count; ++i) {
        C3DTPoint<float> const& p = (*points)[i];
        WriteString(file, "-p " + FloatString(p.x) + FloatString(p.y) + FloatString(p.z) + (i + 1 < count ? "\n" : ";\n"),
                    true);
    }
    RemoveTab();
    return true;
}

}  // namespace kelvane
