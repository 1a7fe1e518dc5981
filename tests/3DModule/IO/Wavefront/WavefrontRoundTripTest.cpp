// OBJ round trips: a file with groups, materials, UVs and normals read,
// written and read again keeps, per group, its faces with each corner's
// position, UV and normal and each face's material, and every material's
// colour bytes (all 256 values), factors and diffuse map — by the parser
// alone and through the I/O object. Files we write are also read by two
// outside readers: tinyobjloader (linked) and "assimp info" (run as a
// process, skipped when it is not installed).
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "OutsideReader.h"
#include "ScratchFolder.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {
namespace {

struct SceneDeleter {
    void operator()(C3DScene* scene) const { DeleteMe(static_cast<CInstanciatedObject*>(scene)); }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneDeleter>;

// ---- the fixture ------------------------------------------------------------------------------

// Three groups; alpha has two materials and every corner form, beta faces
// with normals only and with nothing, gamma a quad with UVs only.
std::string const kFixtureObj =
    "mtllib rt.mtl\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0.5 0.25\nv -1.5 2 3.125\n"
    "vt 0.25 0.75\nvt 0.5 0\nvt 1 1\nvt 0.125 0.375\n"
    "vn 0 0 1\nvn 0 1 0\nvn 0.6 0 0.8\n"
    "g alpha\n"
    "usemtl m10\n"
    "f 1/1/1 2/2/1 3/3/2\n"
    "f 1/1/1 3/3/2 4/4/3\n"
    "usemtl m200\n"
    "f 2/2/1 5/4/3 3/1/2\n"
    "g beta\n"
    "usemtl m10\n"
    "f 4//3 5//1 6//2\n"
    "f 6 5 4\n"
    "g gamma\n"
    "usemtl m77\n"
    "f 1/2 2/3 5/4 6/1\n";

// 256 materials whose colours run through every byte value.
std::string FixtureMtl() {
    std::string mtl;
    for (int b = 0; b < 256; ++b) {
        char text[256];
        std::snprintf(text, sizeof text, "newmtl m%d\nKa %f %f %f\nKd %f %f %f\nKs %f %f %f\n", b, b / 255.0,
                      (255 - b) / 255.0, ((b * 7) % 256) / 255.0, ((b * 37) % 256) / 255.0, b / 255.0,
                      (255 - b) / 255.0, ((b * 101) % 256) / 255.0, ((b * 13) % 256) / 255.0, b / 255.0);
        mtl += text;
    }
    // The material of alpha's first faces, with a map and factors.
    mtl += "newmtl extra\nd 0.375\nNs 250\nmap_Kd tex/ten.png\n";
    return mtl;
}

void WriteFile(std::string const& path, std::string const& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// ---- reading and writing ------------------------------------------------------------------------

ScenePtr ParserRead(std::string const& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
    CWavefrontIo parser(io);
    CSceneImportOptions options;
    return ScenePtr(parser.Read(path.c_str(), options));
}

bool ParserWrite(C3DScene& scene, std::string const& path) {
    C3DIo io(CFileNameSpec(path.c_str()), 0);
    CWavefrontIo parser(io);
    CSceneExportOptions options;
    return parser.Save(path.c_str(), &scene, options);
}

ScenePtr IoRead(std::string const& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    return ScenePtr(io.Read(nullptr));
}

bool IoWrite(C3DScene& scene, std::string const& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    return io.Save(&scene, nullptr);
}

// ---- what a round trip keeps --------------------------------------------------------------------

// One face as the file means it: its material's name and, per corner, the
// position, the UV (u, v) and the normal, absent values as NaN-free markers.
struct FaceText {
    std::string material;
    std::vector<std::tuple<float, float, float>> positions;
    std::vector<std::tuple<float, float>> uvs;  // empty without UVs
    std::vector<std::tuple<float, float, float>> normals;  // empty without normals
    bool operator<(FaceText const& o) const {
        return std::tie(material, positions, uvs, normals) < std::tie(o.material, o.positions, o.uvs, o.normals);
    }
    bool operator==(FaceText const& o) const {
        return std::tie(material, positions, uvs, normals) == std::tie(o.material, o.positions, o.uvs, o.normals);
    }
};

// The values of a channel face when it describes every corner.
int const* UsableChannelFace(CChannel const* channel, unsigned int face, int corners) {
    if (!channel || (channel->GetFaceList()->GetFaceFlags(face) & 0x3))
        return nullptr;
    int count = 0;
    int const* values = channel->GetFaceList()->GetFaceIndexes(face, count);
    return values && count == corners ? values : nullptr;
}

// Group name -> its faces, sorted (a group's faces come back ordered by
// material, and vertices renumbered).
std::map<std::string, std::vector<FaceText>> GroupsOf(C3DScene& scene) {
    std::map<std::string, std::vector<FaceText>> groups;
    C3DNodePos cursor = scene.GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* node = scene.GetNextNode(object, cursor)) {
        std::vector<FaceText>& faces = groups[node->GetName().GetString()];
        C3DFaceList& list = *object->GetFaceList();
        C3DPointList const& points = *object->GetPointList();
        CChannel const* uv = object->GetChannelByIndex(0, kChannelUVW, false);
        CSpecNormalChannel const* normals = object->GetChannels()->GetSpecNormalChannel();
        for (int f = 0; f < list.GetSize(); ++f) {
            FaceText text;
            C3DMaterial const* material = scene.GetMaterials().FindByID(list.GetFrontMaterial(unsigned(f)));
            text.material = material ? material->GetName().GetString() : "(none)";
            int count = 0;
            int const* corners = list.GetFaceIndexes(unsigned(f), count);
            int const* uvValues = UsableChannelFace(uv, unsigned(f), count);
            int const* normalValues = UsableChannelFace(normals, unsigned(f), count);
            for (int c = 0; c < count; ++c) {
                C3DTPoint<float> const& p = points[corners[c]];
                text.positions.emplace_back(p.x, p.y, p.z);
                if (uvValues) {
                    CUVWPoint const& t = (*static_cast<CUVWPointList const*>(uv->GetPointList()))[uvValues[c]];
                    text.uvs.emplace_back(t.u, t.v);
                }
                if (normalValues) {
                    C3DTVector<float> const& n = (*normals->GetNormalVectorList())[normalValues[c]];
                    text.normals.emplace_back(n.x, n.y, n.z);
                }
            }
            faces.push_back(text);
        }
        std::sort(faces.begin(), faces.end());
    }
    return groups;
}

::testing::AssertionResult SameGroups(C3DScene& actual, C3DScene& expected) {
    auto const a = GroupsOf(actual);
    auto const e = GroupsOf(expected);
    if (a.size() != e.size())
        return ::testing::AssertionFailure() << a.size() << " groups, expected " << e.size();
    for (auto const& [name, faces] : e) {
        auto const found = a.find(name);
        if (found == a.end())
            return ::testing::AssertionFailure() << "group " << name << " missing";
        if (found->second.size() != faces.size())
            return ::testing::AssertionFailure() << "group " << name << ": " << found->second.size()
                                                 << " faces, expected " << faces.size();
        for (size_t i = 0; i < faces.size(); ++i)
            if (!(found->second[i] == faces[i]))
                return ::testing::AssertionFailure() << "group " << name << ": face " << i << " of material "
                                                     << faces[i].material << " differs";
    }
    return ::testing::AssertionSuccess();
}

// Every material of the expected table (all of them, or those the actual
// one kept) has the same colour bytes, factors and diffuse map.
::testing::AssertionResult SameMaterials(C3DScene const& actual, C3DScene const& expected, bool all) {
    for (unsigned int position = expected.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial const* const e = expected.GetNextMaterial(position);
        C3DMaterial const* const a = actual.GetMaterialByName(e->GetName());
        std::string const name = e->GetName().GetString();
        if (!a) {
            if (all)
                return ::testing::AssertionFailure() << "material " << name << " missing";
            continue;
        }
        if (!(a->GetAmbientColor(0, false) == e->GetAmbientColor(0, false)) ||
            !(a->GetDiffuseColor(0, false) == e->GetDiffuseColor(0, false)) ||
            !(a->GetSpecularColor(0) == e->GetSpecularColor(0)))
            return ::testing::AssertionFailure() << "material " << name << ": colours differ";
        if (a->GetTransparencyFactor(0) != e->GetTransparencyFactor(0) ||
            std::abs(a->GetSpecularFactor(0) - e->GetSpecularFactor(0)) > 1e-6f)
            return ::testing::AssertionFailure() << "material " << name << ": factors differ";
        CXTString<char> mapA, mapE;
        if (a->GetDiffuseMaps())
            a->GetDiffuseMaps()->GetFileName(mapA);
        if (e->GetDiffuseMaps())
            e->GetDiffuseMaps()->GetFileName(mapE);
        if (mapA != mapE)
            return ::testing::AssertionFailure() << "material " << name << ": map " << mapA.GetString()
                                                 << ", expected " << mapE.GetString();
    }
    return ::testing::AssertionSuccess();
}

class WavefrontRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        fileRegisterFiles();
        // alpha's first run also shows the map: it uses "extra" instead of m10.
        std::string obj = kFixtureObj;
        obj.replace(obj.find("usemtl m10"), 10, "usemtl extra");
        WriteFile(folder / "rt.obj", obj);
        WriteFile(folder / "rt.mtl", FixtureMtl());
        // The map's file exists: each new file name of a scene rebases the
        // map on it, which for a missing file adds a "./" every time.
        ::mkdir((folder / "tex").c_str(), 0700);
        WriteFile(folder / "tex/ten.png", "not read");
    }
    std::string Path(char const* name) const { return folder / name; }
    ScratchFolder folder;
};

TEST_F(WavefrontRoundTrip, ParserKeepsGroupsCornersAndMaterials) {
    ScenePtr const first = ParserRead(Path("rt.obj"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(ParserWrite(*first, Path("again.obj")));
    ScenePtr const second = ParserRead(Path("again.obj"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(SameGroups(*second, *first));
    EXPECT_EQ(second->GetMaterials().GetCount(), first->GetMaterials().GetCount());
    EXPECT_TRUE(SameMaterials(*second, *first, true));
    // The fixture's own values, to be sure the comparison sees something.
    C3DMaterial const* extra = second->GetMaterialByName("extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_FLOAT_EQ(extra->GetTransparencyFactor(0), 0.625f);
    EXPECT_EQ(second->GetMaterialByName("m200")->GetDiffuseColor(0, false), CRGBColor(232, 200, 55));
}

TEST_F(WavefrontRoundTrip, IoObjectKeepsGroupsCornersAndUsedMaterials) {
    ScenePtr const first = IoRead(Path("rt.obj"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(IoWrite(*first, Path("again.obj")));
    ScenePtr const second = IoRead(Path("again.obj"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(SameGroups(*second, *first));
    // The export keeps only the materials faces use.
    EXPECT_TRUE(SameMaterials(*second, *first, false));
    for (char const* used : {"extra", "m10", "m200", "m77"})
        EXPECT_NE(second->GetMaterialByName(used), nullptr) << used;
}

// The library beside an OBJ whose own name holds ".mtl" is still the one
// read back (the statement is "mtllib scene.mtl.mtl"). So is the library of
// an OBJ whose name begins or ends with a blank, or holds a line break:
// readers trim the blanks around the statement's name and a line break ends
// it, so all materials were lost; the library's name is now made to fit.
TEST_F(WavefrontRoundTrip, UnusualFileNamesKeepTheirMaterials) {
    ScenePtr const first = ParserRead(Path("rt.obj"));
    ASSERT_TRUE(first);
    for (char const* name : {"scene.mtl.obj", "x.MTLy.obj", "a.mtl b.obj", " lead.obj", "trail\t.obj",
                             "cr\rx.obj", "new\nline.obj"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ParserWrite(*first, Path(name)));
        ScenePtr const second = ParserRead(Path(name));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->GetMaterials().GetCount(), first->GetMaterials().GetCount());
        EXPECT_TRUE(SameMaterials(*second, *first, true));
        EXPECT_TRUE(SameGroups(*second, *first));
    }
}

// ---- outside readers ------------------------------------------------------------------------------

struct OutsideCounts {
    size_t vertices = 0, uvs = 0, normals = 0, faces = 0;
};

// Our scene's counts as written: each object writes its points, and every
// UV point and normal its faces use.
OutsideCounts CountsOf(C3DScene& scene) {
    OutsideCounts counts;
    C3DNodePos cursor = scene.GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (scene.GetNextNode(object, cursor)) {
        counts.vertices += size_t(object->GetPointNbr());
        counts.faces += size_t(object->GetFaceNbr());
        std::set<int> uvs, normals;
        CChannel const* uv = object->GetChannelByIndex(0, kChannelUVW, false);
        CChannel const* n = object->GetChannels()->GetSpecNormalChannel();
        for (int f = 0; f < object->GetFaceNbr(); ++f) {
            int count = 0;
            object->GetFaceList()->GetFaceIndexes(unsigned(f), count);
            if (int const* v = UsableChannelFace(uv, unsigned(f), count))
                uvs.insert(v, v + count);
            if (int const* v = UsableChannelFace(n, unsigned(f), count))
                normals.insert(v, v + count);
        }
        counts.uvs += uvs.size();
        counts.normals += normals.size();
    }
    return counts;
}

void ExpectTinyObjAgrees(std::string const& path, C3DScene& ours) {
    SCOPED_TRACE(path);
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromFile(path, config)) << reader.Error();
    // Its warning that both d and Tr are present is expected.
    tinyobj::attrib_t const& attrib = reader.GetAttrib();
    OutsideCounts const counts = CountsOf(ours);
    EXPECT_EQ(attrib.vertices.size() / 3, counts.vertices);
    EXPECT_EQ(attrib.texcoords.size() / 2, counts.uvs);
    EXPECT_EQ(attrib.normals.size() / 3, counts.normals);
    size_t faces = 0;
    for (tinyobj::shape_t const& shape : reader.GetShapes())
        faces += shape.mesh.num_face_vertices.size();
    EXPECT_EQ(faces, counts.faces);
    EXPECT_EQ(reader.GetMaterials().size(), size_t(ours.GetMaterialNumber()));
    for (tinyobj::material_t const& m : reader.GetMaterials()) {
        C3DMaterial const* const mine = ours.GetMaterialByName(m.name.c_str());
        ASSERT_NE(mine, nullptr) << m.name;
        CRGBColor const kd = mine->GetDiffuseColor(0, false);
        EXPECT_EQ(int(m.diffuse[0] * 255.0 + 0.001), kd.red) << m.name;
        EXPECT_EQ(int(m.diffuse[1] * 255.0 + 0.001), kd.green) << m.name;
        EXPECT_EQ(int(m.diffuse[2] * 255.0 + 0.001), kd.blue) << m.name;
    }
}

void ExpectAssimpAgrees(std::string const& path, C3DScene& ours) {
    SCOPED_TRACE(path);
    outside::AssimpReport const report = outside::AssimpInfo(path);
    if (!report.installed) {
        std::printf("assimp is not installed: its check is left out\n");
        return;
    }
    ASSERT_TRUE(report.read) << report.output;
    EXPECT_EQ(report.faces, CountsOf(ours).faces);
    for (unsigned int position = ours.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial const* const m = ours.GetNextMaterial(position);
        EXPECT_EQ(report.materials.count(m->GetName().GetString()), 1u) << m->GetName().GetString();
        if (m->GetDiffuseMaps()) {
            CXTString<char> map;
            m->GetDiffuseMaps()->GetFileName(map);
            EXPECT_EQ(report.textures.count(map.GetString()), 1u) << map.GetString();
        }
    }
}

// An OBJ whose name holds a blank is among them: tinyobjloader takes the
// mtllib statement as a list of names split at blanks, as the format has it,
// and found none of the 257 materials of "rt written.mtl".
TEST_F(WavefrontRoundTrip, OutsideReadersReadWhatWeWrite) {
    struct Case {
        std::string source;
        char const* written;
    };
    std::vector<Case> cases = {{Path("rt.obj"), "rt-written.obj"}, {Path("rt.obj"), "rt written.obj"}};
    std::string const spider = std::string(TRELMOR_CORPUS_DIR) + "/obj/spider.obj";
    if (std::ifstream(spider).good())
        cases.push_back({spider, "spider-written.obj"});
    for (Case const& c : cases) {
        ScenePtr const scene = ParserRead(c.source);
        ASSERT_TRUE(scene) << c.source;
        ASSERT_TRUE(ParserWrite(*scene, Path(c.written)));
        ExpectTinyObjAgrees(Path(c.written), *scene);
        ExpectAssimpAgrees(Path(c.written), *scene);
    }
}

}  // namespace
}  // namespace kelvane
