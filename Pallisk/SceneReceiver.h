// The receiver socket of the live sync bridge: the server the host's
// ReceiverCallbacks::InitReceiver starts. Its listener thread runs every
// handler, one message at a time: it dispatches the sync requests (status,
// begin and end of an exchange, the three queries, deletions and layers),
// answers them on the connection they came from and hands scenes and nodes
// to the merge. Only the connection that opened the exchange may change the
// host; the others get their status and query answers, and a new
// begin-exchange, which ends the running one.
#pragma once

#include <cstdint>

#include "3DModule/3DScene.h"
#include "3DModule/DynamicExchangeSocket.h"
#include "Pallisk/ReceiverCallbacks.h"

namespace kelvane {

class KELVANE_API CBVSceneReceiver : public CDynServerSocket {
public:
    // The merge entry of one received node: what it needs (1 create, 4
    // update, 8 hand over its geometry), what was done (same bits) and a
    // copy of its sync record.
    struct SyncEvent {
        SyncEvent(uint32_t code, const CTandrel& record) : m_code(code), m_record(record) {}
        uint32_t m_code;
        uint32_t m_progress = 0;
        CTandrel m_record;
    };
    // Owns its events: one leaves the map only by being released.
    using EventMap = CHashMap<C3DSceneNode*, C3DSceneNode*, SyncEvent*>;

    static SyncEvent* FindEvent(const EventMap& events, const C3DSceneNode* node);
    // Deletes the node's event and removes it from the map.
    static void ReleaseEvent(EventMap& events, C3DSceneNode* node);
    static void ReleaseAllEvents(EventMap& events);
    // The source's event goes to the target (a copy made of the source).
    static void MoveEvent(EventMap& events, C3DSceneNode* source, C3DSceneNode* target);

    explicit CBVSceneReceiver(ReceiverCallbacks* callbacks);
    ~CBVSceneReceiver() override;

    // Marks the listener thread as inside a handler for the time of the call.
    bool ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                     const DataBlockArray& blocks) override;
    // Merges the scene into the host; false when nothing was merged (the
    // caller releases the scene), true when the merge released it.
    bool ReceiveScene(C3DScene* scene, const CCustomData* bag) const override;
    using CDynExchangeSocket::ReceiveScene;
    bool ReceiveNode(C3DSceneNode* node, const CCustomData* bag) const override;
    bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, const CCustomData* bag) const override;
    // Dispatches one sync request; false for a code it does not know.
    bool ReceiveMessageData(const CXSocket& from, unsigned int code, const unsigned char* payload,
                            unsigned long long payloadSize, const CCustomData* bag) override;

    // The record in a fresh bag, sent as one answer message.
    bool SendMessageData(const CXSocket& socket, uint32_t code, const CTandrel& record) const;
    // The same, the record emptied once it is in the bag, so that a large
    // answer is not held twice while it goes out; a record the bag could
    // not take whole is not sent.
    bool SendMessageData(const CXSocket& socket, uint32_t code, CTandrel&& record) const;

    bool DeleteNode(unsigned long long guid);
    bool DeleteMaterial(unsigned long long guid);
    bool ReceiveLayers(const CXArray<CTandrel::Layers>& layers);

    // Welds and reduces the geometry of the nodes that ask for it; the scene
    // to merge from now on (the given one or the reduced copy).
    C3DScene* DoOptimization(C3DScene* scene, EventMap& events);
    // Rebuilds the hierarchy from the parent GUIDs and merges keyed nodes
    // into collapsed nodes; false when the exchange does not collapse.
    bool DoCollapse(C3DScene* scene, EventMap& events);

    // Whether the message being handled came from the connection holding the
    // open exchange (scenes and nodes from any other are not merged).
    bool MessageFromExchangeHolder() const { return HoldsExchange(m_messageSocket); }

    // True on the thread of a running handler (where CloseReceiver must not wait).
    static bool IsHandlerThread();

    const GuidSet& GetReceivedSet() const { return m_receivedSet; }
    const GuidSet& GetChangedSet() const { return m_changedSet; }
    const GuidSet& GetKeptGroupSet() const { return m_keptGroupSet; }

private:
    // Hands a request code or a scene of materials to the host's trace.
    void TraceMessage(uint32_t type, const DataBlockArray& blocks);
    bool MergeScene(C3DScene* scene);
    // The merge once the scene is current; MergeScene releases it when this throws.
    bool MergeCurrentScene(C3DScene* scene);
    // The cancel test of the merge: asks the progress callback; true cancels.
    bool CancelTest(ReceiverCallbacks::ProgressEvent event, unsigned int value);
    void MergeMaterials(C3DScene* scene, bool frontBack);
    void CreateEvents(C3DScene* scene, EventMap& events);
    void CreateAndUpdateNodes(C3DScene* scene, EventMap& events);
    void HandOverGeometry(C3DScene* scene, EventMap& events);

    void CheckStatus(const CXSocket& from, CTandrel& request);
    void BeginExchange(const CXSocket& from, CTandrel& request);
    void EndExchange();
    // Whether the message may change the host: the exchange is open, held by
    // this connection, and not cancelled.
    bool HoldsExchange(int64_t socket) const;
    // Whether the connection is the one that opened the exchange.
    bool IsExchangeConnection(int64_t socket) const;
    void DeleteNodes(const CTandrel& request);
    void AnswerGuidActions(const CXSocket& from, CTandrel& request);
    void AnswerExistingGuids(const CXSocket& from, const CTandrel& request);
    void AnswerGroups(const CXSocket& from, CTandrel& request);
    // The common start of the GUID-action and group queries: false when the
    // query is answered with 0 already.
    bool QueryAllowed(const CXSocket& from, uint32_t answerCode, bool holder);
    void AnswerResult(const CXSocket& from, uint32_t answerCode, CTandrel::QueryResult result) const;
    // Sends the answer as accepted (1) when it holds the whole list it was
    // made for and goes out whole; otherwise answers 0. Whether it went out.
    bool AnswerAccepted(const CXSocket& from, uint32_t answerCode, CTandrel&& answer, bool listWhole) const;

    ReceiverCallbacks* m_callbacks;
    C3DScene m_workingScene;
    GuidSet m_instanceSet;
    GuidSet m_receivedSet;
    GuidSet m_changedSet;
    GuidSet m_keptGroupSet;
    // The connection whose message is being handled, -1 between messages.
    int64_t m_messageSocket = -1;
    // The connection that opened the exchange (its socket's inode).
    unsigned long long m_exchangeConnection = 0;
};

}  // namespace kelvane
