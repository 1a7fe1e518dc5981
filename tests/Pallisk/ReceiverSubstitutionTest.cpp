// Substitution files as the receiver loads them when it starts: each row
// writes the files a stand-in host names for (software, section), starts the
// receiver, opens an exchange for a sending application and looks one
// record's substitution key up.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Brivenna/StandInHost.h"
#include "ReceiverTestTools.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using receiver_testing::freePort;

constexpr uint32_t kAnyAsset = 0xFFFFFFFFu;

struct SubstitutionFile {
    std::string text;
    // The (software, section) pairs the host names this file for.
    std::vector<std::pair<uint32_t, uint32_t> > namedFor;
    // A folder stands in its place: it opens but cannot be read.
    bool folder = false;
};

struct SubstitutionCase {
    const char* name;
    std::vector<SubstitutionFile> files;
    uint32_t sender;      // the sending application of the exchange
    const char* key;      // the record's 'YSBK' ("" leaves it out)
    uint32_t keyType;     // its 'YSBT'
    int expected;         // IsSubstituted's answer
    const char* target;
    std::vector<std::string> alternatives;
    bool hasAlternatives;
};

const std::vector<SubstitutionCase> kCases = {
    {"AlternativesAfterBarsSeparatedByTwoSpaces",
     {{"[VEGETATIONS]\nTree01 <=> Oak || Oak2  Oak3\n", {{2, 2}}}},
     2, "tree01", 2, 2, "oak", {"Oak2", "Oak3"}, true},
    {"LowerCaseHeaderIsAHeader",
     {{"[materials]\nBrick <=> Stone\n", {{1, 3}}}},
     1, "brick", 1, 1, "stone", {}, false},
    {"HeaderSwitchesAwayFromTheAskedSection",
     {{"[materials]\nBrick <=> Stone\n", {{1, 3}}}},
     1, "brick", 3, 0, "", {}, false},
    {"EmptyTargetIsIgnored",
     {{"[VEGETATIONS]\nTree <=>\n<=> Oak\n", {{2, 2}}}},
     2, "tree", 2, 0, "", {}, false},
    {"EmptyTargetBeforeBarsIsIgnored",
     {{"[VEGETATIONS]\nTree <=>   || Alt\n", {{2, 2}}}},
     2, "tree", 2, 0, "", {}, false},
    {"LineWithoutArrowIsIgnored",
     {{"[VEGETATIONS]\n# Tree = Oak\nTree Oak\n", {{2, 2}}}},
     2, "tree", 2, 0, "", {}, false},
    {"BarsFollowedBySpacesGiveNoAlternatives",
     {{"[VEGETATIONS]\nTree <=> Oak ||   \n", {{2, 2}}}},
     2, "tree", 2, 2, "oak", {}, false},
    {"AnyAssetPrefersVegetationToCharacter",
     {{"[CHARACTERS]\nBob <=> Walker\n[VEGETATIONS]\nBob <=> Bush\n", {{3, 3}}}},
     3, "bob", kAnyAsset, -1, "bush", {}, false},
    {"AnyAssetNeverMatchesAMaterial",
     {{"[MATERIALS]\nBob <=> Paint\n", {{3, 1}}}},
     3, "bob", kAnyAsset, 0, "", {}, false},
    {"PathNamedForTwoSectionsIsReadOnceInTheFirst",
     {{"Rock <=> Stone\n", {{1, 3}, {1, 1}}}},
     1, "rock", 1, 1, "stone", {}, false},
    {"PathNamedForTwoSectionsIsNotReadInTheSecond",
     {{"Rock <=> Stone\n", {{1, 3}, {1, 1}}}},
     1, "rock", 3, 0, "", {}, false},
    {"SenderSoftwareSelectsItsFile",
     {{"[VEGETATIONS]\nTree <=> Oak\n", {{1, 2}}}, {"[VEGETATIONS]\nTree <=> Pine\n", {{2, 2}}}},
     2, "tree", 2, 2, "pine", {}, false},
    {"OtherSenderSoftwareSelectsTheOther",
     {{"[VEGETATIONS]\nTree <=> Oak\n", {{1, 2}}}, {"[VEGETATIONS]\nTree <=> Pine\n", {{2, 2}}}},
     1, "tree", 2, 2, "oak", {}, false},
    {"OnePathForTwoSendersIsReadForEach",
     {{"[VEGETATIONS]\nTree <=> Oak\n", {{1, 2}, {4, 2}}}},
     4, "tree", 2, 2, "oak", {}, false},
    {"LaterEntryReplacesTheEarlier",
     {{"[VEGETATIONS]\nTree <=> Oak || A\nTree <=> Pine\n", {{2, 2}}}},
     2, "tree", 2, 2, "pine", {}, false},
    {"ByteOrderMarkAndCrLfLineEnds",
     {{"\xEF\xBB\xBF[VEGETATIONS]\r\nTree01 <=> Oak || Oak2 Oak3\r\nBush <=> Hedge\r\n", {{2, 2}}}},
     2, "tree01", 2, 2, "oak", {"Oak2", "Oak3"}, true},
    {"EmptyKeyIsNeverSubstituted",
     {{"[VEGETATIONS]\nTree <=> Oak\n", {{2, 2}}}},
     2, "", 2, 0, "", {}, false},
    {"MissingFileAddsNothing",
     {{"", {{2, 2}}}},
     2, "tree", 2, 0, "", {}, false},
    // The folder is named for the section asked first; the file after it is still read.
    {"UnreadableFileAddsNothingAndTheNextIsRead",
     {{"", {{2, 1}}, true}, {"[VEGETATIONS]\nTree <=> Oak\n", {{2, 2}}}},
     2, "tree", 2, 2, "oak", {}, false},
};

TEST(ReceiverSubstitution, FileCases) {
    for (const SubstitutionCase& row : kCases) {
        SCOPED_TRACE(row.name);
        ScratchFolder folder;
        StandInHost host;
        for (size_t i = 0; i < row.files.size(); ++i) {
            const std::string path = folder / ("substitutions" + std::to_string(i) + ".txt");
            // An empty text stands for a file that does not exist.
            if (row.files[i].folder)
                std::filesystem::create_directory(path);
            else if (!row.files[i].text.empty())
                writeBytes(path, row.files[i].text);
            for (const auto& named : row.files[i].namedFor)
                host.SetSubstitutionFile(named.first, named.second, path);
        }
        ASSERT_TRUE(host.InitReceiver(freePort()));
        ReceiverCallbacks::ExchangeInfo info{};
        info.software = row.sender;
        info.syncMode = 2;
        host.SendSyncEvent(ReceiverCallbacks::kSyncOpened, &info);

        CTandrel record;
        if (*row.key)
            record.SetRuntimeSubstitutionKey(CXTString<char>(row.key), CTandrel::SubstitutionType(row.keyType));
        else
            record.GetRuntime().SetUInt(xFourCC("YSBT"), row.keyType);
        CXTString<char> target("stale");
        const CXArray<CXTString<char> >* alternatives = nullptr;
        EXPECT_EQ(host.IsSubstituted(record, target, alternatives), row.expected);
        EXPECT_STREQ(target.GetString(), row.target);
        ASSERT_EQ(alternatives != nullptr, row.hasAlternatives);
        if (alternatives) {
            std::vector<std::string> names;
            for (int i = 0; i < alternatives->GetSize(); ++i)
                names.push_back((*alternatives)[i].GetString());
            EXPECT_EQ(names, row.alternatives);
        }
        host.CloseReceiver();
    }
}

// A sending application that started the host connects as soon as the port
// opens: whatever it sends must meet the substitution files already loaded.
// The host below sends a substituted tree from inside its first
// GetSubstitutionFile call whenever the port already takes connections.
class HostSendingWhileItLoads : public StandInHost {
public:
    uint16_t port = 0;
    bool sentWhileLoading = false;

    CXTString<char> GetSubstitutionFile(CTandrel::SoftwareID software, CTandrel::SubstitutionType type) override {
        if (!asked) {
            asked = true;
            const int probe = socket_testing::rawConnect(port);
            if (probe >= 0) {
                close(probe);
                sentWhileLoading = true;
                sendTree(101);
            }
        }
        return StandInHost::GetSubstitutionFile(software, type);
    }
    // Opens a collapsing exchange for sending application 2 and sends one
    // node keyed "Tree" under the collapse key 7000: a substituted node is
    // kept as a node of its own, any other goes into the collapsed node.
    void sendTree(unsigned long long guid) {
        using namespace receiver_testing;
        Sender sender(port);
        ASSERT_EQ(begin(sender, beginRequest(2, 1)), 2);
        C3DScene* scene = C3DScene::Create();
        C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(guid + 1000), nullptr);
        CTandrel tree = nodeRecord(guid, guid + 1000);
        tree.SetCollapseKey(CXTString<char>("Trees"), 7000);
        tree.SetRuntimeSubstitutionKey(CXTString<char>("Tree"), CTandrel::SubstitutionVegetations);
        addNode(*scene, root, tree, cubeObject());
        ASSERT_TRUE(sender.socket.SendScene(scene, true, nullptr));
        ASSERT_TRUE(sender.Sync());
    }

private:
    bool asked = false;
};

TEST(ReceiverSubstitution, SenderConnectingAtStartMeetsTheLoadedFiles) {
    ScratchFolder folder;
    const std::string path = folder / "trees.txt";
    writeBytes(path, "[VEGETATIONS]\nTree <=> Oak\n");
    HostSendingWhileItLoads host;
    host.SetSubstitutionFile(2, 2, path);
    host.port = freePort();
    ASSERT_TRUE(host.InitReceiver(host.port));
    EXPECT_FALSE(host.sentWhileLoading) << "the port took connections before the files were loaded";
    ASSERT_NO_FATAL_FAILURE(host.sendTree(102));
    if (host.sentWhileLoading) {
        EXPECT_TRUE(host.HasItem(receiver_testing::kNode, 101)) << "the tree sent while loading was not substituted";
    }
    EXPECT_TRUE(host.HasItem(receiver_testing::kNode, 102));
    host.CloseReceiver();
}

// A file's entries all share one software and one section: their keys must
// still spread over the map, or every insertion and every look-up walks the
// entries stored before it (32,000 entries took over four minutes to load).
TEST(ReceiverSubstitution, EntriesOfOneSectionSpreadOverTheMap) {
    constexpr int kEntries = 1000;
    std::set<uint32_t> hashes;
    for (int i = 0; i < kEntries; ++i) {
        const ReceiverCallbacks::SubstitutionKey key(CXTString<char>(("tree" + std::to_string(i)).c_str()),
                                                     CTandrel::SubstitutionVegetations, CTandrel::SoftwareID(2));
        hashes.insert(ReceiverCallbacks::SubstitutionKeyMethods::HashValue(key));
    }
    EXPECT_GT(hashes.size(), size_t(kEntries * 9 / 10));
}

}  // namespace
}  // namespace kelvane
