// CLightwaveSceneIo (see LightWaveSceneIo.h). Lines are split into
// white-space separated tokens; the keywords below are acted on, all other
// tokens are passed over:
//   LWSC version / FramesPerSecond n
//   LoadObjectLayer layer [id] path / LoadObject [id] path / AddNullObject [id] name
//   AddBone [id] / BoneName name / AddLight / AddCamera
//   ShowObject visibility colour / ParentItem id / PivotPosition x y z
//   Channel n { Envelope count Key value time span p1..p6 ... }
//   Plugin ... EndPlugin blocks are passed over whole.
#include "3DModule/IO/Lightwave/LightWaveSceneIo.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "3DModule/IO/Lightwave/envelope.h"
#include "3DModule/Quaternion.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr uint32_t kItemObject = 1;
constexpr uint32_t kItemBone = 4;
constexpr uint32_t kHeadingPitchBank = xFourCC("CHNH");
constexpr int kLastChannel = 8;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The frame of a key time, truncated and kept inside the int range. Times are
// stored in seconds, so a key on frame 245 at 30 frames a second reads as
// 8.1666666666666661 s, whose product is a hair below 245: a product within
// a rounding error of a whole frame is that frame, or the key would land a
// frame early and take the place of the key before it.
int FrameOf(double framesPerSecond, double time) {
    constexpr double kFrameTolerance = 1e-9;
    double frame = framesPerSecond * time;
    if (!(frame == frame))
        return 0;
    const double nearest = std::floor(frame + 0.5);
    if (std::fabs(frame - nearest) <= kFrameTolerance * std::max(1.0, std::fabs(frame)))
        frame = nearest;
    if (frame >= double(INT_MAX))
        return INT_MAX;
    if (frame <= double(INT_MIN))
        return INT_MIN;
    return int(frame);
}

// A scene channel as an envelope, built once and evaluated at many times.
// Each key is (value, time, span type, six span parameters); span types 0 to
// 5 are TCB, Hermite, Bezier, linear, stepped and two-dimensional Bezier.
// TCB keys hold tension, continuity and bias first, Hermite and Bezier keys
// their incoming and outgoing tangents in the fourth and fifth parameters,
// 2D Bezier keys their handles in the first four.
class ChannelCurve {
public:
    ChannelCurve(const std::vector<CLightwaveSceneIo::ChannelKey>& keys, int pre, int post) {
        static const unsigned int kShapes[] = {xFourCC("TCB "), xFourCC("HERM"), xFourCC("BEZI"),
                                               xFourCC("LINE"), xFourCC("STEP"), xFourCC("BEZ2")};
        m_keys.reserve(keys.size());
        for (const CLightwaveSceneIo::ChannelKey& read : keys) {
            const double* v = read.values;
            st_lwKey key{};
            key.value = float(v[0]);
            key.time = float(v[1]);
            const int span = v[2] >= 0 && v[2] <= 5 ? int(v[2]) : 3;
            key.shape = kShapes[span];
            key.tension = float(v[3]);
            key.continuity = float(v[4]);
            key.bias = float(v[5]);
            if (span == 5) {
                for (int k = 0; k < 4; ++k)
                    key.params[k] = float(v[3 + k]);
            } else {
                key.params[0] = float(v[6]);
                key.params[1] = float(v[7]);
            }
            m_keys.push_back(key);
        }
        std::stable_sort(m_keys.begin(), m_keys.end(),
                         [](const st_lwKey& a, const st_lwKey& b) { return a.time < b.time; });
        Link(m_keys.data(), m_keys.size());
        m_envelope.keys = m_keys.empty() ? nullptr : m_keys.data();
        m_envelope.keyCount = int(m_keys.size());
        m_envelope.preBehavior = pre;
        m_envelope.postBehavior = post;
    }

    // The keys stay in one array: the span of a time and the last key are
    // found by halving, so a channel asked at many times, inside its keys or
    // past them, is not walked from its first key for each.
    float operator()(double seconds) {
        return lwEvalEnvelopeKeys(&m_envelope, m_keys.data(), m_keys.size(), float(seconds));
    }

private:
    static void Link(st_lwKey* keys, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            keys[i].next = i + 1 < count ? &keys[i + 1] : nullptr;
            keys[i].prev = i > 0 ? &keys[i - 1] : nullptr;
        }
    }

    std::vector<st_lwKey> m_keys;
    st_lwEnvelope m_envelope{};
};

// Volume notation "Volume:folder\file" becomes "Volume:/folder/file".
CXTString<char> SlashPath(CXTString<char> path) {
    path.Replace(":", ":\\");
    path.Replace("\\", "/");
    return path;
}

// The object reader's layer number + 1 on the node, or 0 without one.
unsigned int LayerOf(C3DSceneNode* node) {
    CCustomData bag;
    unsigned int number = 0;
    if (node->GetCustomData().GetCustomData(kLightwaveNodeBag, bag) && bag.GetUInt(kLightwaveLayerKey, number, 0))
        return number;
    return 0;
}

// The start (when asked) and every node below it, each before its children,
// its children before its next sibling. The tree's own step walks it (any
// tree will do: the walk ends at the start, which may have been taken out of
// its scene): an object's layers may nest deeper than a call per level goes.
void ForEachBelow(C3DScene* tree, C3DSceneNode* start, bool withStart,
                  const std::function<void(C3DSceneNode*)>& visit) {
    if (withStart)
        visit(start);
    for (CTreeNode* node = tree->CTree::GetNextNode(start, start); node; node = tree->CTree::GetNextNode(node, start))
        visit(static_cast<C3DSceneNode*>(node));
}

// Rotation keys hold orientations, between which the scene turns the
// shorter way; LightWave turns each angle channel on its own, by a full turn
// or more between two keys too (a heading keyed from 0 to 360 degrees read
// as no turn at all, and one to 270 degrees as a quarter turn backwards).
// Two orientations whose angles differ by less than a half turn in all are
// less than a half turn apart, and the shorter way is the angles' way. So
// between two of the node's rotation keys whose angle changes add up to more
// than three eighths of a turn, keys are added at frames in between, each
// holding the angles the channels give there (angleAt: heading, pitch or
// bank at a frame), with steps of at most that much. Returns whether keys
// were added.
bool AddTurnKeys(C3DSceneNode* node, const std::function<float(int, int)>& angleAt) {
    constexpr double kLongestStep = 0.75 * 3.141592653589793;
    // Steps between two keys at most (96 full turns), and keys added to one
    // node at most: a file of wild angles must not fill the list.
    constexpr double kMostSteps = 256.0;
    constexpr int kMostAdded = 4096;
    struct Turn {
        int frame;
        float hpb[3];
    };
    std::vector<Turn> turns;
    for (uint32_t i = 0, count = node->GetKeyNbr(kKeyRotate); i < count; ++i) {
        Turn turn{0, {0, 0, 0}};
        C3DKeyframe* const key = node->GetConstKeyByIndex(i, &turn.frame, kKeyRotate);
        if (key && key->GetCustomData().GetBinary(kHeadingPitchBank, turn.hpb, sizeof turn.hpb))
            turns.push_back(turn);
    }
    int added = 0;
    for (size_t k = 1; k < turns.size() && added < kMostAdded; ++k) {
        const Turn& from = turns[k - 1];
        const Turn& to = turns[k];
        double turned = 0.0;
        for (int c = 0; c < 3; ++c)
            turned += std::fabs(double(to.hpb[c]) - double(from.hpb[c]));
        const double frames = double(to.frame) - double(from.frame);
        const double steps = std::min({std::ceil(turned / kLongestStep), frames, kMostSteps});
        for (int step = 1; step < int(steps) && added < kMostAdded; ++step) {
            const int frame = from.frame + int(std::llround(frames * step / steps));
            C3DKeyframe* const key = node->CreateKey(frame, kKeyRotate, 2);
            if (!key)
                continue;
            float hpb[3];
            for (int c = 0; c < 3; ++c) {
                const float value = angleAt(c, frame);
                hpb[c] = std::isfinite(value) ? value : 0.0f;
            }
            key->GetCustomData().SetBinary(kHeadingPitchBank, hpb, sizeof hpb);
            ++added;
        }
    }
    return added != 0;
}

}  // namespace

CLightwaveSceneIo::CLightwaveSceneIo(CFileIo& owner) : C3DParser(owner) {}

CLightwaveSceneIo::~CLightwaveSceneIo() {
    ReleaseLoose();
    ReleaseObjects();
    delete m_file;
}

void CLightwaveSceneIo::LoadDefaultOptions(CSceneImportOptions& options) { options.swapAxis = 4; }

bool CLightwaveSceneIo::Save(CXTString<char> const&, C3DScene*, CSceneExportOptions&) { return false; }

// ---- lines and tokens -----------------------------------------------------------------------

bool CLightwaveSceneIo::ReadString(CXTString<char>& line) {
    for (;;) {
        if (m_lineMode == 4 || m_lineMode == 8) {
            const int cut = m_raw.Find(m_lineMode == 4 ? '\r' : '\n');
            if (cut >= 0) {
                line = m_raw.Left(cut);
                m_raw = m_raw.Mid(cut + 1);
                return true;
            }
        }
        CXTString<char> raw;
        if (!m_file || !m_file->ReadString(raw)) {
            if (m_raw.IsEmpty())
                return false;
            line = m_raw;
            m_raw.Empty();
            return true;
        }
        if (m_lineMode == 1)
            m_lineMode = raw.Find('\r') >= 0 ? 4 : raw.Find('\n') >= 0 ? 8 : 2;
        if (m_lineMode == 2) {
            line = raw;
            return true;
        }
        // The reader took the line feed off: it ended a line in either splitting mode.
        m_raw += raw;
        m_raw += m_lineMode == 4 ? "\r" : "\n";
    }
}

bool CLightwaveSceneIo::ReadToken() {
    if (m_endOfFile)
        return false;
    while (!ShouldCancelThread(0)) {
        if (m_linePos >= m_line.GetLength()) {
            CXTString<char> line;
            if (!ReadString(line)) {
                m_endOfFile = 1;
                return false;
            }
            line.Trim();
            m_lineCase = line;
            m_line = line;
            m_line.MakeLower();
            m_linePos = 0;
        }
        // The line is read from where the last token ended: cutting each
        // token off would copy the rest of the line for every token.
        const char* text = m_line.GetString();
        int start = m_linePos;
        while (text[start] && IsSpace(text[start]))
            ++start;
        int end = start;
        while (text[end] && !IsSpace(text[end]))
            ++end;
        if (end == start) {
            m_line.Empty();
            m_lineCase.Empty();
            m_linePos = 0;
            continue;
        }
        // A token longer than the buffer is cut; the rest of it is dropped.
        const int length = std::min(end - start, kTokenSize - 1);
        std::memcpy(m_token, text + start, size_t(length));
        m_token[length] = '\0';
        int next = end;
        while (text[next] && IsSpace(text[next]))
            ++next;
        m_linePos = next;
        return true;
    }
    return false;
}

CXTString<char> CLightwaveSceneIo::ReadEndOfLine(bool keepCase) {
    const CXTString<char> line = (keepCase ? m_lineCase : m_line).Mid(m_linePos);
    const int cut = line.Find('\r');
    if (cut >= 0) {
        m_linePos += cut + 1;
        return line.Left(cut);
    }
    m_line.Empty();
    m_lineCase.Empty();
    m_linePos = 0;
    return line;
}

CLightwaveSceneIo::ItemInfo CLightwaveSceneIo::DecodeItem(const char* token) {
    ItemInfo info;
    const size_t length = std::strlen(token);
    if (length == 0)
        return info;
    if (length <= 8 && std::strspn(token, "0123456789abcdefABCDEF") == length) {
        const uint32_t id = uint32_t(std::strtoul(token, nullptr, 16));
        info.id = id;
        info.type = id >> 28;
        if (info.type == kItemBone) {
            info.bone = int((id >> 16) & 0xFFF);
            info.item = id & 0xFFFF;
        } else {
            info.item = id & 0x0FFFFFFF;
        }
        return info;
    }
    char* end = nullptr;
    const long value = std::strtol(token, &end, 10);
    if (end && *end == '\0' && value >= 0 && value <= long(0x0FFFFFFF)) {
        info.id = value;
        info.item = uint32_t(value);
    }
    return info;
}

CLightwaveSceneIo::ItemInfo CLightwaveSceneIo::ReadItemInfo() {
    if (!ReadToken())
        return ItemInfo();
    return DecodeItem(m_token);
}

// An item id that may be missing: a token that is no id stays on the line
// (it is the start of a path or a name).
CLightwaveSceneIo::ItemInfo CLightwaveSceneIo::ReadOptionalItem() {
    if (m_linePos >= m_line.GetLength())
        return ItemInfo();
    const CXTString<char> line = m_line, lineCase = m_lineCase;
    const int position = m_linePos;
    const ItemInfo info = ReadItemInfo();
    if (info.id < 0) {
        m_line = line;
        m_lineCase = lineCase;
        m_linePos = position;
    }
    return info;
}

bool CLightwaveSceneIo::ReadInt(int& value) {
    if (!ReadToken())
        return false;
    char* end = nullptr;
    const long number = std::strtol(m_token, &end, 10);
    if (end == m_token || number < INT_MIN || number > INT_MAX)
        return false;
    value = int(number);
    return true;
}

bool CLightwaveSceneIo::ReadFloat(double& value) {
    if (!ReadToken())
        return false;
    char* end = nullptr;
    value = std::strtod(m_token, &end);
    // "nan" and "inf" are numbers as read; the caller judges the value.
    return end != m_token;
}

// ---- items ----------------------------------------------------------------------------------

void CLightwaveSceneIo::Collect(C3DSceneNode* node) { m_collected.push_back(node); }

// An object file loaded on several lines is copied once per line, each copy
// with the loaded objects' IDs, and the copies stay out of the scene until
// they are placed, so the copy's own check never meets the earlier ones: two
// meshes under one ID would be taken for each other by look-ups, by walks
// meeting each ID once and by the archive.
void CLightwaveSceneIo::TakeFreeObjectIDs(C3DSceneNode* item) {
    std::unordered_set<C3DBaseObject*> met;
    std::vector<C3DBaseObject*> objects;
    ForEachBelow(m_scene, item, true, [&](C3DSceneNode* node) {
        C3DBaseObject* const object = node->GetBaseObject();
        if (object && met.insert(object).second)
            objects.push_back(object);
    });
    for (C3DBaseObject* object : objects)
        if (m_heldObjectIDs.count(object->GetObjectID()))
            object->TakeNewObjectID();
    for (C3DBaseObject* object : objects)
        m_heldObjectIDs.insert(object->GetObjectID());
}

CXTString<char> CLightwaveSceneIo::ResolveObjectPath(CXTString<char> const& stored) const {
    const CXTString<char> path = SlashPath(stored);
    const bool absolute = path.Find(':') >= 0 || path.Left(1) == "/";
    if (absolute) {
        if (fileExists(path))
            return path;
        CFileInfo scene;
        scene.Init(CFileNameSpec(m_sceneFolder));
        CFileInfo object;
        object.Init(CFileNameSpec(path));
        const CXTString<char> candidate = scene.GetRoot() + object.GetPathWithoutRoot() + object.GetName();
        if (fileExists(candidate))
            return candidate;
    } else {
        // The scene's folder, then each folder above it.
        CXTString<char> folder = m_sceneFolder;
        for (int steps = 0; !folder.IsEmpty() && steps < 256; ++steps) {
            const CXTString<char> candidate = folder + path;
            if (fileExists(candidate))
                return candidate;
            // The folder's parent, not the candidate's: a path with folders
            // of its own ("Objects/x.lwo") would otherwise end the walk at once.
            CFileInfo info;
            info.Init(CFileNameSpec(folder));
            const CXTString<char> next = info.GetParentDirectory();
            if (next.GetLength() >= folder.GetLength())
                break;
            folder = next;
        }
    }
    const CXTString<char> beside = fileStripName(m_sceneFolder) + fileStripPath(path);
    if (fileExists(beside))
        return beside;
    if (C3DPreferences* preferences = C3DPreferences::Get3DPreferences()) {
        const CXStringArray contents = preferences->GetLWPaths();
        for (int i = 0; i < contents.GetSize(); ++i) {
            CXTString<char> content = contents[i];
            if (content.IsEmpty())
                continue;
            // A relative content folder is taken from the scene's folder.
            if (content.Left(1) != "/" && content.Find(':') < 0)
                content = fileMakeAbsolutePath(m_sceneFolder, content, true);
            if (content.Right(1) != "/")
                content += "/";
            const CXTString<char> candidate = content + path;
            if (fileExists(candidate))
                return candidate;
        }
    }
    return CXTString<char>();
}

C3DSceneNode* CLightwaveSceneIo::GetNodeFromScene(C3DScene* scene, int layer) const {
    C3DSceneNode* found = nullptr;
    ForEachBelow(scene, scene->GetRoot(), false, [&](C3DSceneNode* node) {
        if (!found && layer > 0 && LayerOf(node) == unsigned(layer))
            found = node;
    });
    return found;
}

bool CLightwaveSceneIo::ReadObject(bool withLayer) {
    m_current = nullptr;
    unsigned int item = unsigned(m_objectCounter++);
    int layer = -1;
    if (withLayer && !ReadInt(layer))
        return false;
    if (m_version >= 4) {
        const ItemInfo info = ReadOptionalItem();
        if (info.id >= 0)
            item = info.item;
    }
    const CXTString<char> stored = ReadEndOfLine(true).Trim();
    // The scene still loads without the object: the caller hears which one
    // its scene lacks.
    auto const leftOut = [&] {
        if (m_options && !stored.IsEmpty() && !ShouldCancelThread(0))
            m_options->AddLogInfo(IoLogInfo::warning,
                                  FormatString("The object file %s cannot be read and is left out.", stored.GetString()));
        return false;
    };
    const CXTString<char> path = ResolveObjectPath(stored);
    if (path.IsEmpty())
        return leftOut();
    C3DScene* loaded = nullptr;
    if (!m_objects.Find(path, loaded)) {
        C3DIo io(CFileNameSpec(path), kFileParserLoading);
        io.SetFlag(kFileParserSilent, IsSilentMode());
        if (!io.PrepareReading())
            return leftOut();
        // Only LightWave objects: no other parser and no nested scene.
        CLightwaveIo* parser = dynamic_cast<CLightwaveIo*>(io.GetParser());
        if (io.GetFileInfo().GetClass() != xFourCC("LIGT") || !parser)
            return leftOut();
        parser->SceneLoad();
        // Read with the default options; what the read warns of (faces left
        // out, say) is said with the scene, where it went unheard.
        CSceneImportOptions objectOptions(0);
        loaded = io.Read(&objectOptions);
        if (!loaded && io.GetIoError() == kIoOutOfMemory) {
            m_outOfMemory = true;
            return false;
        }
        if (!loaded)
            return leftOut();
        // The object names its images from its own folder, which need not
        // be the scene's: they are named in full before its materials are
        // copied, and the scene's file name makes them relative to it.
        try {
            for (int i = 0; m_options && i < objectOptions.GetLogInfoCount(); ++i)
                if (objectOptions.GetLogInfo(i).level >= IoLogInfo::warning)
                    m_options->AddLogInfo(objectOptions.GetLogInfo(i).level, objectOptions.GetLogInfo(i).text);
            loaded->AdjustPaths(CXTString<char>(), false);
            m_objects.Insert(path, loaded);
        } catch (...) {
            DeleteMe(loaded);
            throw;
        }
    }
    C3DSceneNode* start = withLayer ? GetNodeFromScene(loaded, layer + 0) : loaded->GetRoot();
    if (!start)
        return true;
    // A layer's node holds the layers parented to it in the object, but
    // those are items of their own (the scene loads each layer on a line of
    // its own and parents it there): only the layer's own nodes are taken,
    // or a child layer would come in twice.
    std::vector<C3DSceneNode*> branches;
    for (CTreeNode* child = CTree::GetChild(start); child; child = CTree::GetRight(child)) {
        auto* node = static_cast<C3DSceneNode*>(child);
        if (!withLayer || LayerOf(node) == unsigned(layer))
            branches.push_back(node);
    }
    C3DSceneNode* single = nullptr;
    int count = 0;
    for (C3DSceneNode* branch : branches)
        ForEachBelow(loaded, branch, true, [&](C3DSceneNode* node) {
            C3DBaseObject* object = node->GetBaseObject();
            if (count < 2 && object && !dynamic_cast<C3DGroup*>(object)) {
                single = node;
                ++count;
            }
        });
    C3DSceneNode* copy = nullptr;
    if (count == 1) {
        copy = loaded->CopyNode(m_scene, nullptr, single, 0, nullptr);
        if (!copy)
            return true;
        m_scene->RemoveNode(copy, false);
        m_current = copy;
    } else {
        C3DSceneNode* group = C3DSceneNode::Create();
        // Collected at once: freed with the other loose items if the rest throws.
        Collect(group);
        group->SetObject(new C3DGroup, true);
        group->SetName(fileStripPath(path));
        m_scene->AddNode(nullptr, group, false);
        // The loaded scene's root is not copied itself: its children go under the group.
        if (start == loaded->GetRoot()) {
            loaded->CopyChilds(m_scene, group, nullptr, 0, nullptr);
        } else if (C3DSceneNode* layerCopy = loaded->CopySingleNode(m_scene, group, start, 0, nullptr)) {
            C3DObjectCreator creator;
            for (C3DSceneNode* branch : branches)
                loaded->CopyNode(m_scene, layerCopy, branch, 0, &creator);
        }
        m_scene->RemoveNode(group, false);
        m_current = group;
    }
    if (copy)
        Collect(copy);
    TakeFreeObjectIDs(m_current);
    m_items.Insert(item, m_current);
    return true;
}

void CLightwaveSceneIo::AddNullObject() {
    unsigned int item = unsigned(m_objectCounter++);
    if (m_version >= 4) {
        const ItemInfo info = ReadOptionalItem();
        if (info.id >= 0)
            item = info.item;
    }
    C3DSceneNode* node = C3DSceneNode::Create();
    Collect(node);
    node->SetObject(new C3DGroup, true);
    node->SetName(ReadEndOfLine(false).Trim());
    m_current = node;
    m_items.Insert(item, node);
}

void CLightwaveSceneIo::AddBoneObject() {
    LWBoneInfo key{uint32_t(m_boneCounter++), uint32_t(m_objectCounter - 1)};
    if (m_version >= 4) {
        const ItemInfo info = ReadOptionalItem();
        if (info.id >= 0 && info.bone >= 0)
            key = LWBoneInfo{uint32_t(info.bone), info.item};
    }
    C3DSceneNode* node = C3DSceneNode::Create();
    Collect(node);
    node->SetObject(new C3DGroup, true);
    m_current = node;
    m_bones.Insert(key, node);
}

bool CLightwaveSceneIo::SetObjectState() {
    int visibility = 0;
    int colour = 0;
    if (!ReadInt(visibility) || !ReadInt(colour))
        return false;
    if (visibility == 0 && m_current && dynamic_cast<C3DGroup*>(m_current->GetBaseObject()))
        ForEachBelow(m_scene, m_current, false, [](C3DSceneNode* node) { node->SetFlag(kNodeHidden, true); });
    return true;
}

bool CLightwaveSceneIo::ReadChannel() {
    int channel = 0;
    if (!ReadInt(channel))
        return false;
    ChannelRecord read;
    C3DSceneNode* const node = m_current;
    const uint64_t keyID = channel <= 2 ? kKeyTranslate : channel <= 5 ? kKeyRotate : kKeyScale;
    // The channel's keys and behaviours are kept for the node once the
    // envelope is complete: a key that another channel adds later, or added
    // before, takes this channel's value at its frame from them.
    auto keep = [&]() {
        if (!node || channel < 0 || channel > kLastChannel || read.keys.empty())
            return;
        ChannelRecord& kept = m_channels[node][size_t(channel)];
        kept.keys.insert(kept.keys.end(), read.keys.begin(), read.keys.end());
        kept.frames.insert(read.frames.begin(), read.frames.end());
        kept.pre = read.pre;
        kept.post = read.post;
    };
    while (ReadToken() && !ShouldCancelThread(0)) {
        if (std::strcmp(m_token, "}") == 0) {
            keep();
            return true;
        }
        if (std::strcmp(m_token, "behaviors") == 0) {
            int pre = 0, post = 0;
            if (ReadInt(pre) && ReadInt(post)) {
                read.pre = pre;
                read.post = post;
            }
            continue;
        }
        if (std::strcmp(m_token, "key") != 0 || !m_current)
            continue;
        double values[9];
        for (double& value : values)
            if (!ReadFloat(value)) {
                keep();
                return false;
            }
        if (channel < 0 || channel > kLastChannel)
            continue;
        // "nan" or "inf" is no value, time or parameter a key can hold: the
        // key is left out and the channel's later keys still count.
        if (!std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); }))
            continue;
        // A value or span parameter past the float range would make the
        // node's transform infinite or NaN: the key is left out.
        bool fits = true;
        for (int i : {0, 3, 4, 5, 6, 7})
            fits = fits && std::isfinite(float(values[i]));
        if (!fits)
            continue;
        const int frame = FrameOf(m_framesPerSecond, values[1]);
        C3DKeyframe* key = TrackKey(node, keyID, frame);
        if (!key)
            continue;
        // A key at a time outside the float range has no place among the
        // others; its frame still counts as keyed.
        if (std::isfinite(float(values[1]))) {
            ChannelKey kept;
            std::copy(std::begin(values), std::end(values), kept.values);
            read.keys.push_back(kept);
        }
        read.frames.insert(frame);
        const float value = float(values[0]);
        if (channel >= 3 && channel <= 5) {
            float hpb[3] = {0, 0, 0};
            key->GetCustomData().GetBinary(kHeadingPitchBank, hpb, sizeof hpb);
            hpb[channel - 3] = value;
            key->GetCustomData().SetBinary(kHeadingPitchBank, hpb, sizeof hpb);
        } else if (auto* vector = dynamic_cast<C3DVectorKey*>(key)) {
            C3DTVector<float> v = vector->GetVector();
            (&v.x)[channel % 3] = value;
            vector->SetVector(v);
        }
        // Span type 0 is TCB; other spans keep the key's curve.
        if (values[2] == 0.0) {
            C3DTCBCurve curve;
            curve.tension = float(values[3]);
            curve.continuity = float(values[4]);
            curve.bias = float(values[5]);
            curve.easeTo = float(values[6]);
            curve.easeFrom = float(values[7]);
            key->SetKeyCurve(static_cast<const C3DKeyCurve&>(curve));
        }
    }
    keep();
    return !m_endOfFile;
}

C3DKeyframe* CLightwaveSceneIo::TrackKey(C3DSceneNode* node, uint64_t keyID, int frame) {
    auto [track, first] = m_tracks.try_emplace(std::make_pair(node, keyID));
    std::map<int, TrackKeyRecord>& keys = track->second;
    if (first) {
        for (uint32_t i = 0, count = node->GetKeyNbr(keyID); i < count; ++i) {
            int time = 0;
            if (C3DKeyframe* own = node->GetConstKeyByIndex(i, &time, keyID))
                keys[time].key = own;
        }
    }
    const auto next = keys.upper_bound(frame);
    const auto previous = next == keys.begin() ? keys.end() : std::prev(next);
    if (previous != keys.end() && previous->first == frame)
        return previous->second.key;
    std::unique_ptr<C3DKeyframe> key(C3DKeyframe::CreateKey(keyID, 0));
    if (!key)
        return nullptr;
    // The value a key list gives at the frame: between two keys the one
    // before (its curve too) interpolated towards the one after, before the
    // first key or after the last a copy of it, without keys the new key's own.
    if (previous != keys.end() && next != keys.end()) {
        *key = *previous->second.key;
        if (!key->Evaluate(*previous->second.key, *next->second.key, frame, CTimeRange(previous->first, next->first)))
            key.reset(C3DKeyframe::CreateKey(keyID, 0));
    } else if (previous != keys.end() || next != keys.end()) {
        *key = *(previous != keys.end() ? previous : next)->second.key;
    }
    TrackKeyRecord& record = keys[frame];
    record.key = key.get();
    record.made = std::move(key);
    record.order = m_keysMade++;
    return record.key;
}

// Each node's made keys go to its list in one pass, ordered by frame and,
// within a frame, after the node's own keys in the order they were made: the
// list that making each of them in the node's list in turn would leave.
void CLightwaveSceneIo::TakeTrackKeys() {
    // The record keeps its key until it is handed to the list: keys not yet
    // handed over go with the records when memory runs out.
    struct Made {
        int time;
        uint64_t order;
        std::unique_ptr<C3DKeyframe>* key;
    };
    std::vector<Made> made;
    for (auto track = m_tracks.begin(); track != m_tracks.end();) {
        C3DSceneNode* const node = track->first.first;
        std::vector<uint64_t> keyIDs;
        made.clear();
        for (; track != m_tracks.end() && track->first.first == node; ++track) {
            keyIDs.push_back(track->first.second);
            for (auto& [time, record] : track->second)
                if (record.made)
                    made.push_back(Made{time, record.order, &record.made});
        }
        std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
            return a.time != b.time ? a.time < b.time : a.order < b.order;
        });
        C3DKeyframable list;
        // The list takes each key as it is handed over, and frees one it
        // cannot file.
        for (const Made& key : made)
            list.AddKey(key.time, key.key->release());
        node->TakeKeys(list);
        // The node's own keys may have changed in place.
        for (uint64_t keyID : keyIDs)
            node->KeyframesChanged(keyID);
    }
    m_tracks.clear();
}

// The three components of a track share its keys, but each channel has keys
// of its own: a key put on a frame by one channel holds, in the components
// of the others, whatever the track gave when it was made (nothing yet, for
// the channels read after it). Each such component gets its channel's value
// at that frame.
void CLightwaveSceneIo::FillChannelGaps() {
    static const uint64_t kTracks[3] = {kKeyTranslate, kKeyRotate, kKeyScale};
    for (auto& [node, channels] : m_channels) {
        std::vector<std::unique_ptr<ChannelCurve> > curves(channels.size());
        bool changed[3] = {false, false, false};
        // One pass over all the node's keys, in their stored order.
        const uint32_t count = node->GetKeyNbr(0);
        for (uint32_t i = 0; i < count; ++i) {
            int frame = 0;
            C3DKeyframe* key = node->GetConstKeyByIndex(i, &frame, 0);
            if (!key)
                continue;
            const int track = int(std::find(kTracks, kTracks + 3, key->GetClassID()) - kTracks);
            if (track == 3)
                continue;
            for (int component = 0; component < 3; ++component) {
                const size_t index = size_t(track * 3 + component);
                const ChannelRecord& channel = channels[index];
                if (channel.keys.empty() || channel.frames.count(frame))
                    continue;
                if (!curves[index])
                    curves[index].reset(new ChannelCurve(channel.keys, channel.pre, channel.post));
                const double seconds = m_framesPerSecond != 0 ? double(frame) / m_framesPerSecond : 0.0;
                const float value = (*curves[index])(seconds);
                if (!std::isfinite(value))
                    continue;
                if (track == 1) {
                    float hpb[3] = {0, 0, 0};
                    key->GetCustomData().GetBinary(kHeadingPitchBank, hpb, sizeof hpb);
                    hpb[component] = value;
                    key->GetCustomData().SetBinary(kHeadingPitchBank, hpb, sizeof hpb);
                } else if (auto* vector = dynamic_cast<C3DVectorKey*>(key)) {
                    C3DTVector<float> v = vector->GetVector();
                    (&v.x)[component] = value;
                    vector->SetVector(v);
                }
                changed[track] = true;
            }
        }
        constexpr size_t kHeading = 3;
        // A structured binding cannot be captured before C++20.
        const auto& nodeChannels = channels;
        const auto angleAt = [&](int component, int frame) {
            const size_t index = kHeading + size_t(component);
            const ChannelRecord& channel = nodeChannels[index];
            if (channel.keys.empty() || m_framesPerSecond == 0)
                return 0.0f;
            if (!curves[index])
                curves[index].reset(new ChannelCurve(channel.keys, channel.pre, channel.post));
            return (*curves[index])(double(frame) / m_framesPerSecond);
        };
        if (AddTurnKeys(node, angleAt))
            changed[1] = true;
        for (int track = 0; track < 3; ++track)
            if (changed[track])
                node->KeyframesChanged(kTracks[track]);
    }
    m_channels.clear();
}

bool CLightwaveSceneIo::ReadParentItem() {
    const ItemInfo info = ReadItemInfo();
    if (info.id < 0)
        return false;
    if (info.type != 0 && info.type != kItemObject && info.type != kItemBone)
        return false;
    if (m_current) {
        CCustomData bag;
        bag.SetInt(kLightwaveParentKey, int(uint32_t(info.id)));
        m_current->GetCustomData().AddToCustomData(kLightwaveSceneBag, bag, 0);
    }
    return true;
}

bool CLightwaveSceneIo::ReadPivotPoint() {
    double value = 0;
    return ReadFloat(value) && ReadFloat(value) && ReadFloat(value);
}

C3DSceneNode* CLightwaveSceneIo::GetParentItem(int64_t id) const {
    C3DSceneNode* node = nullptr;
    if (id >= 0 && id <= 0x1FFFFFFF)
        m_items.Find(uint32_t(id) & 0x0FFFFFFF, node);
    else if ((uint32_t(id) >> 28) == kItemBone)
        m_bones.Find(LWBoneInfo{(uint32_t(id) >> 16) & 0xFFF, uint32_t(id) & 0xFFFF}, node);
    return node;
}

// ---- building the tree ----------------------------------------------------------------------

C3DSceneNode* CLightwaveSceneIo::StoredParent(C3DSceneNode* node) const {
    CCustomData bag;
    int id = 0;
    if (node->GetCustomData().GetCustomData(kLightwaveSceneBag, bag) && bag.GetInt(kLightwaveParentKey, id, 0))
        return GetParentItem(int64_t(uint32_t(id)));
    return nullptr;
}

// Parents go in before their children. The chain of parents not yet placed
// is gathered first and placed from the top down, without recursion: a file
// can parent items as deep as it likes. A chain that comes back to a node on
// the way is cut there: that node goes to the root.
void CLightwaveSceneIo::InsertNodeToScene(C3DSceneNode* node, std::vector<C3DSceneNode*>& path) {
    if (!node || m_placed.IsEntryAt(m_placed.FindPos(node)))
        return;
    path.clear();
    CHashTable<C3DSceneNode*> onPath;
    for (C3DSceneNode* up = node; up && !m_placed.IsEntryAt(m_placed.FindPos(up)) && onPath.Insert(up);
         up = StoredParent(up))
        path.push_back(up);
    for (auto at = path.rbegin(); at != path.rend(); ++at) {
        C3DSceneNode* const placing = *at;
        C3DSceneNode* parent = StoredParent(placing);
        if (parent && !m_placed.IsEntryAt(m_placed.FindPos(parent)))
            parent = nullptr;
        m_scene->AddNode(parent, placing, false);
        m_placed.Insert(placing);
        ForEachBelow(m_scene, placing, true, [](C3DSceneNode* below) {
            const uint32_t count = below->GetKeyNbr(kKeyRotate);
            for (uint32_t i = 0; i < count; ++i) {
                C3DKeyframe* key = below->GetKeyByIndex(i, nullptr, kKeyRotate);
                if (!key)
                    continue;
                float hpb[3];
                if (key->GetCustomData().GetBinary(kHeadingPitchBank, hpb, sizeof hpb)) {
                    const CQuaternion rotation(-double(hpb[0]), -double(hpb[1]), -double(hpb[2]));
                    if (rotation.IsValid())
                        if (auto* rotate = dynamic_cast<C3DRotateKey*>(key))
                            rotate->SetQuaternion(rotation);
                }
                key->GetCustomData().RemoveAll();
            }
        });
    }
}

void CLightwaveSceneIo::UpdateScene() {
    m_placed = CHashTable<C3DSceneNode*>();
    std::vector<C3DSceneNode*> path;
    for (unsigned int pos = m_items.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int item = 0;
        C3DSceneNode* node = nullptr;
        m_items.GetNext(pos, item, node);
        InsertNodeToScene(node, path);
    }
    for (unsigned int pos = m_bones.GetFirstPos(); pos != kHashNoPosition;) {
        LWBoneInfo key;
        C3DSceneNode* node = nullptr;
        m_bones.GetNext(pos, key, node);
        InsertNodeToScene(node, path);
    }
    ReleaseLoose();
    LookForChild(static_cast<C3DSceneNode*>(CTree::GetChild(m_scene->GetRoot())));
}

// Depth first with a stack of its own, children before their parent, so that
// a group emptied of its children goes too; the tree is as deep as the file
// parents its items.
void CLightwaveSceneIo::LookForChild(C3DSceneNode* node) {
    std::vector<C3DSceneNode*> open;
    while (node || !open.empty()) {
        if (node) {
            CCustomData bag;
            if (node->GetCustomData().GetCustomData(kLightwaveSceneBag, bag)) {
                bag.RemoveCustom(kLightwaveParentKey);
                node->GetCustomData().SetCustomData(kLightwaveSceneBag, bag);
            }
            open.push_back(node);
            node = static_cast<C3DSceneNode*>(CTree::GetChild(node));
            continue;
        }
        C3DSceneNode* const done = open.back();
        open.pop_back();
        node = static_cast<C3DSceneNode*>(CTree::GetRight(done));
        if (!CTree::GetChild(done) && dynamic_cast<C3DGroup*>(done->GetBaseObject()))
            m_scene->RemoveNode(done, true);
    }
}

// Collected nodes that never reached the tree (replaced items) are freed with
// their subtrees.
void CLightwaveSceneIo::ReleaseLoose() {
    if (!m_scene) {
        m_collected.clear();
        return;
    }
    for (C3DSceneNode* node : m_collected) {
        if (!CTree::GetParent(node) && node != m_scene->GetRoot()) {
            m_scene->AddNode(nullptr, node, false);
            m_scene->RemoveNode(node, true);
        }
    }
    m_collected.clear();
}

// ---- the read -------------------------------------------------------------------------------

void CLightwaveSceneIo::StartRead() {
    m_lineMode = 1;
    m_endOfFile = 0;
    m_outOfMemory = false;
    m_raw.Empty();
    m_line.Empty();
    m_lineCase.Empty();
    m_linePos = 0;
    m_token[0] = '\0';
    m_version = 0;
    m_framesPerSecond = 60;
    m_objectCounter = 0;
    m_boneCounter = 0;
    m_current = nullptr;
    m_collected.clear();
    m_items.Free();
    m_bones.Free();
    m_placed = CHashTable<C3DSceneNode*>();
    m_heldObjectIDs.clear();
    m_channels.clear();
    // A read that ended by an exception left the keys it made, whose nodes
    // belong to a scene nobody holds any more.
    m_tracks.clear();
    m_keysMade = 0;
}

C3DScene* CLightwaveSceneIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // Want of memory anywhere in the read, the reads of its objects too,
    // lets go of what it built and closes its file.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); }, [this] { ReleaseRead(); });
}

void CLightwaveSceneIo::ReleaseObjects() {
    for (unsigned int pos = m_objects.GetFirstPos(); pos != kHashNoPosition;) {
        CXTString<char> key;
        C3DScene* scene = nullptr;
        m_objects.GetNext(pos, key, scene);
        DeleteMe(scene);
    }
    m_objects = CHashMap<CXTString<char>, CXTString<char> const&, C3DScene*>();
}

void CLightwaveSceneIo::ReleaseRead() {
    m_tracks.clear();
    m_channels.clear();
    ReleaseLoose();
    DeleteMe(m_scene);
    m_scene = nullptr;
    ReleaseObjects();
    delete m_file;
    m_file = nullptr;
}

C3DScene* CLightwaveSceneIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    CSwitchLocale locale;
    StartRead();
    m_options = &options;
    delete m_file;
    m_file = new IoFile(IsSilentMode(), kIoFileText);
    if (!m_file->OpenFile(fileName, true)) {
        delete m_file;
        m_file = nullptr;
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    // The folder keeps its letter case: file names are case-sensitive here.
    // A relative scene path is taken from the current folder first: a bare
    // file name has no folder of its own, and the object search, which
    // starts in the scene's folder and climbs, found nothing below it.
    CXTString<char> scenePath = fileName;
    if (fileIsPathRelative(scenePath))
        scenePath = fileMakeAbsolutePath(fileGetCurrentDirectory(), scenePath);
    m_sceneFolder = fileStripName(scenePath);
    m_scene = C3DScene::Create();
    // LightWave works in metres, scenes as their objects: without the unit
    // the copied objects would be exported at a hundredth of their size to
    // formats in centimetres (the object reader sets the same).
    m_scene->SetUnit(kUnitMetre);
    m_scene->SetScaleFactor(100.0);
    int pluginDepth = 0;
    while (!m_endOfFile && !m_outOfMemory && !ShouldCancelThread(0) && ReadToken()) {
        const char* token = m_token;
        if (std::strcmp(token, "plugin") == 0) {
            ++pluginDepth;
            continue;
        }
        if (std::strcmp(token, "endplugin") == 0) {
            if (pluginDepth > 0)
                --pluginDepth;
            continue;
        }
        if (pluginDepth > 0)
            continue;
        if (std::strcmp(token, "lwsc") == 0) {
            ReadInt(m_version);
        } else if (std::strcmp(token, "framespersecond") == 0) {
            ReadInt(m_framesPerSecond);
        } else if (std::strcmp(token, "loadobjectlayer") == 0) {
            ReadObject(true);
            m_boneCounter = 0;
        } else if (std::strcmp(token, "loadobject") == 0) {
            ReadObject(false);
            m_boneCounter = 0;
        } else if (std::strcmp(token, "addnullobject") == 0) {
            AddNullObject();
            m_boneCounter = 0;
        } else if (std::strcmp(token, "addbone") == 0) {
            AddBoneObject();
        } else if (std::strcmp(token, "bonename") == 0) {
            const CXTString<char> name = ReadEndOfLine(false).Trim();
            if (m_current)
                m_current->SetName(name);
        } else if (std::strcmp(token, "addlight") == 0 || std::strcmp(token, "addcamera") == 0) {
            m_current = nullptr;
        } else if (std::strcmp(token, "showobject") == 0) {
            SetObjectState();
        } else if (std::strcmp(token, "channel") == 0) {
            ReadChannel();
        } else if (std::strcmp(token, "parentitem") == 0) {
            ReadParentItem();
        } else if (std::strcmp(token, "pivotposition") == 0) {
            ReadPivotPoint();
        }
    }
    m_file->CloseFile(true);
    delete m_file;
    m_file = nullptr;
    ReleaseObjects();
    C3DScene* scene = m_scene;
    if (ShouldCancelThread(0) || m_outOfMemory) {
        m_tracks.clear();
        m_channels.clear();
        ReleaseLoose();
        m_scene = nullptr;
        DeleteMe(scene);
        if (m_outOfMemory)
            SetIoResult(m_owner, kIoOutOfMemory, &options, IoLogInfo::error);
        else
            SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        return nullptr;
    }
    TakeTrackKeys();
    FillChannelGaps();
    UpdateScene();
    m_scene = nullptr;
    if (scene->GetChildCount(nullptr, kObjectGeometric) == 0) {
        DeleteMe(scene);
        SetIoResult(m_owner, kIoNoGeometry, &options, IoLogInfo::warning);
        return nullptr;
    }
    return scene;
}

}  // namespace kelvane
