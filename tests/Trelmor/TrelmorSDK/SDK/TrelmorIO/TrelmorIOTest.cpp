#include "Trelmor/TrelmorSDK/SDK/TrelmorIO/TrelmorIO.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/3DKeyframe.h"
#include "3DModule/3DPointList.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/IO/C4D/C4DIo.h"
#include "3DModule/IO/Collada/colladaIo.h"
#include "3DModule/IO/DXF/DxfIo.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/FBX/FBXIo.h"
#include "3DModule/IO/Maya/MayaAsciiIo.h"
#include "3DModule/IO/Sketchup/Skp.h"
#include "LiveBlockCount.h"
#include "ScratchFolder.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileIo.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

struct ExpectedRow {
    const char* description;
    const char* extensions;
    uint32_t fileClass;
    uint32_t flags;
    bool reads;
    bool writes;
};

// The table the module offers here: rows 13 to 15 (FBX, DXF through FBX,
// SketchUp) never, as their bridges run on stand-ins.
const ExpectedRow kExpected[] = {
    {"3D Studio files", ".3ds", xFourCC("3DST"), 0x4013, true, true},
    {"Lightwave Object files", ".lwo|.lwb|.lw|.lwm", xFourCC("LIGT"), 0x4013, true, true},
    {"Lightwave Scene files", ".lws", xFourCC("LIGS"), 0x4011, true, false},
    {"Amapi files", ".a3d", xFourCC("AMAP"), 0x4011, true, false},
    {"Maya ASCII files", ".ma", xFourCC("MYAS"), 0x4012, false, true},
    {"Dxf 14 files", ".dxf", xFourCC("DXF4"), 0x4013, true, true},
    {"Truespace files", ".cob|.scn", xFourCC("TRUE"), 0x4013, true, true},
    {"STL files", ".stl", xFourCC("STL "), 0x4013, true, true},
    {"PLY files", ".ply", xFourCC("PLYY"), 0x4012, false, true},
    {"Luxology Modo files", ".lxo", xFourCC("LXOI"), 0x4013, true, true},
    {"collada files", ".dae", xFourCC("DAE "), 0x4013, true, true},
    {"Ridiri 4D files", ".c4d", xFourCC("CN4D"), 0x4013, true, true},
};

void expectTable(CFileExtArray const& rows, int first) {
    ASSERT_EQ(rows.GetSize(), first + int(std::size(kExpected)));
    for (size_t i = 0; i < std::size(kExpected); ++i) {
        ExpectedRow const& want = kExpected[i];
        CFileExt const& row = rows[first + int(i)];
        SCOPED_TRACE(want.description);
        EXPECT_STREQ(row.description, want.description);
        EXPECT_STREQ(row.extensions, want.extensions);
        EXPECT_EQ(row.fileClass, want.fileClass);
        EXPECT_EQ(row.properties, want.flags);
        EXPECT_EQ(row.loader, want.reads ? kParserPlugin : kParserNone);
        EXPECT_EQ(row.saver, want.writes ? kParserPlugin : kParserNone);
        EXPECT_EQ(row.initIoCallback, nullptr);
    }
}

std::string runCommand(std::string const& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

TEST(TrelmorIOTest, ModuleExportsOnlyItsTwoEntryPoints) {
    std::istringstream lines(runCommand("nm -D --defined-only '" TRELMOR_IO_MODULE "'"));
    std::set<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        std::string const name = line.substr(line.find_last_of(' ') + 1);
        if (!name.empty())
            names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Init3DParser", "KelvaneGetPluginVersion"}));
}

TEST(TrelmorIOTest, TableIsAppendedAfterExistingRowsInOrder) {
    CFileExtArray rows;
    CFileExt existing;
    existing.description = "kept";
    rows.Add(existing);
    EXPECT_TRUE(TrelmorIOEntry(0, &rows));
    EXPECT_STREQ(rows[0].description, "kept");
    expectTable(rows, 1);
}

class TrelmorIOModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = folder / "libTrelmorIO.qvix";
        std::filesystem::copy_file(TRELMOR_IO_MODULE, module);
        SetPluginsDirectory((folder.path() + "/").c_str(), false);
    }
    void TearDown() override {
        RunModuleExitCallbacks();
        FreeIOPlugins(kFileKind3D);
        ReleasePlugins();
        fileUnregisterFiles();
    }
    ScratchFolder folder;
    std::string module;
};

TEST_F(TrelmorIOModuleTest, LoaderRegistersTheTwelveRows) {
    RegisterIOPlugins(kFileKind3D, "");
    void* const handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the loader did not keep the module";
    using Version = uint32_t (*)();
    using Entry = bool (*)(uint32_t, void*);
    auto const version = reinterpret_cast<Version>(::dlsym(handle, "KelvaneGetPluginVersion"));
    auto const entry = reinterpret_cast<Entry>(::dlsym(handle, "Init3DParser"));
    ASSERT_TRUE(version && entry);
    EXPECT_EQ(version(), 0x50000u);
    // The module's own answer, in table order.
    CFileExtArray rows;
    EXPECT_TRUE(entry(0, &rows));
    expectTable(rows, 0);
    // And what the registry holds of it.
    for (ExpectedRow const& want : kExpected) {
        SCOPED_TRACE(want.description);
        CFileExt row;
        ASSERT_TRUE(fileGetExtensionInfo(want.fileClass, row));
        // The registry puts the main extension in front ("3DS - ...").
        std::string const description(row.description);
        EXPECT_EQ(description.substr(description.find(" - ") + 3), want.description);
        EXPECT_EQ(row.loader, want.reads ? kParserPlugin : kParserNone);
        EXPECT_EQ(row.saver, want.writes ? kParserPlugin : kParserNone);
        EXPECT_EQ(reinterpret_cast<void*>(row.initIoCallback), reinterpret_cast<void*>(entry));
    }
    for (uint32_t missing : {xFourCC("FBX "), xFourCC("DXFB"), xFourCC("SKET")}) {
        CFileExt row;
        EXPECT_FALSE(fileGetExtensionInfo(missing, row)) << missing;
    }
    ::dlclose(handle);
}

TEST_F(TrelmorIOModuleTest, ProbedSdksStillOfferNoStandInRows) {
    std::filesystem::copy_file(TRELMOR_IO_MODULE, folder / "libfbxsdk.so");
    std::filesystem::create_directory(folder / "SketchUpApi.framework");
    CFileExtArray rows;
    EXPECT_TRUE(TrelmorIOEntry(0, &rows));
    expectTable(rows, 0);
}

template <class PARSER>
void expectParser(uint32_t fileClass) {
    C3DIo owner(xFourCC("3DST"), kFileParserLoading);
    InitParserInfo request{&owner, fileClass, nullptr};
    EXPECT_TRUE(TrelmorIOEntry(1, &request));
    EXPECT_NE(dynamic_cast<PARSER*>(request.parser), nullptr) << fileClass;
    EXPECT_EQ(&request.parser->GetFileIo(), &owner);
    delete request.parser;
}

TEST(TrelmorIOTest, ModeOneMakesTheParserOfEachClass) {
    expectParser<C3DStudioIo>(xFourCC("3DST"));
    expectParser<CMayaAsciiIo>(xFourCC("MYAS"));
    expectParser<CDxfIo>(xFourCC("DXF4"));
    expectParser<colladaIo>(xFourCC("DAE "));
    expectParser<C4DIo>(xFourCC("CN4D"));
    expectParser<CFBXIo>(xFourCC("FBX "));
    expectParser<CFBXIo>(xFourCC("DXFB"));
    expectParser<CSkp>(xFourCC("SKET"));
}

void* failAllocation(uint64_t, uint64_t) { return nullptr; }

// Either way the parser stays null. A refused parser block was then told
// by nothing, and the manager reported -2 (no parser for the format) for
// want of memory: the owner now has the out-of-memory code, and the manager
// keeps it.
TEST(TrelmorIOTest, UnknownClassOrFailedAllocationLeavesTheParserNull) {
    C3DIo owner(xFourCC("3DST"), kFileParserLoading);
    InitParserInfo request{&owner, xFourCC("XXXX"), nullptr};
    EXPECT_TRUE(TrelmorIOEntry(1, &request));
    EXPECT_EQ(request.parser, nullptr);
    EXPECT_EQ(owner.GetIoError(), kIoSuccess);

    MemoryCallbacks const saved = memoryCallbackNotify;
    memoryCallbackNotify.allocate = &failAllocation;
    request.fileClass = xFourCC("3DST");
    bool const handled = TrelmorIOEntry(1, &request);
    memoryCallbackNotify = saved;
    EXPECT_TRUE(handled);
    EXPECT_EQ(request.parser, nullptr);
    EXPECT_EQ(owner.GetIoError(), kIoOutOfMemory);

    // Through the manager, with the module's row: the parser block refused.
    CFileExt row;
    row.description = "3D Studio files";
    row.extensions = ".3ds";
    row.fileClass = xFourCC("3DST");
    row.properties = 0x4013;
    row.loader = row.saver = kParserPlugin;
    row.initIoCallback = [](uint32_t mode, void* argument) { return TrelmorIOEntry(int(mode), argument); };
    fileRegisterFile(row);
    for (uint32_t const flags : {0u, uint32_t(kFileParserLoading)}) {
        C3DIo io(xFourCC("3DST"), flags);
        C3DParser* parser = nullptr;
        {
            CountedMemoryRefusal const refusal(1);
            parser = io.InitParser();
        }
        EXPECT_EQ(parser, nullptr) << flags;
        EXPECT_EQ(io.GetIoError(), kIoOutOfMemory) << flags;
        // Made at the next request, which leaves the code alone.
        EXPECT_NE(io.InitParser(), nullptr) << flags;
        EXPECT_EQ(io.GetIoError(), kIoOutOfMemory) << flags;
    }
    fileUnregisterFiles();
}

// A parser's constructor refused memory (its own tables) left the parser's
// block behind: a placement new gives nothing back when the constructor
// throws (608 bytes for each LightWave object a scene loads). Every refusal
// now keeps nothing, for the parser of every class the module makes.
TEST(TrelmorIOTest, ParserRefusedMemoryKeepsNothing) {
    C3DIo owner(xFourCC("3DST"), kFileParserLoading);
    for (ExpectedRow const& row : kExpected) {
        SCOPED_TRACE(row.description);
        ExpectEachRefusalKeepsNothing([&] {
            InitParserInfo request{&owner, row.fileClass, nullptr};
            TrelmorIOEntry(1, &request);
            bool const made = request.parser != nullptr;
            delete request.parser;
            return made;
        });
    }
}

TEST(TrelmorIOTest, OtherModesLeaveTheArgumentAlone) {
    unsigned char bytes[64];
    std::memset(bytes, 0xA5, sizeof bytes);
    unsigned char const before[64] = {};
    (void)before;
    EXPECT_TRUE(TrelmorIOEntry(2, bytes));
    EXPECT_TRUE(TrelmorIOEntry(-1, bytes));
    for (unsigned char b : bytes)
        ASSERT_EQ(b, 0xA5);
}

TEST_F(TrelmorIOModuleTest, CheckLibraryLooksInThePluginsFolderThenTheDefaultPath) {
    EXPECT_FALSE(CheckLibrary("libdummy.so"));
    std::filesystem::copy_file(TRELMOR_IO_MODULE, folder / "libdummy.so");
    EXPECT_TRUE(CheckLibrary("libdummy.so"));
    EXPECT_TRUE(CheckLibrary("libm.so.6"));
    EXPECT_FALSE(CheckLibrary("libnot-there-at-all.so"));
}

TEST_F(TrelmorIOModuleTest, CheckFrameworkFindsOnlyAFolderInThePluginsFolder) {
    EXPECT_FALSE(CheckFramework("Some.framework"));
    writeBytes(folder / "Some.framework", "not a folder");
    EXPECT_FALSE(CheckFramework("Some.framework"));
    std::filesystem::create_directory(folder / "Other.framework");
    EXPECT_TRUE(CheckFramework("Other.framework"));
    // Only the plug-ins folder counts: an absolute folder elsewhere is not found.
    ScratchFolder elsewhere;
    std::filesystem::create_directory(elsewhere / "Away.framework");
    EXPECT_FALSE(CheckFramework("Away.framework"));
}


// A save that fails part way (here at the file-size limit) is reported as a
// failed write, not as a file that cannot be opened, and leaves the file that
// was at the target as it was, with no temporary file beside it: for every
// format the module writes, and for the native file.
TEST_F(TrelmorIOModuleTest, FailedSaveKeepsTheFileThatWasThere) {
    RegisterIOPlugins(kFileKind3D, "");
    C3DScene scene;
    format_testing::AddMesh(scene, nullptr, "sphere", mesh_testing::Sphere(40, 40, 0.0, 1));
    ScratchFolder output;
    rlimit const before = [] {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        return limit;
    }();
    for (char const* extension : {".3ds", ".lwo", ".cob", ".stl", ".ply", ".lxo", ".ma", ".dxf", ".3dif"}) {
        SCOPED_TRACE(extension);
        // The native file's archive throws, which the I/O object reports.
        int32_t const expectedCode = std::strcmp(extension, ".3dif") == 0 ? kIoException : kIoFailed;
        std::string const target = output / (std::string("scene") + extension);
        writeBytes(target, "old");
        C3DIo io(CFileNameSpec(target.c_str()), kFileParserSilent);
        CSceneExportOptions options(0);
        auto const oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool saved = false;
        try {
            saved = io.Save(&scene, &options);
        } catch (...) {
            // The native file's archive throws on a failed write.
            XDeleteThreadException();
        }
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(saved);
        EXPECT_EQ(io.GetIoError(), expectedCode);
        std::string const kept = readBytes(target);
        EXPECT_TRUE(kept == "old") << kept.size() << " bytes in place of the old file";
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(output.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{std::string("scene") + extension});
        std::filesystem::remove(target);
    }
}


// The points of every mesh and patch of the scene where their nodes place
// them at time 0.
std::vector<C3DTPoint<float>> placedPoints(C3DScene& scene) {
    std::vector<C3DTPoint<float>> placed;
    C3DNodePos cursor = scene.GetFirstNode(kObjectPolygon | kObjectPatch, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
        C4x4TMatrix<float> world;
        node->GetNodeTM(0, world, true);
        for (int i = 0; object->GetPointList() && i < object->GetPointList()->GetCount(); ++i) {
            C3DTPoint<float> point = (*object->GetPointList())[i];
            point *= world;
            placed.push_back(point);
        }
    }
    return placed;
}

// Whether every point of one list lies within tolerance of a point of the
// other.
bool samePlaces(std::vector<C3DTPoint<float>> const& a, std::vector<C3DTPoint<float>> const& b,
                float tolerance = 1e-3f) {
    auto const covers = [tolerance](std::vector<C3DTPoint<float>> const& from,
                                    std::vector<C3DTPoint<float>> const& to) {
        return std::all_of(from.begin(), from.end(), [&](C3DTPoint<float> const& p) {
            return std::any_of(to.begin(), to.end(), [&](C3DTPoint<float> const& q) {
                return std::fabs(p.x - q.x) < tolerance && std::fabs(p.y - q.y) < tolerance &&
                       std::fabs(p.z - q.z) < tolerance;
            });
        });
    };
    return covers(a, b) && covers(b, a);
}

// The world points of the scene written to the path and read back.
std::vector<C3DTPoint<float>> placedAfterRoundTrip(C3DScene& scene, std::string const& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    CSceneExportOptions options(0);
    EXPECT_TRUE(io.Save(&scene, &options));
    auto const read = format_testing::ReadThroughManager(path);
    EXPECT_TRUE(read.scene) << read.error;
    return read.scene ? placedPoints(*read.scene) : std::vector<C3DTPoint<float>>();
}

// A mesh under a node that turns and moves it, a node without object or a
// curve (which most formats leave out), is written where that node places
// it by every format that reads back, as its sibling at the root is: files
// written from such a scene placed it as if the node were not there (LXO
// also turned it from Z-up to Y-up), or, below a curve, lost it.
TEST_F(TrelmorIOModuleTest, MeshesUnderNodesWithoutMeshKeepTheirPlace) {
    RegisterIOPlugins(kFileKind3D, "");
    struct Row {
        char const* what;
        C3DBaseObject* (*holder)();
    };
    Row const rows[] = {
        {"no object", [] { return static_cast<C3DBaseObject*>(nullptr); }},
        {"curve", [] { return static_cast<C3DBaseObject*>(mesh_testing::MakeCurve({{0, 0, 0}, {1, 0, 0}})); }},
    };
    ScratchFolder output;
    for (Row const& row : rows) {
        C3DScene scene;
        format_testing::AddMesh(scene, nullptr, "Alone", mesh_testing::Cube());
        C3DSceneNode* const mover = format_testing::AddObject(scene, nullptr, "Mover", row.holder());
        C4x4TMatrix<float> matrix;
        matrix.InitRotation(0.5, 0, 0, 1);
        matrix.SetTranslation(10, 0, 0);
        static_cast<C3DMatrixKey*>(mover->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
        mover->KeyframesChanged(kKeyMatrix);
        C3DSceneNode* const held = format_testing::AddMesh(scene, mover, "Held", mesh_testing::Cube());
        matrix.SetIdentity();
        matrix.SetTranslation(0, 5, 0);
        static_cast<C3DMatrixKey*>(held->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
        held->KeyframesChanged(kKeyMatrix);
        std::vector<C3DTPoint<float>> const expected = placedPoints(scene);
        ASSERT_EQ(expected.size(), 16u);

        for (char const* extension : {".3ds", ".lxo", ".lwo", ".cob", ".dxf", ".stl", ".obj", ".3dif"}) {
            SCOPED_TRACE(std::string(row.what) + " " + extension);
            std::string const path = output / (std::string("scene") + extension);
            EXPECT_TRUE(samePlaces(placedAfterRoundTrip(scene, path), expected));
        }
    }
}

// Transforms close to the identity are real placements: a 3 mm move of a part
// modelled in metres, a 0.2 degree turn, a scale of 1.004, and with them a
// mirror and a shear (a rotated node under a parent scaled along one axis).
// Every format that reads back puts the points where the scene had them, to
// 1e-5 (LXO 5e-5): transforms within 0.005 of the identity per element were skipped as
// "no transform" and the points written where the node did not place them.
TEST_F(TrelmorIOModuleTest, SmallTransformsKeepTheirPlace) {
    RegisterIOPlugins(kFileKind3D, "");
    auto const turn = [](double degrees) {
        C4x4TMatrix<float> m;
        m.InitRotation(degrees * 3.14159265358979 / 180.0, 0.3, 0.4, 1);
        return m;
    };
    auto const scale = [](double x, double y, double z) {
        C4x4TMatrix<float> m;
        m.PostScale(x, y, z);
        return m;
    };
    auto const move = [](float x, float y, float z) {
        C4x4TMatrix<float> m;
        m.SetTranslation(x, y, z);
        return m;
    };
    struct Row {
        char const* what;
        C4x4TMatrix<float> parent;  // of a node without object above the mesh
        C4x4TMatrix<float> node;
        // Formats whose nodes carry translation, rotation and scale alone
        // cannot hold the shear.
        bool shear;
    };
    Row const rows[] = {
        {"3 mm move", C4x4TMatrix<float>(), move(0.003f, -0.002f, 0.001f), false},
        {"0.2 degree turn", C4x4TMatrix<float>(), turn(0.2), false},
        {"scale 1.004", C4x4TMatrix<float>(), scale(1.004, 1.004, 1.004), false},
        {"small moves under a small turn", turn(0.2), move(0.003f, 0, 0) * scale(0.997, 1.002, 1), false},
        {"mirror", C4x4TMatrix<float>(), move(0.5f, 0, 0) * scale(-1, 1, 1), false},
        {"shear", scale(2, 1, 1), turn(30), true},
    };
    ScratchFolder output;
    for (Row const& row : rows) {
        C3DScene scene;
        C3DSceneNode* const parent = format_testing::AddObject(scene, nullptr, "Parent", nullptr);
        static_cast<C3DMatrixKey*>(parent->CreateKey(0, kKeyMatrix, 0))->SetMatrix(row.parent);
        parent->KeyframesChanged(kKeyMatrix);
        C3DSceneNode* const part = format_testing::AddMesh(scene, parent, "Part", mesh_testing::Cube());
        static_cast<C3DMatrixKey*>(part->CreateKey(0, kKeyMatrix, 0))->SetMatrix(row.node);
        part->KeyframesChanged(kKeyMatrix);
        std::vector<C3DTPoint<float>> const expected = placedPoints(scene);
        ASSERT_EQ(expected.size(), 8u);

        for (char const* extension : {".3ds", ".lxo", ".lwo", ".cob", ".dxf", ".stl", ".obj", ".3dif"}) {
            if (row.shear && std::string(extension) == ".lxo")
                continue;
            SCOPED_TRACE(std::string(row.what) + " " + extension);
            std::string const path = output / (std::string("scene") + extension);
            // LXO stores angles taken from the float matrix after its Y-up
            // quarter turn about X, close to where heading and bank part.
            bool const angles = std::string(extension) == ".lxo";
            EXPECT_TRUE(samePlaces(placedAfterRoundTrip(scene, path), expected, angles ? 5e-5f : 1e-5f));
        }
    }
}

}  // namespace
}  // namespace kelvane
