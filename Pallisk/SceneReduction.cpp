// CBVSceneReceiver::DoOptimization and the free DoOptimization. A target
// method (1, 2) remembers the level it got in the record's 'TRGT' together
// with the point and face checksums; the next exchange of unchanged
// geometry reuses that level instead of searching again.
#include "Pallisk/SceneReduction.h"

#include <utility>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DSceneNode.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

namespace kelvane {

namespace {

constexpr uint32_t kEventGeometry = 8;
constexpr uint32_t kEventNewNode = 9;
constexpr unsigned int kPreprocessWeld = 0x1;
// Marks a node for the distance-driven search.
constexpr unsigned int kNodeSearchFlag = kNodeSelected;

constexpr unsigned long long kReductionMode = 0x1C10DA0;
constexpr unsigned int kOptimizeFully = 0x11;
constexpr unsigned int kMultiresolutionScene = 0x10;
constexpr unsigned int kSearchMode = 0x120;
constexpr double kSearchSimilarity = 0.002;
constexpr unsigned int kPointChecksum = 1;
constexpr unsigned int kFaceChecksum = 4;
constexpr unsigned int kMissingListChecksum = 0xFFFFFFFF;

bool isTargetMethod(CTandrel::OptimizationMethod method) {
    return method == CTandrel::OptimizationTarget1 || method == CTandrel::OptimizationTarget2;
}

// Every node of the scene below the root, depth-first, nodes without object too.
std::vector<C3DSceneNode*> allNodes(const C3DScene& scene) {
    std::vector<C3DSceneNode*> nodes;
    C3DNodePos cursor = scene.GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = scene.GetNextNode(cursor))
        nodes.push_back(node);
    return nodes;
}

// Each geometric object once, with its node.
template <class Visit>
void forEachGeometricNode(const C3DScene& scene, Visit visit) {
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = scene.GetNextNode(object, cursor))
        if (object)
            visit(node, object);
}

}  // namespace

bool C3DPalliskQuennerCreator::CanProcess(C3DSceneNode* node, C3DBaseObject* object) {
    if (!object || !object->IsGeomObject())
        return false;
    const CBVSceneReceiver::SyncEvent* event = CBVSceneReceiver::FindEvent(*m_events, node);
    double ratio = 0.0;
    return event && (event->m_code & kEventGeometry) &&
           event->m_record.GetOptimisationMethod(ratio, nullptr) != CTandrel::OptimizationNone;
}

C3DScene* CBVSceneReceiver::DoOptimization(C3DScene* scene, EventMap& events) {
    ReceiverCallbacks* host = m_callbacks;
    if (!scene)
        return scene;
    if (host) {
        if (CancelTest(ReceiverCallbacks::kProgressReduction, 2))
            return scene;
        host->SendSyncEvent(ReceiverCallbacks::kSyncReductionBegin, nullptr);
    }

    int32_t welded = 0;
    forEachGeometricNode(*scene, [&](C3DSceneNode* node, C3DBaseObject* object) {
        const SyncEvent* event = FindEvent(events, node);
        if (!object->IsGeomObject() || !event || !(event->m_code & kEventGeometry))
            return;
        C3DGeomObject* geometry = static_cast<C3DGeomObject*>(object);
        if (!geometry->GetPointList() || !geometry->GetFaceList())
            return;
        geometry->Clean();
        if (event->m_record.GetPreprocessFlags() & kPreprocessWeld) {
            const int before = geometry->GetPointNbr();
            geometry->Weld3DPoints(0.0, false, 0xFFFF, 0);
            welded += before - geometry->GetPointNbr();
        }
    });
    if (host)
        host->SendSyncEvent(ReceiverCallbacks::kSyncWelded, &welded);

    C3DPalliskQuennerCreator creator(scene, &events);
    if (scene->ConvertToType(nullptr, &creator) == 0)
        return scene;

    int32_t counts[2] = {0, 0};
    if (host)
        host->SendSyncEvent(ReceiverCallbacks::kSyncOptimizerBegin, nullptr);

    CSceneOptimizer optimizer;
    optimizer.SetScene(*scene, true);
    optimizer.SetFlag(kOptimizerRecord, true);
    // Memory refused to the preparation, the reduction or the levels gives
    // the scene back unreduced, as a cancel does: the optimizer owns the
    // scene until it is detached, and an exception would delete it under the
    // host's feet.
    bool cancelled = false;
    COutOfMemoryGuard guard;
    if (!guard.Run([&] {
            optimizer.LockInitialization();
            optimizer.SetOptimizeMode(kReductionMode, true);
            optimizer.SetUVWTolerance(0);
            optimizer.SetVCTolerance(0);
            optimizer.SetNormalThreshold(0);
            optimizer.SetSymetryTolerance(0);
            optimizer.UnlockInitialization();
            optimizer.Optimize(0.0, cancelled, kOptimizeFully);
        }))
        cancelled = true;

    // The received scene outlives the optimizer in every path.
    auto giveBack = [&]() {
        optimizer.DetachScene();
        if (host)
            host->SendSyncEvent(ReceiverCallbacks::kSyncReductionEnd, counts);
        return scene;
    };
    if (cancelled)
        return giveBack();
    C3DScene* reduced = nullptr;
    guard.Run([&] { reduced = optimizer.GetScene(kMultiresolutionScene); });
    if (!reduced)
        return giveBack();

    // Every copy names its source node; one that does not gives the copy up
    // before any event has moved.
    std::vector<C3DSceneNode*> sourceNodes = allNodes(*scene);
    CHashMap<unsigned long long, unsigned long long, C3DSceneNode*> byID;
    for (C3DSceneNode* node : sourceNodes)
        byID.Insert(node->GetNodeID(), node);
    std::vector<std::pair<C3DSceneNode*, C3DSceneNode*> > moves;
    for (C3DSceneNode* copy : allNodes(*reduced)) {
        unsigned long long sourceID = 0;
        if (!copy->GetCustomData().GetULongInt(kNodeSourceIDKey, sourceID, 0))
            return giveBack();
        C3DSceneNode* source = nullptr;
        if (byID.Find(sourceID, source) && FindEvent(events, source))
            moves.emplace_back(source, copy);
    }
    for (const auto& move : moves)
        MoveEvent(events, move.first, move.second);
    // The merge goes on with the copy: no event may stay on the received nodes.
    for (C3DSceneNode* node : sourceNodes)
        ReleaseEvent(events, node);

    bool search = false;
    // The searched records take their new checksums once the search went
    // through (see below).
    std::vector<std::pair<SyncEvent*, CTandrel::OptimisationInfo> > searched;
    forEachGeometricNode(*reduced, [&](C3DSceneNode* node, C3DBaseObject* object) {
        CMultiresolutionObject* levels = dynamic_cast<CMultiresolutionObject*>(object);
        if (!levels)
            return;
        int faces = 0;
        int points = 0;
        levels->GetMaxSize(faces, points);
        counts[0] += faces;
        counts[1] += points;
        SyncEvent* event = FindEvent(events, node);
        if (!event)
            return;
        node->SetFlag(kNodeSearchFlag, false);
        double ratio = 1.0;
        CTandrel::OptimisationInfo info;
        const CTandrel::OptimizationMethod method = event->m_record.GetOptimisationMethod(ratio, &info);
        if (isTargetMethod(method)) {
            const unsigned long long pointSum =
                levels->GetPointList() ? levels->GetPointList()->GetChecksum(kPointChecksum) : kMissingListChecksum;
            const unsigned long long faceSum =
                levels->GetFaceList() ? levels->GetFaceList()->GetChecksum(kFaceChecksum) : kMissingListChecksum;
            search = true;
            if (info.m_pointChecksum == pointSum || info.m_faceChecksum == faceSum) {
                // Unchanged geometry keeps the level it got last time.
                levels->SetObjectRatio(0.0, int(info.m_target), kMRModePointsByCount);
            } else {
                info.m_pointChecksum = pointSum;
                info.m_faceChecksum = faceSum;
                info.m_target = 0;
                searched.emplace_back(event, info);
                node->SetFlag(kNodeSearchFlag, true);
            }
        } else if (method == CTandrel::OptimizationRatio) {
            levels->SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
        }
    });

    optimizer.DetachScene();
    reduced->AddRef();
    // The received scene gave its geometry to the copy, so memory refused to
    // the search cannot give it back: the copy goes on with the levels the
    // search reached, and the searched records keep the checksums they came
    // with, so that the next exchange searches again instead of reusing them.
    bool searchDone = true;
    if (search)
        searchDone = guard.Run(
            [&] { optimizer.MagicQuennerOptimization(kSearchMode, kSearchSimilarity, kApplyToSelected, false); });
    if (searchDone)
        for (const auto& update : searched)
            update.first->m_record.UpdateOptimisationInfo(update.second);
    if (host)
        host->SendSyncEvent(ReceiverCallbacks::kSyncReplaceScene, reduced);

    forEachGeometricNode(*reduced, [&](C3DSceneNode* node, C3DBaseObject* object) {
        CMultiresolutionObject* levels = dynamic_cast<CMultiresolutionObject*>(object);
        SyncEvent* event = FindEvent(events, node);
        if (!levels || !event)
            return;
        double ratio = 1.0;
        CTandrel::OptimisationInfo info;
        if (isTargetMethod(event->m_record.GetOptimisationMethod(ratio, &info))) {
            int faces = 0;
            int points = 0;
            levels->GetCurrentSize(faces, points);
            info.m_target = uint32_t(points);
            event->m_record.UpdateOptimisationInfo(info);
        }
        levels->FreezeObject();
        int faces = 0;
        int points = 0;
        levels->GetCurrentSize(faces, points);
        counts[0] -= faces;
        counts[1] -= points;
    });

    // The hierarchy comes back from the records' parent GUIDs in the collapse step.
    const std::vector<C3DSceneNode*> flat = allNodes(*reduced);
    for (C3DSceneNode* node : flat)
        reduced->RemoveNode(node, false);
    for (C3DSceneNode* node : flat)
        reduced->AddNode(nullptr, node, false);

    if (host)
        host->SendSyncEvent(ReceiverCallbacks::kSyncReductionEnd, counts);
    return reduced;
}

C3DScene* DoOptimization(C3DScene* scene, unsigned int preprocessFlags, CTandrel::OptimizationMethod method) {
    if (!scene)
        return scene;
    CBVSceneReceiver receiver(nullptr);
    CBVSceneReceiver::EventMap events;
    CTandrel defaults;
    defaults.SetOptimisationMethod(method, 1.0);
    defaults.SetPreprocessFlags(preprocessFlags);
    forEachGeometricNode(*scene, [&](C3DSceneNode* node, C3DBaseObject* object) {
        if (!object->IsGeomObject())
            return;
        CTandrel own;
        const bool hasOwn = ExchangerCallbacks::GetTandrel(node, own) && own.HasOptimizationMethodSet();
        // Each node holds its own copy of the default event, so that every event has one owner.
        events.Insert(node, new CBVSceneReceiver::SyncEvent(kEventNewNode, hasOwn ? own : defaults));
    });
    C3DScene* result = receiver.DoOptimization(scene, events);
    CBVSceneReceiver::ReleaseAllEvents(events);
    return result;
}

}  // namespace kelvane
