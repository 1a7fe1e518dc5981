// CStlIo: the parser of stereolithography files (".stl"), a list of
// triangles with a normal each. Reads the binary and the ASCII form into one
// polygon mesh (three points per facet, left for the import weld to join);
// writes the prepared scene's one mesh in the binary form:
//
//   offset       size  field
//   0            80    header text ("COLOR=" r g b a inside it gives a colour)
//   80           4     facet count n, u32
//   84 + 50i     12    normal of facet i, 3 x f32
//   96 + 50i     36    its three vertices, 3 x 3 x f32
//   132 + 50i    2     attribute word, u16: bit 15 set means bits 0-4 red,
//                      5-9 green, 10-14 blue (5 bits each)
//
// All numbers are little-endian. The ASCII form is "solid name", then per
// facet seven lines (facet normal, outer loop, three vertex lines, endloop,
// endfacet), then "endsolid"; the facets of further solids that follow
// join the first one's mesh.
#pragma once

#include <cstdint>

#include "3DModule/Io3dmgr.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DObject;
class C3DScene;
class C3DSceneNode;
class IoFile;

class CStlIo : public C3DParser {
public:
    explicit CStlIo(CFileIo& owner);
    ~CStlIo() override;

    // Forces the weld of equal points (import flag 0x2).
    void LoadDefaultOptions(CSceneImportOptions& options) override;
    // A new scene the caller owns, or null with the result set (-1 the file
    // cannot be opened or is shorter than 80 bytes, -3 bad data, -11
    // cancelled); null without a result for a count of 0 at offset 80.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    // Writes the first polygon mesh of the prepared scene; false, with -1,
    // when the file cannot be created or written.
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    // The two readers, on the open file; the new scene or null.
    C3DScene* ReadBinary();
    C3DScene* ReadAscii();
    // The next line that is not empty, its leading white space removed (a
    // line of white space only comes back empty); 0 at the end of the file.
    int GetNextLine(CXTString<char>& line);
    // The next line of the facet list: an "endsolid" line ends it, unless a
    // "solid" line follows, whose facets then continue the list (files that
    // hold several solids); 0 at the end of the list.
    int GetNextSolidLine(CXTString<char>& line);

    // Limits of the format.
    static constexpr uint32_t kHeaderSize = 80;
    static constexpr uint32_t kFacetSize = 50;

private:
    // Read, once its want of memory is taken care of.
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    // A new scene with one node named name holding an object of points
    // points and faces faces and a specified-normal channel of faces
    // normals; null when the counts cannot be held.
    C3DScene* CreateMeshScene(char const* name, uint64_t points, uint64_t faces);
    // Facet i: its normal and three vertices (12 floats), the face's corners
    // in the vertices' order.
    void SetFacet(int i, float const (&values)[12]);
    void ApplyHeaderColor(char const (&header)[kHeaderSize]);
    void ReleaseScene();

    C3DScene* m_scene = nullptr;
    C3DObject* m_object = nullptr;
    IoFile* m_file = nullptr;
};

}  // namespace kelvane
