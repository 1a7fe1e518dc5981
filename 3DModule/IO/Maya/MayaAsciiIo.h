// CMayaAsciiIo: the writer of Maya ASCII scenes (".ma", class 'MYAS'), of the
// Maya 2.0 generation: one mesh node per polygon mesh (points, edges, faces
// as signed edge numbers) and one degree-1 curve per curve, in world
// coordinates and centimetres. Transforms, groups, materials, UVs, normals
// and animation are not written. The layout is in MayaAsciiIo.cpp.
#pragma once

#include "3DModule/Io3dmgr.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DCurve;
class C3DGeomObject;
class C3DSceneNode;
class IoFile;

class CMayaAsciiIo : public C3DParser {
public:
    explicit CMayaAsciiIo(CFileIo& owner) : C3DParser(owner) {}

    // Forces flatten, no UVW or vertex colours and global coordinates
    // (0x80031), in centimetres.
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    // True when the file could be written; -1 in the owner when it cannot be
    // opened.
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    void SaveScene(IoFile& file, C3DScene* scene);
    void SaveHeader(IoFile& file);
    // False, writing nothing, without points or faces.
    bool SaveMesh(IoFile& file, C3DSceneNode* node, C3DGeomObject* object);
    bool SaveCurve(IoFile& file, C3DSceneNode* node, C3DCurve* curve);
    // "%f " and "%d ": every number is followed by a blank.
    static CXTString<char> FloatString(float value);
    static CXTString<char> IntString(int value);
    // The text, after the tab level's tabs when asked.
    void WriteString(IoFile& file, CXTString<char> const& text, bool withTabs);
    void AddTab() { ++m_tabs; }
    void RemoveTab() { --m_tabs; }

private:
    C3DScene* m_scene = nullptr;
    int m_tabs = 0;
    bool m_writeFailed = false;
    CXTString<char> m_fileName;  // the target's name without folder, as the comments show it
};

}  // namespace kelvane
