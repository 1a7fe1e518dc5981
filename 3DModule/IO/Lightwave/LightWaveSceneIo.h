// CLightwaveSceneIo: the reader of LightWave scene files (".lws"). The scene
// is a text file of keyword lines; the reader loads each object it names
// through C3DIo (LightWave objects only, in scene-load mode), copies the
// wanted layer nodes, and applies the position, rotation and scale keys,
// visibility and parent links of the items. Lights and cameras are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DSceneNode;
class IoFile;

// The key of a bone: its number and its object's number.
struct LWBoneInfo {
    uint32_t bone = 0;
    uint32_t object = 0;
};

template <>
class CHashMethods<LWBoneInfo> {
public:
    static uint32_t HashValue(LWBoneInfo const& key) {
        uint32_t h = key.bone;
        h += ~(h << 15);
        h ^= h >> 10;
        h *= 9;
        h ^= h >> 6;
        h += ~(h << 11);
        h ^= h >> 16;
        return h + key.object;
    }
    static bool IsEqual(LWBoneInfo const& a, LWBoneInfo const& b) { return a.bone == b.bone && a.object == b.object; }
};

// Node property sub-bag of a scene item and its parent item id.
constexpr uint32_t kLightwaveSceneBag = xFourCC("LWSC");
constexpr uint32_t kLightwaveParentKey = xFourCC("PRID");

class CLightwaveSceneIo : public C3DParser {
public:
    // A scene item id: type in the top 4 bits; a bone's number in bits 16 to
    // 27 and its object's in bits 0 to 15, other items' number in bits 0 to 27.
    struct ItemInfo {
        int64_t id = -1;  // -1: no number
        uint32_t type = 0;
        uint32_t item = 0;
        int bone = -1;
    };
    // Tokens longer than this are cut.
    static constexpr int kTokenSize = 256;

    explicit CLightwaveSceneIo(CFileIo& owner);
    ~CLightwaveSceneIo() override;

    void LoadDefaultOptions(CSceneImportOptions& options) override;
    // A new scene, or null: -1 the file cannot be opened, -10 nothing to
    // show, -11 cancelled.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;
    // Scenes are read only.
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    static ItemInfo DecodeItem(const char* token);

    // A channel key as the scene writes it: value, time in seconds, span
    // type and six span parameters.
    struct ChannelKey {
        double values[9];
    };

private:
    // The read itself (Read turns want of memory into its code).
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    // Lets go of what a read that ran out of memory built, and closes its file.
    void ReleaseRead();
    // Frees the objects the read loaded.
    void ReleaseObjects();
    bool ReadString(CXTString<char>& line);
    bool ReadToken();
    CXTString<char> ReadEndOfLine(bool keepCase);
    ItemInfo ReadItemInfo();
    ItemInfo ReadOptionalItem();
    bool ReadInt(int& value);
    bool ReadFloat(double& value);
    bool ReadObject(bool withLayer);
    CXTString<char> ResolveObjectPath(CXTString<char> const& stored) const;
    C3DSceneNode* GetNodeFromScene(C3DScene* scene, int layer) const;
    void AddNullObject();
    void AddBoneObject();
    bool SetObjectState();
    bool ReadChannel();
    // The key of the node's track at the frame: the one there, or a new one
    // holding the value the track's keys give at that frame.
    C3DKeyframe* TrackKey(C3DSceneNode* node, uint64_t keyID, int frame);
    // Joins the keys made while reading to their nodes' key lists.
    void TakeTrackKeys();
    // Gives every key of a track, in each component whose channel has no key
    // at its frame, that channel's own value there.
    void FillChannelGaps();
    bool ReadParentItem();
    bool ReadPivotPoint();
    C3DSceneNode* GetParentItem(int64_t id) const;
    void Collect(C3DSceneNode* node);
    // The objects of an item's copy keep their IDs where no earlier item's
    // object holds them, else take new ones (an object shared in the copy
    // once); their IDs are then held.
    void TakeFreeObjectIDs(C3DSceneNode* item);
    // The item node its stored parent id names, or null.
    C3DSceneNode* StoredParent(C3DSceneNode* node) const;
    void InsertNodeToScene(C3DSceneNode* node, std::vector<C3DSceneNode*>& path);
    void UpdateScene();
    void LookForChild(C3DSceneNode* node);
    void ReleaseLoose();
    // An I/O object keeps its parser, so one parser may read again: the end
    // of the last file, its line mode, counters and frame rate, and its items
    // (nodes of the scene it returned, which its caller may have deleted
    // since) are let go, and the read starts as a new parser's would.
    void StartRead();

    int m_lineMode = 1;  // 1 unknown, 2 raw lines, 4 CR ends lines, 8 LF ends lines
    std::vector<C3DSceneNode*> m_collected;
    CHashMap<unsigned int, unsigned int, C3DSceneNode*> m_items;
    CHashMap<LWBoneInfo, LWBoneInfo const&, C3DSceneNode*> m_bones;
    CHashTable<C3DSceneNode*> m_placed;
    // IDs of the objects of the items read so far.
    std::unordered_set<unsigned int> m_heldObjectIDs;
    int m_objectCounter = 0;
    int m_boneCounter = 0;
    int m_version = 0;
    int m_framesPerSecond = 60;
    int m_endOfFile = 0;
    // Set when an object could not be read for want of memory: the scene
    // then fails with that code rather than load without the object.
    bool m_outOfMemory = false;
    CXTString<char> m_sceneFolder;
    // The options of the read under way, for the objects it leaves out.
    CSceneImportOptions* m_options = nullptr;
    CXTString<char> m_raw;
    IoFile* m_file = nullptr;
    CXTString<char> m_line;      // lower case
    CXTString<char> m_lineCase;  // the same text as read
    int m_linePos = 0;           // where the rest of the line starts in both
    char m_token[kTokenSize] = {};
    C3DSceneNode* m_current = nullptr;
    // One channel of an item as read: its keys, the behaviours before the
    // first key and after the last, and the frames its keys were put on.
    struct ChannelRecord {
        std::vector<ChannelKey> keys;
        int pre = 1;
        int post = 1;
        std::set<int> frames;
    };
    std::map<C3DSceneNode*, std::array<ChannelRecord, 9> > m_channels;
    // The keys of each track of a node while the file is read, by frame. A
    // channel's frames may fall between those of the channels read before
    // it: a key made in a node's list would move every key after it, here it
    // goes in beside its neighbours. The node's own keys of the track (owned
    // by the node) are taken in first; the keys made are owned here until
    // the read is over, and numbered in the order they were made, which is
    // their order among the keys of their frame in the node's list.
    struct TrackKeyRecord {
        C3DKeyframe* key = nullptr;
        std::unique_ptr<C3DKeyframe> made;
        uint64_t order = 0;
    };
    std::map<std::pair<C3DSceneNode*, uint64_t>, std::map<int, TrackKeyRecord> > m_tracks;
    uint64_t m_keysMade = 0;
    CHashMap<CXTString<char>, CXTString<char> const&, C3DScene*> m_objects;
    C3DScene* m_scene = nullptr;
};

}  // namespace kelvane
