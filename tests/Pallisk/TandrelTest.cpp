// Sync record: golden GUIDs and software versions, the save form and its
// refusal of bad bytes, GUID-action arrays, layers, merged nodes, keys, BIM
// attributes and the content checksum against a plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "Pallisk/DataExchanger.h"
#include "Pallisk/Tandrel.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemFile.h"

namespace kelvane {
namespace {

using Bytes = std::vector<unsigned char>;
using Guids = std::vector<unsigned long long>;

// Save hands back a buffer that the caller must release with CCustomData::Free, so the bytes are
// copied into a vector first and the helpers below can cut and patch them freely.
Bytes Saved(const CTandrel& record) {
    void* data = nullptr;
    unsigned int size = 0;
    EXPECT_TRUE(record.Save(data, size));
    Bytes bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    CCustomData::Free(data);
    return bytes;
}

bool LoadBytes(CTandrel& record, const Bytes& bytes) {
    return record.Load(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// The tests promise nothing about the order in which a record returns its GUIDs, so lists are
// sorted before they are compared.
Guids Sorted(const CXArray<unsigned long long>& array) {
    Guids guids(array.GetData(), array.GetData() + array.GetSize());
    std::sort(guids.begin(), guids.end());
    return guids;
}

CXArray<unsigned long long> ArrayOf(const Guids& guids) {
    CXArray<unsigned long long> array;
    for (unsigned long long guid : guids)
        array.Add(guid);
    return array;
}

// The shared fixture: own GUID 7 and two merged nodes, 11 and 12. The counts expected below rest
// on it: 2 members without the record's own GUID, 3 with it.
CTandrel CollapsedNode() {
    CTandrel record;
    record.SetDataType(CTandrel::DataTypeCollapsedNode);
    record.SetObjectGuid(7);
    record.AddNodeGuid(11);
    record.AddNodeGuid(12);
    return record;
}

// Goes through memcpy because the offset need not be a multiple of four: FindId tries every byte
// position. The caller must keep at + 4 within the buffer.
uint32_t ReadU32(const Bytes& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Overwrites four bytes in place and leaves the length alone, so a patched count or size no longer
// agrees with the bytes that follow it. The caller must keep at + 4 within the buffer.
void WriteU32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

// Offset of the first record of the given id in a save form (ids are unique
// enough in these small fixtures).
size_t FindId(const Bytes& bytes, uint32_t id) {
    // Written as at + 4 <= size rather than at <= size - 4, since the unsigned subtraction would
    // wrap for a buffer shorter than four bytes.
    for (size_t at = 0; at + 4 <= bytes.size(); ++at)
        if (ReadU32(bytes, at) == id)
            return at;
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded and
    // the caller goes on with offset 0.
    ADD_FAILURE() << "id not found";
    return 0;
}

// The rows agree with a hash that starts at 5381 and for each byte multiplies by 33 and adds it:
// "abc" goes 177670, 5863208, 193485963. For the byte E9 that is 177573 - 23 = 177550; read as
// unsigned it would add 233 instead.
TEST(TandrelTest, CreateGuidMatchesThePeersHash) {
    const struct {
        const char* name;
        unsigned long long guid;
    } rows[] = {
        {nullptr, 0},
        {"", 5381},
        {"abc", 193485963},
        {"\xE9", 177550},  // the high byte adds -23, as a signed char does
    };
    for (const auto& row : rows)
        EXPECT_EQ(CTandrel::CreateGuid(row.name), row.guid) << (row.name ? row.name : "(null)");
}

// The same version number can be split in two ways. Decimal: 20191231 / 10000 gives 2019,
// remainder 1231. Packed, with the major in the high 16 bits: 20191231 = 308 * 65536 + 6143, and
// 20200001 = 308 * 65536 + 14913. The form also decides the software reported, as SOFT is 2 in all
// three of those rows.
TEST(TandrelTest, GetSoftwareReadsBothVersionForms) {
    const struct {
        unsigned int soft, version, sub;
        CTandrel::SoftwareID id;
        unsigned int major, minor;
    } rows[] = {
        {2, 20191231, 0, CTandrel::SoftwareHost, 2019, 1231},  // older decimal host form
        {2, 20200001, 0, CTandrel::SoftwareDesign2, 308, 14913},  // past the decimal range
        {2, 20191231, 71, CTandrel::SoftwareDesign2, 308, 6143},  // a sub-version means the packed form
        {0, 0, 0, CTandrel::SoftwareNone, 0, 0},
    };
    for (const auto& row : rows) {
        CTandrel record;
        record.SetUInt(xFourCC("SOFT"), row.soft);
        record.SetUInt(xFourCC("SFVR"), row.version);
        // A row with sub-version 0 leaves the SBVR key out altogether, so those rows cover a
        // record without it.
        if (row.sub)
            record.SetUInt(xFourCC("SBVR"), row.sub);
        // Starting from 1 shows that GetSoftware writes its outputs even when the answer is zero,
        // as in the last row.
        unsigned int major = 1, minor = 1, sub = 1;
        EXPECT_EQ(record.GetSoftware(major, minor, sub), row.id) << row.version;
        EXPECT_EQ(major, row.major);
        EXPECT_EQ(minor, row.minor);
        EXPECT_EQ(sub, row.sub);
    }
    // SetSoftware takes no sub-version, yet 71 is read back: it stores that one itself. Being
    // nonzero, it makes GetSoftware take the packed form, so 5 and 3 come back unchanged.
    CTandrel record;
    record.SetSoftware(CTandrel::SoftwareDesign2, 5, 3);
    unsigned int major = 0, minor = 0, sub = 0;
    EXPECT_EQ(record.GetSoftware(major, minor, sub), CTandrel::SoftwareDesign2);
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 3u);
    EXPECT_EQ(sub, 71u);
}

TEST(TandrelTest, SaveLoadKeepsCollapsedNodeMembers) {
    CTandrel record = CollapsedNode();
    // Zero is no member either: after this call and the next the record still counts just 11 and
    // 12.
    record.AddNodeGuid(0);
    record.AddNodeGuid(7);  // its own GUID is never a member
    record.SetSynchroMode(CTandrel::SyncGuidQuery);
    const Bytes bytes = Saved(record);

    CTandrel loaded;
    ASSERT_TRUE(LoadBytes(loaded, bytes));
    EXPECT_TRUE(loaded.IsCollapsedNode());
    EXPECT_TRUE(loaded.HasData(xFourCC("CPID")));
    EXPECT_EQ(loaded.GetSynchroMode(), CTandrel::SyncGuidQuery);
    CXArray<unsigned long long> members;
    // The second argument decides whether the record's own GUID is counted: 2 members without it,
    // 3 once 7 joins them.
    EXPECT_EQ(loaded.GetNodeGuids(members, false), 2u);
    EXPECT_EQ(Sorted(members), (Guids{11, 12}));
    EXPECT_EQ(loaded.GetNodeGuids(members, true), 3u);
    EXPECT_TRUE(loaded.HasGuid(12));
    EXPECT_FALSE(loaded.HasGuid(13));
}

TEST(TandrelTest, LoadNeedsVersionOne) {
    CTandrel record = CollapsedNode();
    // The record's own Serialize writes no version: only Save adds it.
    CXMemFile file(1024);
    {
        CXArchive archive(&file, CXArchive::store);
        record.Serialize(archive);
        archive.Close();
    }
    // Copied after the block above has closed the archive, so the buffer holds the complete
    // record, lacking nothing but the version.
    const Bytes bytes(file.GetBuffer(), file.GetBuffer() + file.GetLength());
    CTandrel loaded;
    EXPECT_FALSE(LoadBytes(loaded, bytes));

    Bytes versioned = Saved(record);
    // An entry opens with id, size and kind, four bytes apiece, so its value starts 12 bytes after
    // the id. This turns the stored version into 2 and leaves the rest of the form intact, so the
    // refusal can come from the version alone.
    WriteU32(versioned, FindId(versioned, xFourCC("VERS")) + 12, 2);
    EXPECT_FALSE(LoadBytes(loaded, versioned));
    EXPECT_FALSE(loaded.Load(nullptr, 0));
}

TEST(TandrelTest, LoadRefusesCutAndInflatedBuffers) {
    CTandrel record = CollapsedNode();
    record.SetSynchroMode(CTandrel::SyncEverything);
    const Bytes good = Saved(record);
    // Tries every length from 0 up to one byte short of the whole, so the end of the buffer falls
    // inside each field in turn. The full length is left out because it must load.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        CTandrel loaded;
        const Bytes part(good.begin(), good.begin() + cut);
        EXPECT_FALSE(loaded.Load(part.empty() ? nullptr : part.data(), static_cast<unsigned int>(cut))) << cut;
    }
    // Every count and size field made huge or off by some bytes: the load fails
    // or reads a consistent record, never more than the buffer holds.
    for (size_t at = 0; at + 4 <= good.size(); at += 4) {
        // The three values cover different mistakes: 0xFFFFFFFF is -1 when read as signed,
        // 0x7FFFFFF0 stays positive but overflows 32 bits once multiplied by an element size, and
        // one more than the stored value is only just wrong.
        for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFF0u, ReadU32(good, at) + 1}) {
            Bytes bad = good;
            WriteU32(bad, at, value);
            CTandrel loaded;
            // A load may succeed here, since the patched word can be plain data rather than a
            // count or size. The record must then still report no more than its three GUIDs: 7, 11
            // and 12.
            if (LoadBytes(loaded, bad)) {
                CXArray<unsigned long long> members;
                EXPECT_LE(loaded.GetNodeGuids(members, true), 3u);
            }
        }
    }
}

TEST(TandrelTest, MergedNodeArrayLongerThanItsBytesIsIgnored) {
    Bytes bytes = Saved(CollapsedNode());
    // 'CPID' record: id, size, kind, then the u32 element count.
    WriteU32(bytes, FindId(bytes, xFourCC("CPID")) + 12, 0x20000000);
    // The patched count is chosen for its product: 0x20000000 elements of 8 bytes make 2^32, which
    // wraps to 0 in 32-bit arithmetic, so a length check done in 32 bits would accept it. The load
    // itself succeeds; it is reading the members that yields none.
    CTandrel loaded;
    ASSERT_TRUE(LoadBytes(loaded, bytes));
    CXArray<unsigned long long> members;
    EXPECT_EQ(loaded.GetNodeGuids(members, false), 0u);
}

TEST(TandrelTest, QueryGuidsRoundTrip) {
    CGuidActionArrayBase actions;
    actions.SetSize(2);
    // A record nested in the query has a merged-node array of its own, so this entry tests an
    // array inside a record inside a list, while the second entry is a plain record.
    actions[0].m_record = CollapsedNode();
    actions[0].m_action = CGuidActionBase::ActionUpdateNodeAndGeometry;
    actions[1].m_record.SetObjectGuid(99);
    actions[1].m_record.SetDataType(CTandrel::DataTypeMaterial);
    actions[1].m_action = CGuidActionBase::ActionSendNew;

    CTandrel query;
    query.SetQueryGuids(actions);
    CTandrel received;
    // The entries are packed twice on the way: SetQueryGuids stores them as one block under the
    // GUID key, then Save writes the query record around that block.
    ASSERT_TRUE(LoadBytes(received, Saved(query)));
    CGuidActionArrayBase back;
    ASSERT_EQ(received.GetQueryGuids(back), 2u);
    EXPECT_EQ(back[0].m_action, CGuidActionBase::ActionUpdateNodeAndGeometry);
    EXPECT_EQ(back[1].m_action, CGuidActionBase::ActionSendNew);
    EXPECT_EQ(back[1].m_record.GetObjectGuid(), 99u);
    EXPECT_EQ(back[1].m_record.GetDataType(), CTandrel::DataTypeMaterial);
    CXArray<unsigned long long> members;
    back[0].m_record.GetNodeGuids(members, false);
    EXPECT_EQ(Sorted(members), (Guids{11, 12}));
}

TEST(TandrelTest, QueryGuidsRefuseCountsLargerThanTheirBytes) {
    CGuidActionArrayBase actions;
    actions.SetSize(1);
    actions[0].m_record.SetObjectGuid(5);
    CTandrel query;
    query.SetQueryGuids(actions);
    uint32_t size = 0;
    // GetCustomPtr gives access to the bytes the query stores, which this test does not free. They
    // are copied below so that each row can damage its own copy.
    const unsigned char* stored =
        static_cast<const unsigned char*>(query.GetRuntime().GetCustomPtr(xFourCC("GUID"), size));
    ASSERT_NE(stored, nullptr);
    const Bytes good(stored, stored + size);

    // The block starts with a 32-bit count, here 1, followed by the records. The rows break it in
    // turn: a count that is negative as a signed int, a count of 2 with one record behind it, a
    // record short of its last 6 bytes, a count with no record at all, and a block too short to
    // hold the count.
    const struct {
        const char* name;
        Bytes bytes;
    } rows[] = {
        {"count 2^31", [&] { Bytes b = good; WriteU32(b, 0, 0x80000000u); return b; }()},
        {"count one more", [&] { Bytes b = good; WriteU32(b, 0, 2); return b; }()},
        {"cut record", Bytes(good.begin(), good.end() - 6)},
        {"count only", Bytes(good.begin(), good.begin() + 4)},
        {"short count", Bytes(good.begin(), good.begin() + 2)},
    };
    for (const auto& row : rows) {
        CTandrel bad;
        // Puts the damaged block straight under the key, as SetQueryGuids would write only a
        // consistent one.
        bad.GetRuntime().SetCustom(xFourCC("GUID"), row.bytes.data(), static_cast<uint32_t>(row.bytes.size()),
                                   kCustomBinary);
        CGuidActionArrayBase back;
        // The array starts with three entries so that a refusal is seen to empty it, rather than
        // leave old entries for a caller to act on.
        back.SetSize(3);
        bool refused = false;
        EXPECT_EQ(bad.GetQueryGuids(back, &refused), 0u) << row.name;
        EXPECT_EQ(back.GetSize(), 0) << row.name;
        EXPECT_TRUE(refused) << row.name;
    }
}

TEST(TandrelTest, LayersRoundTripAndRefuseAnInflatedCount) {
    CXArray<CTandrel::Layers> layers;
    layers.Add(CTandrel::Layers("Ground", true));
    layers.Add(CTandrel::Layers("Roof", false));
    // The test hands this list to the layer and does not delete it: a layer holds its list through
    // a raw pointer, which is why a copy needs one of its own.
    layers[0].m_guids = new CXArray<unsigned long long>(ArrayOf({3, 4}));
    CTandrel record;
    // An empty array of layers is not stored, and the false result says so.
    EXPECT_FALSE(record.SetLayers(CXArray<CTandrel::Layers>()));
    ASSERT_TRUE(record.SetLayers(layers));

    CTandrel loaded;
    ASSERT_TRUE(LoadBytes(loaded, Saved(record)));
    CXArray<CTandrel::Layers> back;
    ASSERT_EQ(loaded.GetLayers(back), 2u);
    EXPECT_STREQ(back[0].m_name.GetString(), "Ground");
    EXPECT_TRUE(back[0].m_flag);
    EXPECT_EQ(Sorted(*back[0].m_guids), (Guids{3, 4}));
    EXPECT_STREQ(back[1].m_name.GetString(), "Roof");
    EXPECT_FALSE(back[1].m_flag);
    // No list was set for "Roof" here, yet it comes back with an empty one, so this pointer can be
    // followed after a load.
    EXPECT_EQ(back[1].m_guids->GetSize(), 0);

    // A copy owns its own list.
    CTandrel::Layers copy(back[0]);
    EXPECT_NE(copy.m_guids, back[0].m_guids);

    // Key 0 holds the number of layers. GetLayers must reject the huge count and also empty the
    // array, which still holds the two layers read before; the check on the copy therefore has to
    // come first.
    loaded.SetUInt(0, 0x7FFFFFFF);
    EXPECT_EQ(loaded.GetLayers(back), 0u);
    EXPECT_EQ(back.GetSize(), 0);
}

TEST(TandrelTest, AccessorsFollowTheirKeyRules) {
    CTandrel material;
    material.SetDataType(CTandrel::DataTypeMaterial);
    // A node type set on a material is dropped: the key is not written and the type reads as none.
    // A node with no stored type reads as ordinary instead.
    material.SetNodeType(CTandrel::NodeTypeView);
    EXPECT_FALSE(material.HasData(xFourCC("NDTY")));
    EXPECT_EQ(material.GetNodeType(), CTandrel::NodeTypeNone);
    CTandrel node;
    node.SetDataType(CTandrel::DataTypeNode);
    EXPECT_EQ(node.GetNodeType(), CTandrel::NodeTypeOrdinary);

    // The sub-type is kept according to the mode: with CollapseNoSubType the 5 is dropped and 0 is
    // read back, while mode 4 keeps it.
    node.SetCollapseMode(CTandrel::CollapseNoSubType, 5);
    EXPECT_EQ(node.GetCollapseSubType(), 0u);
    node.SetCollapseMode(static_cast<CTandrel::CollapseMode>(4), 5);
    EXPECT_EQ(node.GetCollapseSubType(), 5u);

    double ratio = 0;
    node.SetOptimisationMethod(CTandrel::OptimizationRatio, 0.5);
    EXPECT_EQ(node.GetOptimisationMethod(ratio, nullptr), CTandrel::OptimizationRatio);
    EXPECT_EQ(ratio, 0.5);
    // The ratio belongs to OptimizationRatio. With another method the 0.5 passed in is not
    // reported, and the output is set to 1.0 instead of keeping the 0.5 left from the call before.
    node.SetOptimisationMethod(CTandrel::OptimizationTarget1, 0.5);
    EXPECT_EQ(node.GetOptimisationMethod(ratio, nullptr), CTandrel::OptimizationTarget1);
    EXPECT_EQ(ratio, 1.0);
    // Written directly to the key to imitate a record with an unknown method number, which must
    // read as no optimisation.
    node.SetUInt(xFourCC("OPTM"), 7);
    EXPECT_EQ(node.GetOptimisationMethod(ratio, nullptr), CTandrel::OptimizationNone);

    node.SetObjectGuid(42);
    node.SetGuids(ArrayOf({1, 2}));
    // An empty list clears the stored one, 1 and 2, but leaves the object's own GUID in place.
    node.SetGuids(CXArray<unsigned long long>());
    CXArray<unsigned long long> guids;
    EXPECT_EQ(node.GetGuids(guids), 0u);
    EXPECT_EQ(node.GetObjectGuid(), 42u);

    // A node without merged members reports its own GUID even when asked to leave it out, unlike
    // the collapsed node above. The set overload called with a third argument of true gives
    // nothing for the same node.
    CXArray<unsigned long long> own;
    EXPECT_EQ(node.GetNodeGuids(own, false), 1u);
    EXPECT_EQ(own[0], 42u);
    CGuidHashSet set;
    EXPECT_EQ(node.GetNodeGuids(set, true, true), 0u);

    CXTString<char> key;
    EXPECT_EQ(node.GetRuntimeSubstitutionKey(key), CTandrel::SubstitutionNone);
    EXPECT_FALSE(node.SetRuntimeSubstitutionKey("  Oak ", CTandrel::SubstitutionNone));
    // The key is stored in a normal form: blanks and tabs are cut from both ends and ASCII letters
    // made lower case, while the inner space and the byte C9 stay as they are. A key given with
    // SubstitutionNone is refused.
    ASSERT_TRUE(node.SetRuntimeSubstitutionKey("  Big OAK\xC9 \t", CTandrel::SubstitutionVegetations));
    EXPECT_EQ(node.GetRuntimeSubstitutionKey(key), CTandrel::SubstitutionVegetations);
    EXPECT_STREQ(key.GetString(), "big oak\xC9");

    node.SetCollapseKey("Chairs", 0);
    unsigned long long collapseGuid = 0;
    EXPECT_TRUE(node.GetCollapseKeyGuid(collapseGuid));
    EXPECT_EQ(collapseGuid, CTandrel::CreateGuid("Chairs"));
    node.SetCollapseKey("", 0);
    EXPECT_FALSE(node.GetCollapseKeyGuid(collapseGuid));

    CCustomData empty;
    node.SetDocumentSpecificData(empty);
    EXPECT_FALSE(node.HasData(xFourCC("DCDT")));
    // From here on the values read were not set by this test, so they are the defaults. The scale
    // starts at 0 to show that the call writes 1.0.
    EXPECT_EQ(node.GetExchangeStatus(), CTandrel::ExchangeStatusReady);
    double scale = 0;
    EXPECT_EQ(static_cast<unsigned int>(node.GetDocumentUnitAndScale(scale)), 4u);
    EXPECT_EQ(scale, 1.0);
}

TEST(TandrelTest, BimAttributesKeepTheFirstValueAndSurviveASave) {
    CTandrel record;
    // The first value for a topic and key wins, so "Fire" stays R60. A null value is kept as empty
    // text, and a null topic stores nothing, which leaves one topic with two keys.
    record.SetRuntimeBim("Walls", "Fire", "R60");
    record.SetRuntimeBim("Walls", "Fire", "R90");
    record.SetRuntimeBim("Walls", "Colour", nullptr);
    record.SetRuntimeBim(nullptr, "Ignored", "x");
    // The order matters: entries set at run time are flushed into the record before Save, and
    // after Load they are prepared before they are read, then released.
    record.FlushBim();
    CTandrel loaded;
    ASSERT_TRUE(LoadBytes(loaded, Saved(record)));
    loaded.PrepareBim();
    CXArray<CXTString<char> > topics;
    ASSERT_EQ(loaded.GetRuntimeBimTopics(topics), 1u);
    EXPECT_STREQ(topics[0].GetString(), "Walls");
    CXArray<CTandrel::BimInfo> entries;
    ASSERT_EQ(loaded.GetRuntimeBimKeyByTopic(topics[0], entries), 2u);
    // Collected in a map so that the check does not depend on the order in which the keys come
    // back.
    std::map<std::string, std::string> values;
    for (int i = 0; i < entries.GetSize(); ++i)
        values[entries[i].m_key.GetString()] = entries[i].m_value.GetString();
    EXPECT_EQ(values["Fire"], "R60");
    EXPECT_EQ(values["Colour"], "");
    loaded.ReleaseBim();
}

TEST(TandrelTest, QueryGroupKeysAreTheNamesGuids) {
    CHashTable<CXTString<char> > names;
    names.Insert("Chairs");
    names.Insert("");
    CGuidHashSet guids;
    // The names go through CreateGuid, the same hash that SetCollapseKey leads to on a node, so a
    // query's group keys can be compared with the nodes' collapse keys.
    EXPECT_EQ(CTandrel::ConvertQueryGroupsCollapsedKeys(names, guids), 1u);
    CTandrel record;
    record.SetQueryGroupsCollapsedGuidsKeys(guids);
    CXArray<unsigned long long> keys;
    ASSERT_EQ(record.GetQueryGroupsCollapsedKeys(keys), 1u);
    EXPECT_EQ(keys[0], CTandrel::CreateGuid("Chairs"));
}

// ---- checksum ----

// The checksum written out plainly, for comparison with SetChecksum.
uint32_t ReferenceChecksum(C3DGeomObject& object) {
    // The sum starts from the object's custom data and its own checksum. The object's sync record
    // has no share in it, or storing a new checksum in that record would itself look like a
    // change.
    uint32_t c = object.GetCustomDataChecksum(xFourCC("YSNC"), xFourCC("YRTS"), 0u) + object.GetChecksum(0x15);
    // Materials are numbered 1, 2, 3 in the order the faces first use them, so the sum follows the
    // pattern of materials and not their IDs, which may differ between scenes.
    std::map<unsigned int, uint32_t> numbers;
    C3DFaceList* const faces = object.GetFaceList();
    for (int i = 0; i < faces->GetSize(); ++i) {
        C3DFace face;
        faces->GetFace(static_cast<unsigned int>(i), face);
        // Just the flag bits in 0x34 count; a change in the others leaves the sum alone.
        const uint32_t t = c + (face.GetFlags() & 0x34u) * 16u;
        const unsigned int material = face.GetMaterialID();
        const bool seen = numbers.count(material) != 0;
        // The right side is evaluated before the map inserts the new entry, as C++17 guarantees,
        // so the first material gets 1 and not 2.
        if (!seen)
            numbers[material] = static_cast<uint32_t>(numbers.size() + 1);
        // Equals 17 t + 16 n modulo 2^32: with t = 100 and material number 1 it gives 101 * 16 +
        // 100 = 1716. As t contains the sum so far, the order of the faces counts.
        c = (t + numbers[material]) * 16u + t;
        // An object outside a scene has nowhere to look its materials up, so it gets no GUID
        // share.
        C3DMaterial* const used = object.GetScene() ? object.GetScene()->GetMaterialByID(material) : nullptr;
        if (!seen && used) {
            CTandrel record;
            ExchangerCallbacks::GetTandrel(used, record);
            // Mixes the 64-bit GUID so that its high bits also reach the low 32, which are all
            // that is added. This happens at the first face that uses the material, so a material
            // counts once however many faces share it.
            uint64_t k = record.GetObjectGuid();
            k = ~k + (k << 18);
            k ^= k >> 31;
            k *= 21;
            k ^= k >> 11;
            k += k << 6;
            k ^= k >> 22;
            c += static_cast<uint32_t>(k);
        }
    }
    return c;
}

TEST(TandrelTest, ChecksumFollowsGeometryMaterialsAndNotTheSyncRecord) {
    C3DScene scene;
    C3DMaterial* const red = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    C3DMaterial* const blue = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    CTandrel redRecord;
    redRecord.SetObjectGuid(0x1234);
    ExchangerCallbacks::SetTandrel(red, redRecord);
    C3DSceneNode* const node =
        CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, red->GetMaterialID(), 1);
    // The node must be in the scene before the checksum is taken, because the materials' GUIDs are
    // found through the object's scene.
    scene.AddNode(nullptr, node, true);
    auto* const object = dynamic_cast<C3DGeomObject*>(node->GetBaseObject());
    ASSERT_NE(object, nullptr);

    CTandrel record;
    record.SetChecksum(object);
    ASSERT_TRUE(record.HasChecksum());
    const uint32_t first = record.GetChecksum();
    EXPECT_EQ(first, ReferenceChecksum(*object));

    // Rewriting the object's own sync record leaves the checksum alone.
    CTandrel objectRecord;
    objectRecord.SetObjectGuid(77);
    objectRecord.SetTandrel(object->GetCustomData());
    record.SetChecksum(object);
    EXPECT_EQ(record.GetChecksum(), first);

    C3DFace face;
    // GetFace fills a handle onto the list, not a detached copy: setting the material through it
    // changes the object, as the new sum shows.
    ASSERT_TRUE(object->GetFaceList()->GetFace(2, face));
    face.SetMaterialID(blue->GetMaterialID());
    record.SetChecksum(object);
    const uint32_t moved = record.GetChecksum();
    EXPECT_NE(moved, first);
    EXPECT_EQ(moved, ReferenceChecksum(*object));

    // The GUID of a used material counts.
    redRecord.SetObjectGuid(0x5678);
    ExchangerCallbacks::SetTandrel(red, redRecord);
    record.SetChecksum(object);
    EXPECT_NE(record.GetChecksum(), moved);
    EXPECT_EQ(record.GetChecksum(), ReferenceChecksum(*object));

    // A null object removes the stored checksum instead of leaving the last one in place.
    record.SetChecksum(nullptr);
    EXPECT_FALSE(record.HasChecksum());
}

// Materials of the scene whose sync records carry the GUIDs 0x1234, 0x1235,
// ...; their IDs.
std::vector<unsigned int> MaterialsWithRecords(C3DScene& scene, int count) {
    // The IDs are read back from the materials because kAnyMaterialID leaves the choice to the
    // scene.
    std::vector<unsigned int> ids;
    for (int i = 0; i < count; ++i) {
        C3DMaterial* const material = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
        CTandrel materialRecord;
        materialRecord.SetObjectGuid(0x1234 + unsigned(i));
        ExchangerCallbacks::SetTandrel(material, materialRecord);
        ids.push_back(material->GetMaterialID());
    }
    return ids;
}

// A curve's own material is named by none of its faces: a switch to another
// material is a change of the object, so that an update carries it.
TEST(TandrelTest, CurveMaterialCountsInTheChecksum) {
    C3DScene scene;
    const std::vector<unsigned int> ids = MaterialsWithRecords(scene, 2);
    C3DCurve* const curve = new C3DCurve;
    curve->SetMaterialID(ids[0]);
    scene.AddNode(nullptr, new C3DSceneNode(curve), true);

    CTandrel stored;
    stored.SetChecksum(curve);
    stored.SetModifiedTime(1000);
    // Taken first with the curve untouched, to show that the sum is repeatable and that the later
    // difference comes from the material alone.
    CTandrel edited;
    edited.SetChecksum(curve);
    EXPECT_EQ(edited.GetChecksum(), stored.GetChecksum());
    curve->SetMaterialID(ids[1]);
    edited.SetChecksum(curve);
    EXPECT_NE(edited.GetChecksum(), stored.GetChecksum());
    // The edited record must also be newer, 2000 against 1000; together with the different sum
    // this calls for an update that includes the geometry.
    edited.SetModifiedTime(2000);
    EXPECT_EQ(ExchangerCallbacks().GetUpdateMode(CTandrel::DataTypeNode, 0, edited, stored, false),
              unsigned(CGuidActionBase::ActionUpdateNodeAndGeometry));
}

// A face's back material is sent with the geometry: moving it to another
// material is a change of the object, while a back material equal to the
// front one (or none) leaves the sum of the plain front layout.
TEST(TandrelTest, BackFaceMaterialCountsInTheChecksum) {
    C3DScene scene;
    const std::vector<unsigned int> ids = MaterialsWithRecords(scene, 3);
    C3DSceneNode* const node = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, ids[0], 1);
    scene.AddNode(nullptr, node, true);
    auto* const object = dynamic_cast<C3DGeomObject*>(node->GetBaseObject());
    ASSERT_NE(object, nullptr);
    C3DFaceList* const faces = object->GetFaceList();

    CTandrel stored;
    stored.SetChecksum(object);
    stored.SetModifiedTime(1000);
    const uint32_t plain = stored.GetChecksum();
    struct {
        unsigned int back;  // back material of face 0
        bool changes;       // whether the sum leaves the plain front layout's
    } const cases[] = {
        {ids[0], false},                    // the front one behind
        {C3DFaceList::kNoMaterial, false},  // none
        {ids[1], true},
        {ids[2], true},
    };
    // Collects the sums of the two rows that change something; a set of size 2 proves that they
    // differ from each other and not merely from the plain one.
    std::set<uint32_t> changed;
    for (const auto& row : cases) {
        faces->SetBackFaceMaterial(0, row.back);
        CTandrel edited;
        edited.SetChecksum(object);
        // The edited record is newer in every row, so some update is due each time and the
        // checksum alone decides whether the geometry goes with it.
        edited.SetModifiedTime(2000);
        EXPECT_EQ(edited.GetChecksum() != plain, row.changes) << "back material " << row.back;
        if (row.changes)
            changed.insert(edited.GetChecksum());
        EXPECT_EQ(ExchangerCallbacks().GetUpdateMode(CTandrel::DataTypeNode, 0, edited, stored, false),
                  unsigned(row.changes ? CGuidActionBase::ActionUpdateNodeAndGeometry
                                       : CGuidActionBase::ActionUpdateNode))
            << "back material " << row.back;
    }
    EXPECT_EQ(changed.size(), 2u) << "each back material gives its own sum";
}

// Records are copied between threads (the listener's handlers and the host):
// two copies in opposite directions must not take the two locks in opposite
// orders.
TEST(TandrelTest, CopiesInOppositeDirectionsDoNotDeadlock) {
    CTandrel a;
    a.SetObjectGuid(11);
    a.AddNodeGuid(12);
    CTandrel b;
    b.SetObjectGuid(21);
    // The many rounds give the two threads a good chance of overlapping inside a copy. A deadlock
    // would show as a join that does not return, not as a failed check.
    std::thread forward([&] {
        for (int i = 0; i < 100000; ++i)
            a = b;
    });
    std::thread backward([&] {
        for (int i = 0; i < 100000; ++i)
            b = a;
    });
    forward.join();
    backward.join();
    // Which value wins depends on scheduling. The first completed copy makes both GUIDs 11 or both
    // 21, and later copies keep them equal, so equality is all that can be checked.
    EXPECT_EQ(a.GetObjectGuid(), b.GetObjectGuid());
}

}  // namespace
}  // namespace kelvane
