// The merge of one received scene into the host: materials first, then an
// event per node that needs something, the reduction and collapse steps,
// node creation and update, and the geometry. The host sees the phases in a
// fixed order that hosts rely on:
//   4, 5, material operations, 6, 7, reduction (10, 12, 16, 18, 17),
//   collapse (13, 14), create and update, 8, 9, geometry, 15, 18.
// A materials-only scene gives 4, 5, material operations, 6, 18.
#include <algorithm>
#include <memory>

#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"
#include "Pallisk/SceneReceiver.h"

namespace kelvane {

namespace {

constexpr CTandrel::DataType kNodeType = CTandrel::DataTypeNode;
constexpr CTandrel::DataType kMaterialType = CTandrel::DataTypeMaterial;

// Event code and progress bits.
constexpr uint32_t kEventCreate = 1;
constexpr uint32_t kEventUpdate = 4;
constexpr uint32_t kEventGeometry = 8;
constexpr uint32_t kEventNewNode = kEventCreate | kEventGeometry;

// Update modes of GetUpdateMode the merge tells apart.
constexpr unsigned int kModeCreate = 1;
constexpr unsigned int kModeMaterial = 2;
constexpr unsigned int kModeNothing = 16;

// CopyMaterials flags of the front/back material hand-over.
constexpr unsigned int kCopyMaterialFlags = 3;

// Releases every event left when the merge leaves, on any path.
struct EventMapGuard {
    CBVSceneReceiver::EventMap& events;
    ~EventMapGuard() { CBVSceneReceiver::ReleaseAllEvents(events); }
};

}  // namespace

// ------------------------------------------------------------------ event map

CBVSceneReceiver::SyncEvent* CBVSceneReceiver::FindEvent(const EventMap& events, const C3DSceneNode* node) {
    SyncEvent* event = nullptr;
    events.Find(const_cast<C3DSceneNode*>(node), event);
    return event;
}

void CBVSceneReceiver::ReleaseEvent(EventMap& events, C3DSceneNode* node) {
    SyncEvent* event = nullptr;
    if (!events.Find(node, event))
        return;
    delete event;
    events.Remove(node);
}

void CBVSceneReceiver::ReleaseAllEvents(EventMap& events) {
    for (unsigned int pos = events.GetFirstPos(); pos != kHashNoPosition;) {
        C3DSceneNode* node = nullptr;
        SyncEvent* event = nullptr;
        events.GetNext(pos, node, event);
        delete event;
    }
    events.Free();
}

void CBVSceneReceiver::MoveEvent(EventMap& events, C3DSceneNode* source, C3DSceneNode* target) {
    SyncEvent* event = nullptr;
    if (source == target || !events.Find(source, event))
        return;
    // The target's own event, if any, would be lost under the overwrite.
    ReleaseEvent(events, target);
    events.Insert(target, event);
    events.Remove(source);
}

// ------------------------------------------------------------------ merge

bool CBVSceneReceiver::ReceiveScene(C3DScene* scene, const CCustomData*) const {
    // The socket's receivers are const; the merge keeps the exchange sets.
    return const_cast<CBVSceneReceiver*>(this)->MergeScene(scene);
}

bool CBVSceneReceiver::CancelTest(ReceiverCallbacks::ProgressEvent event, unsigned int value) {
    // A cancel answered at an earlier test of this scene still holds: the
    // callback is not asked again, and the merge must stop all the same.
    return m_callbacks && (m_callbacks->AskProgress(event, value) || m_callbacks->m_cancelled);
}

bool CBVSceneReceiver::MergeScene(C3DScene* scene) {
    if (!scene || !m_callbacks || m_callbacks->m_syncMode == 0 || !MessageFromExchangeHolder())
        return false;
    ReceiverCallbacks& host = *m_callbacks;
    host.SendSyncEvent(ReceiverCallbacks::kSyncScene, scene);
    try {
        return MergeCurrentScene(scene);
    } catch (...) {
        // Memory refused part-way: no caller releases the scene on this path,
        // and the current one may be the reduction's copy that replaced it.
        C3DScene* const current = host.m_currentScene;
        host.m_currentScene = nullptr;
        host.DeleteScene(current);
        throw;
    }
}

bool CBVSceneReceiver::MergeCurrentScene(C3DScene* scene) {
    ReceiverCallbacks& host = *m_callbacks;
    const bool frontBack = host.IsFrontBackMaterialEnabled() && host.m_collapseMode != 0;

    if (scene->GetFirstMaterial() == kHashNoPosition) {
        // A node scene of a front/back sender uses the last materials scene's materials.
        if (frontBack)
            scene->CopyMaterials(&m_workingScene, kCopyMaterialFlags, nullptr);
    } else {
        if (host.m_materialNames)
            host.m_materialNames->Free();
        if (frontBack) {
            // The copy forgets the materials the table holds without deleting
            // them: those of an earlier materials scene of this exchange go here.
            m_workingScene.GetMaterials().RemoveAll();
            m_workingScene.CopyMaterials(scene, kCopyMaterialFlags, nullptr);
        }
        host.SendSyncEvent(ReceiverCallbacks::kSyncMaterialsBegin, nullptr);
        if (CancelTest(ReceiverCallbacks::kProgressMaterials, 0)) {
            host.m_currentScene = nullptr;
            return false;
        }
        MergeMaterials(scene, frontBack);
        host.SendSyncEvent(ReceiverCallbacks::kSyncMaterialsEnd, nullptr);
    }
    if (CancelTest(ReceiverCallbacks::kProgressNodes, 1)) {
        host.m_currentScene = nullptr;
        return false;
    }

    if (scene->GetChildNode(nullptr)) {
        EventMap events;
        EventMapGuard guard{events};
        host.SendSyncEvent(ReceiverCallbacks::kSyncNodesBegin, nullptr);
        CreateEvents(scene, events);
        scene = DoOptimization(scene, events);
        bool cancelled = CancelTest(ReceiverCallbacks::kProgressCancelTest, 0);
        if (!cancelled) {
            DoCollapse(scene, events);
            cancelled = CancelTest(ReceiverCallbacks::kProgressCancelTest, 0);
        }
        if (!cancelled) {
            CreateAndUpdateNodes(scene, events);
            host.SendSyncEvent(ReceiverCallbacks::kSyncNodesEnd, nullptr);
            host.SendSyncEvent(ReceiverCallbacks::kSyncGeometryBegin, nullptr);
            HandOverGeometry(scene, events);
        }
        ReleaseAllEvents(events);
        host.SendSyncEvent(ReceiverCallbacks::kSyncGeometryEnd, nullptr);
    }
    // Releases the current scene: the received one or the reduction's copy.
    host.SendSyncEvent(ReceiverCallbacks::kSyncSceneDone, nullptr);
    return true;
}

void CBVSceneReceiver::MergeMaterials(C3DScene* scene, bool) {
    ReceiverCallbacks& host = *m_callbacks;
    for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;) {
        C3DMaterial* material = scene->GetNextMaterial(pos);
        if (!material)
            continue;
        CTandrel record;
        ExchangerCallbacks::GetTandrel(material, record);
        const unsigned long long guid = record.GetObjectGuid();
        if (guid == 0) {
            host.ReuseMaterial(record, material);
            continue;
        }
        host.SetMaterialName(guid, material->GetName());
        host.SetMaterialBinding(material->GetMaterialID(), guid);
        m_receivedSet.Insert(guid);
        CTandrel stored;
        unsigned int mode = kModeCreate;
        if (host.GetItemTandrel(kMaterialType, guid, &stored))
            mode = host.GetUpdateMode(kMaterialType, guid, record, stored, false);
        // The GUID joins the changed set before the host is asked, whatever
        // it answers: refused there, the host must not hold a material whose
        // record it was never given.
        if (mode == kModeCreate) {
            m_changedSet.Insert(guid);
            if (host.CreateMaterial(record, material))
                host.SetItemTandrel(kMaterialType, guid, record);
        } else if (mode != kModeNothing && (mode & kModeMaterial)) {
            m_changedSet.Insert(guid);
            if (host.UpdateMaterial(record, material))
                host.SetItemTandrel(kMaterialType, guid, record);
        } else {
            host.ReuseMaterial(record, material);
        }
    }
}

void CBVSceneReceiver::CreateEvents(C3DScene* scene, EventMap& events) {
    ReceiverCallbacks& host = *m_callbacks;
    C3DNodePos cursor = scene->GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor)) {
        CTandrel record;
        ExchangerCallbacks::GetTandrel(node, record);
        const unsigned long long guid = record.GetObjectGuid();
        if (guid == 0) {
            host.SkipNode(record, node);
            continue;
        }
        m_receivedSet.Insert(guid);
        CTandrel stored;
        unsigned int mode = kModeCreate;
        if (host.GetItemTandrel(kNodeType, guid, &stored)) {
            mode = host.GetUpdateMode(kNodeType, guid, record, stored, true);
            if (mode == kModeNothing) {
                host.SkipNode(stored, node);
                continue;
            }
        }
        CXTString<char> target;
        const CXArray<CXTString<char> >* alternatives = nullptr;
        const bool substituted = host.IsSubstituted(record, target, alternatives) != 0;
        uint32_t code = mode == kModeCreate ? kEventNewNode : mode;
        // A substituted node hands no geometry to the reduction step.
        if (substituted)
            code &= ~kEventGeometry;
        // A node met twice (a scene should not hold that) keeps one event.
        ReleaseEvent(events, node);
        std::unique_ptr<SyncEvent> event(new SyncEvent(code, record));
        events.Insert(node, event.get());
        event.release();
        m_changedSet.Insert(guid);
    }
}

void CBVSceneReceiver::CreateAndUpdateNodes(C3DScene* scene, EventMap& events) {
    ReceiverCallbacks& host = *m_callbacks;
    C3DNodePos cursor = scene->GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor)) {
        SyncEvent* event = FindEvent(events, node);
        if (!event)
            continue;
        CTandrel& record = event->m_record;
        const unsigned long long instance = record.GetInstanceGuid();
        const unsigned long long guid = record.GetObjectGuid();
        if (record.GetDataType() == CTandrel::DataTypeCollapsedNode) {
            host.ReceiveCollapsedNode(record, node, node->GetBaseObject());
            ReleaseEvent(events, node);
        } else if (event->m_code & kEventCreate) {
            bool done = false;
            bool ok;
            if (instance != 0 && host.HasInstance(instance)) {
                ok = host.CreateInstanceNode(instance, record, node);
            } else {
                if (!node->GetBaseObject())
                    node->SetObject(new C3DGroup, true);
                ok = host.CreateNode(record, node, &done);
            }
            if (ok) {
                host.SetItemTandrel(kNodeType, guid, record);
                if (done)
                    ReleaseEvent(events, node);
                else
                    event->m_progress |= kEventCreate;
            }
        } else if (event->m_code & kEventUpdate) {
            bool done = false;
            bool ok;
            if (instance != 0 && host.HasInstance(instance))
                ok = host.UpdateInstanceNode(instance, record, node);
            else
                ok = host.UpdateNode(record, node, &done);
            if (ok) {
                host.SetItemTandrel(kNodeType, guid, record);
                event->m_progress |= kEventUpdate;
            }
            if (!(event->m_code & kEventGeometry) || done)
                ReleaseEvent(events, node);
        }
    }
}

void CBVSceneReceiver::HandOverGeometry(C3DScene* scene, EventMap& events) {
    ReceiverCallbacks& host = *m_callbacks;
    C3DNodePos cursor = scene->GetFirstNode(nullptr, 0, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = scene->GetNextNode(object, cursor)) {
        SyncEvent* event = FindEvent(events, node);
        if (!event || !object)
            continue;
        const unsigned long long instance = event->m_record.GetInstanceGuid();
        bool ok;
        if (instance != 0) {
            if (m_instanceSet.IsEntryAt(m_instanceSet.FindPos(instance))) {
                // Another node of this instance handed the geometry over already.
                ok = true;
            } else {
                CXArray<unsigned long long> nodes;
                int count = host.GetInstanceNodeGuids(instance, &nodes);
                // A host answering more than it filled is held to the array.
                count = std::max(0, std::min(count, nodes.GetSize()));
                ok = host.SetInstanceGeometry(instance, nodes, object);
                for (int i = 0; i < count; ++i)
                    m_changedSet.Insert(nodes[i]);
                m_instanceSet.Insert(instance);
            }
        } else {
            ok = host.SetNodeGeometry(event->m_record.GetObjectGuid(), object);
        }
        if (ok)
            event->m_progress |= kEventGeometry;
    }
}

}  // namespace kelvane
