// Writing of ASCII DXF files (see DxfIo.h). Every group is two lines, the
// code and the value, each ended by "\n"; numbers are written in the "C"
// locale, integers as "%d", coordinates as "%f". The file, in order:
//   0 SECTION  2 TABLES  0 TABLE
//     per node holding an object other than a group or an empty mesh:
//       2 LAYER  2 <node name>  70 0
//   0 ENDTAB  0 ENDSEC
//   0 SECTION  2 ENTITIES
//     per polygon mesh (or patch), a polyface mesh:
//       0 POLYLINE  8 <name>  70 64  66 1  71 <points>  72 <faces>
//       per point: 0 VERTEX  8 <name>  70 192  10 x  20 y  30 z
//       per face:  0 VERTEX  8 <name>  70 128  10 0  20 0  30 0
//                  71 c0+1  72 c1+1  73 c2+1  (74 c3+1 for a quadrilateral)
//       0 SEQEND
//       (a mesh of more than 32767 points or faces, the limit of these
//       16-bit groups, as several polyface meshes on its layer, each with
//       the points its faces use)
//     per curve, an open polyline:
//       0 POLYLINE  8 <name>  66 1
//       per point: 0 VERTEX  8 <name>  10 x  20 y  30 z
//       0 SEQEND
//   0 ENDSEC  0 EOF
// The layer entries carry no colour and the table no header groups. The
// export preparation hands over a flat scene in global coordinates whose
// faces have at most four corners.
#include <array>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/DXF/DxfIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/TextOutput.h"

namespace kelvane {

namespace {

// Flatten, no UVW, no vertex colours, at most four corners, patches as
// meshes, checked names, global coordinates.
constexpr uint32_t kForcedExportFlags = 0x1 | 0x10 | 0x20 | 0x800 | 0x4000 | 0x10000 | 0x80000;

// A node name as a layer name. A line break would end the group and turn
// the rest of the name into groups of its own; the other characters are
// those DXF forbids in a layer name.
CXTString<char> layerName(CXTString<char> const& name) {
    static constexpr char kForbidden[] = "<>/\\\":;?*|=`";
    CXTString<char> safe = name;
    for (int i = 0; i < safe.GetLength(); ++i) {
        unsigned char const c = static_cast<unsigned char>(safe[i]);
        bool forbidden = c < 0x20 || c == 0x7F;
        for (char const* f = kForbidden; *f && !forbidden; ++f)
            forbidden = c == static_cast<unsigned char>(*f);
        if (forbidden)
            safe.SetAt(i, '_');
    }
    return safe;
}

// The largest value of a 16-bit group: a polyface mesh's point and face
// counts and its corner indexes.
constexpr int kMaxPolyfaceCount = 32767;

// The faces the writer puts: those of three corners or more.
bool writableFace(C3DFaceList const& faces, int face) {
    int corners = 0;
    return faces.GetFaceIndexes(unsigned(face), corners) && corners >= 3;
}

}  // namespace

void CDxfIo::SaveDefaultOptions(CSceneExportOptions& options) { options.forcedFlags = kForcedExportFlags; }

// Every group goes through the block output of the save under way.
void CDxfIo::Write(char const* text) {
    m_out->Text(text);
    m_out->FlushIfFull();
}

void CDxfIo::WriteStrings(char const* code, char const* value) {
    m_out->Text(code);
    m_out->Char('\n');
    m_out->Text(value);
    m_out->Char('\n');
    m_out->FlushIfFull();
}

void CDxfIo::WriteInt(char const* code, int value) {
    m_out->Text(code);
    m_out->Char('\n');
    m_out->Integer(value);
    m_out->Char('\n');
    m_out->FlushIfFull();
}

void CDxfIo::WritePoint1(C3DTPoint<float> const& point) {
    static constexpr char const* kCodes[3] = {"10\n", "20\n", "30\n"};
    float const values[3] = {point.x, point.y, point.z};
    for (int i = 0; i < 3; ++i) {
        m_out->Text(kCodes[i]);
        m_out->Number(double(values[i]));
        m_out->Char('\n');
    }
    m_out->FlushIfFull();
}

bool CDxfIo::WritePolMesh(C3DSceneNode* node) {
    C3DGeomObject* const object = node->GetGeomObject();
    if (!object)
        return false;
    C3DPointList const* const points = object->GetPointList();
    C3DFaceList const* const faces = object->GetFaceList();
    int const pointCount = points ? points->GetCount() : 0;
    int const faceCount = faces ? faces->GetSize() : 0;
    // A face of fewer than three corners has no polyface record: it is
    // left out, and the face count says so.
    int written = 0;
    for (int f = 0; f < faceCount; ++f)
        written += writableFace(*faces, f) ? 1 : 0;

    CXTString<char> const name = layerName(node->GetName());
    // One polyface mesh: the points (global indexes) and the faces (indexes
    // into that point list, from 0).
    static constexpr char const* kCornerCodes[4] = {"71", "72", "73", "74"};
    auto writePolyface = [&](std::vector<int> const& meshPoints, std::vector<std::array<int, 4>> const& meshFaces) {
        WriteStrings("0", "POLYLINE");
        WriteStrings("8", name);
        WriteStrings("70", "64");
        WriteStrings("66", "1");
        WriteInt("71", int(meshPoints.size()));
        WriteInt("72", int(meshFaces.size()));
        for (int const point : meshPoints) {
            WriteStrings("0", "VERTEX");
            WriteStrings("8", name);
            WriteStrings("70", "192");
            WritePoint1((*points)[point]);
        }
        for (std::array<int, 4> const& face : meshFaces) {
            WriteStrings("0", "VERTEX");
            WriteStrings("8", name);
            WriteStrings("70", "128");
            Write("10\n0\n20\n0\n30\n0\n");
            for (int c = 0; c < 4 && face[size_t(c)] >= 0; ++c)
                WriteInt(kCornerCodes[c], face[size_t(c)] + 1);
        }
        WriteStrings("0", "SEQEND");
    };
    auto cornersOf = [&](int f, int* out) {
        int corners = 0;
        int const* const indexes = faces->GetFaceIndexes(unsigned(f), corners);
        int const used = corners == 4 ? 4 : 3;
        for (int c = 0; c < 4; ++c)
            out[c] = c < used ? indexes[c] : -1;
    };

    // Counts and corner indexes are 16-bit groups: a mesh within their range
    // is one polyface mesh holding every point; a larger one is written as
    // several on its layer, each with the points its faces use.
    if (pointCount <= kMaxPolyfaceCount && written <= kMaxPolyfaceCount) {
        std::vector<int> meshPoints(static_cast<size_t>(pointCount));
        for (int i = 0; i < pointCount; ++i)
            meshPoints[size_t(i)] = i;
        std::vector<std::array<int, 4>> meshFaces;
        meshFaces.reserve(size_t(written));
        for (int f = 0; f < faceCount; ++f) {
            if (!writableFace(*faces, f))
                continue;
            std::array<int, 4> face;
            cornersOf(f, face.data());
            meshFaces.push_back(face);
        }
        writePolyface(meshPoints, meshFaces);
        return true;
    }
    std::vector<int> local(size_t(pointCount), -1);
    std::vector<int> meshPoints;
    std::vector<std::array<int, 4>> meshFaces;
    auto flush = [&]() {
        if (!meshFaces.empty())
            writePolyface(meshPoints, meshFaces);
        for (int const point : meshPoints)
            local[size_t(point)] = -1;
        meshPoints.clear();
        meshFaces.clear();
    };
    for (int f = 0; f < faceCount; ++f) {
        if (!writableFace(*faces, f))
            continue;
        int corners[4];
        cornersOf(f, corners);
        int fresh = 0;
        for (int c = 0; c < 4 && corners[c] >= 0; ++c)
            fresh += (corners[c] < pointCount && local[size_t(corners[c])] < 0) ? 1 : 0;
        if (int(meshPoints.size()) + fresh > kMaxPolyfaceCount || int(meshFaces.size()) == kMaxPolyfaceCount)
            flush();
        std::array<int, 4> face;
        for (int c = 0; c < 4; ++c) {
            int const point = corners[c];
            if (point < 0 || point >= pointCount) {
                face[size_t(c)] = -1;
                continue;
            }
            if (local[size_t(point)] < 0) {
                local[size_t(point)] = int(meshPoints.size());
                meshPoints.push_back(point);
            }
            face[size_t(c)] = local[size_t(point)];
        }
        meshFaces.push_back(face);
    }
    flush();
    return true;
}

bool CDxfIo::WriteCurve(C3DSceneNode* node) {
    C3DGeomObject* const object = node->GetGeomObject();
    C3DPointList const* const points = object ? object->GetPointList() : nullptr;
    if (!object)
        return true;
    CXTString<char> const name = layerName(node->GetName());
    WriteStrings("0", "POLYLINE");
    WriteStrings("8", name);
    WriteStrings("66", "1");
    for (int i = 0; points && i < points->GetCount(); ++i) {
        WriteStrings("0", "VERTEX");
        WriteStrings("8", name);
        WritePoint1((*points)[i]);
    }
    WriteStrings("0", "SEQEND");
    return true;
}

bool CDxfIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    if (!scene)
        return false;
    CSwitchLocale locale;
    m_scene = scene;
    bool saved = false;
    try {
        saved = WriteReplacingFile(*this, fileName, options, [&](IoFile& file) {
            TextOutput out(file);
            m_out = &out;
            WriteSections();
            out.Flush();
            m_out = nullptr;
            return !out.Failed();
        });
    } catch (...) {
        // The scene is the caller's: a read refused its memory frees the
        // scene it finds here, and the output is gone.
        m_out = nullptr;
        m_scene = nullptr;
        throw;
    }
    m_scene = nullptr;
    return saved;
}

void CDxfIo::WriteSections() {
    WriteStrings("0", "SECTION");
    WriteStrings("2", "TABLES");
    WriteStrings("0", "TABLE");
    C3DNodePos cursor = m_scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const node = m_scene->GetNextNode(object, cursor)) {
        if (!object || object->GetKindOf() == kObjectGroup || object->IsFlagSet(kObjectEmpty))
            continue;
        // Each entry starts with code 2, not 0: the table holds no entities.
        WriteStrings("2", "LAYER");
        WriteStrings("2", layerName(node->GetName()));
        WriteStrings("70", "0");
    }
    WriteStrings("0", "ENDTAB");
    WriteStrings("0", "ENDSEC");

    WriteStrings("0", "SECTION");
    WriteStrings("2", "ENTITIES");
    cursor = m_scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = m_scene->GetNextNode(object, cursor)) {
        unsigned int const kind = object ? unsigned(object->GetKindOf()) : 0u;
        if (kind == kObjectPolygon || kind == kObjectPatch)
            WritePolMesh(node);
        else if (kind == kObjectCurve)
            WriteCurve(node);
    }
    WriteStrings("0", "ENDSEC");
    WriteStrings("0", "EOF");
}

}  // namespace kelvane
