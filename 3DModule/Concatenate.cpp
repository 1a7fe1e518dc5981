// Geometry concatenation: C3DGeomObject::Concatenate merges the meshes of
// several nodes into one object. Points are brought into a common frame by
// each node's transform; faces are re-indexed into one list (corners
// reversed under a mirroring transform); per-face and per-point chunks are
// carried over; channels are matched by ID and type, and a channel that only
// some sources have leaves the other sources' faces empty (flags 0x1 and
// 0x2) in it. And the concatenate filter's defaults.
#include "3DModule/Concatenate.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/PartHolder.h"

namespace kelvane {

namespace {

// The front/back pair a pair restriction compares a face by: its back
// material is its front one when it has none.
FBMaterialID facePair(C3DFace const& face) {
    FBMaterialID pair;
    pair.front = face.GetMaterialID();
    C3DFaceList const* const list = dynamic_cast<C3DFaceList const*>(face.m_list);
    pair.back = list ? list->GetBackMaterial(face.m_index) : C3DFaceList::kNoMaterial;
    if (pair.back == C3DFaceList::kNoMaterial)
        pair.back = pair.front;
    return pair;
}

}  // namespace

C3DConcatenateFilter::C3DConcatenateFilter() : C3DFilter(0) {
    m_fbMaterial.front = C3DFaceList::kNoMaterial;
    m_fbMaterial.back = C3DFaceList::kNoMaterial;
}

void C3DConcatenateFilter::SetMaterial(unsigned int materialID, bool match) {
    m_fbMaterial.front = materialID;
    m_fbMaterial.back = C3DFaceList::kNoMaterial;
    m_match = match;
    m_materialFilterMode = kFilterFrontMaterial;
}

void C3DConcatenateFilter::SetFBMaterial(FBMaterialID const& pair, bool match) {
    m_fbMaterial = pair;
    m_match = match;
    m_materialFilterMode = kFilterFrontBackMaterials;
}

bool C3DConcatenateFilter::ProcessNode(C3DSceneNode const* node) const {
    if (!C3DFilter::ProcessNode(m_filterFlags, node))
        return false;
    if (!PerformMaterialFiltering())
        return true;
    C3DGeomObject* const object = node->GetGeomObject();
    if (!object || !object->GetFaceList())
        return false;
    bool holds = false;
    if (m_materialFilterMode == kFilterFrontMaterial) {
        CMaterialCountMap used;
        object->GetMaterialsHashMap(used, false, true);
        holds = used.IsFound(m_fbMaterial.front);
    } else {
        CFBMaterialHashMap const* const pairs = object->GetFBMaterialsHashMap();
        unsigned int count = 0;
        holds = pairs && pairs->Find(m_fbMaterial, count);
    }
    return holds == m_match;
}

bool C3DConcatenateFilter::ProcessFace(C3DBaseObject const*, C3DFace const& face) const {
    switch (m_materialFilterMode) {
        case kFilterFrontMaterial:
            return (face.GetMaterialID() == m_fbMaterial.front) == m_match;
        case kFilterFrontBackMaterials: {
            FBMaterialID const pair = facePair(face);
            return (pair.front == m_fbMaterial.front && pair.back == m_fbMaterial.back) == m_match;
        }
        default:
            return true;
    }
}

C3DObject* NewEmptyPolymesh() {
    // Each list held until the object takes it: the next block may be refused.
    PartHolder<C3DPointList> points(C3DPointList::Create(nullptr));
    PartHolder<C3DFaceList> faces(C3DFaceList::Create(nullptr));
    C3DObject* const object = new C3DObject(points.get(), faces.get(), nullptr);
    points.release();
    faces.release();
    return object;
}

C3DSceneNode* C3DConcatenateFilter::OnConcatenateBegin() {
    // The mesh held until the node takes it: the node may be refused.
    PartHolder<C3DObject> object(NewEmptyPolymesh());
    C3DSceneNode* const node = new C3DSceneNode(object.get());
    object.release();
    return node;
}

void C3DConcatenateFilter::OnConcatenateEnd(C3DSceneNode*, bool) {}

void C3DConcatenateFilter::OnConcatenate(C3DSceneNode*, C3DSceneNode const*) {}

void C3DConcatenateFilter::OnConcatenate(C3DGeomObject*, C3DBaseObject const*) {}

void C3DConcatenateFilter::OnConcatenate(C3DFaceList*, unsigned int, C3DFaceList const*, unsigned int) {}

void GroupFacesByFBMaterial(C3DGeomObject& object, FacesByFBMaterial& groups) {
    groups.clear();
    C3DFaceList* const faces = object.GetFaceList();
    if (!faces)
        return;
    C3DFace face;
    // Faces come in runs of one pair: the run's list is looked up once.
    uint64_t runKey = 0;
    std::vector<unsigned int>* run = nullptr;
    for (int i = 0; i < faces->GetSize(); ++i) {
        faces->GetFace(static_cast<unsigned int>(i), face);
        uint64_t const key = FBMaterialKey(facePair(face));
        if (!run || key != runKey) {
            run = &groups[key];
            runKey = key;
        }
        run->push_back(static_cast<unsigned int>(i));
    }
}

namespace {

// Channel property of the back-face UVW channels made on the sources for the
// time of one concatenation.
constexpr unsigned int kTemporaryBackChannel = 0x1000000;
constexpr unsigned int kUnusableChannel = kChannelUnusable | kChannelGenerated;

using ChannelTotalMap = CHashMap<CChannel*, CChannel*, unsigned int, CHashMethods<CChannel*> >;

// The records of a list that the faces taking part use, numbered in list
// order; the others are not copied. The merge's clean would drop them
// anyway, and a concatenation by materials, merging one mesh once per
// material pair, would otherwise copy the whole mesh each time. Found in
// time proportional to the faces taking part, not to the list: a pair
// using a thousandth of a mesh reads a thousandth of it.
struct UsedSubset {
    bool whole = true;      // the list is copied whole
    std::vector<int> kept;  // the records used, in list order
    // New index of each record (-1 when unused), made only where the records
    // used are a large share of the list; else kept is searched.
    std::vector<int> remap;

    int count() const { return static_cast<int>(kept.size()); }
    int newIndex(int index) const {
        if (whole)
            return index;
        if (!remap.empty())
            return remap[static_cast<size_t>(index)];
        return static_cast<int>(std::lower_bound(kept.begin(), kept.end(), index) - kept.begin());
    }
};

// Below one used record in this many, corners are renumbered by a search of
// the kept records rather than through a table the size of the list.
constexpr size_t kDenseRemapShare = 32;

// Fills the subset of the records (`size` of them) that the faces taking
// part use. False when the clean would not simply drop the others: a face
// taking part that is inactive but has corners (its indexes are never
// renumbered), a corner outside the records (it may name another source's),
// or a used record marked kPointNoFace (the clean drops it and leaves the
// corners that named it as they were).
bool findUsedSubset(CFaceList const& faces, std::vector<unsigned int> const& taking, CPointList const& records,
                    UsedSubset& used) {
    used = UsedSubset();
    int const size = records.GetCount();
    std::vector<int> kept;
    for (unsigned int const i : taking) {
        if (static_cast<int>(i) >= faces.GetSize())
            continue;
        int count = 0;
        int const* const indexes = faces.GetFaceIndexes(i, count);
        if (count > 0 && !faces.IsFaceActive(i))
            return false;
        for (int k = 0; k < count; ++k) {
            int const index = indexes[k];
            if (index < 0 || index >= size)
                return false;
            kept.push_back(index);
        }
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (int const j : kept)
        if (records.GetPt(j).m_flags & kPointNoFace)
            return false;
    if (kept.size() * kDenseRemapShare >= static_cast<size_t>(size)) {
        used.remap.assign(static_cast<size_t>(size), -1);
        for (size_t r = 0; r < kept.size(); ++r)
            used.remap[static_cast<size_t>(kept[r])] = static_cast<int>(r);
    }
    used.kept = std::move(kept);
    used.whole = false;
    return true;
}

// One node that takes part, with the object read from it (a snapshot when
// the node holds the target itself) and which of its faces take part.
struct ConcatSource {
    C3DSceneNode* node = nullptr;
    C3DGeomObject* object = nullptr;
    // The faces the caller already picked (null: ask the filter).
    std::vector<unsigned int> const* picked = nullptr;
    // The faces that take part, in face order.
    std::vector<unsigned int> taking;
    // Per channel of the object, the target channel that takes it (null: none).
    std::vector<CChannel*> targets;
    // When faces are left out: the points and, per channel, the values the
    // faces taking part use (see UsedSubset).
    UsedSubset points;
    std::vector<UsedSubset> values;
};

bool isUsable(CChannel const* channel) { return channel && !channel->IsOneFlagSet(kUnusableChannel); }

// The global UVW and vertex-colour channels the merged object ends with.
struct GlobalChannels {
    unsigned int uvw;
    unsigned int vc;
};

// The ID of the target channel that takes the source channel: its own ID,
// except that a source's global UVW or vertex-colour channel goes into the
// target's global channel of that type when the target already holds it
// under another ID (and the source has no channel of that ID itself).
// Objects made apart number their channels apart: matched by ID alone, the
// mapping of every source but the first would land in channels the
// materials do not read.
unsigned int targetChannelID(CDependentChannels const& target, C3DGeomObject const& source, CChannel const& channel,
                             GlobalChannels const& globals) {
    unsigned int const id = channel.GetChannelID();
    unsigned int const type = channel.GetType();
    float value = 0.0f;
    unsigned int global = kNewChannelID;
    if (type == kChannelUVW && id == source.GetGlobalUVWChannel())
        global = globals.uvw;
    else if (type == kChannelVC && id == source.GetGlobalVCChannel(value))
        global = globals.vc;
    if (global == kNewChannelID || global == id || !target.GetChannelByID(global, type) ||
        (source.GetChannels() && source.GetChannels()->GetChannelByID(global, type)))
        return id;
    return global;
}

// Writes face `target` of a list from the source face's corners shifted by
// `base` (reversed when asked), then copies the source face's records over
// it, flags and material included.
// With a subset, the corners name the subset's numbering.
void writeShiftedFace(CFaceList& targetList, unsigned int target, CFaceList const& sourceList, unsigned int source,
                      int base, bool reverse, UsedSubset const& subset, std::vector<int>& scratch) {
    int count = 0;
    int const* const indexes = sourceList.GetFaceIndexes(source, count);
    scratch.resize(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j)
        scratch[static_cast<size_t>(j)] = subset.newIndex(indexes[reverse ? count - 1 - j : j]) + base;
    targetList.SetFaceIndexes(target, scratch.data(), static_cast<unsigned int>(count));
    targetList.SetFacesFlags(target, target + 1, kFaceDegenerate, count < 3);
    targetList.GetDataChunks().CopyData(target, source, sourceList.GetDataChunks());
}

// Leaves the list empty with room for `total` records in it and in its
// chunks, so that appending source after source moves no record already
// there (a step of 1,024 records at a time moved the whole list once per
// source or two).
void reserveEmpty(CPointList& list, uint64_t total) {
    if (total == 0 || total > static_cast<uint64_t>(INT_MAX))
        return;
    list.SetSize(static_cast<int>(total), true, CElementArray::kGrowKeep);
    list.SetSize(0, true, CElementArray::kGrowKeep);
}

// Appends the source list's points (those of the subset when it has one) at
// the end of the target list; returns the index of the first appended point.
int appendPoints(CPointList& target, CPointList const& source, UsedSubset const& subset) {
    int const base = target.GetCount();
    if (!subset.whole) {
        target.SetSize(base + subset.count(), true, -1);
        for (int r = 0; r < subset.count(); ++r)
            target.CopyPoint(base + r, subset.kept[static_cast<size_t>(r)], source);
        return base;
    }
    int const count = source.GetCount();
    target.SetSize(base + count, true, -1);
    for (int j = 0; j < count; ++j)
        target.CopyPoint(base + j, j, source);
    return base;
}

// How many records appendPoints copies from the list.
int appendedCount(CPointList const& source, UsedSubset const& subset) {
    return subset.whole ? source.GetCount() : subset.count();
}

// The scene's materials whose maps may use a back-face UVW channel, in table
// order: the only ones that make back channels, gathered once per merge so
// that each source does not walk the whole table.
std::vector<C3DMaterial const*> backChannelMaterials(C3DScene const* scene) {
    std::vector<C3DMaterial const*> materials;
    if (!scene)
        return materials;
    for (unsigned int position = scene->GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial const* const material = scene->GetNextMaterial(position);
        if (material && material->IsFlagSet(kMaterialBackUVWChannel))
            materials.push_back(material);
    }
    return materials;
}

// Gives the source the back-face UVW channels its materials expect and it
// lacks (copies of the front channels, marked kTemporaryBackChannel), so that
// back faces keep their mapping in the merged object. The target's own
// back-face channels are no longer temporary. Nothing when the target
// carries back-face materials: its faces then name their own back channels.
// Without a material filter every material of backMaterials takes part.
void addMissingBackChannels(C3DGeomObject& target, C3DGeomObject& source, C3DScene* scene,
                            C3DConcatenateFilter const* filter,
                            std::vector<C3DMaterial const*> const& backMaterials) {
    if (CDependentChannels* const channels = target.GetChannels())
        channels->SetFlag(kChannelUVW, kTemporaryBackChannel, false);
    if (!scene || (target.GetFaceList() && target.GetFaceList()->HasBackFaceMaterials()))
        return;
    CGeomInfo context(&source);
    context.SetScene(scene);
    if (filter && filter->PerformMaterialFiltering()) {
        if (C3DMaterial const* const material = scene->GetMaterialByID(filter->GetFBMaterialID().front))
            material->CreateMissingUVWBackChannels(&context, kMapAnyType, kTemporaryBackChannel);
    } else {
        for (C3DMaterial const* const material : backMaterials)
            material->CreateMissingUVWBackChannels(&context, kMapAnyType, kTemporaryBackChannel);
    }
}

// Gives the sources their used subsets of points and channel values when
// some faces are left out, wherever the merge's clean would drop exactly
// the records left uncopied; elsewhere the lists are copied whole as before.
void findUsedSubsets(std::vector<ConcatSource>& kept, CDependentChannels const& targetChannels) {
    // Values without faces of their own follow the points one to one.
    bool pointsSound = true;
    for (int c = 0; c < targetChannels.GetSize(); ++c) {
        CChannel const* const channel = targetChannels[c];
        if (channel && channel->GetPointList() && !channel->GetFaceList())
            pointsSound = false;
    }
    for (ConcatSource& source : kept) {
        CFaceList const* const faces = source.object->GetFaceList();
        pointsSound = pointsSound && faces &&
                      findUsedSubset(*faces, source.taking, *source.object->GetPointList(), source.points);
    }
    std::unordered_map<CChannel const*, bool> channelSound;
    for (ConcatSource& source : kept) {
        if (!pointsSound)
            source.points = UsedSubset();
        CDependentChannels const* const channels = source.object->GetChannels();
        if (!channels)
            continue;
        source.values.resize(source.targets.size());
        for (size_t c = 0; c < source.targets.size(); ++c) {
            CChannel const* const target = source.targets[c];
            if (!target)
                continue;
            CChannel const* const channel = (*channels)[static_cast<int>(c)];
            CFaceList const* const faces = channel->GetFaceList();
            CPointList const* const values = channel->GetPointList();
            bool const sound = faces && values && target->GetFaceList() && target->GetPointList() &&
                               findUsedSubset(*faces, source.taking, *values, source.values[c]);
            auto const found = channelSound.emplace(target, sound);
            found.first->second = found.first->second && sound;
        }
    }
    for (ConcatSource& source : kept)
        for (size_t c = 0; c < source.values.size(); ++c)
            if (source.targets[c] && !channelSound[source.targets[c]])
                source.values[c] = UsedSubset();
}

// Takes the temporary back-face channels off the sources once every source
// has been copied: an object shared by several nodes is a source once per
// node, and each copy needs them.
void dropTemporaryBackChannels(std::vector<ConcatSource> const& sources) {
    for (ConcatSource const& source : sources)
        if (CDependentChannels* const channels = source.object->GetChannels())
            channels->RemoveChannelsByFlag(kTemporaryBackChannel, kChannelUVW, true);
}

}  // namespace

bool C3DGeomObject::Concatenate(C3DScene* scene, CXArray<C3DSceneNode*, C3DSceneNode*> const& nodes,
                                C3DConcatenateFilter* filter) {
    return Concatenate(scene, nodes, filter, std::vector<std::vector<unsigned int> const*>());
}

bool C3DGeomObject::Concatenate(C3DScene* scene, CXArray<C3DSceneNode*, C3DSceneNode*> const& nodes,
                                C3DConcatenateFilter* filter,
                                std::vector<std::vector<unsigned int> const*> const& pickedFaces) {
    if (m_channels)
        m_channels->SetFlag(kChannelUVW, kTemporaryBackChannel, false);
    if (!m_channels)
        m_channels = CDependentChannels::Create();

    // Selection, in the order of the nodes.
    std::vector<ConcatSource> sources;
    for (int i = 0; i < nodes.GetSize(); ++i) {
        C3DSceneNode* const node = nodes[i];
        C3DGeomObject* const object = node ? node->GetGeomObject() : nullptr;
        if (!object || object->IsFlagSet(kObjectEmpty))
            continue;
        if ((m_kind == kObjectCurve) != (object->GetKindOf() == kObjectCurve))
            continue;
        ConcatSource source;
        source.node = node;
        source.object = object;
        if (static_cast<size_t>(i) < pickedFaces.size())
            source.picked = pickedFaces[static_cast<size_t>(i)];
        sources.push_back(std::move(source));
    }

    // The target is about to lose its points and faces: when it is also a
    // source, that source is read from a copy taken now, which goes however
    // the concatenation ends, also when memory is refused on the way.
    PartHolder<C3DBaseObject> snapshot;
    for (ConcatSource& source : sources) {
        if (source.object != this)
            continue;
        if (!snapshot)
            snapshot.reset(Copy(kCopyIdentity, nullptr));
        source.object = static_cast<C3DGeomObject*>(snapshot.get());
    }

    if (!m_faceList)
        m_faceList = C3DFaceList::Create(nullptr);
    if (!m_pointList)
        m_pointList = C3DPointList::Create(nullptr);
    for (ConcatSource const& source : sources)
        if (source.object && source.object->GetFaceList())
            m_faceList->AppendDataChunks(source.object->GetFaceList(), true);

    if (filter && filter->PerformMaterialFiltering()) {
        FBMaterialID const pair = filter->GetFBMaterialID();
        if (pair.back == pair.front || pair.back == C3DFaceList::kNoMaterial)
            m_faceList->RemoveBackFaceMaterials();
    }

    // First pass: which faces take part, the totals, the target channels.
    // A material filter names the one material whose back channels count:
    // the table is walked only without one (once per pair of a concatenation
    // by materials made that walk quadratic in the number of materials).
    std::vector<C3DMaterial const*> const backMaterials =
        filter && filter->PerformMaterialFiltering() ? std::vector<C3DMaterial const*>() : backChannelMaterials(scene);
    // The global channels the second pass gives the target: its own, else
    // those of the first source that has one.
    GlobalChannels globals{m_globalUVWChannel, m_globalVCChannel};
    std::vector<unsigned int> cornerCounts;
    uint64_t totalPoints = 0;
    ChannelTotalMap channelTotals;
    std::vector<ConcatSource> kept;
    bool anyLeftOut = false;
    for (ConcatSource& source : sources) {
        C3DGeomObject* const object = source.object;
        if (!object || !object->GetPointList())
            continue;
        if (C3DFaceList* const faces = object->GetFaceList()) {
            C3DFace face;
            size_t const before = cornerCounts.size();
            if (source.picked) {
                for (unsigned int const i : *source.picked) {
                    if (!faces->GetFace(i, face))
                        continue;
                    source.taking.push_back(i);
                    cornerCounts.push_back(static_cast<unsigned int>(face.m_count));
                }
            } else {
                for (int i = 0; i < faces->GetSize(); ++i) {
                    faces->GetFace(static_cast<unsigned int>(i), face);
                    if (filter && !filter->ProcessFace(object, face))
                        continue;
                    source.taking.push_back(static_cast<unsigned int>(i));
                    cornerCounts.push_back(static_cast<unsigned int>(face.m_count));
                }
            }
            if (cornerCounts.size() == before)
                continue;
            anyLeftOut = anyLeftOut || source.taking.size() < static_cast<size_t>(faces->GetSize());
        }
        addMissingBackChannels(*this, *object, scene, filter, backMaterials);
        totalPoints += static_cast<uint64_t>(object->GetPointNbr());
        if (globals.uvw == kNewChannelID)
            globals.uvw = object->m_globalUVWChannel;
        if (globals.vc == kNewChannelID)
            globals.vc = object->m_globalVCChannel;
        if (CDependentChannels* const channels = object->GetChannels()) {
            source.targets.assign(static_cast<size_t>(channels->GetSize()), nullptr);
            for (int c = 0; c < channels->GetSize(); ++c) {
                CChannel* const channel = (*channels)[c];
                if (!isUsable(channel))
                    continue;
                CChannel* target =
                    m_channels->GetChannelByID(targetChannelID(*m_channels, *object, *channel, globals), channel->GetType());
                if (!target) {
                    // Ours until the channel set holds it: its slot may be refused.
                    PartHolder<CChannel> made(channel->Copy(kChannelCopyKeepID | kChannelCopyNoValues));
                    if (!made)
                        continue;
                    m_channels->AddChannel(made.get());
                    target = made.release();
                }
                source.targets[static_cast<size_t>(c)] = target;
                unsigned int total = 0;
                channelTotals.Find(target, total);
                CPointList const* const values = channel->GetPointList();
                channelTotals.Insert(target, total + static_cast<unsigned int>(values ? values->GetCount() : 0));
            }
        }
        kept.push_back(std::move(source));
    }
    // Channels the target copied from a source's temporary back channels are
    // its own now: the mark must not make a later merge drop them.
    m_channels->SetFlag(kChannelUVW, kTemporaryBackChannel, false);
    if ((cornerCounts.empty() && totalPoints == 0) || kept.empty()) {
        dropTemporaryBackChannels(kept);
        return false;
    }

    // A clean with seed ranks or none at all would not drop the records
    // left uncopied.
    if (anyLeftOut && !m_rankedSeeds && !IsFlagSet(kObjectEmpty))
        findUsedSubsets(kept, *m_channels);

    // Sizing.
    int const faceCount = static_cast<int>(cornerCounts.size());
    m_faceList->SetSize(0, kSetSizeDefault);
    m_faceList->SetSize(faceCount, cornerCounts.data(), 4, -1);
    m_faceList->SetFacesFlags(kFaceDegenerate, true);
    m_pointList->SetSize(0, false, -1);
    for (ConcatSource const& source : kept)
        m_pointList->AppendDataChunks(source.object->GetPointList(), true);
    uint64_t copiedPoints = 0;
    for (ConcatSource const& source : kept) {
        copiedPoints += static_cast<uint64_t>(appendedCount(*source.object->GetPointList(), source.points));
        CDependentChannels const* const channels = source.object->GetChannels();
        for (size_t c = 0; channels && c < source.values.size(); ++c) {
            CPointList const* const values = (*channels)[static_cast<int>(c)]->GetPointList();
            unsigned int total = 0;
            if (values && !source.values[c].whole && channelTotals.Find(source.targets[c], total))
                channelTotals.Insert(source.targets[c],
                                     total - static_cast<unsigned int>(values->GetCount() - source.values[c].count()));
        }
    }
    reserveEmpty(*m_pointList, copiedPoints);
    for (unsigned int pos = channelTotals.GetFirstPos(); pos != kHashNoPosition;) {
        CChannel* channel = nullptr;
        unsigned int total = 0;
        channelTotals.GetNext(pos, channel, total);
        if (CPointList* const values = channel->GetPointList()) {
            values->SetSize(0, false, -1);
            reserveEmpty(*values, total);
        }
        if (CFaceList* const faces = channel->GetFaceList())
            faces->SetSizeAndFlags(*m_faceList, kFaceInactive);
    }

    // Second pass.
    UsedSubset const whole;
    std::vector<int> scratch;
    unsigned int base = 0;
    int const time = scene ? scene->GetCurrentTime() : 0;
    for (ConcatSource const& source : kept) {
        C3DGeomObject* const object = source.object;
        if (m_globalUVWChannel == kNewChannelID && object->m_globalUVWChannel != kNewChannelID) {
            m_globalUVWChannel = object->m_globalUVWChannel;
            Invalidate(kUpdateChannels, true);
        }
        if (m_globalVCChannel == kNewChannelID && object->m_globalVCChannel != kNewChannelID) {
            m_globalVCChannel = object->m_globalVCChannel;
            m_vcValue = object->m_vcValue;
            Invalidate(kUpdateChannels, true);
        }

        C4x4TMatrix<float> matrix;
        source.node->GetNodeTM(time, matrix, true);
        bool const identity = matrix.IsIdentity();
        bool const mirror = matrix.GetDeterminant() < 0.0;

        int const pointBase = m_pointList->GetCount();
        unsigned int written = 0;
        C3DFaceList* const sourceFaces = object->GetFaceList();
        if (sourceFaces) {
            for (unsigned int const i : source.taking) {
                writeShiftedFace(*m_faceList, base + written, *sourceFaces, i, pointBase, mirror, source.points,
                                 scratch);
                if (filter)
                    filter->OnConcatenate(m_faceList, base + written, sourceFaces, i);
                ++written;
            }
        }

        C3DPointList* const sourcePoints = object->GetPointList();
        appendPoints(*m_pointList, *sourcePoints, source.points);
        if (!identity)
            m_pointList->MatrixTransform(matrix, _POINT_PROPERTIES(0), true, pointBase,
                                         appendedCount(*sourcePoints, source.points));

        if (CDependentChannels* const channels = object->GetChannels()) {
            for (int c = 0; c < channels->GetSize() && static_cast<size_t>(c) < source.targets.size(); ++c) {
                CChannel* const channel = (*channels)[c];
                CChannel* const target = source.targets[static_cast<size_t>(c)];
                if (!isUsable(channel) || !target)
                    continue;
                UsedSubset const& subset =
                    static_cast<size_t>(c) < source.values.size() ? source.values[static_cast<size_t>(c)] : whole;
                CPointList* const values = channel->GetPointList();
                CPointList* const targetValues = target->GetPointList();
                int valueBase = targetValues ? targetValues->GetCount() : 0;
                if (values && targetValues && values->GetCount() > 0) {
                    valueBase = appendPoints(*targetValues, *values, subset);
                    target->MatrixTransform(matrix, _POINT_PROPERTIES(0), true, valueBase,
                                            appendedCount(*values, subset));
                }
                CFaceList* const faces = channel->GetFaceList();
                CFaceList* const targetFaces = target->GetFaceList();
                if (!faces || !targetFaces || faces->GetSize() == 0)
                    continue;
                unsigned int v = 0;
                for (unsigned int const j : source.taking) {
                    if (static_cast<int>(j) < faces->GetSize())
                        writeShiftedFace(*targetFaces, base + v, *faces, j, valueBase, mirror, subset, scratch);
                    ++v;
                }
            }
        }
        base += written;
    }
    dropTemporaryBackChannels(kept);

    snapshot.reset();
    Clean();
    Invalidate(kUpdatePoints | kUpdateFaces, true);
    return true;
}

bool C3DGeomObject::Concatenate(C3DScene* scene, CXArray<C3DGeomObject*, C3DGeomObject*> const& objects,
                                C3DConcatenateFilter* filter) {
    if (objects.GetSize() == 0)
        return false;
    // Fresh nodes apply the identity transform, so each object keeps its
    // own coordinates.
    CXArray<C3DSceneNode*, C3DSceneNode*> nodes;
    for (int i = 0; i < objects.GetSize(); ++i)
        nodes.Add(new C3DSceneNode(objects[i]));
    bool const result = Concatenate(scene, nodes, filter);
    for (int i = 0; i < nodes.GetSize(); ++i) {
        nodes[i]->SetObject(nullptr, false);
        delete nodes[i];
    }
    return result;
}

}  // namespace kelvane
