// Exchange roles base: the update-mode table, records in node and material
// bags, the protocol's code values and the exact bytes of a request and an
// answer as they cross a socket.
#include <gtest/gtest.h>

#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DynamicExchangeSocket.h"
#include "Pallisk/DataExchanger.h"
#include "Pallisk/Tandrel.h"
#include "RawSocketPeer.h"
#include "ToolsModule/posix/XSocket.h"

namespace kelvane {
namespace {

using socket_testing::Bytes;

// Each value is the code's four letters packed with the first letter in the highest byte:
// 0x45584342 is 'E' 'X' 'C' 'B'. Peers compare these numbers, so a changed constant breaks the
// exchange even where both ends of this program still agree.
TEST(DataExchangerTest, CodesAreTheirFourLetters) {
    const struct {
        uint32_t code;
        uint32_t value;
    } rows[] = {
        {kSyncCheckHost, 0x434B4858},         {kSyncCheckHostAnswer, 0x434B4841},
        {kSyncBeginExchange, 0x45584342},     {kSyncBeginExchangeAnswer, 0x45584241},
        {kSyncGuidActionQuery, 0x45584351},   {kSyncGuidActionAnswer, 0x45585141},
        {kSyncQueryGuids, 0x51474944},        {kSyncQueryGuidsAnswer, 0x51474941},
        {kSyncQueryGroups, 0x51594750},       {kSyncQueryGroupsAnswer, 0x51594741},
        {kSyncDeleteNode, 0x4E44444C},        {kSyncDeleteNodes, 0x4E53444C},
        {kSyncDeleteMaterial, 0x4D54444C},    {kSyncDeleteMaterials, 0x4D53444C},
        {kSyncLayers, 0x4C595253},            {kSyncEndExchange, 0x45584345},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.code, row.value) << std::hex << row.value;
    EXPECT_EQ(ExchangerCallbacks().GetPort(), 4768);
}

// Each row builds a pair of records and states the mode expected for the incoming one. Equal or
// older times give 16 unless the record is forced. A newer node gives 4 when checksum and ratio
// match and 12 when either differs or no checksum is set. A newer material gives 2, and a
// collapsed node gives 16 even when newer.
TEST(DataExchangerTest, UpdateModeTable) {
    enum Checksum { kNone, kSame, kOther };
    const struct {
        const char* name;
        CTandrel::DataType type;
        unsigned long long incomingTime, existingTime;
        bool forced;
        Checksum checksum;
        double incomingRatio, existingRatio;
        unsigned int mode;
    } rows[] = {
        {"equal times", CTandrel::DataTypeNode, 5, 5, false, kOther, 1, 1, 16},
        {"older", CTandrel::DataTypeNode, 4, 5, false, kOther, 1, 1, 16},
        {"forced", CTandrel::DataTypeNode, 5, 5, true, kSame, 1, 1, 4},
        {"newer, no checksum", CTandrel::DataTypeNode, 6, 5, false, kNone, 1, 1, 12},
        {"newer, other checksum", CTandrel::DataTypeNode, 6, 5, false, kOther, 1, 1, 12},
        {"newer, same checksum", CTandrel::DataTypeNode, 6, 5, false, kSame, 1, 1, 4},
        {"newer, other ratio", CTandrel::DataTypeNode, 6, 5, false, kSame, 0.5, 0.25, 12},
        {"newer, same ratio", CTandrel::DataTypeNode, 6, 5, false, kSame, 0.5, 0.5, 4},
        {"newer material", CTandrel::DataTypeMaterial, 6, 5, false, kNone, 1, 1, 2},
        {"newer collapsed node", CTandrel::DataTypeCollapsedNode, 6, 5, false, kNone, 1, 1, 16},
    };
    const ExchangerCallbacks exchanger;
    for (const auto& row : rows) {
        // Both records are made anew for each row, so a flag, checksum or ratio set for one row
        // cannot reach the next.
        CTandrel incoming, existing;
        incoming.SetModifiedTime(row.incomingTime);
        existing.SetModifiedTime(row.existingTime);
        // The flag goes on the incoming record alone, and it is what turns the equal times of that
        // row from 16 into 4.
        if (row.forced)
            incoming.SetRuntimeGuidFlags(1);
        // For kNone the entry is absent from both records, which is a different case from two
        // unequal values. Otherwise the incoming side holds 10 and the existing side 10 or 11.
        if (row.checksum != kNone) {
            incoming.SetUInt(xFourCC("CHKS"), 10);
            existing.SetUInt(xFourCC("CHKS"), row.checksum == kSame ? 10 : 11);
        }
        // An incoming ratio of 1 means that no optimisation method is set on either side, so a row
        // must give another incoming ratio for its existing ratio to count. With 0.5 against 0.25
        // the mode is 12 although the checksums match.
        if (row.incomingRatio != 1) {
            incoming.SetOptimisationMethod(CTandrel::OptimizationRatio, row.incomingRatio);
            existing.SetOptimisationMethod(CTandrel::OptimizationRatio, row.existingRatio);
        }
        EXPECT_EQ(exchanger.GetUpdateMode(row.type, 0, incoming, existing, false), row.mode) << row.name;
    }
}

// With the last argument true, GetUpdateMode also writes to the incoming record: it starts without
// the values 3 and 9 and holds them after the call. The returned mode is not looked at here.
TEST(DataExchangerTest, InheritTakesTheReceiversTargetBlock) {
    CTandrel incoming, existing;
    incoming.SetOptimisationMethod(CTandrel::OptimizationTarget1, 1);
    existing.SetOptimisationMethod(CTandrel::OptimizationTarget2, 1);
    CTandrel::OptimisationInfo info;
    info.m_pointChecksum = 3;
    info.m_target = 9;
    ASSERT_TRUE(existing.UpdateOptimisationInfo(info));
    ExchangerCallbacks().GetUpdateMode(CTandrel::DataTypeNode, 0, incoming, existing, true);
    double ratio = 0;
    CTandrel::OptimisationInfo read;
    incoming.GetOptimisationMethod(ratio, &read);
    EXPECT_EQ(read.m_pointChecksum, 3u);
    EXPECT_EQ(read.m_target, 9u);
}

TEST(DataExchangerTest, RecordsLiveInNodeAndMaterialBags) {
    CTandrel record;
    record.SetObjectGuid(5);
    // The cast picks the node overload. A null node makes the call fail, yet the caller's record
    // has already been given the node data type.
    EXPECT_FALSE(ExchangerCallbacks::SetTandrel(static_cast<C3DSceneNode*>(nullptr), record));
    EXPECT_EQ(record.GetDataType(), CTandrel::DataTypeNode);

    C3DSceneNode node;
    ASSERT_TRUE(ExchangerCallbacks::SetTandrel(&node, record));
    EXPECT_TRUE(node.GetCustomData().HasData(kTandrelPersistentKey));
    CTandrel back;
    ASSERT_TRUE(ExchangerCallbacks::GetTandrel(static_cast<const void*>(&node), CTandrel::DataTypeNode, back));
    EXPECT_EQ(back.GetObjectGuid(), 5u);
    // The pointer is untyped, so the data type tells the call what it points to. The same node
    // that was read above is refused under a type that is neither node nor material.
    EXPECT_FALSE(ExchangerCallbacks::GetTandrel(static_cast<const void*>(&node), CTandrel::DataTypeGroupQuery, back));

    C3DMaterial material;
    // Reading a material that was never given a record still succeeds. The caller's record comes
    // back empty and does not keep GUID 5 from the node.
    ASSERT_TRUE(ExchangerCallbacks::GetTandrel(&material, back));
    EXPECT_EQ(back.GetObjectGuid(), 0u);
    EXPECT_FALSE(back.HasData());
}

// ---- bytes on the wire ----

// A UINT record of a bag: id, size 4, kind, value (all little-endian).
Bytes UIntRecord(const char (&id)[5], uint32_t value) {
    Bytes bytes;
    socket_testing::put32(bytes, xFourCC(id));
    socket_testing::put32(bytes, 4);
    socket_testing::put32(bytes, xFourCC("UINT"));
    socket_testing::put32(bytes, value);
    return bytes;
}

// A nested-bag record holding the given records.
Bytes NestedRecord(const char (&id)[5], const Bytes& records) {
    Bytes bytes;
    socket_testing::put32(bytes, xFourCC(id));
    // The size counts the nested records with their own headers, but not this record's 12 header
    // bytes: two UINT records of 16 bytes give 32.
    socket_testing::put32(bytes, static_cast<uint32_t>(records.size()));
    socket_testing::put32(bytes, xFourCC("CDA2"));
    return socket_testing::operator+(bytes, records);
}

// The 'CUS5' archive form of a bag of count records whose data sizes sum to dataSize.
Bytes BagForm(const Bytes& records, uint32_t count, uint32_t dataSize) {
    Bytes bytes;
    socket_testing::put32(bytes, xFourCC("CUS5"));
    // The 20 bytes are the five 32-bit words that follow this size. The request below has 72 bytes
    // of records, so its size is 92.
    socket_testing::put32(bytes, 20 + static_cast<uint32_t>(records.size()));
    socket_testing::put32(bytes, 1);         // u16 version 1, u16 0
    // Only top-level records count: the request holds three UINT values in two nested bags, and
    // its count is 2.
    socket_testing::put32(bytes, count);     // records
    socket_testing::put32(bytes, dataSize);  // sum of their data sizes
    socket_testing::put32(bytes, 0);         // string mode: typed
    socket_testing::put32(bytes, 0);
    return socket_testing::operator+(bytes, records);
}

// The bytes are compared whole, so the order of the records inside each bag is part of what is
// checked, not just their values.
TEST(DataExchangerTest, BeginRequestGoldenBytes) {
    CTandrel request;
    request.SetDataType(CTandrel::DataTypeBeginExchange);
    request.SetCompatibleVersion();
    request.SetSynchroMode(CTandrel::SyncGuidQuery);
    CCustomData bag;
    ASSERT_TRUE(request.SetTandrel(bag));
    const Bytes sent = socket_testing::SentBytes<CDynClientSocket>(
        [&](CDynClientSocket& client) { return client.SendMessageData(kSyncBeginExchange, nullptr, 0, &bag); });

    using socket_testing::operator+;
    const Bytes persistent = UIntRecord("DTTY", 3) + UIntRecord("SYVR", 1);
    const Bytes runtime = UIntRecord("SYMD", 2);
    const Bytes records = NestedRecord("YSNC", persistent) + NestedRecord("YRTS", runtime);
    const Bytes code = {0x42, 0x43, 0x58, 0x45};  // 'EXCB', little-endian
    // The code travels as the first block and the bag as the second. The 48 is the data of the two
    // nested bags, 32 and 16, without their headers.
    const Bytes expected = socket_testing::frame(kDynMessageData, {code, BagForm(records, 2, 48)});
    EXPECT_EQ(sent, expected);
}

TEST(DataExchangerTest, BeginAnswerGoldenFrame) {
    CTandrel answer;
    answer.SetSynchroMode(CTandrel::SyncEverything);
    answer.SetSoftware(CTandrel::SoftwareHost, 1, 2);
    CCustomData bag;
    ASSERT_TRUE(answer.SetTandrel(bag));
    const Bytes sent = socket_testing::SentBytes<CDynClientSocket>(
        [&](CXSocket& client) { return client.SendCustomData(kSyncBeginExchangeAnswer, bag); });

    using socket_testing::operator+;
    // SFVR packs the version 1, 2 into one word, the first number in the upper 16 bits. SBVR is
    // written as well, though the test passes no such number.
    const Bytes persistent = UIntRecord("SOFT", 100) + UIntRecord("SFVR", 0x00010002) + UIntRecord("SBVR", 71);
    const Bytes runtime = UIntRecord("SYMD", 1);
    const Bytes records = NestedRecord("YSNC", persistent) + NestedRecord("YRTS", runtime);
    // The frame's message id is the answer code itself; one block, the bag.
    const Bytes expected = socket_testing::frame(0x45584241, {BagForm(records, 2, 64)});
    EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace kelvane
