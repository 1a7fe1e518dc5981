// Exchange sockets: two processes trade whole scenes, single nodes, node
// lists and short coded messages, each with an optional property bag, over
// the framed messages of CXSocket. CDynServerSocket listens and decodes each
// message on its listener thread; CDynClientSocket connects and sends.
//
// Messages (the frame's message id is the type; blocks as in XSocket.h):
//   type 1  coded message  block 0: u32 code (little-endian)
//                          block 1: property bag ('CUS5' form), left out
//                                   when the bag is absent or empty
//                          with a payload: block 1 is the bag, 0 bytes when
//                                   there is none, and block 2 the payload
//   type 2  scene          block 0: scene archive; block 1: bag (optional)
//   type 3  node           block 0: node record; block 1: bag (optional)
//   type 4  node list      block 0: u32 count n, then n node records in one
//                                   archive; block 1: bag (optional)
// Archives and bags have the layouts of 3DSceneArchive.cpp and CustomData.h.
// A node list sent with a scene records objects shared between its nodes
// once, by ID; the receiver resolves them against the objects already read
// in the same archive.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XSocket.h"

namespace kelvane {

class C3DScene;
class C3DSceneNode;
class CBitArray;
class CCustomData;

// Message types of the exchange sockets (the frame's message id).
enum DynExchangeMessage : uint32_t {
    kDynMessageData = 1,
    kDynMessageScene = 2,
    kDynMessageNode = 3,
    kDynMessageNodes = 4,
};

class KELVANE_API CDynExchangeSocket : public CXSocket {
public:
    CDynExchangeSocket() = default;
    ~CDynExchangeSocket() override = default;

    // ---- sending (on the caller's thread; one sender per socket at a time) ----
    // A type-1 message: [code], [code][bag] or, with a payload,
    // [code][bag or nothing][payload]. The framing's result.
    bool SendMessageData(unsigned int code, const unsigned char* payload, unsigned long long payloadSize,
                         const CCustomData* bag);
    // SendScene (2, ...).
    bool SendScene(C3DScene* scene, bool deleteScene, const CCustomData* bag);
    // The scene archive under the given message type; with deleteScene the
    // scene is deleted once written, before sending, so also when the send
    // fails. False for a null scene.
    bool SendScene(unsigned int type, C3DScene* scene, bool deleteScene, const CCustomData* bag);
    // A type-3 message; withoutObject sends the node as if it had none. False
    // for a null node.
    bool SendNode(C3DSceneNode* node, bool withoutObject, const CCustomData* bag);
    // A type-4 message. Bit i of withoutObject sends node i without its
    // object; a bit array shorter than the list is ignored. With a scene,
    // objects shared between the nodes are written once. False for an empty
    // list.
    bool SendNodes(C3DScene* scene, const CXArray<C3DSceneNode*>& nodes, const CBitArray* withoutObject,
                   const CCustomData* bag);

    // ---- receiving (on the thread that reads the socket) ----
    // Decodes one message and hands what it built to the matching receiver.
    // Type 1: the receiver's answer; false for a malformed message. Types 2
    // to 4: true, also when the message could not be read (it is dropped).
    // Other types: false. Never throws.
    bool ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                     const DataBlockArray& blocks) override;
    // Receivers: true takes over what they are given; false leaves it to the
    // socket, which deletes it. A node list receiver that throws has taken
    // the nodes it removed from the list; the socket deletes the rest. The
    // bag is null when the message carried none or an empty one. The
    // defaults return false.
    virtual bool ReceiveScene(C3DScene* scene, const CCustomData* bag) const;
    virtual bool ReceiveNode(C3DSceneNode* node, const CCustomData* bag) const;
    virtual bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, const CCustomData* bag) const;
    virtual bool ReceiveMessageData(const CXSocket& from, unsigned int code, const unsigned char* payload,
                                    unsigned long long payloadSize, const CCustomData* bag);

    // A new scene read from block 0, and the bag from block 1 when present
    // (a bag that cannot be read is left empty). Null when there are no
    // blocks or the scene cannot be read. Never throws.
    C3DScene* ReceiveScene(const DataBlockArray& blocks, CCustomData& bag);
};

// The listening side: CreateServer starts the listener thread, which decodes
// every message of every client.
class KELVANE_API CDynServerSocket : public CDynExchangeSocket {
public:
    // Decodes the message without the raw payload.
    bool ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                     const DataBlockArray& blocks) override;
};

// The connecting side (CreateClient).
class KELVANE_API CDynClientSocket : public CDynExchangeSocket {
public:
    // Decodes the message without the raw payload.
    bool ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                     const DataBlockArray& blocks) override;
};

}  // namespace kelvane
