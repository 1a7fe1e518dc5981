// CMayaAsciiIo: the writer of Maya ASCII scenes (".ma", class 'MYAS'), of the
// Maya 2.0 generation: one mesh node per polygon mesh (points, edges, faces
// as signed edge numbers) and one degree-1 curve per curve, in world
// coordinates and centimetres. Transforms, groups, materials, UVs, normals
// and animation are not written. The layout is in MayaAsciiIo.cpp.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "3DModule/Io3dmgr.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DCurve;
class C3DGeomObject;
class C3DSceneNode;
class TextOutput;

class CMayaAsciiIo : public C3DParser {
public:
    explicit CMayaAsciiIo(CFileIo& owner) : C3DParser(owner) {}

    // Forces flatten, no UVW or vertex colours and global coordinates
    // (0x80031), in centimetres.
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    // True when the file could be written; -1 in the owner when it cannot be
    // opened.
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

private:
    void SaveScene(TextOutput& out, C3DScene* scene);
    void SaveHeader(TextOutput& out);
    // False, writing nothing, without points or faces.
    bool SaveMesh(TextOutput& out, C3DSceneNode* node, C3DGeomObject* object);
    bool SaveCurve(TextOutput& out, C3DSceneNode* node, C3DCurve* curve);
    // The node's name in Maya's alphabet, unique in the file: a name taken
    // before gets the next free number, as Maya numbers a copy ("box",
    // "box1", "box2"; "part7" again gives "part8").
    CXTString<char> UniqueName(C3DSceneNode* node);
    void WriteRangeHead(TextOutput& out, char const* attribute, int count, char const* rest);
    // "%f " and "%d ": every number is followed by a blank.
    static void Number(TextOutput& out, float value);
    static void Integer(TextOutput& out, int value);
    // The tab level's tabs.
    void Indent(TextOutput& out);
    // The text, after the tab level's tabs when asked.
    void WriteLine(TextOutput& out, CXTString<char> const& text, bool withTabs);
    void AddTab() { ++m_tabs; }
    void RemoveTab() { --m_tabs; }

    C3DScene* m_scene = nullptr;
    int m_tabs = 0;
    CXTString<char> m_fileName;  // the target's name without folder, as the comments show it
    std::unordered_set<std::string> m_usedNames;              // the node names written so far
    std::unordered_map<std::string, unsigned> m_nextNumber;  // per name stem, the first number left to try
};

}  // namespace kelvane
