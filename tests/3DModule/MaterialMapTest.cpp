// Texture maps: placement defaults and keys, the placement matrix, axis
// swaps, the map record with its back-face channel, copy and comparison,
// and the bitmap search on a folder tree.
#include "3DModule/MaterialMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "../ArchiveTestTools.h"
#include "../CountedMemoryRefusal.h"
#include "../ScratchFolder.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DScene.h"
#include "ToolsModule/FileTools.h"

namespace kelvane {
namespace {

using namespace testing_archive;

// All bits set stands for no channel: both channel getters answer it on a new map, and setting it
// takes a back-face channel away again.
constexpr unsigned int kNone = 0xFFFFFFFF;

// The three checks are non-fatal, so a wrong vector reports every component that differs, not just
// the first.
void ExpectVector(C3DTVector<float> const& v, float x, float y, float z) {
    EXPECT_FLOAT_EQ(v.x, x);
    EXPECT_FLOAT_EQ(v.y, y);
    EXPECT_FLOAT_EQ(v.z, z);
}

// a x b with the plain row-by-column rule.
C4x4TMatrix<float> Product(C4x4TMatrix<float> const& a, C4x4TMatrix<float> const& b) {
    // Every element is overwritten below, so the starting content of the result does not matter.
    // It is a separate object, which lets calls be nested without an operand changing while it is
    // read.
    C4x4TMatrix<float> result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a.m[r][k] * b.m[k][c];
            result.m[r][c] = sum;
        }
    return result;
}

// The tolerance is absolute because many expected elements are zero. A quarter turn made from M_PI
// / 2 leaves tiny remainders there, which a comparison relative to the value would reject.
void ExpectMatrix(C4x4TMatrix<float> const& actual, C4x4TMatrix<float> const& expected) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(actual.m[r][c], expected.m[r][c], 1e-5f) << "element " << r << "," << c;
}

// The map after a store and a load through an archive.
std::unique_ptr<CMaterialMap> RoundTrip(CMaterialMap& map) {
    // Serialize works in both directions, depending on the archive, and so takes a map that is not
    // const. Storing can change the map: a back-face channel is written into its own property bag.
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { map.Serialize(archive); });
    auto loaded = std::make_unique<CMaterialMap>();
    LoadBytes(bytes, [&](CXArchive& archive) { loaded->Serialize(archive); });
    return loaded;
}

TEST(MaterialMapTest, MapWithoutKeysAnswersThePlacementDefaults) {
    CMaterialMap map;
    EXPECT_EQ(map.GetChannelID(true), kNone);
    EXPECT_EQ(map.GetChannelID(false), kNone);
    EXPECT_EQ(map.GetType(), kMapAnyType);
    EXPECT_EQ(map.GetProjection(), kMapProjectionNone);
    EXPECT_EQ(map.GetAxis(), kMapAxisX);
    C4x4TMatrix<float> matrix;
    // The outputs in this test start with values other than the defaults, so a getter that leaves
    // its argument untouched is noticed. Here the translation 1, 2, 3 has to be gone after
    // GetMatrix.
    matrix.SetTranslation(1, 2, 3);
    map.GetMatrix(0, matrix);
    EXPECT_TRUE(matrix.IsIdentity());
    C3DTVector<float> v(9, 9, 9);
    map.GetScale(3, v);
    ExpectVector(v, 1, 1, 1);
    map.GetTile(3, v);
    ExpectVector(v, 1, 1, 1);
    map.GetTranslation(3, v);
    ExpectVector(v, 0, 0, 0);
    map.GetHPBRotation(3, v);
    ExpectVector(v, 0, 0, 0);
    CQuaternion rotation(1, 2, 3, 4);
    map.GetRotation(3, rotation);
    EXPECT_EQ(rotation.w, 1.0f);
    EXPECT_EQ(rotation.x, 0.0f);
}

TEST(MaterialMapTest, TranslateAndScaleAccumulate) {
    CMaterialMap map;
    // Translate adds to what the time already has and Scale multiplies it. From the defaults 0 and
    // 1, x goes 0, 1, 2 and the scale goes 1, 2, 4.
    map.Translate(0, C3DTVector<float>(1, 0, 0));
    map.Translate(0, C3DTVector<float>(1, 0, 0));
    map.Scale(0, C3DTVector<float>(2, 2, 2));
    map.Scale(0, C3DTVector<float>(2, 2, 2));
    C3DTVector<float> v;
    map.GetTranslation(0, v);
    ExpectVector(v, 2, 0, 0);
    map.GetScale(0, v);
    ExpectVector(v, 4, 4, 4);
    // Unlike Translate and Scale, the Set methods replace the value at their time.
    map.SetTile(0, C3DTVector<float>(3, 2, 1));
    map.GetTile(5, v);  // one key: its value at every time
    ExpectVector(v, 3, 2, 1);

    // A rotation about z turned twice by a quarter is a half turn.
    CQuaternion const quarter(C3DTVector<float>(0, 0, 1), M_PI / 2);
    map.SetRotation(0, quarter);
    map.Rotate(0, quarter);
    CQuaternion rotation;
    map.GetRotation(0, rotation);
    // A half turn has w = cos(90°) = 0 and z = sin(90°) = 1. The sign of z is left open because a
    // quaternion and its negative are the same rotation.
    EXPECT_NEAR(std::fabs(rotation.z), 1.0f, 1e-5f);
    EXPECT_NEAR(rotation.w, 0.0f, 1e-5f);

    map.ResetTransformation();
    map.GetScale(0, v);
    ExpectVector(v, 1, 1, 1);
    // Type 0 counts keys of all kinds, so this shows that translation, scale, tile and rotation
    // keys are all gone, not just the scale read above.
    EXPECT_EQ(map.GetKeyNbr(0), 0u);
}

TEST(MaterialMapTest, MatrixIsTheProductOfItsKeysThenTheAxisSwap) {
    CMaterialMap map;
    CQuaternion const rotation(C3DTVector<float>(0, 0, 1), M_PI / 2);
    map.SetRotation(0, rotation);
    C4x4TMatrix<float> keyed;  // a shear with a translation of its own
    // Matrices in this test start as the identity, so only the elements that differ are set. The
    // shear makes the order of the factors visible: keyed times move has the translation (1 + 0.5
    // * 2, 2, 3 + 7) = (2, 2, 10), while move times keyed would have (1, 2, 10).
    keyed.m[0][1] = 0.5f;
    keyed.m[2][3] = 7.0f;
    map.SetMatrix(0, keyed);
    map.SetTranslation(0, C3DTVector<float>(1, 2, 3));
    map.SetScale(0, C3DTVector<float>(2, 3, 4));

    C4x4TMatrix<float> turn;  // what the rotation key stands for
    turn = rotation;
    C4x4TMatrix<float> move;
    move.m[0][3] = 1, move.m[1][3] = 2, move.m[2][3] = 3;
    C4x4TMatrix<float> scale;
    scale.m[0][0] = 2, scale.m[1][1] = 3, scale.m[2][2] = 4;
    // Scale stands last, on the right, so it stretches the axes but leaves the translation column
    // as it was.
    C4x4TMatrix<float> const expected = Product(Product(Product(turn, keyed), move), scale);
    C4x4TMatrix<float> matrix;
    map.GetMatrix(0, matrix);
    ExpectMatrix(matrix, expected);

    // With an axis swap (x and y exchanged), the product takes it too and
    // its translation column is turned by the swap.
    C4x4TMatrix<float> swap;
    swap.m[0][0] = swap.m[1][1] = 0.0f;
    swap.m[0][1] = swap.m[1][0] = 1.0f;
    // The swap has a key kind of its own, which holds a matrix. The cast relies on CreateKey
    // making a C3DMatrixKey for kKeyMapSwap.
    static_cast<C3DMatrixKey*>(map.CreateKey(0, kKeyMapSwap))->SetMatrix(swap);
    C4x4TMatrix<float> swapped = Product(expected, swap);
    // Multiplying by swap on the right exchanges the first two columns and does not touch the
    // fourth. The translation therefore has to be exchanged by hand, with both values read before
    // either is written.
    float const tx = swapped.m[0][3], ty = swapped.m[1][3];
    swapped.m[0][3] = ty;
    swapped.m[1][3] = tx;
    map.GetMatrix(0, matrix);
    ExpectMatrix(matrix, swapped);
    // The swap can also be read alone, without the rotation, matrix, translation and scale keys
    // mixed in.
    map.GetSwapMatrix(0, matrix);
    ExpectMatrix(matrix, swap);
}

TEST(MaterialMapTest, SwapCoordinatesKeysOnlyGeneratedProjections) {
    CMaterialMap own(CXTString<char>("a.png"), 1, kMapDiffuse, kMapUVW);
    // With kMapUVW the call has no effect: no key of any kind is made, so the matrix of such a map
    // stays free of a swap.
    own.SwapCoordinates(1);
    EXPECT_EQ(own.GetKeyNbr(0), 0u);

    CMaterialMap planar(CXTString<char>("a.png"), 1, kMapDiffuse, kMapPlanar);
    planar.SwapCoordinates(1);
    ASSERT_EQ(planar.GetKeyNbr(kKeyMapSwap), 1u);
    // The start value is one the key cannot have, so the 0 below proves that the lookup wrote the
    // time.
    int time = -5;
    ASSERT_NE(planar.GetConstKeyByIndex(0, &time, kKeyMapSwap), nullptr);
    EXPECT_EQ(time, 0);
    C4x4TMatrix<float> matrix;
    planar.GetSwapMatrix(0, matrix);
    ExpectMatrix(matrix, SwapMatrix(1, C4x4TMatrix<float>()));
    // The key multiplies: the same exchange twice is none.
    planar.SwapCoordinates(1);
    planar.GetSwapMatrix(0, matrix);
    EXPECT_TRUE(matrix.IsIdentity());
    // The second call changed the existing key instead of adding one. The key stays even though
    // its matrix is now the identity.
    EXPECT_EQ(planar.GetKeyNbr(kKeyMapSwap), 1u);
}

TEST(MaterialMapTest, RecordRoundTripsEveryField) {
    CMaterialMap map(CXTString<char>("maps\\wood.png"), 12, kMapBump, kMapCylindrical);
    map.SetAlphaFileName(CXTString<char>("maps\\wood_a.png"));
    map.SetAxis(kMapAxisZ);
    map.SetFlag(0x5, true);
    map.SetTile(0, C3DTVector<float>(2, 3, 1));
    // This key differs from the tile key in both kind and time, so the count of 2 below shows that
    // neither replaced the other.
    map.Translate(10, C3DTVector<float>(0.5f, 0, 0));
    map.GetCustomData().SetUInt(xFourCC("MINE"), 77);
    std::unique_ptr<CMaterialMap> const loaded = RoundTrip(map);
    // Comparison leaves the property bag out, which is why the 'MINE' entry needs its own check
    // further down.
    EXPECT_TRUE(*loaded == map);
    CXTString<char> name;
    loaded->GetFileName(name);
    EXPECT_STREQ(name.GetString(), "maps/wood.png");
    loaded->GetAlphaFileName(name);
    EXPECT_STREQ(name.GetString(), "maps/wood_a.png");
    // With a null argument HasAlpha goes by the alpha file name: true here, and false for a map
    // that was given none.
    EXPECT_TRUE(loaded->HasAlpha(nullptr));
    EXPECT_EQ(loaded->GetType(), kMapBump);
    EXPECT_EQ(loaded->GetProjection(), kMapCylindrical);
    EXPECT_EQ(loaded->GetAxis(), kMapAxisZ);
    EXPECT_EQ(loaded->GetChannelID(true), 12u);
    EXPECT_TRUE(loaded->IsFlagSet(0x5));
    EXPECT_EQ(loaded->GetKeyNbr(0), 2u);
    unsigned int mine = 0;
    EXPECT_TRUE(loaded->GetCustomData().GetUInt(xFourCC("MINE"), mine, 0));
    EXPECT_EQ(mine, 77u);
}

TEST(MaterialMapTest, RecordIsTheFieldsInOrder) {
    CMaterialMap map(CXTString<char>("a"), 9, kMapSpecular, kMapPlanar);
    map.SetAxis(kMapAxisY);
    map.SetFlag(0x2, true);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { map.Serialize(archive); });
    // The bag's bytes come from storing an empty bag, so this test pins the layout of the map's
    // record and not that of the bag. The const_cast is needed because Serialize also loads and is
    // therefore not const.
    CCustomData const empty;
    Bytes const emptyBag = StoreBytes([&](CXArchive& archive) { const_cast<CCustomData&>(empty).Serialize(archive); });
    // Numbers take four bytes with the lowest first, so channel 9 is 9, 0, 0, 0. Fields carry no
    // names in the record, so a change of order or width here would make stored maps unreadable.
    Bytes const expected = Concat({
        {0, 0, 0, 0},                 // no keys
        {0xFF, 0xFD, 0xFF, 1, 'a'},   // file name "a" (UTF-8 marker, length 1)
        {0xFF, 0xFD, 0xFF, 0},        // alpha file name ""
        {3, 0, 0, 0},                 // type: specular
        {2, 0, 0, 0},                 // projection: planar
        {1, 0, 0, 0},                 // axis: y
        {9, 0, 0, 0},                 // front channel
        {2, 0, 0, 0},                 // flags
        emptyBag,                     // property bag (no 'BKID': no back-face channel)
    });
    EXPECT_EQ(bytes, expected);
}

TEST(MaterialMapTest, BackFaceChannelTravelsInTheBag) {
    CMaterialMap map(CXTString<char>("a.png"), 1, kMapDiffuse, kMapUVW);
    map.SetChannelID(5, false);
    std::unique_ptr<CMaterialMap> loaded = RoundTrip(map);
    EXPECT_EQ(loaded->GetChannelID(false), 5u);
    uint32_t stored = 0;
    // This reads the bag of the stored map, not of the loaded one: Serialize put the channel there
    // as four bytes while writing.
    EXPECT_TRUE(map.GetCustomData().GetBinary(CMaterialMap::kBackChannelKey, &stored, 4));
    EXPECT_EQ(stored, 5u);

    // Without a back-face channel (even one held before) the map loads
    // without one.
    map.SetChannelID(kNone, false);
    loaded = RoundTrip(map);
    EXPECT_EQ(loaded->GetChannelID(false), kNone);

    // A 'BKID' record of another size is not a channel ID.
    CMaterialMap forged(CXTString<char>("a.png"), 1, kMapDiffuse, kMapUVW);
    Bytes bytes = StoreBytes([&](CXArchive& archive) { forged.Serialize(archive); });
    CCustomData bag;
    // Read as the start of a little-endian number these bytes would also give 5, so the answer
    // kNone below shows that the size is checked.
    unsigned char const three[] = {5, 0, 0};
    bag.SetBinary(CMaterialMap::kBackChannelKey, three, sizeof three);
    Bytes const bagBytes = StoreBytes([&](CXArchive& archive) { bag.Serialize(archive); });
    CCustomData const empty;
    size_t const emptySize =
        StoreBytes([&](CXArchive& archive) { const_cast<CCustomData&>(empty).Serialize(archive); }).size();
    // The bag is the last part of the record, and this map has no back-face channel, so its bag is
    // empty. Cutting off the size of an empty bag leaves the other fields whole, ready for the
    // replacement bag.
    bytes.resize(bytes.size() - emptySize);
    bytes.insert(bytes.end(), bagBytes.begin(), bagBytes.end());
    CMaterialMap read;
    LoadBytes(bytes, [&](CXArchive& archive) { read.Serialize(archive); });
    EXPECT_EQ(read.GetChannelID(false), kNone);
}

// The back-face channel goes into the map's bag as the record is stored,
// and the bag drops a value it has no memory for: the record was then
// written whole but without the channel. A store now has its channel or
// fails.
TEST(MaterialMapTest, StoreOutOfMemoryKeepsTheBackFaceChannelOrFails) {
    RefuseEachBlock([&](uint64_t refused) {
        // The map is built before the counted run, so its own allocations are not refused and the
        // run covers the store alone.
        CMaterialMap map(CXTString<char>("a.png"), 1, kMapDiffuse, kMapUVW);
        map.SetChannelID(5, false);
        Bytes bytes;
        bool stored = false;
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] {
            bytes = StoreBytes([&](CXArchive& archive) { map.Serialize(archive); });
            // Reached only if StoreBytes returned, so an exception leaves it false and the bytes
            // are not examined.
            stored = true;
        });
        EXPECT_FALSE(run.foreign) << "an exception not of the system";
        if (stored) {
            CMaterialMap read;
            LoadBytes(bytes, [&](CXArchive& archive) { read.Serialize(archive); });
            EXPECT_EQ(read.GetChannelID(false), 5u);
        }
        // Fewer blocks were asked for than the number to refuse, so no request was turned down and
        // the store has no reason to fail.
        if (run.blocks < refused) {
            EXPECT_TRUE(stored);
        }
    });
}

TEST(MaterialMapTest, CutRecordThrows) {
    CMaterialMap map(CXTString<char>("wood.png"), 1, kMapDiffuse, kMapUVW);
    map.SetTile(0, C3DTVector<float>(2, 2, 2));
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { map.Serialize(archive); });
    // A cut at 2 falls inside the four-byte key count that opens the record. A cut one byte before
    // the end shows that loading needs the very last byte too.
    for (size_t cut : {size_t(2), size_t(10), bytes.size() / 2, bytes.size() - 1}) {
        Bytes const part(bytes.begin(), bytes.begin() + long(cut));
        CMaterialMap read;
        EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(part, [&](CXArchive& a) { read.Serialize(a); }); }),
                  kArchiveEndOfFile)
            << cut;
    }
}

TEST(MaterialMapTest, ComparisonIgnoresTheBagAndAssignmentLeavesItOut) {
    CMaterialMap map(CXTString<char>("a.png"), 1, kMapDiffuse, kMapPlanar);
    map.SetChannelID(2, false);
    map.SetTile(0, C3DTVector<float>(2, 2, 2));
    map.GetCustomData().SetUInt(xFourCC("MINE"), 1);
    CMaterialMap copy;
    copy = map;
    EXPECT_FALSE(copy.GetCustomData().HasData());
    // The back-face channel is a field of its own, so it is copied and compared although the bag
    // entry that carries it in an archive is not.
    EXPECT_TRUE(copy == map);
    copy.GetCustomData().SetUInt(xFourCC("MINE"), 2);
    EXPECT_TRUE(copy == map);

    // Every other field counts.
    struct {
        const char* what;
        void (*change)(CMaterialMap&);
    } const changes[] = {
        {"type", [](CMaterialMap& m) { m.SetType(kMapBump); }},
        {"projection", [](CMaterialMap& m) { m.SetProjection(kMapBox); }},
        {"axis", [](CMaterialMap& m) { m.SetAxis(kMapAxisZ); }},
        {"front channel", [](CMaterialMap& m) { m.SetChannelID(5, true); }},
        {"back channel", [](CMaterialMap& m) { m.SetChannelID(5, false); }},
        {"file", [](CMaterialMap& m) { m.SetFileName(CXTString<char>("A.png")); }},
        {"alpha", [](CMaterialMap& m) { m.SetAlphaFileName(CXTString<char>("x.png")); }},
        {"flags", [](CMaterialMap& m) { m.SetFlag(0x1, true); }},
        {"keys", [](CMaterialMap& m) { m.SetTile(0, C3DTVector<float>(3, 2, 2)); }},
    };
    for (auto const& row : changes) {
        CMaterialMap other;
        // Each row starts from a fresh copy, so exactly one field differs when the maps are
        // compared.
        other = map;
        row.change(other);
        EXPECT_FALSE(other == map) << row.what;
    }
}

TEST(MaterialMapTest, CreateTurnsBackslashesIntoSlashes) {
    // Create hands over a map that the caller must delete, hence the unique_ptr.
    std::unique_ptr<CMaterialMap> map(CMaterialMap::Create(CXTString<char>("c:\\maps\\wood.png"), 3, kMapAmbient,
                                                           kMapSpherical));
    CXTString<char> name;
    map->GetFileName(name);
    EXPECT_STREQ(name.GetString(), "c:/maps/wood.png");
    EXPECT_EQ(map->GetType(), kMapAmbient);
    EXPECT_EQ(map->GetProjection(), kMapSpherical);
    EXPECT_EQ(map->GetChannelID(true), 3u);
    EXPECT_FALSE(map->HasAlpha(nullptr));
    // An empty name still yields a map, not null, and the map simply has no file name.
    std::unique_ptr<CMaterialMap> unnamed(CMaterialMap::Create(CXTString<char>(), 3, kMapAmbient, kMapUVW));
    unnamed->GetFileName(name);
    EXPECT_TRUE(name.IsEmpty());
}

// A folder tree with a scene file, its parent, a scene texture folder and a
// preference texture folder.
class BitmapSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Preferences are shared by the whole process. Releasing them before and after each test
        // keeps texture folders set elsewhere out of the search, and those set here out of other
        // tests.
        Release3DPrefs();
        for (char const* folder : {"proj/scene/tex", "proj/tex", "sceneTex/tex", "prefsTex/tex", "elsewhere"})
            std::filesystem::create_directories(m_root / folder);
        // The search takes the scene folder from this bag entry. The scene file itself is never
        // created; its path is enough.
        m_scene.GetCustomData().SetString(kSceneFileNameKey, CXTString<char>((m_root / "proj/scene/a.3dif").c_str()));
        ASSERT_TRUE(m_scene.AddTexturePath(CXTString<char>((m_root / "sceneTex").c_str())));
        CXStringArray folders;
        // This folder ends in a slash and the scene's texture folder does not, so the search has
        // to join both forms correctly.
        folders.Add(CXTString<char>((m_root / "prefsTex/").c_str()));
        C3DPreferences::Get3DPreferences()->SetTexturePaths(folders);
    }
    void TearDown() override { Release3DPrefs(); }

    std::string Find(char const* name, bool absolute, bool* found = nullptr) const {
        // The searching map has no file name of its own: FindBitmap looks for the name it is
        // passed. The path is returned even without a hit, so tests can check what a failed search
        // leaves in it.
        CMaterialMap map;
        CXTString<char> path;
        bool const hit = map.FindBitmap(&m_scene, CXTString<char>(name), path, absolute);
        if (found)
            *found = hit;
        return path.GetString();
    }

    ScratchFolder m_root;
    C3DScene m_scene;
};

TEST_F(BitmapSearchTest, EachCandidateWinsInTurn) {
    // Every place the relative name tex/wood.png may be found, in search order.
    char const* const places[] = {
        "proj/scene/tex/wood.png",  // the scene folder
        "proj/tex/wood.png",        // its parent
        "sceneTex/tex/wood.png",    // the scene's texture folder
        "prefsTex/tex/wood.png",    // the preferences' texture folder
        "proj/scene/wood.png",      // second pass: the file name alone
        "proj/wood.png",
        "sceneTex/wood.png",
        "prefsTex/wood.png",
    };
    // All the files exist at first and the winner is removed after each search. A place therefore
    // wins against all the later ones, which proves the order and not merely that each place is
    // looked at.
    for (char const* place : places)
        writeBytes(m_root / place, "png");
    for (char const* place : places) {
        bool found = false;
        EXPECT_EQ(Find("tex/wood.png", true, &found), m_root / place);
        EXPECT_TRUE(found) << place;
        std::remove((m_root / place).c_str());
    }
    bool found = true;
    // With nothing left to find, the name comes back as it was given. The flag starts true so that
    // the false has to come from the search.
    EXPECT_EQ(Find("tex/wood.png", true, &found), "tex/wood.png");
    EXPECT_FALSE(found);
    EXPECT_EQ(Find("", true, &found), "");
    EXPECT_FALSE(found);
}

TEST_F(BitmapSearchTest, AbsoluteNamesAndTheResultForm) {
    std::string const away = m_root / "elsewhere/wood.png";
    writeBytes(away, "png");
    bool found = false;
    // An absolute name that exists is itself.
    EXPECT_EQ(Find(away.c_str(), false, &found), away);
    EXPECT_TRUE(found);
    // One that does not is looked for by its file name.
    writeBytes(m_root / "proj/scene/wood.png", "png");
    std::string const gone = m_root / "gone/wood.png";
    EXPECT_EQ(Find(gone.c_str(), true), m_root / "proj/scene/wood.png");
    // Without absolute, a find below the scene folder is relative to it.
    EXPECT_EQ(Find(gone.c_str(), false), "./wood.png");
    EXPECT_EQ(Find("wood.png", false), "./wood.png");
    writeBytes(m_root / "proj/scene/tex/wood.png", "png");
    // The scene folder now holds wood.png as well as tex/wood.png. The full relative name is tried
    // before the bare file name, so the file in tex wins.
    EXPECT_EQ(Find("tex/wood.png", false), "./tex/wood.png");
}

TEST_F(BitmapSearchTest, BitmapPathPlacesAMissingFileInTheSceneFolder) {
    CMaterialMap map(CXTString<char>("maps\\lost.png"), 1, kMapDiffuse, kMapUVW);
    // The second argument selects the alpha file and the third asks for an absolute path. Without
    // a file on disk the absolute form is the scene folder plus the name, while the relative form
    // is the name with its slashes turned.
    EXPECT_STREQ(map.GetBitmapPath(&m_scene, false, true).GetString(),
                 (m_root / "proj/scene/maps/lost.png").c_str());
    EXPECT_STREQ(map.GetBitmapPath(&m_scene, false, false).GetString(), "maps/lost.png");
    EXPECT_TRUE(map.GetBitmapPath(&m_scene, true, true).IsEmpty());  // no alpha file

    // Moving the paths: found under the scene, then made relative to a new base.
    writeBytes(m_root / "proj/scene/tex/wood.png", "png");
    map.SetFileName(CXTString<char>("tex/wood.png"));
    // The name is resolved to proj/scene/tex/wood.png and then written relative to proj/, which
    // gives ./scene/tex/wood.png.
    map.AdjustPaths(&m_scene, CXTString<char>((m_root / "proj/").c_str()), true);
    CXTString<char> name;
    map.GetFileName(name);
    EXPECT_STREQ(name.GetString(), "./scene/tex/wood.png");
}

TEST_F(BitmapSearchTest, MissingFileKeepsItsNameWhenThePathsMoveAgain) {
    CXTString<char> const sceneFolder((m_root / "proj/scene/").c_str());
    CMaterialMap map(CXTString<char>("./lost.png"), 1, kMapDiffuse, kMapUVW);
    // The leading "./" is dropped when the name is joined to the scene folder, so the path does
    // not contain "/./".
    EXPECT_STREQ(map.GetBitmapPath(&m_scene, false, true).GetString(), (m_root / "proj/scene/lost.png").c_str());
    // Each round starts from the name the last one left. A missing file resolves into the scene
    // folder and is made relative to that same folder, so the name must come out unchanged; a
    // prefix added per round would show up here.
    for (int round = 0; round < 3; ++round) {
        map.AdjustPaths(&m_scene, sceneFolder, true);
        CXTString<char> name;
        map.GetFileName(name);
        EXPECT_STREQ(name.GetString(), "./lost.png") << "round " << round;
    }
}

}  // namespace
}  // namespace kelvane
