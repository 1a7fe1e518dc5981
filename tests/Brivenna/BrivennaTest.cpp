// brivenna run as a process: info counts of the corpus OBJ files, convert
// then info agreeing, reduce halving the faces, a point budget going to the
// meshes the output holds, reduce to a distance staying
// within it (measured on both files as an outside reader sees them), bad input and bad arguments
// giving one line on stderr, a non-zero exit and no output, the progress
// bar's line on a terminal ended before what follows, Ctrl-C during a
// reduction writing nothing, during info printing no counts and during a
// read stopping it, serve going on when the reader of its log
// has gone, and no texture copied out of a folder a native file names.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DynamicExchangeSocket.h"
#include "3DModule/FaceList.h"
#include "3DModule/GeomCompare.h"
#include "3DModule/IO/3DIF/3DIFIo.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/MeshFixtures.h"
#include "ArchiveTestTools.h"
#include "Pallisk/DataExchanger.h"
#include "RawSocketPeer.h"
#include "ScratchFolder.h"
#include "Trelmor/Trelmor/SceneFixtures.h"
#include "WaitUntil.h"

extern char** environ;

namespace {

std::string const kCorpus = TRELMOR_CORPUS_DIR "/obj/";

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts brivenna with stdout and stderr opened on the given paths (with
// the given open flags); the process id.
pid_t Spawn(std::vector<std::string> const& args, std::string const& out, int outFlags, std::string const& err,
            int errFlags, std::string const& program = BRIVENNA_PROGRAM) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), outFlags, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), errFlags, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Starts brivenna with its output in files of the folder; the process id.
pid_t Start(ScratchFolder const& folder, std::vector<std::string> const& args) {
    int const flags = O_WRONLY | O_CREAT | O_TRUNC;
    return Spawn(args, folder / "stdout.txt", flags, folder / "stderr.txt", flags);
}

Outcome Wait(ScratchFolder const& folder, pid_t pid) {
    Outcome outcome;
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    outcome.out = readBytes(folder / "stdout.txt");
    outcome.err = readBytes(folder / "stderr.txt");
    return outcome;
}

Outcome RunBrivenna(ScratchFolder const& folder, std::vector<std::string> const& args) {
    return Wait(folder, Start(folder, args));
}

// The "name value" lines of info.
std::map<std::string, long> Counts(std::string const& text) {
    std::map<std::string, long> counts;
    std::istringstream in(text);
    std::string name;
    long value = 0;
    while (in >> name >> value)
        counts[name] = value;
    return counts;
}

std::map<std::string, long> Info(ScratchFolder const& folder, std::string const& file) {
    Outcome const outcome = RunBrivenna(folder, {"info", file});
    EXPECT_EQ(outcome.exitCode, 0) << file << ": " << outcome.err;
    return Counts(outcome.out);
}

bool Exists(std::string const& path) { return std::filesystem::exists(path); }

// Whether the process has its own SIGINT handler (the SigCgt mask of /proc).
bool CatchesInterrupt(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1u;
    return false;
}

// No temporary folder or file left beside the output.
int LeftOvers(ScratchFolder const& folder) {
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path()))
        count += entry.path().filename().string().rfind(".brivenna-", 0) == 0;
    return count;
}

bool CorpusPresent() { return Exists(kCorpus + "spot.obj"); }

// A UV sphere of rings x segments x 2 triangles as OBJ text.
std::string SphereObj(int rings, int segments) {
    std::string obj;
    obj.reserve(40u << 20);
    char line[96];
    double const pi = 3.14159265358979323846;
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s < segments; ++s) {
            double const theta = pi * r / rings, phi = 2.0 * pi * s / segments;
            std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", std::sin(theta) * std::cos(phi),
                          std::sin(theta) * std::sin(phi), std::cos(theta));
            obj += line;
        }
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            int const a = r * segments + s + 1, b = r * segments + (s + 1) % segments + 1;
            std::snprintf(line, sizeof line, "f %d %d %d\nf %d %d %d\n", a, a + segments, b + segments, a,
                          b + segments, b);
            obj += line;
        }
    return obj;
}

TEST(BrivennaTest, InfoPrintsTheCorpusCounts) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    struct Row {
        char const* file;
        long nodes, objects, points, faces, materials;
    };
    Row const rows[] = {
        {"spot.obj", 1, 1, 2930, 5856, 1},
        {"spider.obj", 19, 19, 762, 1368, 4},
        {"WusonOBJ.obj", 1, 1, 2117, 3732, 1},
    };
    for (Row const& row : rows) {
        std::map<std::string, long> const counts = Info(folder, kCorpus + row.file);
        EXPECT_EQ(counts, (std::map<std::string, long>{{"nodes", row.nodes},
                                                         {"objects", row.objects},
                                                         {"points", row.points},
                                                         {"faces", row.faces},
                                                         {"materials", row.materials}}))
            << row.file;
    }
}

TEST(BrivennaTest, ConvertThenInfoAgree) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    for (char const* file : {"spot.obj", "spider.obj", "WusonOBJ.obj"}) {
        std::map<std::string, long> const source = Info(folder, kCorpus + file);
        for (char const* extension : {".obj", ".3dif"}) {
            std::string const out = folder / (std::string("copy") + extension);
            Outcome const converted = RunBrivenna(folder, {"convert", kCorpus + file, out});
            ASSERT_EQ(converted.exitCode, 0) << file << extension << ": " << converted.err;
            EXPECT_EQ(Info(folder, out), source) << file << extension;
        }
    }
    EXPECT_EQ(LeftOvers(folder), 0);
}

TEST(BrivennaTest, ReduceHalvesTheFaces) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    std::string const source = kCorpus + "spot.obj";
    std::string const before = readBytes(source);
    Outcome const reduced = RunBrivenna(folder, {"reduce", source, folder / "half.obj", "--ratio", "0.5"});
    ASSERT_EQ(reduced.exitCode, 0) << reduced.err;
    EXPECT_TRUE(reduced.out.empty());
    std::map<std::string, long> const counts = Info(folder, folder / "half.obj");
    EXPECT_LE(std::abs(counts.at("faces") - 5856 / 2), 1);
    EXPECT_EQ(counts.at("materials"), 1);
    EXPECT_TRUE(Exists(folder / "half.mtl"));
    EXPECT_EQ(readBytes(source), before);

    // A point budget spread over the objects.
    Outcome const byPoints = RunBrivenna(folder, {"reduce", kCorpus + "spider.obj", folder / "few.obj", "--points", "400"});
    ASSERT_EQ(byPoints.exitCode, 0) << byPoints.err;
    std::map<std::string, long> const few = Info(folder, folder / "few.obj");
    EXPECT_LT(few.at("points"), 762);
    EXPECT_LT(few.at("faces"), 1368);
    EXPECT_EQ(LeftOvers(folder), 0);
}

// Saves the scene as a native scene file, then releases it.
bool SaveNativeAndRelease(kelvane::C3DScene* scene, std::string const& path) {
    bool saved = false;
    {
        kelvane::C3DIo io(kelvane::kFileClass3DIF, 0);
        if (auto* const parser = dynamic_cast<kelvane::C3DIFIo*>(io.InitParser()))
            saved = parser->SaveFile(path.c_str(), scene);
    }
    kelvane::DeleteMe(static_cast<kelvane::CInstanciatedObject*>(scene));
    return saved;
}

// A point budget is spread over the meshes the output holds: the writers
// leave out a hidden mesh with everything below it, so those take no share
// (they took half of it, and the file held half the points asked for). A hidden
// node without geometry leaves its children in the file.
TEST(BrivennaTest, PointBudgetGoesToTheWrittenMeshes) {
    using kelvane::C3DSceneNode;
    auto sphere = [](float dx) {
        return new C3DSceneNode(kelvane::mesh_testing::MakeObject(kelvane::mesh_testing::ClosedSphere(12, 12, dx)));
    };
    ScratchFolder folder;
    struct Row {
        char const* name;
        bool hiddenMesh;    // the second mesh's own node is hidden
        bool parentMesh;    // its parent holds a third mesh, else nothing
        bool hiddenParent;  // that parent is hidden
        long nodes;         // nodes written
    };
    Row const rows[] = {
        {"hidden mesh", true, false, false, 1},
        {"mesh below a hidden mesh", false, true, true, 1},
        {"mesh below a hidden empty node", false, false, true, 2},
    };
    for (Row const& row : rows) {
        kelvane::C3DScene* const scene = kelvane::C3DScene::Create();
        scene->AddNode(nullptr, sphere(0.0f), true);
        C3DSceneNode* const parent = row.parentMesh ? sphere(6.0f) : C3DSceneNode::Create();
        parent->SetFlag(kelvane::kNodeHidden, row.hiddenParent);
        scene->AddNode(nullptr, parent, true);
        C3DSceneNode* const second = sphere(3.0f);
        second->SetFlag(kelvane::kNodeHidden, row.hiddenMesh);
        scene->AddNode(parent, second, true);
        std::string const in = folder / "in.3dif";
        ASSERT_TRUE(SaveNativeAndRelease(scene, in)) << row.name;

        Outcome const reduced = RunBrivenna(folder, {"reduce", in, folder / "out.obj", "--points", "100"});
        ASSERT_EQ(reduced.exitCode, 0) << row.name << ": " << reduced.err;
        std::map<std::string, long> const counts = Info(folder, folder / "out.obj");
        EXPECT_EQ(counts.at("nodes"), row.nodes) << row.name;
        EXPECT_LE(std::abs(counts.at("points") - 100), 2) << row.name;
    }
    EXPECT_EQ(LeftOvers(folder), 0);
}

// Every face of an OBJ file as an outside reader sees it, cut into triangles.
kelvane::C3DObject* ReadTriangles(std::string const& path) {
    tinyobj::ObjReaderConfig config;
    config.triangulate = true;
    tinyobj::ObjReader reader;
    EXPECT_TRUE(reader.ParseFromFile(path, config)) << reader.Error();
    kelvane::mesh_testing::Mesh mesh;
    std::vector<float> const& v = reader.GetAttrib().vertices;
    for (size_t i = 0; i + 2 < v.size(); i += 3)
        mesh.points.emplace_back(v[i], v[i + 1], v[i + 2]);
    for (tinyobj::shape_t const& shape : reader.GetShapes())
        for (size_t f = 0; f < shape.mesh.indices.size() / 3; ++f)
            mesh.faces.push_back({shape.mesh.indices[3 * f].vertex_index, shape.mesh.indices[3 * f + 1].vertex_index,
                                  shape.mesh.indices[3 * f + 2].vertex_index});
    return kelvane::mesh_testing::MakeObject(mesh);
}

TEST(BrivennaTest, FacesWithoutAMaterialKeepTheDefaultOne) {
    // In a fresh process the file's first material is the first one made:
    // it must not take the default material's place.
    ScratchFolder folder;
    writeBytes(folder / "in.mtl", "newmtl blue\nKd 0 0 1\n");
    writeBytes(folder / "in.obj",
               "mtllib in.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
               "f 1 2 3\n"                  // before any usemtl
               "usemtl not_in_the_library\nf 1 3 4\n"
               "usemtl blue\nf 2 3 4\n");
    std::string const out = folder / "out.obj";
    Outcome const converted = RunBrivenna(folder, {"convert", folder / "in.obj", out});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;

    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromFile(out, tinyobj::ObjReaderConfig())) << reader.Error();
    // The reader takes a name up to its first blank, so "Default Material"
    // faces come out without one: only the last face may be blue.
    std::vector<std::string> faceMaterials;
    for (tinyobj::shape_t const& shape : reader.GetShapes())
        for (int id : shape.mesh.material_ids)
            faceMaterials.push_back(id < 0 ? "none" : reader.GetMaterials()[size_t(id)].name);
    ASSERT_EQ(faceMaterials.size(), 3u);
    EXPECT_EQ(std::count(faceMaterials.begin(), faceMaterials.end(), "blue"), 1) << faceMaterials[0];
}

TEST(BrivennaTest, TextureReferencesResolveFromWhereTheOutputEnds) {
    // The output is written in a temporary folder first: texture paths in
    // it must still be relative to the folder it is moved into.
    ScratchFolder folder;
    writeBytes(folder / "in.mtl", "newmtl painted\nKd 1 1 1\nmap_Kd tex.png\n");
    writeBytes(folder / "in.obj", "mtllib in.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\n"
                                  "usemtl painted\nf 1/1 2/2 3/3\n");
    writeBytes(folder / "tex.png", "not really a picture");
    std::filesystem::create_directories(folder / "sub");
    for (std::string const& out : {folder / "out.obj", folder / "sub/out.obj", folder / "sub/../up.obj"}) {
        Outcome const converted = RunBrivenna(folder, {"convert", folder / "in.obj", out});
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        tinyobj::ObjReader reader;
        ASSERT_TRUE(reader.ParseFromFile(out, tinyobj::ObjReaderConfig())) << reader.Error();
        ASSERT_EQ(reader.GetMaterials().size(), 1u) << out;
        std::string const texture = reader.GetMaterials()[0].diffuse_texname;
        std::filesystem::path const resolved = std::filesystem::path(out).parent_path() / texture;
        std::error_code error;
        EXPECT_TRUE(std::filesystem::equivalent(resolved, folder / "tex.png", error)) << out << ": " << texture;
    }
}

// A texture copied beside a 3DS file takes a cut name; the input's own
// texture already lying there under that name is not replaced when the
// written files are moved into place.
TEST(BrivennaTest, ACutTextureNameLeavesTheTextureBesideTheOutput) {
    ScratchFolder folder;
    std::filesystem::create_directories(folder / "sub");
    writeBytes(folder / "in.mtl", "newmtl blue\nKd 0 0 1\nmap_Kd longtext.png\n"
                                  "newmtl red\nKd 1 0 0\nmap_Kd sub/longtexturename1.png\n");
    writeBytes(folder / "in.obj", "mtllib in.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\n"
                                  "usemtl blue\nf 1/1 2/2 3/3\nusemtl red\nf 1/1 3/3 4/1\n");
    writeBytes(folder / "longtext.png", "blue");
    writeBytes(folder / "sub/longtexturename1.png", "red");
    Outcome const converted = RunBrivenna(folder, {"convert", folder / "in.obj", folder / "out.3ds"});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    EXPECT_EQ(readBytes(folder / "longtext.png"), "blue");
    EXPECT_EQ(readBytes(folder / "sub/longtexturename1.png"), "red");
}

// Folders whose names differ only in letter case are two folders here: a
// texture in art/ is not named from ART/ as if it were beside the output.
TEST(BrivennaTest, TextureReferencesKeepTheLetterCaseOfTheirFolders) {
    ScratchFolder folder;
    std::filesystem::create_directories(folder / "art");
    std::filesystem::create_directories(folder / "ART");
    writeBytes(folder / "art/in.mtl", "newmtl painted\nKd 1 1 1\nmap_Kd tex.png\n");
    writeBytes(folder / "art/in.obj", "mtllib in.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\n"
                                      "usemtl painted\nf 1/1 2/2 3/3\n");
    writeBytes(folder / "art/tex.png", "not really a picture");
    std::string const out = folder / "ART/out.obj";
    Outcome const converted = RunBrivenna(folder, {"convert", folder / "art/in.obj", out});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromFile(out, tinyobj::ObjReaderConfig())) << reader.Error();
    ASSERT_EQ(reader.GetMaterials().size(), 1u);
    std::string const texture = reader.GetMaterials()[0].diffuse_texname;
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(out).parent_path() / texture, folder / "art/tex.png",
                                            error))
        << texture;
}

TEST(BrivennaTest, ReduceToADistanceStaysWithinIt) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    for (std::string const file : {"spot.obj", "spider.obj"}) {
        std::string const source = kCorpus + file;
        Outcome const reduced = RunBrivenna(folder, {"reduce", source, folder / file, "--hausdorff", "0.002"});
        ASSERT_EQ(reduced.exitCode, 0) << file << ": " << reduced.err;
        kelvane::C3DObject* before = ReadTriangles(source);
        kelvane::C3DObject* after = ReadTriangles(folder / file);
        EXPECT_LT(after->GetFaceList()->GetSize(), before->GetFaceList()->GetSize()) << file;
        double const d = kelvane::GeomCompare(before, after, kelvane::kMeshCompareHausdorff, 1.0, 0x20007);
        EXPECT_LT(d, 0.002) << file;
        kelvane::DeleteMe(before);
        kelvane::DeleteMe(after);
    }
    Outcome const bad = RunBrivenna(folder, {"reduce", kCorpus + "spot.obj", folder / "o.obj", "--hausdorff", "0"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(LeftOvers(folder), 0);
}

// A file with nothing to reduce (a curve alone) is written as it is by a
// reduction to a distance, as by one to a ratio: it failed with "no mesh
// could be reduced" and wrote nothing.
TEST(BrivennaTest, AFileWithoutMeshesIsWrittenAsItIs) {
    ScratchFolder folder;
    kelvane::C3DScene* const scene = kelvane::C3DScene::Create();
    auto* const curve = kelvane::mesh_testing::MakeCurve({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}});
    scene->AddNode(nullptr, new kelvane::C3DSceneNode(curve), true);
    std::string const in = folder / "curve.3dif";
    ASSERT_TRUE(SaveNativeAndRelease(scene, in));
    std::map<std::string, long> const source = Info(folder, in);
    ASSERT_EQ(source.at("points"), 4);
    for (std::vector<std::string> const& option : {std::vector<std::string>{"--ratio", "0.5"}, {"--hausdorff", "0.01"}}) {
        std::string const out = folder / "out.3dif";
        Outcome const reduced = RunBrivenna(folder, {"reduce", in, out, option[0], option[1]});
        EXPECT_EQ(reduced.exitCode, 0) << option[0] << ": " << reduced.err;
        EXPECT_EQ(reduced.err, "") << option[0];
        if (Exists(out))
            EXPECT_EQ(Info(folder, out), source) << option[0];
        else
            ADD_FAILURE() << option[0] << ": nothing written";
        std::remove(out.c_str());
    }
    EXPECT_EQ(LeftOvers(folder), 0);
}

TEST(BrivennaTest, BadInputGivesOneLineAndNoOutput) {
    ScratchFolder folder;
    std::mt19937 random(7);
    std::string garbage(5000, '\0');
    for (char& c : garbage)
        c = static_cast<char>(random());
    std::string const spot = CorpusPresent() ? readBytes(kCorpus + "spot.obj") : std::string("v 0 0 0\n");
    // A native scene file cut short: its reader throws where the archive ends.
    writeBytes(folder / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ASSERT_EQ(RunBrivenna(folder, {"convert", folder / "tri.obj", folder / "whole.3dif"}).exitCode, 0);
    std::string const native = readBytes(folder / "whole.3dif");
    std::remove((folder / "tri.obj").c_str());
    std::remove((folder / "whole.3dif").c_str());
    struct Row {
        char const* name;
        std::string bytes;
        bool create;
        char const* says = "";  // part of the message, when it matters
    };
    Row const rows[] = {
        {"missing.obj", "", false},
        {"empty.obj", "", true},
        {"truncated.obj", spot.substr(0, 3000), true},
        {"garbage.obj", garbage, true},
        {"unknown.xyz", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", true},
        {"empty.3dif", "", true},
        {"truncated.3dif", native.substr(0, native.size() / 2), true},
        // Forms whose reader gives up without a code of its own.
        {"text.cob", "Caligari V00.01ALH             \nPolH V0.08 Id 1 Parent 0 Size 00000000\n", true,
         "no reader here takes this form"},
        {"scene.dae", "<?xml version=\"1.0\"?>\n<COLLADA></COLLADA>\n", true, "no reader here takes this form"},
        {"folder.cob", "", false, "Is a directory"},
        {"folder.obj", "", false, "Is a directory"},
    };
    std::filesystem::create_directory(folder / "folder.cob");
    std::filesystem::create_directory(folder / "folder.obj");
    for (Row const& row : rows) {
        std::string const in = folder / row.name;
        if (row.create)
            writeBytes(in, row.bytes);
        for (std::vector<std::string> const& args : std::vector<std::vector<std::string>>{
                 {"info", in}, {"convert", in, folder / "out.obj"}, {"reduce", in, folder / "out.obj", "--ratio", "0.5"}}) {
            Outcome const outcome = RunBrivenna(folder, args);
            EXPECT_NE(outcome.exitCode, 0) << row.name << " " << args[0];
            EXPECT_EQ(outcome.err.rfind("brivenna: ", 0), 0u) << outcome.err;
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
            EXPECT_NE(outcome.err.find(row.says), std::string::npos) << outcome.err;
            EXPECT_FALSE(Exists(folder / "out.obj")) << row.name;
            EXPECT_FALSE(Exists(folder / "out.mtl")) << row.name;
        }
        if (row.create) {
            EXPECT_EQ(readBytes(in), row.bytes) << row.name;
        }
    }
    EXPECT_EQ(LeftOvers(folder), 0);
}

TEST(BrivennaTest, BadArgumentsAndUnwritableOutputFail) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    std::string const spot = kCorpus + "spot.obj";
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        char const* says = "";  // part of the message, when it matters
    };
    Row const rows[] = {
        {{}, 2},
        {{"reduce", spot, folder / "o.obj"}, 2},
        {{"reduce", spot, folder / "o.obj", "--ratio", "abc"}, 2},
        {{"reduce", spot, folder / "o.obj", "--ratio", "1.5"}, 2},
        {{"reduce", spot, folder / "o.obj", "--points", "-3"}, 2, "--points must not be negative"},
        // Not a number: no range test can say what is wrong with it.
        {{"reduce", spot, folder / "o.obj", "--points", "nan"}, 2, "bad value for --points: nan"},
        {{"reduce", spot, folder / "o.obj", "--points", "-NAN"}, 2, "bad value for --points: -NAN"},
        {{"reduce", spot, folder / "o.obj", "--ratio", "nan"}, 2, "bad value for --ratio: nan"},
        {{"reduce", spot, folder / "o.obj", "--hausdorff", "nan(1)"}, 2, "bad value for --hausdorff: nan(1)"},
        {{"reduce", spot, folder / "o.obj", "--faces", "3"}, 2},
        {{"frobnicate", spot}, 2},
        {{"convert", spot, folder / "no/such/folder/o.obj"}, 1},
        {{"serve", "--port"}, 2},
        {{"serve", "--port", "0"}, 2},
        {{"serve", "--port", "65536"}, 2},
        {{"serve", "--port", "80.5"}, 2},
        {{"serve", "4768"}, 2},
    };
    for (Row const& row : rows) {
        Outcome const outcome = RunBrivenna(folder, row.args);
        EXPECT_EQ(outcome.exitCode, row.exitCode) << (row.args.empty() ? "" : row.args[0]) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("brivenna: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(row.says), std::string::npos) << outcome.err;
        EXPECT_FALSE(Exists(folder / "o.obj"));
    }
}

// An error names paths and values as typed, and those may hold control
// characters: a line end split the error into two lines, an escape sequence
// acted on the terminal. They are written as escapes on the one line.
TEST(BrivennaTest, ControlCharactersInAnErrorAreEscaped) {
    ScratchFolder folder;
    writeBytes(folder / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    writeBytes(folder / "empty\n.obj", "");
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    Row const rows[] = {
        {{"info", folder / "no\nsuch\x1b[2J\t.obj"},
         "brivenna: cannot read " + folder / "no\\nsuch\\x1B[2J\\t.obj: No such file or directory\n"},
        {{"convert", folder / "empty\n.obj", folder / "out.obj"},
         "brivenna: cannot read " + folder / "empty\\n.obj: the file holds no mesh, curve or patch\n"},
        {{"convert", folder / "tri.obj", folder / "no\rfolder/out.obj"},
         "brivenna: cannot write in " + folder / "no\\rfolder: No such file or directory\n"},
        {{"reduce", folder / "tri.obj", folder / "out.obj", "--ratio", "0.5\n1"},
         "brivenna: bad value for --ratio: 0.5\\n1\n"},
    };
    for (Row const& row : rows) {
        Outcome const outcome = RunBrivenna(folder, row.args);
        EXPECT_NE(outcome.exitCode, 0) << row.err;
        EXPECT_EQ(outcome.err, row.err);
    }
    EXPECT_FALSE(Exists(folder / "out.obj"));
}

// Runs brivenna with its stderr on a terminal (a pseudo-terminal whose other
// side is read here, where the terminal turns each line end into "\r\n");
// everything the program drew there, and its exit code (kNoTerminal when
// the system gives no pseudo-terminal).
constexpr int kNoTerminal = -2;

Outcome RunOnTerminal(std::vector<std::string> const& args) {
    Outcome outcome;
    int const master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        outcome.exitCode = kNoTerminal;
        return outcome;
    }
    pid_t const pid = Spawn(args, "/dev/null", O_WRONLY, ptsname(master), O_RDWR | O_NOCTTY);
    // Read until the program's side closes (EIO), so the buffer never fills.
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(master, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            outcome.err.append(buffer, static_cast<size_t>(got));
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    close(master);
    return outcome;
}

// On a terminal the progress bar's line is ended once the reduction is
// over, so what comes after (the shell's prompt, an error) starts a line of
// its own; a run whose bar reached 100% before its end left the line open.
TEST(BrivennaTest, ProgressBarLineEndsBeforeWhatFollows) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string tail;  // how the terminal's text ends
    };
    Row const rows[] = {
        {{"reduce", kCorpus + "spot.obj", folder / "a.obj", "--ratio", "0.5"}, 0, "100%\r\n"},
        {{"reduce", kCorpus + "spider.obj", folder / "b.obj", "--points", "300"}, 0, "100%\r\n"},
        {{"reduce", kCorpus + "spider.obj", folder / "c.obj", "--hausdorff", "0.01"}, 0, "100%\r\n"},
        {{"reduce", kCorpus + "spot.obj", folder / "no/such/folder/d.obj", "--ratio", "0.5"}, 1,
         "100%\r\nbrivenna: cannot write in " + folder / "no/such/folder" + ": No such file or directory\r\n"},
    };
    for (Row const& row : rows) {
        Outcome const outcome = RunOnTerminal(row.args);
        if (outcome.exitCode == kNoTerminal)
            GTEST_SKIP() << "no pseudo-terminal";
        EXPECT_EQ(outcome.exitCode, row.exitCode) << row.args[4] << ": " << outcome.err;
        EXPECT_EQ(outcome.err.rfind("\rreducing [", 0), 0u) << outcome.err;
        ASSERT_GE(outcome.err.size(), row.tail.size()) << outcome.err;
        EXPECT_EQ(outcome.err.substr(outcome.err.size() - row.tail.size()), row.tail) << outcome.err;
        // One line end: every run of the command redraws the same line.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), row.exitCode == 0 ? 1 : 2) << outcome.err;
    }
    EXPECT_EQ(LeftOvers(folder), 0);
}

// Started through a link in another folder (an install by `ln -s` into a
// folder on PATH), brivenna still reads and writes the plug-in's formats;
// it looked for the plug-in beside the link and took STL for unknown.
TEST(BrivennaTest, StartedThroughALinkKeepsThePluginFormats) {
    ScratchFolder folder;
    std::filesystem::create_symlink(BRIVENNA_PROGRAM, folder / "brivenna");
    writeBytes(folder / "tri.stl", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                   "vertex 0 1 0\nendloop\nendfacet\nendsolid t\n");
    int const flags = O_WRONLY | O_CREAT | O_TRUNC;
    std::vector<std::vector<std::string>> const runs = {{"info", folder / "tri.stl"},
                                                       {"convert", folder / "tri.stl", folder / "out.3ds"}};
    for (std::vector<std::string> const& args : runs) {
        pid_t const pid = Spawn(args, folder / "stdout.txt", flags, folder / "stderr.txt", flags, folder / "brivenna");
        Outcome const outcome = Wait(folder, pid);
        EXPECT_EQ(outcome.exitCode, 0) << args[0] << ": " << outcome.err;
    }
    EXPECT_TRUE(Exists(folder / "out.3ds"));
}

// A 3D Studio mesh holds at most 65,535 points and 65,535 triangles: a
// larger one is left out of the file while the others are written. The run
// said nothing and ended well, so the copy passed for a whole one.
TEST(BrivennaTest, AMeshLeftOutOfTheFileIsSaid) {
    ScratchFolder folder;
    // A grid of quads, side x side, as an OBJ object.
    auto grid = [](char const* name, int side, int firstPoint) {
        std::string obj = std::string("o ") + name + "\n";
        for (int i = 0; i <= side; ++i)
            for (int j = 0; j <= side; ++j)
                obj += "v " + std::to_string(i) + " " + std::to_string(j) + " 0\n";
        for (int i = 0; i < side; ++i)
            for (int j = 0; j < side; ++j) {
                int const a = firstPoint + i * (side + 1) + j;
                obj += "f " + std::to_string(a) + " " + std::to_string(a + side + 1) + " " +
                       std::to_string(a + side + 2) + " " + std::to_string(a + 1) + "\n";
            }
        return obj;
    };
    struct Row {
        char const* what;
        int side;  // of the large grid
    };
    Row const rows[] = {
        {"more points than the format holds (66,049)", 256},
        {"few enough points and faces, but 80,000 triangles", 200},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        writeBytes(folder / "in.obj", grid("small", 1, 1) + grid("large", row.side, 5));
        Outcome const converted = RunBrivenna(folder, {"convert", folder / "in.obj", folder / "out.3ds"});
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        EXPECT_EQ(converted.err.rfind("brivenna: warning: ", 0), 0u) << converted.err;
        EXPECT_NE(converted.err.find("large"), std::string::npos) << converted.err;
        EXPECT_EQ(std::count(converted.err.begin(), converted.err.end(), '\n'), 1) << converted.err;
        EXPECT_EQ(Info(folder, folder / "out.3ds")["faces"], 2) << "the small grid's two triangles";
    }
    // A mesh that fits says nothing.
    writeBytes(folder / "in.obj", grid("small", 1, 1));
    Outcome const fits = RunBrivenna(folder, {"convert", folder / "in.obj", folder / "out.3ds"});
    EXPECT_EQ(fits.exitCode, 0);
    EXPECT_EQ(fits.err, "");
}

// What a reader logs as a warning about a file it still read (a face naming
// a point the file lacks, UVs that do not fit their mesh) is said on stderr
// by every command that reads, once per text with its count, while the exit
// code and the counts on stdout stay as they were: the run printed nothing,
// so a damaged file passed for a whole one.
TEST(BrivennaTest, ReaderWarningsAreSaid) {
    ScratchFolder folder;
    std::string const quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n";
    // A 3D Studio triangle with two UV pairs for its three points: chunks of
    // a u16 id, a u32 length counting the header, and the body; numbers
    // little-endian.
    auto bytes = [](std::vector<uint32_t> const& words, size_t size) {
        std::string out;
        for (uint32_t word : words)
            for (size_t i = 0; i < size; ++i)
                out += char(word >> (8 * i));
        return out;
    };
    auto chunk = [&](uint16_t id, std::string const& body) {
        return bytes({id}, 2) + bytes({uint32_t(body.size() + 6)}, 4) + body;
    };
    uint32_t const one = 0x3F800000;  // 1.0f
    std::string const mesh = chunk(0x4110, bytes({3}, 2) + bytes({0, 0, 0, one, 0, 0, 0, one, 0}, 4)) +
                             chunk(0x4140, bytes({2}, 2) + bytes({0, 0, one, 0}, 4)) +
                             chunk(0x4120, bytes({1, 0, 1, 2, 0}, 2));
    std::string const uvMismatch =
        chunk(0x4D4D, chunk(0x3D3D, chunk(0x4000, std::string("Plate", 6) + chunk(0x4100, mesh))));
    struct Row {
        char const* name;
        std::string bytes;
        char const* says;  // part of the one warning line; none for ""
        long faces;
    };
    Row const rows[] = {
        {"whole.obj", quad, "", 2},
        {"bad-index.obj", quad + "f 1 2 9\nf 2 3 10\n", "the file does not hold and was left incomplete. (2 times)", 2},
        {"uv-mismatch.3ds", uvMismatch, "The UV coordinates of Plate do not match", 1},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const in = folder / row.name;
        writeBytes(in, row.bytes);
        for (std::vector<std::string> const& args : std::vector<std::vector<std::string>>{
                 {"info", in}, {"convert", in, folder / "out.stl"}, {"reduce", in, folder / "out.stl", "--ratio", "1"}}) {
            Outcome const outcome = RunBrivenna(folder, args);
            EXPECT_EQ(outcome.exitCode, 0) << args[0] << ": " << outcome.err;
            if (*row.says == '\0') {
                EXPECT_EQ(outcome.err, "") << args[0];
            } else {
                EXPECT_EQ(outcome.err.rfind("brivenna: warning: ", 0), 0u) << args[0] << ": " << outcome.err;
                EXPECT_NE(outcome.err.find(row.says), std::string::npos) << args[0] << ": " << outcome.err;
                EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << args[0] << ": " << outcome.err;
            }
            if (args[0] == "info")
                EXPECT_EQ(Counts(outcome.out)["faces"], row.faces) << outcome.out;
            else
                EXPECT_EQ(outcome.out, "") << args[0];
        }
    }
}

// An output that names a folder fails before anything is written: the
// material library the OBJ names would otherwise be left beside it.
TEST(BrivennaTest, OutputNamingAFolderWritesNothing) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    std::filesystem::create_directory(folder / "out.obj");
    Outcome const outcome = RunBrivenna(folder, {"convert", kCorpus + "spot.obj", folder / "out.obj"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, "brivenna: cannot write " + folder / "out.obj" + ": Is a directory\n");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "out.obj"));
    EXPECT_FALSE(Exists(folder / "out.mtl"));
    EXPECT_EQ(LeftOvers(folder), 0);
}

// A device or a named pipe at OUT, or at its material library's place, is
// kept and the run fails saying so: the rename put a plain file in its place
// (`convert IN /dev/null` run by root replaced the system's null device).
TEST(BrivennaTest, OutputsThatAreNotRegularFilesAreKept) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    struct Row {
        char const* node;  // the name made a device or a pipe
        bool device;       // a character device (the null device's numbers), else a pipe
    };
    Row const rows[] = {{"out.obj", false}, {"out.mtl", false}, {"out.obj", true}, {"out.mtl", true}};
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.node) + (row.device ? " device" : " pipe"));
        ScratchFolder folder;
        std::string const node = folder / row.node;
        if (row.device) {
            if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                continue;  // not permitted (no root)
        } else {
            ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
        }
        Outcome const outcome = RunBrivenna(folder, {"convert", kCorpus + "spot.obj", folder / "out.obj"});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.err, "brivenna: cannot write " + node + ": not a regular file\n");
        struct stat status = {};
        ASSERT_EQ(lstat(node.c_str(), &status), 0);
        EXPECT_TRUE(row.device ? S_ISCHR(status.st_mode) : S_ISFIFO(status.st_mode));
        for (char const* other : {"out.obj", "out.mtl"}) {
            if (std::string(other) != row.node) {
                EXPECT_FALSE(Exists(folder / other)) << other;
            }
        }
        EXPECT_EQ(LeftOvers(folder), 0);
    }
}

// A file that was at OUT, and the material library beside it, keep their
// permissions when replaced: a private file stays private. A new file takes
// those of the umask.
TEST(BrivennaTest, ReplacedOutputsKeepTheirPermissions) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    struct Row {
        char const* name;
        std::filesystem::perms before;
    };
    Row const rows[] = {
        {"out.obj", std::filesystem::perms(0600)},
        {"out.mtl", std::filesystem::perms(0640)},
    };
    for (Row const& row : rows) {
        writeBytes(folder / row.name, "old");
        std::filesystem::permissions(folder / row.name, row.before);
    }
    Outcome const outcome = RunBrivenna(folder, {"convert", kCorpus + "spider.obj", folder / "out.obj"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(readBytes(folder / row.name), "old");
        EXPECT_EQ(std::filesystem::status(folder / row.name).permissions(), row.before);
    }
    mode_t const mask = umask(0);
    umask(mask);
    ASSERT_EQ(RunBrivenna(folder, {"convert", kCorpus + "spider.obj", folder / "new.stl"}).exitCode, 0);
    EXPECT_EQ(std::filesystem::status(folder / "new.stl").permissions(), std::filesystem::perms(0666 & ~mask));
}

// The I/O layer reads a backslash in a file name as a folder separator: a
// 3DS file named "a\b.3ds" was written as a/b.3ds, the folder a moved
// beside OUT, and the run failed for want of OUT, leaving that folder and
// the file in it. Such a name now fails the run before anything is read.
TEST(BrivennaTest, BackslashInTheOutputNameWritesNothing) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    std::string const out = folder / "a\\b.3ds";
    for (std::vector<std::string> const& args : {std::vector<std::string>{"convert", kCorpus + "spider.obj", out},
                                                  {"reduce", kCorpus + "spider.obj", out, "--ratio", "0.5"}}) {
        SCOPED_TRACE(args[0]);
        Outcome const outcome = RunBrivenna(folder, args);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.err, "brivenna: cannot write " + out + ": a backslash in a file name is read as a folder "
                               "separator\n");
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
    }
}

// A read-only file at OUT, or at its material library's place, is kept and
// the run fails saying so, with neither file moved: the rename replaced a
// file its owner had made read-only to keep it.
TEST(BrivennaTest, ReadOnlyOutputsAreKept) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    for (char const* readOnly : {"out.obj", "out.mtl"}) {
        SCOPED_TRACE(readOnly);
        ScratchFolder folder;
        for (char const* name : {"out.obj", "out.mtl"})
            writeBytes(folder / name, "old");
        std::filesystem::permissions(folder / readOnly, std::filesystem::perms(0444));
        Outcome const outcome = RunBrivenna(folder, {"convert", kCorpus + "spider.obj", folder / "out.obj"});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.err, "brivenna: cannot write " + folder / readOnly + ": " + std::strerror(EACCES) + "\n");
        for (char const* name : {"out.obj", "out.mtl"})
            EXPECT_EQ(readBytes(folder / name), "old") << name;
        EXPECT_EQ(LeftOvers(folder), 0);
    }
}

// OUT as a symbolic link to a file in another folder stays a link and the
// file it leads to gets the output, with the material library beside it:
// the link was replaced by a file of its own, and the file kept elsewhere
// silently kept its old content. The format is the one OUT's own name gives,
// as without a link: "out.stl" leading to "real.obj" was written as an OBJ.
TEST(BrivennaTest, OutputThroughALinkReplacesTheFileItLeadsTo) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    for (char const* linkName : {"out.obj", "out.stl"}) {
        SCOPED_TRACE(linkName);
        ScratchFolder folder, other;
        std::string const link = folder / linkName, real = other / "real.obj";
        writeBytes(real, "old");
        std::filesystem::create_symlink(real, link);
        Outcome const outcome = RunBrivenna(folder, {"convert", kCorpus + "spider.obj", link});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_FALSE(Exists(folder / "out.mtl"));
        EXPECT_EQ(LeftOvers(folder) + LeftOvers(other), 0);
        if (std::string(linkName) == "out.obj") {
            EXPECT_EQ(Info(folder, real), Info(folder, kCorpus + "spider.obj"));
            EXPECT_TRUE(Exists(other / "real.mtl"));
            continue;
        }
        Outcome const direct = RunBrivenna(folder, {"convert", kCorpus + "spider.obj", folder / "direct.stl"});
        ASSERT_EQ(direct.exitCode, 0) << direct.err;
        EXPECT_TRUE(readBytes(real) == readBytes(folder / "direct.stl")) << "the file it leads to holds no such STL";
        EXPECT_FALSE(Exists(other / "real.mtl"));
    }
}

// A file at OUT and its material library replaced by root (sudo brivenna)
// stay their owner's and their group's: they became root's, and the owner
// could no longer write them.
TEST(BrivennaTest, ReplacedOutputsKeepTheirOwner) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    if (geteuid() != 0)
        GTEST_SKIP() << "only root gives a file to another user";
    ScratchFolder folder;
    for (char const* name : {"out.obj", "out.mtl"}) {
        writeBytes(folder / name, "old");
        ASSERT_EQ(chown((folder / name).c_str(), 65534, 65534), 0);
    }
    Outcome const outcome = RunBrivenna(folder, {"convert", kCorpus + "spider.obj", folder / "out.obj"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    for (char const* name : {"out.obj", "out.mtl"}) {
        struct stat after = {};
        ASSERT_EQ(stat((folder / name).c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 65534u) << name;
        EXPECT_EQ(after.st_gid, 65534u) << name;
        EXPECT_NE(readBytes(folder / name), "old") << name;
    }
}

// A write past the file-size limit (ulimit -f) fails the run with a message,
// as a full disk does: the program was ended by SIGXFSZ, silently, with its
// temporary folder and a part of the file left beside the output.
TEST(BrivennaTest, FileSizeLimitFailsTheWriteAndLeavesNothing) {
    if (!CorpusPresent())
        GTEST_SKIP() << "no corpus";
    ScratchFolder folder;
    writeBytes(folder / "out.stl", "old");
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit const before = limit;
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The child starts under the limit; this process goes back at once.
    pid_t const pid = Start(folder, {"convert", kCorpus + "spider.obj", folder / "out.stl"});
    setrlimit(RLIMIT_FSIZE, &before);
    Outcome const outcome = Wait(folder, pid);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err.rfind("brivenna: cannot write " + folder / "out.stl" + ": ", 0), 0u) << outcome.err;
    EXPECT_EQ(readBytes(folder / "out.stl"), "old");
    EXPECT_EQ(LeftOvers(folder), 0);
}

// A wavy grid of side x side squares, two triangles each, as OBJ text.
void WriteGridObj(std::string const& path, int side) {
    std::ofstream out(path);
    for (int row = 0; row <= side; ++row)
        for (int column = 0; column <= side; ++column)
            out << "v " << column << ' ' << row << ' ' << std::sin(column * 0.1) * std::cos(row * 0.1) << '\n';
    int const width = side + 1;
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            int const a = row * width + column + 1;
            out << "f " << a << ' ' << a + 1 << ' ' << a + width + 1 << '\n';
            out << "f " << a << ' ' << a + width + 1 << ' ' << a + width << '\n';
        }
}

// The reduction's preparation and run throw for want of memory, which ended
// the program (SIGABRT) with a part-made reduction. Under address-space
// limits (ulimit -v) that a 200k-triangle grid's read fits in, reduce now
// fails with a message and writes nothing.
TEST(BrivennaTest, ReductionOutOfMemoryFailsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under the limit";
#endif
    ScratchFolder folder;
    WriteGridObj(folder / "grid.obj", 316);
    int const flags = O_WRONLY | O_CREAT | O_TRUNC;
    for (int kilobytes : {70000, 85000, 100000}) {
        SCOPED_TRACE(kilobytes);
        std::string const script = "ulimit -v " + std::to_string(kilobytes) + " && exec \"$0\" reduce \"$1\" \"$2\" --ratio 0.3";
        pid_t const pid = Spawn({"-c", script, BRIVENNA_PROGRAM, folder / "grid.obj", folder / "out.obj"},
                                folder / "stdout.txt", flags, folder / "stderr.txt", flags, "/bin/sh");
        Outcome const outcome = Wait(folder, pid);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
        EXPECT_FALSE(Exists(folder / "out.obj"));
    }
}

// info's counts are its result: when they cannot be written (a full disk)
// the run fails, saying so, instead of ending well with nothing written.
TEST(BrivennaTest, CountsThatCannotBeWrittenFail) {
    if (!CorpusPresent() || !Exists("/dev/full"))
        GTEST_SKIP() << "no corpus or no /dev/full";
    ScratchFolder folder;
    pid_t const pid = Spawn({"info", kCorpus + "spot.obj"}, "/dev/full", O_WRONLY, folder / "stderr.txt",
                            O_WRONLY | O_CREAT | O_TRUNC);
    Outcome const outcome = Wait(folder, pid);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, "brivenna: cannot write the counts of " + kCorpus + "spot.obj: " + std::strerror(ENOSPC) +
                               "\n");
}

TEST(BrivennaTest, InterruptDuringAReductionWritesNothing) {
    ScratchFolder folder;
    // A sphere of 320,000 triangles takes seconds to reduce.
    std::string const in = folder / "big.obj";
    writeBytes(in, SphereObj(400, 400));
    pid_t const pid = Start(folder, {"reduce", in, folder / "out.obj", "--ratio", "0.1"});
    // Interrupt once the program catches SIGINT (slow start-ups under the
    // sanitizers would otherwise die of the default action).
    ASSERT_TRUE(kelvane::waitUntil([&] { return CatchesInterrupt(pid); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
    Outcome const outcome = Wait(folder, pid);
    EXPECT_EQ(outcome.exitCode, 130) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("brivenna: ", 0), 0u) << outcome.err;
    EXPECT_FALSE(Exists(folder / "out.obj"));
    EXPECT_FALSE(Exists(folder / "out.mtl"));
    EXPECT_EQ(LeftOvers(folder), 0);
}

// Ctrl-C while info reads its file ends the run as cancelled: the counts
// were printed afterwards and the run ended well, the interrupt swallowed.
TEST(BrivennaTest, InterruptDuringInfoPrintsNoCounts) {
    ScratchFolder folder;
    std::string const in = folder / "big.obj";
    writeBytes(in, SphereObj(400, 400));
    pid_t const pid = Start(folder, {"info", in});
    ASSERT_TRUE(kelvane::waitUntil([&] { return CatchesInterrupt(pid); }));
    kill(pid, SIGINT);
    Outcome const outcome = Wait(folder, pid);
    EXPECT_EQ(outcome.exitCode, 130) << outcome.err;
    EXPECT_EQ(outcome.err, "brivenna: cancelled, nothing written\n");
    EXPECT_EQ(outcome.out, "");
}

// How far the process has read into the file at the path, -1 before it
// opened it (the offset of its descriptors on it, from /proc).
long long ReadOffset(pid_t pid, std::string const& path) {
    long long offset = -1;
    std::string const fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(entry.path(), gone) != path)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        long long position = 0;
        if (info >> key >> position && key == "pos:")
            offset = std::max(offset, position);
    }
    return offset;
}

// Ctrl-C stops a read where the reader next looks, not at the file's end: a
// reader fed without end (a file that grows ahead of it here; a huge file
// alike) read on for ever, the interrupt noted and left waiting for an end
// that never came.
TEST(BrivennaTest, InterruptStopsAReadThatHasNoEnd) {
    ScratchFolder folder;
    std::string const in = folder / "endless.dxf";
    std::string comments;
    for (int i = 0; i < 5000; ++i)
        comments += "999\nendless\n";
    writeBytes(in, comments);
    pid_t const pid = Start(folder, {"info", in});
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // Kept a few megabytes ahead of the reader, so that it never meets
        // the end however fast it reads, while the file stays small.
        long long const ahead = 4ll << 20;
        int const fd = open(in.c_str(), O_WRONLY | O_APPEND);
        long long size = static_cast<long long>(comments.size());
        while (fd >= 0 && !stop) {
            if (size - std::max(0ll, ReadOffset(pid, in)) > ahead) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (write(fd, comments.data(), comments.size()) != static_cast<ssize_t>(comments.size()))
                break;
            size += static_cast<long long>(comments.size());
        }
        if (fd >= 0)
            close(fd);
    });
    bool const reading = kelvane::waitUntil([&] { return CatchesInterrupt(pid) && ReadOffset(pid, in) > (1 << 20); });
    kill(pid, SIGINT);
    int status = 0;
    bool ended = false;
    for (int round = 0; round < 3 && !ended; ++round)
        ended = kelvane::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    stop = true;
    feeder.join();
    ASSERT_TRUE(reading);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_EQ(readBytes(folder / "stderr.txt"), "brivenna: cancelled, nothing written\n");
}

// Inputs that are not regular files are refused before anything is read:
// a link to /dev/zero was read for ever, and a named pipe, opened twice (a
// look at the file, then the read), waited at the second open for a writer
// that had gone. A folder was refused already.
TEST(BrivennaTest, InputsThatAreNotRegularFilesAreRefused) {
    ScratchFolder folder;
    std::string const device = folder / "zero.obj";
    std::string const pipe = folder / "pipe.obj";
    std::string const directory = folder / "folder.obj";
    std::filesystem::create_symlink("/dev/zero", device);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(directory);
    struct Row {
        std::string in;
        char const* says;
    };
    Row const rows[] = {{device, "not a regular file"}, {pipe, "not a regular file"}, {directory, "Is a directory"}};
    for (Row const& row : rows) {
        // A writer that stays, so that a read of the pipe would not wait at its first open.
        std::thread writer;
        if (row.in == pipe)
            writer = std::thread([&] {
                int const fd = open(pipe.c_str(), O_WRONLY);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (fd >= 0)
                    close(fd);
            });
        pid_t const pid = Start(folder, {"convert", row.in, folder / "out.obj"});
        int status = 0;
        bool const ended = kelvane::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (writer.joinable()) {
            // Lets a writer still waiting for a reader go.
            int const fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
            writer.join();
            if (fd >= 0)
                close(fd);
        }
        EXPECT_TRUE(ended) << row.in;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << row.in << " " << status;
        EXPECT_EQ(readBytes(folder / "stderr.txt"), "brivenna: cannot read " + row.in + ": " + row.says + "\n");
        EXPECT_FALSE(Exists(folder / "out.obj"));
    }
    EXPECT_EQ(LeftOvers(folder), 0);
}

// SIGTERM (kill, timeout) or SIGHUP (the terminal or the ssh session closed)
// while the output is being written: the write is let go with its temporary
// folder, where the default action left that folder beside the output with a
// part of the file in it.
TEST(BrivennaTest, TerminateDuringAWriteLeavesNothing) {
    ScratchFolder folder;
    std::string const in = folder / "big.obj";
    writeBytes(in, SphereObj(400, 400));
    for (int const signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        pid_t const pid = Start(folder, {"convert", in, folder / "out.lwo"});
        // The temporary folder stands from the export's start to its end; the
        // read before it can take long under the sanitizers.
        bool writing = false;
        for (int round = 0; round < 12 && !writing; ++round)
            writing = kelvane::waitUntil([&] { return LeftOvers(folder) > 0; });
        ASSERT_TRUE(writing);
        kill(pid, signal);
        Outcome const outcome = Wait(folder, pid);
        EXPECT_EQ(outcome.exitCode, 128 + signal) << outcome.err;
        EXPECT_EQ(outcome.err, "brivenna: cancelled, nothing written\n");
        EXPECT_FALSE(Exists(folder / "out.lwo"));
        EXPECT_EQ(LeftOvers(folder), 0);
    }
}

// serve's log is its output: when its lines cannot be written (a full
// disk) it says so once on stderr and the run ends failed, where the lines
// were lost without a word and the run ended well.
TEST(BrivennaTest, ServeSaysWhenItsLogCannotBeWritten) {
    if (!Exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    using namespace kelvane::socket_testing;
    ScratchFolder folder;
    uint16_t port = 0;
    close(rawListener(port));
    pid_t const pid = Spawn({"serve", "--port", std::to_string(port)}, "/dev/full", O_WRONLY, folder / "stderr.txt",
                            O_WRONLY | O_CREAT | O_TRUNC);
    std::string const says = std::string("brivenna: cannot write the log: ") + std::strerror(ENOSPC) + "\n";
    EXPECT_TRUE(kelvane::waitUntil([&] { return readBytes(folder / "stderr.txt") == says; }))
        << readBytes(folder / "stderr.txt");
    kill(pid, SIGTERM);
    Outcome const outcome = Wait(folder, pid);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, says);
}

// serve's log goes to a reader that may leave: a script that took the
// listening line and closed its end, `serve | head -1`. The next request's
// log line then fails, where SIGPIPE ended the host before it answered.
TEST(BrivennaTest, ServeAnswersAfterTheReaderOfItsLogHasGone) {
    using namespace kelvane::socket_testing;
    ScratchFolder folder;
    uint16_t port = 0;
    close(rawListener(port));
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    std::string portText = std::to_string(port);
    std::string program = BRIVENNA_PROGRAM, serve = "serve", option = "--port";
    char* const argv[] = {program.data(), serve.data(), option.data(), portText.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (folder / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(log[1]);
    std::string first;
    char c = 0;
    while (read(log[0], &c, 1) == 1 && c != '\n')
        first += c;
    close(log[0]);
    EXPECT_EQ(first, "{\"listening\":" + portText + "}");

    Bytes request;
    put32(request, kelvane::kSyncCheckHost);
    // Each request writes a log line before it is answered. A failed round
    // ends the loop: the host is stopped below in every case.
    for (int round = 0; round < 2; ++round) {
        Bytes answer;
        const int peer = rawConnect(port);
        if (peer >= 0) {
            rawWrite(peer, frame(kelvane::kDynMessageData, {request}));
            answer = rawReadAll(peer, 16);
            close(peer);
        }
        if (answer.size() < 16) {
            ADD_FAILURE() << "no answer in round " << round;
            break;
        }
        uint32_t id = 0;
        std::memcpy(&id, answer.data() + 8, sizeof id);
        EXPECT_EQ(id, uint32_t(kelvane::kSyncCheckHostAnswer));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readBytes(folder / "stderr.txt"), "");
}

// Every path below the folder, relative to it, but the run's own stdout and
// stderr files.
std::vector<std::string> FilesBelow(ScratchFolder const& folder) {
    std::vector<std::string> files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        std::string const name = std::filesystem::relative(entry.path(), folder.path()).string();
        if (name != "stdout.txt" && name != "stderr.txt")
            files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A native scene file stores no file name of its own (the writer clears it):
// one crafted to hold the name of a file in another folder made that folder
// the scene's, so a conversion copied from it any file a map named, as if it
// lay beside the input, not only bitmaps.
TEST(BrivennaTest, AStoredSceneFileNameLeadsNoCopyOutOfAnotherFolder) {
    using namespace kelvane;
    ScratchFolder folder;
    std::filesystem::create_directories(folder / "secret");
    std::filesystem::create_directories(folder / "in");
    std::filesystem::create_directories(folder / "out");
    writeBytes(folder / "secret/key.txt", "private");
    C3DScene* const scene = C3DScene::Create();
    C3DGeomObject* const sphere = mesh_testing::MakeObject(mesh_testing::ClosedSphere(4, 4, 0));
    scene->AddNode(nullptr, new C3DSceneNode(sphere), true);
    C3DMaterial* const material = scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    material->AddMaterialMap(CXTString<char>("key.txt"), 1, kMapDiffuse, kMapUVW);
    C3DFace face;
    for (int i = 0; i < sphere->GetFaceNbr(); ++i) {
        sphere->GetFaceList()->GetFace(unsigned(i), face);
        face.SetMaterialID(material->GetMaterialID());
    }
    scene->GetCustomData().SetString(kSceneFileNameKey, CXTString<char>((folder / "secret/scene.obj").c_str()));
    testing_archive::Bytes const bytes =
        testing_archive::StoreBytes([&](CXArchive& archive) { scene->Serialize(archive); });
    DeleteMe(static_cast<CInstanciatedObject*>(scene));
    writeBytes(folder / "in/crafted.3dif", std::string(bytes.begin(), bytes.end()));

    std::vector<std::string> expected = FilesBelow(folder);
    Outcome const converted = RunBrivenna(folder, {"convert", folder / "in/crafted.3dif", folder / "out/x.3ds"});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    expected.push_back("out/x.3ds");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesBelow(folder), expected);
}

}  // namespace
