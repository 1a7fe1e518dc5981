// The collapse step of the receiver: concatenate filters that merge the
// keyed nodes under a group root into collapsed nodes, one per collapse key
// or one per front/back material pair, and give each collapsed node a sync
// record of data type 6 listing the nodes merged into it ('CPID').
#pragma once

#include <cstdint>

#include "3DModule/Concatenate.h"
#include "Pallisk/SceneReceiver.h"

namespace kelvane {

// Nodes already merged or handled by the collapse step.
using CollapseDoneSet = CHashTable<const C3DSceneNode*>;

class KELVANE_API C3DCollapseFilter : public C3DConcatenateFilter {
public:
    C3DCollapseFilter(ReceiverCallbacks* callbacks, CBVSceneReceiver::EventMap* events, CollapseDoneSet* done);

    // The node's event when the base filter accepts the node, it is not
    // done yet and it has one; else null.
    CBVSceneReceiver::SyncEvent* CanProcessNode(const C3DSceneNode* node) const;
    bool ProcessNode(const C3DSceneNode* node) const override;
    using C3DConcatenateFilter::ProcessNode;
    C3DSceneNode* OnConcatenateBegin() override;
    void OnConcatenateEnd(C3DSceneNode* result, bool success) override;
    // A source node with an event and geometry becomes a member of the result.
    void OnConcatenate(C3DSceneNode* result, const C3DSceneNode* source) override;
    using C3DConcatenateFilter::OnConcatenate;

protected:
    CollapseDoneSet* m_done;
    CBVSceneReceiver::EventMap* m_events;
    CTandrel m_collapsed;
    ReceiverCallbacks* m_callbacks;
};

// Mode 1: the nodes of one collapse key.
class KELVANE_API C3DCollapseByKeyFilter : public C3DCollapseFilter {
public:
    C3DCollapseByKeyFilter(ReceiverCallbacks* callbacks, CBVSceneReceiver::EventMap* events, CollapseDoneSet* done,
                           unsigned long long collapsedGuid, unsigned long long keyGuid);

    bool ProcessNode(const C3DSceneNode* node) const override;
    using C3DCollapseFilter::ProcessNode;
    void OnConcatenateEnd(C3DSceneNode* result, bool success) override;

private:
    // The first accepted node's key name; the walk is const, the name is learnt on it.
    mutable CXTString<char> m_keyName;
    unsigned long long m_keyGuid;
    unsigned long long m_collapsedGuid;
};

// Mode 2: the nodes of one front/back material pair.
class KELVANE_API C3DCollapseByMaterialFilter : public C3DCollapseFilter {
public:
    // keptGroups: the receiver's kept-group set when material propagation is prevented, else null.
    C3DCollapseByMaterialFilter(ReceiverCallbacks* callbacks, CBVSceneReceiver::EventMap* events,
                                CollapseDoneSet* done, const GuidSet* keptGroups);

    bool ProcessNode(const C3DSceneNode* node) const override;
    using C3DCollapseFilter::ProcessNode;
    void OnConcatenateEnd(C3DSceneNode* result, bool success) override;

private:
    const GuidSet* m_keptGroups;
};

}  // namespace kelvane
