// Writes the seed inputs of the fuzz targets with the system's own writers:
// one folder per target under the folder given (tests/fuzz-seeds), each input
// small. Run by hand after a format changes:
//   build-fuzz/bin/WriteFuzzSeeds tests/fuzz-seeds
// The first bytes of each input are the target's option bytes (see the top
// of each target's source).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "3DModule/3DAnimatable.h"
#include "3DModule/3DBaseObject.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DataChunk.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/PointList.h"
#include "3DModule/UVWChannel.h"
#include "3DModule/DynamicExchangeSocket.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/CustomData.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "tests/3DModule/MeshFixtures.h"
#include "tests/Trelmor/Trelmor/ExtObjectFixtures.h"
#include "tests/Trelmor/Trelmor/MRStreamFixtures.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OffsetArray.h"
#include "ToolsModule/StdioFileEx.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemFile.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XSocket.h"
#include "ToolsModule/posix/XStringTools.h"
#include "Trelmor/Trelmor/TrackInfo.h"
#include "Pallisk/DataExchanger.h"
#include "Pallisk/Tandrel.h"
#include "3DModule/3DCamera.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DDummy.h"
#include "tests/3DModule/RoundTripScene.h"
#include "3DModule/3DSceneNode.h"

using namespace kelvane;

namespace {

using Bytes = std::vector<unsigned char>;

std::string g_root;

void Save(const char* target, const char* name, const Bytes& bytes) {
    static CXStringHashSet emptied;
    const std::string folder = g_root + "/" + target;
    // A target's folder holds exactly what this program writes: whatever a
    // run of the fuzzer may have added to it goes.
    if (emptied.Insert(target))
        fileRemoveDirectory(folder.c_str(), true);
    fileCreateDirectory(folder.c_str(), true);
    const std::string path = folder + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

Bytes Prefixed(std::initializer_list<unsigned char> prefix, const Bytes& bytes) {
    Bytes all(prefix);
    all.insert(all.end(), bytes.begin(), bytes.end());
    return all;
}

template <class Write>
Bytes Stored(Write write) {
    CCustomMemFile file(kMemGrowProportional, 1024);
    CXArchive archive(&file, CXArchive::store);
    write(archive);
    archive.Close();
    return Bytes(file.GetBuffer(), file.GetBuffer() + file.GetLength());
}

template <class T>
Bytes Serialized(T& object) {
    return Stored([&](CXArchive& archive) { object.Serialize(archive); });
}

Bytes FileBytes(const char* path) {
    Bytes bytes;
    if (FILE* file = std::fopen(path, "rb")) {
        int c;
        while ((c = std::fgetc(file)) != EOF)
            bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(file);
    }
    return bytes;
}

// A small cube with UV, vertex-colour and specified-normal channels.
C3DObject* ChannelCube() {
    C3DSceneNode* node = CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, true, 7, 0xFFFFFFFF);
    C3DObject* cube = static_cast<C3DObject*>(node->GetBaseObject());
    node->SetObject(nullptr, false);
    delete node;
    C3DFaceList& faces = *cube->GetFaceList();
    CVCChannel* vc = new CVCChannel;
    vc->GetVCPointList()->SetSize(2, false, -1);
    (*vc->GetVCPointList())[1] = CVCPoint(CRGBColor(200, 30, 7));
    vc->GetVCFaceList()->SetSize(faces.GetSize());
    CSpecNormalChannel* normals = new CSpecNormalChannel;
    normals->GetNormalVectorList()->SetSize(faces.GetSize(), false, -1);
    normals->GetNormalFaceList()->SetSize(faces.GetSize());
    for (int f = 0; f < faces.GetSize(); ++f) {
        int count = 0;
        const int* indexes = faces.GetFaceIndexes(unsigned(f), count);
        std::vector<int> values(size_t(count), f % 2);
        vc->GetVCFaceList()->SetFaceIndexes(unsigned(f), values.data(), unsigned(count));
        std::vector<int> same(size_t(count), f);
        normals->GetNormalFaceList()->SetFaceIndexes(unsigned(f), same.data(), unsigned(count));
        (*normals->GetNormalVectorList())[f] = C3DTVector<float>(float(f), 1, 0);
        (void)indexes;
    }
    cube->AddChannel(vc);
    cube->AddChannel(normals);
    cube->SetGlobalVCChannel(vc->GetChannelID(), 0.5f);
    cube->SetSmoothAngle(0.75f);
    return cube;
}

CCustomData EveryKindBag() {
    CCustomData bag;
    bag.SetInt(xFourCC("INT "), -5);
    bag.SetUInt(xFourCC("UINT"), 7);
    bag.SetLong(xFourCC("LONG"), -9);
    bag.SetULong(xFourCC("ULON"), 9);
    bag.SetLongInt(xFourCC("LLON"), -1234567890123LL);
    bag.SetULongInt(xFourCC("ULLO"), 1234567890123ULL);
    bag.SetChar(xFourCC("CHAR"), -3);
    bag.SetUChar(xFourCC("UCHR"), 200);
    bag.SetBool(xFourCC("BOOL"), 1);
    bag.SetFloat(xFourCC("FLOA"), 1.5f);
    bag.SetDouble(xFourCC("DOUB"), -2.25);
    // Pointers mean nothing in a file; a null one keeps the seeds the same on every run.
    bag.SetPtr(xFourCC("PTR6"), nullptr);
    const unsigned char binary[5] = {1, 2, 3, 0, 255};
    bag.SetBinary(xFourCC("BIN "), binary, sizeof binary);
    bag.SetString(xFourCC("UTF8"), "caf\xC3\xA9");
    bag.SetStringW(xFourCC("UNIC"), L"\u20AC\U0001F600");
    CXStringArray strings;
    strings.Add("one");
    strings.Add("");
    strings.Add("thr\xC3\xA9\xC3\xA9");
    bag.SetStrings(xFourCC("U8TR"), &strings, true);
    bag.SetTime(xFourCC("TIME"), CXTime(2024, 2, 29, 13, 14, 15));
    const int32_t elements[3] = {1, -1, 65536};
    bag.SetArray(xFourCC("ARRA"), elements, 3, sizeof elements[0]);
    CCustomData inner;
    inner.SetInt(1, 2);
    inner.SetString(2, "inner");
    CCustomData nested;
    nested.SetCustomData(3, inner);
    bag.SetCustomData(xFourCC("CDA2"), nested);
    return bag;
}

void WriteArchiveSeeds(C3DObject& cube) {
    CTree tree;
    tree.SetRoot(new CTreeNode);
    tree.AddChild(nullptr, new CTreeNode, true);
    auto objects = [&](CXArchive& archive) {
        archive.WriteObject(&cube);
        archive.WriteObject(&cube);
        archive.WriteObject(nullptr);
        archive.WriteObject(&tree);
    };
    Save("ArchiveFuzz", "objects", Prefixed({0}, Stored(objects)));
    Save("ArchiveFuzz", "objects-small-buffer", Prefixed({1}, Stored(objects)));

    // Item kinds as the target numbers them.
    auto items = [&](CXArchive& archive) {
        const uint64_t counts[] = {5, 0xFFFE, 0x12345678, 0x123456789ULL};
        for (uint64_t count : counts) {
            archive << uint8_t(0);
            archive.WriteCount(count);
        }
        archive << uint8_t(1);
        archive.WriteString("na\xC3\xAFve");
        archive << uint8_t(1);
        archive.WriteString(std::string(300, 'x').c_str());
        archive << uint8_t(2);
        archive.WriteString(L"wide \U0001F600", kEncodingWide);
        archive << uint8_t(2);
        archive.WriteString(L"utf-32 \u20AC", kEncodingUTF8);
        archive << uint8_t(3);
        archive.WriteClass(C3DObject::GetThisRuntimeClassDescriptor());
        archive << uint8_t(4);
        archive.WriteObject(&cube);
        archive << uint8_t(5);
        archive.WriteClass(C3DObject::GetThisRuntimeClassDescriptor());
        archive << uint8_t(6);
        CXTime time(2001, 9, 9, 1, 46, 40);
        time.Serialize(archive);
        archive << uint8_t(7);
        COffsetArray offsets;
        offsets.SetSize(3);
        offsets.SetAt(0, 12);
        offsets.SplitArray(1);
        offsets.SetAt(1, 0x100000000ULL);
        offsets.Serialize(archive);
        archive << uint8_t(8);
        CRGBColor colour(10, 20, 30);
        colour.Serialize(archive);
        archive << uint8_t(9);
        C4x4TMatrix<float> matrix;
        matrix.Serialize(archive);
        archive << uint8_t(10);
        CXArray<int> ints;
        ints.Add(3);
        ints.Add(-4);
        ints.Serialize(archive);
        archive << uint8_t(11);
        CXStringArray strings;
        strings.Add("");
        strings.Add("caf\xC3\xA9");
        strings.Serialize(archive);
    };
    Save("ArchiveFuzz", "items", Prefixed({2}, Stored(items)));
    Save("ArchiveFuzz", "items-small-buffer", Prefixed({3}, Stored(items)));
}

template <class T>
void SaveGeometry(unsigned char reader, const char* name, T& object) {
    Save("GeometryFuzz", name, Prefixed({reader, 0}, Serialized(object)));
}

void WriteGeometrySeeds(C3DObject& cube) {
    CDependentChannels& channels = *cube.GetChannels();
    CUVWFaceList* uvwFaces = nullptr;
    CUVWPointList* uvwPoints = nullptr;
    CChannel* uvw = channels.GetUVWChannelByIndex(0, uvwFaces, uvwPoints);
    CVCFaceList* vcFaces = nullptr;
    CVCPointList* vcPoints = nullptr;
    CChannel* vc = channels.GetVCChannelByIndex(0, vcFaces, vcPoints);
    CSpecNormalChannel* normals = channels.GetSpecNormalChannel();

    SaveGeometry(0, "00-object", cube);
    Bytes smallBuffer = Prefixed({0, 1}, Serialized(cube));
    Save("GeometryFuzz", "00-object-small-buffer", smallBuffer);
    C3DGroup group;
    SaveGeometry(2, "02-group", group);
    SaveGeometry(3, "03-points", *cube.GetPointList());
    SaveGeometry(4, "04-vectors", *normals->GetNormalVectorList());
    C2DPointList points2d;
    points2d.SetSize(3, false, -1);
    SaveGeometry(5, "05-2d-points", points2d);
    SaveGeometry(6, "06-uvw-points", *uvwPoints);
    SaveGeometry(7, "07-vc-points", *vcPoints);
    CWeightPointList weights;
    weights.SetSize(3, false, -1);
    SaveGeometry(8, "08-weights", weights);
    SaveGeometry(9, "09-faces", *cube.GetFaceList());
    SaveGeometry(10, "10-uvw-faces", *uvwFaces);
    SaveGeometry(11, "11-vc-faces", *vcFaces);
    SaveGeometry(12, "12-normal-faces", *normals->GetNormalFaceList());
    CWeightFaceList weightFaces;
    SaveGeometry(13, "13-weight-faces", weightFaces);
    SaveGeometry(14, "14-uvw-channel", *uvw);
    SaveGeometry(15, "15-vc-channel", *vc);
    CWeightChannel weightChannel;
    weightChannel.GetPointList()->SetSize(2, false, -1);
    SaveGeometry(16, "16-weight-channel", weightChannel);
    SaveGeometry(17, "17-normal-channel", *normals);
    CPointNormalChannel pointNormals;
    SaveGeometry(18, "18-point-normals", pointNormals);
    CFaceNormalChannel faceNormals;
    SaveGeometry(19, "19-face-normals", faceNormals);
    SaveGeometry(20, "20-channels", channels);
    SaveGeometry(21, "21-chunks", cube.GetFaceList()->GetDataChunks());
}

void WriteCustomDataSeeds() {
    const CCustomData bag = EveryKindBag();
    unsigned long long size = 0;
    void* form = bag.SerializeToData(size);
    const Bytes bytes(static_cast<unsigned char*>(form), static_cast<unsigned char*>(form) + size);
    CCustomData::Free(form);
    Save("CustomDataFuzz", "archive-form", Prefixed({0}, bytes));
    Save("CustomDataFuzz", "archive-form-small-buffer", Prefixed({1}, bytes));
    uint32_t recordSize = 0;
    const unsigned char* records = static_cast<const unsigned char*>(bag.GetData(recordSize));
    Save("CustomDataFuzz", "records", Prefixed({2}, Bytes(records, records + recordSize)));
}

void WriteTreeSeeds() {
    CTree tree;
    tree.SetRoot(new CTreeNode);
    CTreeNode* first = new CTreeNode;
    first->SetFlag(0x5, true);
    first->GetCustomData().SetString(1, "first");
    tree.AddChild(nullptr, first, true);
    tree.AddChild(first, new CTreeNode, true);
    tree.AddChild(first, new C3DSceneNode, true);
    tree.AddChild(nullptr, new CTreeNode, true);
    const Bytes bytes = Serialized(tree);
    Save("TreeFuzz", "tree", Prefixed({0}, bytes));
    Save("TreeFuzz", "tree-small-buffer", Prefixed({1}, bytes));
}

void WritePrefsSeeds(const std::string& scratch) {
    const std::string path = scratch + "/prefs";
    CCustomData first;
    first.SetInt(1, 42);
    first.SaveToPrefs(path.c_str(), xFourCC("AAAA"), xFourCC("BBBB"));
    EveryKindBag().SaveToPrefs(path.c_str(), xFourCC("AAAA"), xFourCC("CCCC"));
    const uint32_t keys[2] = {xFourCC("AAAA"), xFourCC("CCCC")};
    Bytes bytes(reinterpret_cast<const unsigned char*>(keys), reinterpret_cast<const unsigned char*>(keys) + 8);
    const Bytes file = FileBytes(path.c_str());
    bytes.insert(bytes.end(), file.begin(), file.end());
    Save("PrefsFileFuzz", "two-entries", bytes);
    fileDelete(path.c_str());
}

void WriteIoFileSeeds(const std::string& scratch) {
    const std::string path = scratch + "/parser";
    {
        IoFile file(kIoFileNoWaitCursor | kIoFileInMemory);
        file.OpenFile(path.c_str(), false);
        const uint32_t value = 0x01020304;
        file.FileReverseWrite(&value, 4);
        const uint16_t run[2] = {1, 2};
        file.FileReverseWrite(run, 2, 2);
        file.WriteString("v 1 2 3\r\nf 1 2 3\n\nend");
        file.CloseFile(false);
    }
    const Bytes bytes = FileBytes(path.c_str());
    // Lines in memory, lines from disk in text mode, runs of reads that throw.
    Save("IoFileFuzz", "lines-in-memory", Prefixed({0x9}, bytes));
    Save("IoFileFuzz", "lines-text-on-disk", Prefixed({0xC}, bytes));
    Save("IoFileFuzz", "reads-throwing", Prefixed({0x3}, bytes));
    fileDelete(path.c_str());
}

void WriteTextFileSeeds(const std::string& scratch) {
    const std::string path = scratch + "/text";
    {
        CStdioFileEx file(path.c_str(), CStdioFileEx::modeWriteWide | CXFile::modeCreate | CXFile::modeWrite);
        file.WriteString("caf\xC3\xA9\n");
        file.WriteString("\xE2\x82\xAC 2\r\nlast");
        file.Close();
    }
    Save("TextFileFuzz", "utf32-with-mark", FileBytes(path.c_str()));
    {
        CStdioFileEx file(path.c_str(), CXFile::modeCreate | CXFile::modeWrite | CXFile::typeText);
        file.WriteString("\xEF\xBB\xBF" "line one\rline two\r\rthr\xC3\xA9\xC3\xA9\r\n");
        file.Close();
    }
    Save("TextFileFuzz", "utf8-lone-cr", FileBytes(path.c_str()));
    fileDelete(path.c_str());
}

// The bytes the socket writer puts on a connection for the messages.
void WriteSocketSeeds() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::exit(1);
    CXSocket sender;
    sender.Attach(ends[0], true, true);
    sender.SendDatas(0, nullptr, 0);
    sender.SendDatas(7, "abc", 3, "", 0, "defgh", 5, nullptr);
    CCustomData bag;
    bag.SetInt(1, 2);
    bag.SetString(2, "two");
    sender.SendCustomData(9, bag);
    sender.CloseSocket();
    Bytes bytes;
    unsigned char buffer[4096];
    ssize_t got;
    while ((got = ::recv(ends[1], buffer, sizeof buffer, 0)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    ::close(ends[1]);
    Save("SocketFrameFuzz", "probe-blocks-bag", bytes);
}

void WritePathSeeds() {
    const char* const names[] = {
        "/home/user/models/frame0012.obj",
        "/home/user/models/../textures/./wood.tar.gz\n/home/user/models/",
        "C:\\models\\chair.3dif",
        "https://example.com/a/b/scene.obj?lod=2&x=y\n*.OBJ",
        "//server/share/part 7.stl\nrelative/dir/",
        "models/\"quoted name\".obj; *.stl, fbx\n/",
    };
    int i = 0;
    for (const char* name : names) {
        Bytes bytes = {static_cast<unsigned char>(i)};
        bytes.insert(bytes.end(), name, name + std::strlen(name));
        Save("PathNameFuzz", ("name-" + std::to_string(i++)).c_str(), bytes);
    }
}

void WriteTextConversionSeeds() {
    const XCW2A utf8(L"caf\u00E9 \u20AC \U0001F600 \uFFFD");
    const char* text = utf8;
    Save("TextConversionFuzz", "utf8", Bytes(text, text + std::strlen(text)));
    std::vector<unsigned short> utf16(std::strlen(text) + 1);
    const uint64_t written = xUTF8ToUTF16(reinterpret_cast<const unsigned char*>(text), utf16.data());
    const unsigned char* units = reinterpret_cast<const unsigned char*>(utf16.data());
    Save("TextConversionFuzz", "utf16", Bytes(units, units + 2 * (written > 0 ? written - 1 : 0)));
    const wchar_t wide[] = L"wide \U0001F600";
    const unsigned char* characters = reinterpret_cast<const unsigned char*>(wide);
    Save("TextConversionFuzz", "utf32", Bytes(characters, characters + sizeof wide - sizeof(wchar_t)));
}

// A float key, then a matrix key carrying a TCB curve and a colour key at one time.
void WriteKeyListSeeds() {
    C3DKeyframable list;
    C3DFloatKey* factor = new C3DFloatKey(kKeyDiffuseFactor);
    factor->value = 0.5f;
    list.AddKey(-2, factor);
    C4x4TMatrix<float> m;
    m.InitRotation(0.25, 0, 1, 0);
    C3DMatrixKey* matrixKey = new C3DMatrixKey(m);
    dynamic_cast<C3DTCBCurve*>(matrixKey->CreateCurve(kKeyCurveTCB))->continuity = 0.75f;
    list.AddKey(4, matrixKey);
    C3DColorKey* colour = new C3DColorKey(kKeyDiffuseColor);
    colour->value = CRGBColor(10, 20, 30, 40);
    list.AddKey(4, colour);
    Save("KeyListFuzz", "tcb-curve", Serialized(list));
}

void WriteMaterialTableSeeds() {
    CMaterials table;
    C3DMaterial* first = table.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    first->AddMaterialMap(CXTString<char>("wood.png"), 1, kMapDiffuse, kMapUVW);
    first->AddMaterialMap(CXTString<char>("bump.png"), 2, kMapBump, kMapPlanar);
    table.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    Save("MaterialTableFuzz", "two-materials-maps", Serialized(table));
}

// One record of each kind, the first byte picking the kind as the target does.
void WriteSceneObjectSeeds(C3DObject& cube) {
    Save("SceneObjectFuzz", "0-polygon", Prefixed({0}, Serialized(cube)));
    const struct {
        unsigned int kind;
        unsigned char pick;
        const char* name;
    } kinds[] = {{kObjectCurve, 1, "1-curve"}, {kObjectPatch, 2, "2-patch"}, {kObjectGroup, 3, "3-group"},
                 {kObjectDummy, 4, "4-dummy"}};
    for (const auto& kind : kinds) {
        C3DBaseObject* object = C3DBaseObject::Create(kind.kind);
        Save("SceneObjectFuzz", kind.name, Prefixed({kind.pick}, Serialized(*object)));
        DeleteMe(object);
    }
}

// Two collapses: the first with a face, a UV and a normal cell, the second bare.
void WriteTrackRecordSeeds() {
    CTrackContractions record;
    CTrackEdgeContraction* edge = record.GetNewEdgeContraction();
    edge->m_x = 1.0f;
    edge->m_y = -2.0f;
    edge->m_removedPoint = 3;
    edge->m_keptPoint = 7;
    record.GetNewTrackInvalidFace()->m_index = 9;
    record.GetNewTrackFace()->m_index = 10;
    CTrackUVContraction* uv = record.GetNewUVContraction();
    uv->m_u = 0.5f;
    uv->m_uvPoint = 5;
    uv->m_channel = 2;
    record.GetNewNormalContraction()->m_normal = 6;
    edge = record.GetNewEdgeContraction();
    edge->m_removedPoint = 4;
    edge->m_keptPoint = 1;
    unsigned long size = 0;
    const unsigned char* data = record.GetData(size);
    Save("TrackRecordFuzz", "two-collapses", Bytes(data, data + size));
}

// Cached reduction data of the 4 x 4 grid the multiresolution target rebuilds on.
void WriteMultiresolutionSeeds() {
    C3DExtObject* ext = mesh_testing::MakeExtObject(mesh_testing::MakeObject(mesh_testing::Square(4, 4)));
    ext->SetOptimizeExtMode(0x1, true);
    ext->SetRecordContractions(true);
    bool cancelled = false;
    ext->Optimize(0.3, cancelled, 0x1);
    void* data = nullptr;
    unsigned long size = 0;
    if (ext->GetMultiresolutionData(data, size)) {
        auto const* bytes = static_cast<const unsigned char*>(data);
        Save("MultiresolutionDataFuzz", "grid-reduced", Bytes(bytes, bytes + size));
        C3DExtObject::FreeMultiresolutionData(data);
    }
    DeleteMe(ext);
}

// The stream of a small textured sphere, as the stream target reads it:
// header length, chunk selector, header, data.
void WriteMRStreamSeeds() {
    mesh_testing::RecordedMesh recorded;
    mesh_testing::RecordMesh(mesh_testing::Sphere(6, 8, 0.05, 3), 0.2, recorded);
    CMRContractionsCreator writer;
    mesh_testing::StreamBytes stream;
    if (!recorded.object || !WriteMultiresolutionStream(*recorded.object, 2, writer) ||
        !mesh_testing::TakeStream(writer, stream))
        return;
    Bytes seed = {uint8_t(stream.header.size()), uint8_t(stream.header.size() >> 8), 1};
    seed.insert(seed.end(), stream.header.begin(), stream.header.end());
    seed.insert(seed.end(), stream.data.begin(), stream.data.end());
    Save("MRStreamFuzz", "sphere", seed);
    seed[2] = 0;  // one-byte chunks
    Save("MRStreamFuzz", "sphere-bytewise", seed);
}

// A small scene: a group holding a mesh shared by two nodes, a camera, a
// light and a material.
// A scene archive is both the in-memory scene target's input and, as a
// .3dif file, the file reader's.
void SaveSceneArchive(const char* name, C3DScene& scene) {
    const Bytes bytes = Serialized(scene);
    Save("NativeSceneFuzz", name, bytes);
    Save("ThreeDifReadFuzz", name, bytes);
}

void WriteNativeSceneSeeds(C3DObject& cube) {
    C3DScene* scene = new C3DScene;
    C3DObjectCreator creator;
    C3DSceneNode* const group = new C3DSceneNode(creator.GetNewGroupObject());
    group->SetName("group");
    scene->AddNode(nullptr, group, true);
    cube.AddRef();
    C3DSceneNode* const mesh = new C3DSceneNode(&cube);
    mesh->SetName("mesh");
    scene->AddNode(group, mesh, true);
    C3DSceneNode* const copy = C3DScene::CreateInstance(mesh);
    copy->SetName("copy");
    scene->AddNode(group, copy, true);
    C3DSceneNode* const camera = new C3DSceneNode(creator.GetNewCamera());
    camera->SetName("camera");
    scene->AddNode(nullptr, camera, true);
    C3DSceneNode* const light = new C3DSceneNode(creator.GetNewLight());
    light->SetName("light");
    scene->AddNode(nullptr, light, true);
    scene->CreateNewMaterial(5)->SetName("red");
    SaveSceneArchive("small-scene", *scene);
    DeleteMe(scene);

    // The scene the round-trip tests save: every object kind, channel, key
    // class and map.
    scene = scene_testing::MakeRoundTripScene();
    SaveSceneArchive("round-trip-scene", *scene);
    DeleteMe(scene);

    // A dummy with one key, shared by a second node.
    scene = new C3DScene;
    C3DDummy* const dummy = new C3DDummy;
    dummy->SetType(DummyType(xFourCC("LOOK")));
    C3DSceneNode* const first = new C3DSceneNode(dummy);
    first->SetName("first");
    C3DTranslateKey* const key = new C3DTranslateKey(kKeyTranslate);
    key->SetVector(C3DTVector<float>(1, 2, 3));
    first->AddKey(0, key);
    scene->AddNode(nullptr, first, true);
    scene->AddNode(nullptr, new C3DSceneNode(C3DScene::CreateObjectInstance(dummy)), true);
    SaveSceneArchive("dummy-scene", *scene);
    DeleteMe(scene);
}

// Exchange messages as a client sends them, each turned into the exchange
// target's input: the options byte, the type, then every block as u32 length
// and bytes.
Bytes SentExchangeMessage(unsigned char options, const std::function<bool(CDynExchangeSocket&)>& send) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::exit(1);
    CDynClientSocket sender;
    sender.Attach(ends[0], true, true);
    CXSocket receiver;
    receiver.Attach(ends[1], true, true);
    if (!send(sender))
        std::exit(1);
    uint32_t id = 0;
    uint64_t payloadSize = 0;
    CXSocket::DataBlockArray blocks;
    void* payload = receiver.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
    Bytes input{options, static_cast<unsigned char>(id)};
    for (int i = 0; i < blocks.GetSize(); ++i) {
        const uint32_t length = static_cast<uint32_t>(blocks[i].size);
        const unsigned char* field = reinterpret_cast<const unsigned char*>(&length);
        input.insert(input.end(), field, field + sizeof length);
        input.insert(input.end(), blocks[i].data, blocks[i].data + blocks[i].size);
    }
    CXSocket::Free(payload);
    return input;
}

// A coded message with and without payload, a scene of a mesh shared by two
// nodes, one node, and a list of three nodes sharing the mesh.
void WriteDynamicExchangeSeeds(C3DObject& cube) {
    CCustomData bag;
    bag.SetInt(1, 2);
    bag.SetString(2, "two");
    const unsigned char abc[3] = {'a', 'b', 'c'};
    const char* target = "DynamicExchangeFuzz";
    Save(target, "coded-bag",
         SentExchangeMessage(0, [&](CDynExchangeSocket& s) { return s.SendMessageData(7, nullptr, 0, &bag); }));
    Save(target, "coded-payload-bag",
         SentExchangeMessage(1, [&](CDynExchangeSocket& s) { return s.SendMessageData(7, abc, 3, &bag); }));
    C3DScene* scene = new C3DScene;
    cube.AddRef();
    C3DSceneNode* const first = new C3DSceneNode(&cube);
    first->SetName("first");
    scene->AddNode(nullptr, first, true);
    C3DSceneNode* const second = C3DScene::CreateInstance(first);
    scene->AddNode(nullptr, second, true);
    C3DSceneNode* const third = C3DScene::CreateInstance(first);
    scene->AddNode(nullptr, third, true);
    Save(target, "scene",
         SentExchangeMessage(1, [&](CDynExchangeSocket& s) { return s.SendScene(scene, false, &bag); }));
    Save(target, "node", SentExchangeMessage(0, [&](CDynExchangeSocket& s) { return s.SendNode(first, false, &bag); }));
    CXArray<C3DSceneNode*> list;
    list.Add(first);
    list.Add(second);
    list.Add(third);
    Save(target, "node-list-shared",
         SentExchangeMessage(1, [&](CDynExchangeSocket& s) { return s.SendNodes(scene, list, nullptr, nullptr); }));
    DeleteMe(scene);
}

}  // namespace

// Saved sync records (the form Load reads) and a message bag holding one.
Bytes SavedRecord(const CTandrel& record) {
    void* data = nullptr;
    unsigned int size = 0;
    record.Save(data, size);
    const Bytes bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    CCustomData::Free(data);
    return bytes;
}

// Two layers, the first holding the nodes given.
CTandrel LayersRecord(std::initializer_list<unsigned long long> groundGuids) {
    CTandrel record;
    CXArray<CTandrel::Layers> list;
    list.Add(CTandrel::Layers("Ground", true));
    list.Add(CTandrel::Layers("Roof", false));
    list[0].m_guids = new CXArray<unsigned long long>;
    for (unsigned long long guid : groundGuids)
        list[0].m_guids->Add(guid);
    record.SetLayers(list);
    return record;
}

void WriteTandrelSeeds() {
    CTandrel node;
    node.SetDataType(CTandrel::DataTypeCollapsedNode);
    node.SetObjectGuid(7);
    node.AddNodeGuid(11);
    node.AddNodeGuid(12);
    node.SetSoftware(CTandrel::SoftwareDesign1, 5, 3);
    node.SetOptimisationMethod(CTandrel::OptimizationRatio, 0.5);
    node.SetRuntimeBim("Walls", "Fire", "R60");
    node.FlushBim();
    Save("TandrelFuzz", "collapsed-node", SavedRecord(node));

    CTandrel query;
    query.SetDataType(CTandrel::DataTypeGuidActionQuery);
    CGuidActionArrayBase actions;
    actions.SetSize(2);
    actions[0].m_record = node;
    actions[0].m_action = CGuidActionBase::ActionUpdateNode;
    actions[1].m_record.SetObjectGuid(99);
    query.SetQueryGuids(actions);
    Save("TandrelFuzz", "guid-actions", SavedRecord(query));

    const CTandrel layers = LayersRecord({7});
    Save("TandrelFuzz", "layers", SavedRecord(layers));
    CCustomData bag;
    layers.SetTandrel(bag);
    Save("TandrelFuzz", "message-bag", Serialized(bag));
}

// A node scene for the receiver's merge: a group root over keyed nodes, a
// node asking for a reduction, a parent loop and an instance.
void WriteReceiverSceneSeeds(C3DObject& cube) {
    C3DScene* scene = new C3DScene;
    auto add = [&](C3DSceneNode* parent, unsigned long long guid, unsigned long long parentGuid,
                   C3DBaseObject* object) {
        C3DSceneNode* node = new C3DSceneNode(object);
        CTandrel record;
        record.SetObjectGuid(guid);
        record.SetParentGuid(parentGuid, parentGuid == 0);
        record.SetModifiedTime(1000);
        if (guid >= 20)
            record.SetCollapseKey(CXTString<char>("key"), 7000);
        if (guid == 30)
            record.SetOptimisationMethod(CTandrel::OptimizationRatio, 0.5);
        if (guid == 21)
            record.SetInstanceGuid(900);
        ExchangerCallbacks::SetTandrel(node, record);
        scene->AddNode(parent, node, true);
        return node;
    };
    C3DSceneNode* root = add(nullptr, 10, 0, nullptr);
    cube.AddRef();
    add(root, 20, 10, &cube);
    add(root, 21, 10, nullptr);
    cube.AddRef();
    add(nullptr, 30, 31, &cube);
    add(nullptr, 31, 30, nullptr);
    // Code index 11: the scene message; options: mode 2 accepted, the host collapses.
    Save("TandrelReceiverFuzz", "scene-merge", Prefixed({11, 5}, Serialized(*scene)));
    DeleteMe(scene);
}

// Each request code with a record of the kind its handler reads, as the
// receiver target takes it: the code index, the options (mode 2 accepted),
// then the bag.
void WriteReceiverRequestSeeds() {
    auto save = [](unsigned char index, const char* name, const CTandrel& record) {
        CCustomData bag;
        record.SetTandrel(bag);
        Save("TandrelReceiverFuzz", name, Prefixed({index, 1}, Serialized(bag)));
    };
    CTandrel begin;
    begin.SetDataType(CTandrel::DataTypeBeginExchange);
    begin.SetCompatibleVersion();
    begin.SetSynchroMode(CTandrel::SyncGroupQuery);
    begin.SetSoftware(CTandrel::SoftwareDesign1, 5, 3);
    begin.SetTexturePath(CXTString<char>("/tmp/maps"));
    save(0, "check-host", begin);
    save(1, "begin", begin);
    save(2, "end", CTandrel());

    CTandrel query;
    query.SetDataType(CTandrel::DataTypeGuidActionQuery);
    CGuidActionArrayBase actions;
    actions.SetSize(3);
    actions[0].m_record.SetObjectGuid(2);
    actions[0].m_record.SetModifiedTime(1000);
    actions[0].m_action = CGuidActionBase::ActionUpdateNode;
    actions[1].m_record.SetDataType(CTandrel::DataTypeCollapsedNode);
    actions[1].m_record.SetObjectGuid(100);
    actions[1].m_record.AddNodeGuid(2);
    actions[1].m_record.AddNodeGuid(3);
    actions[2].m_record.SetObjectGuid(9);
    query.SetQueryGuids(actions);
    save(3, "guid-action-query", query);

    CXArray<unsigned long long> guids;
    guids.Add(1);
    guids.Add(3);
    guids.Add(9);
    CTandrel list;
    list.SetGuids(guids);
    save(4, "query-guids", list);
    CGuidHashSet keys;
    keys.Insert(100);
    keys.Insert(101);
    list.SetDeletedGuids(guids);
    list.SetQueryGroupsCollapsedGuidsKeys(keys);
    save(5, "query-groups", list);
    save(7, "delete-nodes", list);
    save(9, "delete-materials", list);

    CTandrel one;
    one.SetObjectGuid(2);
    save(6, "delete-node", one);
    one.SetObjectGuid(20);
    save(8, "delete-material", one);

    save(10, "layers", LayersRecord({1, 3}));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    const std::string scratch = fileCreateTmpFolder("trelmor-seeds", true).GetString();
    if (scratch.empty())
        return 1;
    C3DObject* cube = ChannelCube();
    WriteArchiveSeeds(*cube);
    WriteGeometrySeeds(*cube);
    WriteSceneObjectSeeds(*cube);
    WriteCustomDataSeeds();
    WriteTreeSeeds();
    WritePrefsSeeds(scratch);
    WriteIoFileSeeds(scratch);
    WriteTextFileSeeds(scratch);
    WriteSocketSeeds();
    WritePathSeeds();
    WriteTextConversionSeeds();
    WriteKeyListSeeds();
    WriteMaterialTableSeeds();
    WriteTrackRecordSeeds();
    WriteMultiresolutionSeeds();
    WriteMRStreamSeeds();
    WriteTandrelSeeds();
    // Last: the scene moves the node and material counters the seeds above hold.
    WriteNativeSceneSeeds(*cube);
    WriteDynamicExchangeSeeds(*cube);
    WriteReceiverSceneSeeds(*cube);
    WriteReceiverRequestSeeds();
    DeleteMe(cube);
    fileRemoveDirectory(scratch.c_str(), true);
    return 0;
}
