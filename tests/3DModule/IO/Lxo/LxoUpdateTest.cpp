// LXO update: a scene read with its loader kept and saved with the update
// flag copies its source file and rewrites only the layers of its objects.
// Files are compared chunk by chunk through the codec's reader; the update
// runs through the I/O manager and the loaded format module, as in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/FaceList.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/Lxo/LxoIo.h"
#include "3DModule/IO/Lxo/LxoLoader.h"
#include "3DModule/IO/Lxo/LxoTestFile.h"
#include "3DModule/IO/Lxo/LxoUpdater.h"
#include "3DModule/IO/RefusedSaves.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using format_testing::LoadedFormatModule;
using format_testing::ScenePtr;
using namespace lxotest;

// One top-level chunk: its id as text and its payload.
using Chunk = std::pair<std::string, std::string>;

class ChunkList : public LxoReader {
public:
    explicit ChunkList(const std::string& path) : LxoReader(path.c_str()) {}
    LxResult ProcessChunk(uint32_t) override {
        std::string bytes(m_chunkRemaining, '\0');
        const LxResult r = ReadBytes(bytes.data(), m_chunkRemaining);
        chunks.emplace_back(std::string{char(m_chunkId >> 24), char(m_chunkId >> 16), char(m_chunkId >> 8),
                                        char(m_chunkId)},
                            bytes);
        return r;
    }
    std::vector<Chunk> chunks;
};

std::vector<Chunk> ReadChunks(const std::string& path) {
    ChunkList list(path);
    EXPECT_EQ(list.ReadFile(), kLxoOk) << path;
    return list.chunks;
}

// The chunks a layer's geometry is made of (and 'LAYR' itself).
bool IsGeometry(const std::string& id) {
    static const std::set<std::string> kGeometry = {"LAYR", "3SRF", "PART", "PNTS", "POLS", "PTAG", "TRIS",
                                                    "TTGS", "VMAD", "VMAP", "VMED", "VRTS", "VVEC"};
    return kGeometry.count(id) != 0;
}

std::vector<Chunk> WithoutGeometry(std::vector<Chunk> chunks) {
    chunks.erase(std::remove_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return IsGeometry(c.first); }),
                 chunks.end());
    return chunks;
}

// A 'LAYR' is written again from its decoded fields, with every optional group.
std::vector<Chunk> WithoutLayerHeaders(std::vector<Chunk> chunks) {
    chunks.erase(std::remove_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.first == "LAYR"; }),
                 chunks.end());
    return chunks;
}

std::vector<std::string> Ids(const std::vector<Chunk>& chunks) {
    std::vector<std::string> ids;
    for (const Chunk& c : chunks)
        ids.push_back(c.first);
    return ids;
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<C3DSceneNode*> GeometryNodes(C3DScene& scene) {
    std::vector<C3DSceneNode*> nodes;
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    while (C3DSceneNode* node = scene.GetNextNode(cursor))
        nodes.push_back(node);
    return nodes;
}

C3DGeomObject* OnlyMesh(C3DScene& scene) {
    const std::vector<C3DSceneNode*> nodes = GeometryNodes(scene);
    EXPECT_EQ(nodes.size(), 1u);
    return nodes.empty() ? nullptr : static_cast<C3DGeomObject*>(nodes[0]->GetBaseObject());
}

// The corners of every face, in order.
std::vector<std::vector<int>> Corners(C3DGeomObject& object) {
    std::vector<std::vector<int>> all;
    C3DFaceList& faces = *object.GetFaceList();
    for (int f = 0; f < faces.GetSize(); ++f) {
        int count = 0;
        const int* corners = faces.GetFaceIndexes(unsigned(f), count);
        all.emplace_back(corners, corners + count);
    }
    return all;
}

std::string MaterialOfFace(C3DScene& scene, C3DGeomObject& object, unsigned int face) {
    const C3DMaterial* material = scene.GetMaterialByID(object.GetFaceList()->GetFrontMaterial(face));
    return material ? material->GetName().GetString() : "";
}

class LxoUpdateTest : public ::testing::Test {
protected:
    static ScenePtr Read(const std::string& path, uint32_t flags) {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
        CSceneImportOptions options(flags);
        ScenePtr read(io.Read(&options));
        EXPECT_NE(read, nullptr) << path << ": " << io.GetIoError();
        return read;
    }
    static ScenePtr ReadKept(const std::string& path) { return Read(path, kImportKeepDocument); }
    static bool Update(C3DScene& scene, const std::string& path) {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
        CSceneExportOptions options(kExportUpdateDocument);
        return io.Save(&scene, &options);
    }
    // The corpus sphere copied into the scratch folder; empty when the corpus is absent.
    std::string Sphere(const std::string& name = "sphere.lxo") {
        const std::string corpus = std::string(TRELMOR_CORPUS_DIR) + "/lxo/sphereWithVertMap.lxo";
        if (!std::filesystem::exists(corpus))
            return "";
        const std::string path = files / name;
        std::filesystem::copy_file(corpus, path);
        return path;
    }

    // The corpus sphere read with its loader kept into source, scene and
    // mesh; mesh stays null when the test is skipped (no corpus) or failed.
    void KeepSphere() {
        source = Sphere();
        if (source.empty())
            GTEST_SKIP() << "no corpus";
        scene = ReadKept(source);
        if (scene)
            mesh = OnlyMesh(*scene);
    }

    LoadedFormatModule module;
    ScratchFolder files;
    std::string source;
    ScenePtr scene;  // goes before the module that holds its loader's code
    C3DGeomObject* mesh = nullptr;
};

TEST_F(LxoUpdateTest, UneditedSphereKeepsItemsAndGeometry) {
    KeepSphere();
    if (!mesh)
        return;
    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*scene, output));

    const std::vector<Chunk> before = ReadChunks(source);
    const std::vector<Chunk> after = ReadChunks(output);
    EXPECT_EQ(WithoutGeometry(after), WithoutGeometry(before));
    // The layer is re-encoded: per-corner VMAD values instead of the source's VMAP.
    const std::vector<std::string> ids = Ids(after);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "VMAP"), 0);
    EXPECT_GE(std::count(ids.begin(), ids.end(), "VMAD"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "LAYR"), 1);

    ScenePtr original = Read(source, 0);
    ScenePtr again = Read(output, 0);
    ASSERT_NE(original, nullptr);
    ASSERT_NE(again, nullptr);
    C3DGeomObject* was = OnlyMesh(*original);
    C3DGeomObject* is = OnlyMesh(*again);
    ASSERT_TRUE(was && is);
    ASSERT_EQ(is->GetPointList()->GetCount(), 266);
    ASSERT_EQ(is->GetFaceList()->GetSize(), 288);
    for (int i = 0; i < 266; ++i) {
        const C3DTPoint<float>& a = (*was->GetPointList())[i];
        const C3DTPoint<float>& b = (*is->GetPointList())[i];
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << "point " << i;
    }
    EXPECT_EQ(Corners(*is), Corners(*was));
    for (unsigned int f = 0; f < 288; ++f)
        EXPECT_EQ(MaterialOfFace(*again, *is, f), MaterialOfFace(*original, *was, f)) << "face " << f;
}

TEST_F(LxoUpdateTest, MovedPointsComeBackMovedAndInPlaceUpdateWorks) {
    KeepSphere();
    if (!mesh)
        return;
    const C3DTPoint<float> old = (*mesh->GetPointList())[7];
    (*mesh->GetPointList())[7] = C3DTPoint<float>(old.x + 0.25f, old.y - 0.5f, old.z + 1.0f);
    mesh->Invalidate(kUpdatePoints, true);

    // Twice in place: the second copy starts from the file the first one wrote.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(Update(*scene, source)) << "round " << round;
        EXPECT_EQ(FolderEntries(files.path()), std::vector<std::string>{"sphere.lxo"});
        ScenePtr again = Read(source, 0);
        ASSERT_NE(again, nullptr);
        C3DGeomObject* is = OnlyMesh(*again);
        ASSERT_NE(is, nullptr);
        ASSERT_EQ(is->GetPointList()->GetCount(), 266);
        EXPECT_EQ(is->GetFaceList()->GetSize(), 288);
        const C3DTPoint<float>& moved = (*is->GetPointList())[7];
        EXPECT_FLOAT_EQ(moved.x, old.x + 0.25f);
        EXPECT_FLOAT_EQ(moved.y, old.y - 0.5f);
        EXPECT_FLOAT_EQ(moved.z, old.z + 1.0f);
    }
}

TEST_F(LxoUpdateTest, DeletedMeshKeepsItsChunksAndAnAddedMeshIsNotWritten) {
    KeepSphere();
    if (!mesh)
        return;
    std::vector<C3DSceneNode*> nodes = GeometryNodes(*scene);
    ASSERT_EQ(nodes.size(), 1u);
    C3DSceneNode* parent = C3DScene::GetParent(nodes[0]);
    scene->RemoveNode(nodes[0], true);
    mesh_testing::Mesh triangle;
    triangle.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    triangle.faces = {{0, 1, 2}};
    format_testing::AddMesh(*scene, parent, "Added", triangle);

    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*scene, output));
    // Nothing was rewritten, so nothing differs.
    EXPECT_EQ(Bytes(output), Bytes(source));
}

// Curves and meshes left without faces would convert to empty layers.
TEST_F(LxoUpdateTest, CurveLayersAndFacelessMeshesKeepTheirChunks) {
    // A two-triangle mesh (item 0x10) and a curve (item 0x20) in their own layers.
    std::string curve = id("CURV") + u16(3) + vx(0) + vx(1) + vx(2);
    const std::string file =
        lxo(chunk("TAGS", s0("Default")) + layer(0x10) + points(4) + faces(2) +
            chunk("PTAG", id("MATR") + vx(0) + u16(0) + vx(1) + u16(0)) + item("mesh", "Mesh", 0x10) + layer(0x20) +
            points(3) + chunk("POLS", curve) + item("mesh", "Curve", 0x20));
    source = files / "curve.lxo";
    WriteBytes(source, file);
    scene = ReadKept(source);
    ASSERT_NE(scene, nullptr);
    bool sawCurve = false;
    for (C3DSceneNode* node : GeometryNodes(*scene)) {
        C3DBaseObject* object = node->GetBaseObject();
        sawCurve |= object->GetKindOf() == kObjectCurve;
        if (object->GetKindOf() == kObjectPolygon)
            static_cast<C3DGeomObject*>(object)->GetFaceList()->SetSize(0, kSetSizeDefault, 0);
    }
    ASSERT_TRUE(sawCurve);
    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*scene, output));
    const std::vector<Chunk> after = ReadChunks(output);
    EXPECT_EQ(WithoutLayerHeaders(after), WithoutLayerHeaders(ReadChunks(source)));
    EXPECT_EQ(after.size(), 10u);
}

TEST_F(LxoUpdateTest, FailedUpdateLeavesTheFileWholeAndNoTemporaryFile) {
    KeepSphere();
    if (!mesh)
        return;

    // The output names a folder: no file can be put there.
    const std::string folder = files / "taken.lxo";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(Update(*scene, folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(FolderEntries(files.path()), (std::vector<std::string>{"sphere.lxo", "taken.lxo"}));
    std::filesystem::remove(folder);

    // In place, with a source that fails while it is copied (a chunk cut short
    // after the read): the file stays as it was, byte for byte.
    const std::string cut = Bytes(source) + "JUNK" + std::string("\x00\x00\x10\x00", 4) + "abc";
    WriteBytes(source, cut);
    EXPECT_FALSE(Update(*scene, source));
    EXPECT_EQ(Bytes(source), cut);
    EXPECT_EQ(FolderEntries(files.path()), std::vector<std::string>{"sphere.lxo"});
}

// Refuses the blocks of two numbers (0: none), keeping the blocks served
// and not yet freed.
struct TwoRefusals {
    static inline uint64_t count = 0;
    static inline uint64_t first = 0;
    static inline uint64_t second = 0;
    static inline std::set<void*> live;
    static bool Refuses(uint64_t) {
        ++count;
        return count == first || count == second;
    }
    static void Served(void* block, uint64_t, uint64_t) { live.insert(block); }
    static bool Unlist(void* block) { return live.erase(block) != 0; }
    static void Relist(void* block) { live.insert(block); }
    static void Released(void* block) { live.erase(block); }
};

// An update that runs out of memory fails with the out-of-memory code. It
// logged that entry inside the handler of the memory exception: the entry
// refused too registered its own exception over the one handled (never
// freed) and threw it out of the update. Every seventh block refused, then
// each of the next ten besides, an update that failed with -4 for the first
// refusal alone still does, leaving the output as it was and keeping no
// more blocks than with the first refusal alone.
TEST_F(LxoUpdateTest, UpdateOutOfMemoryKeepsItsCodeWhenItsEntryIsRefused) {
    KeepSphere();
    if (!mesh)
        return;
    const std::string output = files / "updated.lxo";
    C3DIo io(CFileNameSpec(output.c_str()), kFileParserSilent);
    C3DParser* const parser = io.InitParser();
    ASSERT_NE(parser, nullptr);
    MakeOncePerProcessBlocks();
    // One update with those blocks refused: "updated", "threw" or its code;
    // the blocks it kept stay listed in TwoRefusals::live.
    auto update = [&](uint64_t first, uint64_t second, std::string& fault) -> std::string {
        WriteBytes(output, "old");
        MakeThreadExceptionRegistry();
        MemoryCallbacks const previous = memoryCallbackNotify;
        TwoRefusals::first = TwoRefusals::second = 0;
        TwoRefusals::live.clear();
        MemoryRefusalHook<TwoRefusals>::Install();
        std::string ending;
        {
            CSceneExportOptions options(kExportUpdateDocument);
            parser->SaveDefaultOptions(options);
            options.ApplyEffectiveFlags();
            options.targetFileName = output.c_str();
            C3DScene* const copy = scene->InitExport(options);
            uint32_t documentClass = 0;
            void* const document = copy->GetParserData(documentClass, false);
            io.SetIoError(kIoSuccess);
            TwoRefusals::count = 0;
            TwoRefusals::first = first;
            TwoRefusals::second = second;
            try {
                ending = parser->Update(output.c_str(), copy, document, options) ? "updated"
                                                                                  : std::to_string(io.GetIoError());
            } catch (...) {
                ending = "threw";
            }
            TwoRefusals::first = TwoRefusals::second = 0;
            XDeleteThreadException();
            scene->ReleaseExport(options);
        }
        memoryCallbackNotify = previous;
        if (ending != "updated" && Bytes(output) != "old")
            fault += " changed the output";
        return ending;
    };
    std::string const outOfMemory = std::to_string(kIoOutOfMemory);
    std::vector<std::string> faults;
    // The first update makes what the parser keeps from one update to the next.
    std::string unrefused;
    ASSERT_EQ(update(0, 0, unrefused), "updated");
    for (uint64_t first = 1;; first += 7) {
        std::string fault;
        std::string const alone = update(first, 0, fault);
        if (TwoRefusals::count < first) {
            EXPECT_EQ(alone, "updated");
            break;
        }
        size_t const aloneKept = TwoRefusals::live.size();
        if (alone == outOfMemory) {
            for (uint64_t second = first + 1; second <= first + 10; ++second) {
                std::string const both = update(first, second, fault);
                if (both != outOfMemory || TwoRefusals::live.size() != aloneKept)
                    fault += " and " + std::to_string(second) + ": " + both + ", kept " +
                             std::to_string(TwoRefusals::live.size()) + " blocks";
            }
        }
        if (!fault.empty())
            faults.push_back("block " + std::to_string(first) + fault);
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

// An update refused any one block keeps none once the scene and its kept
// loader are released, writes the whole file or leaves the old one, and
// fails with the out-of-memory code: the output file's set-up, made before
// the update caught what it threw, let the first 6 refusals out of it.
// The mesh's normals are made again for the copy: the face normals they
// start from went into a channel that was lost (3 blocks) when the object's
// channel set could not grow for it.
TEST_F(LxoUpdateTest, RefusedUpdateKeepsNothing) {
    // Two triangles (item 0x10) with a normal on each corner.
    std::string normals = id("NORM") + u16(3) + s0("Normals");
    for (uint32_t polygon = 0; polygon < 2; ++polygon)
        for (uint32_t vertex = polygon; vertex < polygon + 3; ++vertex)
            normals += vx(vertex) + vx(polygon) + f32(0) + f32(0) + f32(1);
    source = files / "normals.lxo";
    WriteBytes(source, lxo(chunk("TAGS", s0("Default")) + layer(0x10) + points(4) + faces(2) + chunk("VMAD", normals) +
                           chunk("PTAG", id("MATR") + vx(0) + u16(0) + vx(1) + u16(0)) + item("mesh", "Mesh", 0x10)));
    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*ReadKept(source), output));
    const std::string whole = Bytes(output);
    MakeOncePerProcessBlocks();

    std::vector<std::string> faults;
    RefuseEachBlock([&](uint64_t refused) {
        MakeThreadExceptionRegistry();
        WriteBytes(output, "old");
        std::string ending;
        uint64_t updateBlocks = 0;
        // The scene read with its loader and its export copy are made with
        // nothing refused; both go, loader and parser too, inside the count.
        const RefusalRun run = CountedMemoryRefusal::Run(refused, [&] {
            ScenePtr kept;
            std::optional<C3DIo> io;
            C3DParser* parser = nullptr;
            C3DScene* copy = nullptr;
            std::optional<CSceneExportOptions> options;
            std::optional<CXTString<char>> target;
            CountedMemoryRefusal::Unrefused([&] {
                target.emplace(output.c_str());
                kept = ReadKept(source);
                io.emplace(CFileNameSpec(output.c_str()), kFileParserSilent);
                parser = io->InitParser();
                options.emplace(kExportUpdateDocument);
                parser->SaveDefaultOptions(*options);
                options->ApplyEffectiveFlags();
                options->targetFileName = output.c_str();
                copy = kept->InitExport(*options);
            });
            uint32_t documentClass = 0;
            void* const document = copy->GetParserData(documentClass, false);
            try {
                ending = parser->Update(*target, copy, document, *options) ? "updated"
                                                                                   : std::to_string(io->GetIoError());
            } catch (CXException*) {
                ending = "threw";
            }
            updateBlocks = CountedMemoryRefusal::count;
            CountedMemoryRefusal::refused = 0;
            kept->ReleaseExport(*options);
        });
        CountedMemoryRefusal::last.blocks = updateBlocks;
        std::string fault;
        if (run.threw)
            fault += " threw past the update";
        if (ending == "updated" ? Bytes(output) != whole : Bytes(output) != "old")
            fault += " " + ending + " with the output not as expected";
        if (ending == "threw")
            fault += " threw out of the update";
        else if (ending != "updated" && ending != std::to_string(kIoOutOfMemory))
            fault += " failed with code " + ending;
        if (CountedMemoryRefusal::live != 0)
            fault += " kept " + std::to_string(CountedMemoryRefusal::live) + " blocks";
        if (updateBlocks < refused && ending != "updated")
            fault += " failed with nothing refused";
        if (!fault.empty())
            faults.push_back("block " + std::to_string(refused) + ":" + fault);
    });
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

TEST_F(LxoUpdateTest, MaterialMissingFromTheTagListComesBackByName) {
    KeepSphere();
    if (!mesh)
        return;
    C3DMaterial* brick = format_testing::AddMaterial(*scene, "Brick", CRGBColor(200, 60, 40, 255, 1.0f));
    format_testing::UseMaterial(mesh, brick->GetMaterialID(), 0, 10);
    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*scene, output));

    ScenePtr again = Read(output, 0);
    ASSERT_NE(again, nullptr);
    C3DGeomObject* is = OnlyMesh(*again);
    ASSERT_NE(is, nullptr);
    // The import sorts faces by material: count them by name.
    std::map<std::string, int> faces;
    for (unsigned int f = 0; f < unsigned(is->GetFaceNbr()); ++f)
        ++faces[MaterialOfFace(*again, *is, f)];
    EXPECT_EQ(faces, (std::map<std::string, int>{{"Brick", 10}, {"Default", 278}}));
}

// Faces per material name, as read back from path.
std::map<std::string, int> FacesByMaterial(const std::string& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    CSceneImportOptions options(0);
    ScenePtr read(io.Read(&options));
    std::map<std::string, int> faces;
    C3DGeomObject* mesh = read ? OnlyMesh(*read) : nullptr;
    for (unsigned int f = 0; mesh && f < unsigned(mesh->GetFaceNbr()); ++f)
        ++faces[MaterialOfFace(*read, *mesh, f)];
    return faces;
}

// The tags written index the list the source holds when it is copied, which
// an earlier update in place, or another program, may have changed since the
// scene was read.
TEST_F(LxoUpdateTest, TagsIndexTheSourceAsItIsWhenUpdated) {
    KeepSphere();
    if (!mesh)
        return;
    const std::map<std::string, int> expected = {{"Default", 278}, {"Stone", 10}};
    // In place twice: the first update adds "Brick" to the file's list; the
    // material is then renamed "Stone", a name neither list holds.
    C3DMaterial* material = format_testing::AddMaterial(*scene, "Brick", CRGBColor(200, 60, 40, 255, 1.0f));
    format_testing::UseMaterial(mesh, material->GetMaterialID(), 0, 10);
    ASSERT_TRUE(Update(*scene, source));
    material->SetName("Stone");
    ASSERT_TRUE(Update(*scene, source));
    EXPECT_EQ(FacesByMaterial(source), expected);

    // Another program saves the file with the same layer and other tags.
    WriteBytes(source, lxo(chunk("TAGS", s0("Other")) + layer(0) + points(3) + faces(1) + item("mesh", "Mesh", 0)));
    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*scene, output));
    EXPECT_EQ(FacesByMaterial(output), expected);
}

// A source saved again without the layer of a mesh of the scene would take
// none of that mesh's edits: the update fails and writes nothing.
TEST_F(LxoUpdateTest, SourceWithoutAMeshLayerFailsTheUpdate) {
    KeepSphere();
    if (!mesh)
        return;
    WriteBytes(source,
               lxo(chunk("TAGS", s0("Default")) + layer(0x99) + points(3) + faces(1) + item("mesh", "Mesh", 0x99)));
    const std::string output = files / "updated.lxo";
    EXPECT_FALSE(Update(*scene, output));
    EXPECT_FALSE(std::filesystem::exists(output));
}

// A pointer that is not one of the kept loader's layers (a scene copied from
// elsewhere, a record read back from an archive) is never followed.
TEST_F(LxoUpdateTest, ForeignLayerAddressIsNotFollowed) {
    KeepSphere();
    if (!mesh)
        return;
    LXtGeomData foreign(0);
    foreign.pointCount = 12345;  // a release would zero it
    mesh->GetCustomData().SetPtr(kLxoGeometryProperty, &foreign);
    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*scene, output));
    EXPECT_EQ(foreign.pointCount, 12345u);
    EXPECT_EQ(Bytes(output), Bytes(source));
}

// Instances share one object: converting it once per node must not turn its faces.
TEST_F(LxoUpdateTest, SharedObjectKeepsItsFaceOrder) {
    const std::string file =
        lxo(layer(0x10) + points(5) + faces(3) +
            item("mesh", "Mesh", 0x10, link("meshInst", 0x11) + link("meshInst", 0x12)) + item("meshInst", "A", 0x11) +
            item("meshInst", "B", 0x12));
    source = files / "instances.lxo";
    WriteBytes(source, file);
    scene = ReadKept(source);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(GeometryNodes(*scene).size(), 3u);
    const std::string output = files / "updated.lxo";
    ASSERT_TRUE(Update(*scene, output));
    ScenePtr before = Read(source, 0);
    ScenePtr after = Read(output, 0);
    ASSERT_TRUE(before && after);
    const std::vector<C3DSceneNode*> was = GeometryNodes(*before);
    const std::vector<C3DSceneNode*> is = GeometryNodes(*after);
    ASSERT_EQ(is.size(), was.size());
    for (size_t i = 0; i < is.size(); ++i)
        EXPECT_EQ(Corners(*static_cast<C3DGeomObject*>(is[i]->GetBaseObject())),
                  Corners(*static_cast<C3DGeomObject*>(was[i]->GetBaseObject())));
}

// The payload of a chunk built by the test helpers.
std::string Payload(const std::string& chunk) { return chunk.substr(8); }

// One triangle (1,2,3) (4,5,6) (7,8,9) on tag 1.
struct Triangle : LXtGeomData {
    explicit Triangle(uint32_t item) : LXtGeomData(item) {
        points = static_cast<float(*)[3]>(xmalloc(3 * sizeof(float[3])));
        for (int i = 0; i < 9; ++i)
            points[i / 3][i % 3] = float(i + 1);
        pointCount = 3;
        polygons = static_cast<LXtPolyData*>(xmalloc(sizeof(LXtPolyData)));
        new (polygons) LXtPolyData();
        polygonCapacity = polygonCount = 1;
        polygons[0].indices = static_cast<uint32_t*>(xmalloc(3 * sizeof(uint32_t)));
        for (uint32_t i = 0; i < 3; ++i)
            polygons[0].indices[i] = i;
        polygons[0].count = 3;
        polygons[0].tag = 1;
    }
};

// The triangle's chunks: points with z negated, one 'FACE', its tag.
const std::vector<Chunk> kTriangleChunks = {
    {"PNTS", f32(1) + f32(2) + f32(-3) + f32(4) + f32(5) + f32(-6) + f32(7) + f32(8) + f32(-9)},
    {"POLS", id("FACE") + u16(3) + vx(0) + vx(1) + vx(2)},
    {"PTAG", id("MATR") + vx(0) + u16(1)},
};

// A new mesh layer's 'LAYR': index, flags 5, pivot 0, empty name, parent
// 0xFFFF, the five values, six zero words, the item, tail 16 0 0 0.
std::string NewLayer(uint16_t index, uint32_t item) {
    return u16(index) + u16(5) + f32(0) + f32(0) + f32(0) + s0("") + u16(0xFFFF) + f32(2.0f) + f32(0.08726646f) +
           f32(0) + f32(0) + f32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(item) + u16(16) +
           u16(0) + u16(0) + u16(0);
}

// The updater alone: a layer that arrives as a '3GRP' group gets a 'LAYR' of
// its own, and a name missing from the source's tags joins its list (or a
// list of its own before the first rewritten layer when the source has none).
TEST(LxoUpdaterTest, GroupLayerAndAddedTag) {
    ScratchFolder folder;
    const std::string group = chunk("3GRP", u32(0) + u32(0x80000010) + u32(0));
    const std::string kept = layer(0x20) + points(3) + faces(1) + item("mesh", "Kept", 0x20);
    struct {
        const char* name;
        std::string tags;             // the source's tag list chunk, if any
        std::vector<Chunk> expected;  // chunks before the rewritten layer
    } cases[] = {
        {"tag list", chunk("TAGS", s0("Default")), {{"TAGS", s0("Default") + s0("Brick")}}},
        {"no tag list", "", {{"TAGS", s0("Brick")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder / "source.lxo";
        const std::string output = folder / "output.lxo";
        WriteBytes(source, lxo(c.tags + group + points(5) + faces(2) + item("mesh", "Group", 0x10) + kept));
        Triangle triangle(0x10);
        {
            LxoUpdater updater(source.c_str(), output.c_str());
            updater.AddGeomData(&triangle);
            updater.AddTags(c.tags.empty() ? 0 : 1, {"Brick"});
            EXPECT_EQ(updater.UpdateFile(), kLxoOk);
            EXPECT_EQ(updater.Close(), kLxoOk);
        }
        std::vector<Chunk> expected = c.expected;
        expected.emplace_back("LAYR", NewLayer(0, 0x10));
        expected.insert(expected.end(), kTriangleChunks.begin(), kTriangleChunks.end());
        // The rest is copied; the kept layer's short 'LAYR' comes back with its zero tail group.
        const std::vector<Chunk> rest = {
            {"ITEM", Payload(item("mesh", "Group", 0x10))},
            {"LAYR", Payload(layer(0x20)) + u16(0) + u16(0) + u16(0) + u16(0)},
            {"PNTS", Payload(points(3))},
            {"POLS", Payload(faces(1))},
            {"ITEM", Payload(item("mesh", "Kept", 0x20))},
        };
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(ReadChunks(output), expected);
    }
}

// A group layer after a source layer of index 0xFFFF would need index
// 0x10000, which its 'LAYR' cannot hold: the update fails instead of writing
// index 0 again.
TEST(LxoUpdaterTest, GroupLayerAfterLayerIndex0xFFFFFailsTheUpdate) {
    ScratchFolder folder;
    const std::string source = folder / "source.lxo";
    const std::string output = folder / "output.lxo";
    const std::string last = chunk("LAYR", NewLayer(0xFFFF, 0x20)) + points(3) + faces(1) + item("mesh", "Kept", 0x20);
    const std::string group = chunk("3GRP", u32(0) + u32(0x80000010) + u32(0));
    WriteBytes(source, lxo(last + group + points(5) + faces(2) + item("mesh", "Group", 0x10)));
    Triangle triangle(0x10);
    LxoUpdater updater(source.c_str(), output.c_str());
    updater.AddGeomData(&triangle);
    EXPECT_EQ(updater.UpdateFile(), kLxoBadValueType);
}

// A tag list that follows a rewritten layer is the file's list, not the
// layer's: it is carried over, with the added names at its end.
TEST(LxoUpdaterTest, TagListAfterARewrittenLayerIsKept) {
    ScratchFolder folder;
    struct {
        const char* name;
        LxoStringList added;
        std::string tags;  // the payload of the written list
    } cases[] = {
        {"no name added", {}, s0("Default")},
        {"name added", {"Brick"}, s0("Default") + s0("Brick")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder / "source.lxo";
        const std::string output = folder / "output.lxo";
        WriteBytes(source, lxo(layer(0x10) + points(5) + faces(2) + chunk("TAGS", s0("Default")) +
                               item("mesh", "Mesh", 0x10)));
        Triangle triangle(0x10);
        {
            LxoUpdater updater(source.c_str(), output.c_str());
            updater.AddGeomData(&triangle);
            updater.AddTags(1, c.added);
            EXPECT_EQ(updater.UpdateFile(), kLxoOk);
            EXPECT_EQ(updater.Close(), kLxoOk);
        }
        std::vector<Chunk> expected = {{"LAYR", Payload(layer(0x10)) + u16(0) + u16(0) + u16(0) + u16(0)}};
        expected.insert(expected.end(), kTriangleChunks.begin(), kTriangleChunks.end());
        expected.emplace_back("TAGS", c.tags);
        expected.emplace_back("ITEM", Payload(item("mesh", "Mesh", 0x10)));
        EXPECT_EQ(ReadChunks(output), expected);
    }
}

TEST(LxoUpdaterTest, ReleaseParserFreesTheLoader) {
    ScratchFolder folder;
    const std::string path = folder / "file.lxo";
    WriteBytes(path, lxo(layer(0x10) + points(3) + faces(1) + item("mesh", "Mesh", 0x10)));
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    CLxoIo parser(io);
    EXPECT_TRUE(parser.CanUpdate(nullptr));
    EXPECT_FALSE(parser.ReleaseParser(false, nullptr));
    auto* loader = new LxoLoader(path.c_str());
    ASSERT_EQ(loader->ReadFile(), kLxoOk);
    // The sanitizer build judges that the loader and its layers are freed.
    EXPECT_TRUE(parser.ReleaseParser(false, loader));
    CSceneExportOptions options(kExportUpdateDocument);
    C3DScene scene;
    EXPECT_FALSE(parser.Update(path.c_str(), &scene, nullptr, options));
}

// An update refused memory at any block fails whole, in place or to another
// file: the source (or the other file) as it was, no temporary file, the
// scene as it was and no block kept.
TEST_F(LxoUpdateTest, RefusedMemoryLeavesSourceTargetAndSceneAsTheyWere) {
    source = files / "source.lxo";
    {
        format_testing::ScenePtr const written = refusal_testing::SweptScene();
        int32_t error = 0;
        ASSERT_TRUE(refusal_testing::SaveThroughManager(*written, source, 0, error)) << error;
    }
    std::string const original = Bytes(source);
    scene = ReadKept(source);
    ASSERT_NE(scene, nullptr);
    struct Case {
        char const* what;
        std::string target;
        std::optional<std::string> old;
    };
    for (Case const& row : {Case{"in place", source, original}, Case{"to a new file", files / "other.lxo", {}}}) {
        SCOPED_TRACE(row.what);
        refusal_testing::ExpectEachRefusedSaveLeavesAllAsItWas(*scene, row.target, row.old, kExportUpdateDocument);
    }
}

}  // namespace
}  // namespace kelvane
