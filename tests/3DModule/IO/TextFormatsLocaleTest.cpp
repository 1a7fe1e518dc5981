// The text formats under a host application's locale. A host may set a
// locale with a decimal comma for its whole process or for the calling thread
// alone; every text file written must still be the bytes written under "C",
// and every text file read the values read under "C".
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/DXF/DxfIo.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "3DModule/IO/Lightwave/LightWaveSceneIo.h"
#include "3DModule/IO/Maya/MayaAsciiIo.h"
#include "3DModule/IO/STL/StlIo.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/NodePlacement.h"
#include "3DModule/SceneCompare.h"
#include "HostLocale.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using format_testing::ScenePtr;

// One mesh with fractional coordinates, UVs, material colours and a placed
// node (turned, scaled and moved).
ScenePtr fractionalScene() {
    ScenePtr scene(new C3DScene);
    mesh_testing::Mesh const mesh{
        {{0.125f, -1.5f, 2.75f}, {3.3f, 0.1f, -0.7f}, {1.05f, 2.2f, 0.333f}, {-0.9f, 1.6f, 4.4f}},
        {{0, 1, 2}, {0, 2, 3}}};
    C3DSceneNode* const node = format_testing::AddMesh(*scene, nullptr, "mesh", mesh);
    C3DGeomObject* const object = node->GetGeomObject();
    format_testing::AddPointUVs(object, [](int i) { return CUVWPoint(0.05f + 0.3f * float(i), 0.9f - 0.2f * float(i), 0); });
    C3DMaterial* const paint = format_testing::AddMaterial(*scene, "paint", CRGBColor(77, 128, 230));
    paint->SetSpecularColor(0, CRGBColor(10, 20, 30));
    paint->SetTransparencyFactor(0, 0.35f);
    format_testing::UseMaterial(object, paint->GetMaterialID());
    C4x4TMatrix<float> matrix;
    matrix.InitRotation(0.3, 0.0, 0.0, 1.0);
    matrix.PostScale(1.5, 0.75, 1.25);
    C4x4TMatrix<float> move;
    move.SetTranslation(1.5f, -0.25f, 7.125f);
    scene_testing::SetTimeZeroMatrix(node, move * matrix);
    return scene;
}

// Every file of the folder by name, with its bytes.
std::map<std::string, std::string> filesIn(std::string const& folder) {
    std::map<std::string, std::string> files;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = readBytes(entry.path().string());
    return files;
}

struct TextFormat {
    char const* name;
    char const* file;
    // Writes the scene to the path; none for a format only read.
    std::function<bool(C3DScene&, std::string const&)> write;
    // The text read for a format not written; a LightWave scene's text loads
    // "part.lwo", the scene written as a LightWave object beside it.
    std::string fixture;
    // Reads the path; none for a format only written.
    std::function<ScenePtr(std::string const&)> read;
};

template <class PARSER>
bool writeWith(C3DScene& scene, std::string const& path) {
    return format_testing::WriteScene<PARSER>(scene, path).saved;
}

template <class PARSER>
ScenePtr readWith(std::string const& path) {
    return std::move(format_testing::ReadScene<PARSER>(path).scene);
}

std::vector<TextFormat> const& textFormats() {
    static std::vector<TextFormat> const formats = {
        {"OBJ and MTL", "scene.obj", writeWith<CWavefrontIo>, "", readWith<CWavefrontIo>},
        {"DXF", "scene.dxf", writeWith<CDxfIo>, "", readWith<CDxfIo>},
        {"Maya ASCII", "scene.ma", writeWith<CMayaAsciiIo>, "", nullptr},
        {"ASCII STL", "scene.stl", nullptr,
         "solid part\n"
         " facet normal 0.267261 -0.534522 0.801784\n"
         "  outer loop\n"
         "   vertex 0.125 -1.5 2.75\n"
         "   vertex 3.3e0 0.1 -0.7\n"
         "   vertex 1.05 2.2 0.333\n"
         "  endloop\n"
         " endfacet\n"
         "endsolid part\n",
         readWith<CStlIo>},
        {"LightWave scene", "scene.lws", nullptr,
         "LWSC\n3\n\nFramesPerSecond 29.97\n\n"
         "LoadObjectLayer 1 part.lwo\n"
         "ShowObject 7 -1\n"
         "PivotPosition 0.25 -1.5 3.125\n"
         "Channel 0\n{ Envelope\n 2\n Key 1.25 0 0 0 0 0 0 0 0\n Key -2.5 0.5 0 0 0 0 0 0 0\n"
         " Behaviors 1 1\n}\n"
         "Channel 3\n{ Envelope\n 1\n Key 0.785398 0 0 0 0 0 0 0 0\n Behaviors 1 1\n}\n"
         "Channel 6\n{ Envelope\n 1\n Key 1.75 0 0 0 0 0 0 0 0\n Behaviors 1 1\n}\n",
         readWith<CLightwaveSceneIo>},
    };
    return formats;
}

// The records of a list as bytes (none for no list).
std::string recordsOf(CPointList const* list) {
    return list ? std::string(reinterpret_cast<char const*>(list->GetData()),
                              size_t(list->GetCount()) * size_t(list->GetSizeOfElement()))
                : std::string();
}

// A node or material of the same name with the same keys.
template <class ITEM>
::testing::AssertionResult sameNameAndKeys(ITEM const& actual, ITEM const& expected, char const* kind) {
    std::string const where = std::string(kind) + " \"" + expected.GetName().GetString() + "\": ";
    if (!(actual.GetName() == expected.GetName()))
        return ::testing::AssertionFailure() << where << "named \"" << actual.GetName().GetString() << "\"";
    ::testing::AssertionResult const keys = scene_testing::SameKeys(actual, expected);
    if (!keys)
        return ::testing::AssertionFailure() << where << keys.message();
    return ::testing::AssertionSuccess();
}

// What a reader makes of the numbers of a file: the same tree with the same
// keys, the same point and channel values in every mesh, and the same
// materials with the same keys. Checksums and IDs differ from one read to
// the next.
::testing::AssertionResult sameValues(C3DScene const& actual, C3DScene const& expected) {
    C3DNodePos a = actual.GetFirstNode(nullptr, 0, nullptr);
    C3DNodePos e = expected.GetFirstNode(nullptr, 0, nullptr);
    for (int index = 0;; ++index) {
        C3DSceneNode* const na = actual.GetNextNode(a);
        C3DSceneNode* const ne = expected.GetNextNode(e);
        if (!na || !ne) {
            if (na || ne)
                return ::testing::AssertionFailure() << "node " << index << " on one side only";
            break;
        }
        ::testing::AssertionResult const named = sameNameAndKeys(*na, *ne, "node");
        if (!named)
            return named;
        std::string const where = "node \"" + std::string(ne->GetName().GetString()) + "\": ";
        C3DBaseObject* const oa = na->GetBaseObject();
        C3DBaseObject* const oe = ne->GetBaseObject();
        if (!oe || !oe->IsGeomObject())
            continue;
        if (!oa || !oa->IsGeomObject())
            return ::testing::AssertionFailure() << where << "no mesh";
        C3DGeomObject const& ga = *static_cast<C3DGeomObject const*>(oa);
        C3DGeomObject const& ge = *static_cast<C3DGeomObject const*>(oe);
        if (recordsOf(ga.GetPointList()) != recordsOf(ge.GetPointList()))
            return ::testing::AssertionFailure() << where << "points differ";
        int const channels = ge.GetChannels() ? ge.GetChannels()->GetSize() : 0;
        if ((ga.GetChannels() ? ga.GetChannels()->GetSize() : 0) != channels)
            return ::testing::AssertionFailure() << where << "channel count differs";
        for (int i = 0; i < channels; ++i) {
            CChannel const* const ca = (*ga.GetChannels())[i];
            CChannel const* const ce = (*ge.GetChannels())[i];
            if (recordsOf(ca ? ca->GetPointList() : nullptr) != recordsOf(ce ? ce->GetPointList() : nullptr))
                return ::testing::AssertionFailure() << where << "channel " << i << " values differ";
        }
    }
    // Materials in table order: their IDs are new at every read.
    CMaterials const& ma = actual.GetMaterials();
    CMaterials const& me = expected.GetMaterials();
    if (ma.GetCount() != me.GetCount())
        return ::testing::AssertionFailure() << ma.GetCount() << " materials, expected " << me.GetCount();
    for (unsigned int pa = ma.GetFirstMaterial(), pe = me.GetFirstMaterial(); pe != kHashNoPosition;) {
        C3DMaterial const* const a = ma.GetNextMaterial(pa);
        C3DMaterial const* const e = me.GetNextMaterial(pe);
        ::testing::AssertionResult const named = sameNameAndKeys(*a, *e, "material");
        if (!named)
            return named;
    }
    return ::testing::AssertionSuccess();
}

// Runs the check of each format that is written (or read), in a folder of
// its own, with the path of its file there.
void forEachFormat(bool written, std::function<void(TextFormat const&, ScratchFolder const&, std::string const&)> const& check) {
    for (TextFormat const& format : textFormats()) {
        if (!(written ? bool(format.write) : bool(format.read)))
            continue;
        SCOPED_TRACE(format.name);
        ScratchFolder const folder;
        check(format, folder, folder / format.file);
    }
}

TEST(TextFormatsLocaleTest, WritersWriteTheBytesOfTheCLocaleUnderAHostLocale) {
    if (!HostLocale::IsInstalled())
        GTEST_SKIP() << HostLocale::kMissing;
    ScenePtr const scene = fractionalScene();
    forEachFormat(true, [&](TextFormat const& format, ScratchFolder const& folder, std::string const& path) {
        ASSERT_TRUE(format.write(*scene, path));
        std::map<std::string, std::string> const written = filesIn(folder.path());
        ASSERT_NE(written.at(format.file).find('.'), std::string::npos);
        for (HostLocale::Kind kind : HostLocale::kKinds) {
            HostLocale const german(kind);
            ASSERT_TRUE(format.write(*scene, path)) << HostLocale::NameOf(kind);
            EXPECT_EQ(filesIn(folder.path()), written) << HostLocale::NameOf(kind);
        }
    });
}

TEST(TextFormatsLocaleTest, ReadersReadTheValuesOfTheCLocaleUnderAHostLocale) {
    if (!HostLocale::IsInstalled())
        GTEST_SKIP() << HostLocale::kMissing;
    // The LightWave scene loads its object through the I/O manager.
    format_testing::LoadedFormatModule const module;
    ScenePtr const scene = fractionalScene();
    forEachFormat(false, [&](TextFormat const& format, ScratchFolder const& folder, std::string const& path) {
        if (format.write)
            ASSERT_TRUE(format.write(*scene, path));
        else
            writeBytes(path, format.fixture);
        ASSERT_TRUE(writeWith<CLightwaveIo>(*scene, folder / "part.lwo"));
        ScenePtr const plain = format.read(path);
        ASSERT_NE(plain, nullptr);
        for (HostLocale::Kind kind : HostLocale::kKinds) {
            HostLocale const german(kind);
            ScenePtr const read = format.read(path);
            ASSERT_NE(read, nullptr) << HostLocale::NameOf(kind);
            EXPECT_TRUE(sameValues(*read, *plain)) << HostLocale::NameOf(kind);
        }
    });
}

}  // namespace
}  // namespace kelvane
