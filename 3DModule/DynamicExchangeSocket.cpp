// Exchange sockets: each send writes its whole message into memory (archives
// over memory files growing in proportion) and hands the blocks to the
// framing; each receive decodes the frame's blocks in place and passes what
// it built to a receiver. The message layouts are in DynamicExchangeSocket.h.
//
// Everything received is outside input: the archives are read with the scene
// archive's checks, a count is bounded by the bytes that carry it, and an
// exception while reading drops the message and frees what was built, so
// that the listener thread goes on with the next message.
#include "3DModule/DynamicExchangeSocket.h"

#include <climits>
#include <cstring>
#include <utility>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemFile.h"

namespace kelvane {

namespace {

constexpr unsigned int kArchiveBufferSize = 4096;
constexpr unsigned int kMemoryGrowStep = 1024;
constexpr uint64_t kCodeSize = sizeof(uint32_t);
// The smallest node record a reader accepts: key count, flags, update word,
// empty name (1 byte), empty bag (8 bytes), has-object word.
constexpr uint64_t kMinNodeRecordBytes = 4 + 4 + 4 + 1 + 8 + 4;
// Stands for the empty bag block in front of a payload: the framing ends the
// block list at the first null pointer, never at an empty block.
constexpr unsigned char kEmptyBlock[1] = {0};

// The bag's archive form for one send, released with the send.
class BagBytes {
public:
    explicit BagBytes(const CCustomData* bag) {
        if (bag)
            m_data = bag->SerializeToData(m_size);
        m_lost = bag && !m_data && bag->HasData();
    }
    ~BagBytes() { CCustomData::Free(m_data); }
    BagBytes(const BagBytes&) = delete;
    BagBytes& operator=(const BagBytes&) = delete;

    // Null when the bag is absent or holds no records: the block is left out.
    const void* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }
    // Whether the bag holds records that could not be written (their memory
    // refused): sent without them, the message would read as another one.
    bool Lost() const { return m_lost; }

private:
    void* m_data = nullptr;
    unsigned long long m_size = 0;
    bool m_lost = false;
};

// Writes one archive into memory: the message's first block.
class StoredArchive {
public:
    StoredArchive()
        : m_file(kMemGrowProportional, kMemoryGrowStep), m_archive(&m_file, CXArchive::store, kArchiveBufferSize) {}

    // Runs the write and closes the archive; whether both finished. A write
    // that throws (out of memory, as a rule) makes the send fail instead of
    // leaving the socket through an exception.
    template <class Writer>
    bool Write(Writer&& write) {
        bool written = false;
        try {
            write(m_archive);
            m_archive.Close();
            written = true;
        } catch (...) {
            m_archive.Abort();
        }
        XDeleteThreadException();
        return written;
    }
    const unsigned char* Data() const { return m_file.GetBuffer(); }
    uint64_t Size() const { return static_cast<uint64_t>(m_file.GetLength()); }

private:
    CCustomMemFile m_file;
    CXArchive m_archive;
};

// Reads one archive from a received block in place, without copying it.
class LoadedArchive {
public:
    explicit LoadedArchive(const CXSocket::DataBlockInfo& block)
        : m_file(block.data, block.size, false, kMemGrowProportional),
          m_archive(&m_file, CXArchive::load, kArchiveBufferSize) {}
    CXArchive& Archive() { return m_archive; }

private:
    CCustomMemFile m_file;
    CXArchive m_archive;
};

// Takes the node's object away for the time of one write, and gives it back
// however the write ends.
class DetachedObject {
public:
    DetachedObject(C3DSceneNode& node, bool detach) : m_node(node), m_object(detach ? node.GetBaseObject(0) : nullptr) {
        if (m_object)
            m_node.SetObject(nullptr, false);
    }
    ~DetachedObject() {
        if (m_object)
            m_node.SetObject(m_object, false);
    }
    DetachedObject(const DetachedObject&) = delete;
    DetachedObject& operator=(const DetachedObject&) = delete;

private:
    C3DSceneNode& m_node;
    C3DBaseObject* m_object;
};

// Fills the bag from the optional bag block; whether it holds records. A bag
// that cannot be read counts as absent.
bool ReadBag(const CXSocket::DataBlockArray& blocks, int index, CCustomData& bag) {
    if (blocks.GetSize() <= index)
        return false;
    return CCustomData::SerializeFromData(bag, blocks[index].data, blocks[index].size);
}

void DeleteNodes(CXArray<C3DSceneNode*>& nodes) {
    for (int i = 0; i < nodes.GetSize(); ++i)
        if (nodes[i])
            nodes[i]->Delete();
    nodes.RemoveAll();
}

}  // namespace

// ---------------------------------------------------------------------- sending

bool CDynExchangeSocket::SendMessageData(unsigned int code, const unsigned char* payload,
                                         unsigned long long payloadSize, const CCustomData* bag) {
    const uint32_t codeWord = code;
    const BagBytes bagBytes(bag);
    if (bagBytes.Lost())
        return false;
    if (!payload || payloadSize == 0)
        return SendDatas(kDynMessageData, &codeWord, kCodeSize, bagBytes.Data(), bagBytes.Size(), nullptr);
    // The bag keeps its place as block 1, empty when there is none, so that
    // the payload is always block 2.
    const void* bagBlock = bagBytes.Data() ? bagBytes.Data() : kEmptyBlock;
    return SendDatas(kDynMessageData, &codeWord, kCodeSize, bagBlock, bagBytes.Size(), payload, payloadSize,
                     nullptr);
}

bool CDynExchangeSocket::SendScene(C3DScene* scene, bool deleteScene, const CCustomData* bag) {
    return SendScene(kDynMessageScene, scene, deleteScene, bag);
}

bool CDynExchangeSocket::SendScene(unsigned int type, C3DScene* scene, bool deleteScene, const CCustomData* bag) {
    if (!scene)
        return false;
    StoredArchive stored;
    const bool written = stored.Write([&](CXArchive& archive) { scene->Serialize(archive); });
    if (deleteScene)
        static_cast<CInstanciatedObject*>(scene)->Delete();
    if (!written)
        return false;
    const BagBytes bagBytes(bag);
    if (bagBytes.Lost())
        return false;
    return SendDatas(type, stored.Data(), stored.Size(), bagBytes.Data(), bagBytes.Size(), nullptr);
}

bool CDynExchangeSocket::SendNode(C3DSceneNode* node, bool withoutObject, const CCustomData* bag) {
    if (!node)
        return false;
    StoredArchive stored;
    const bool written = stored.Write([&](CXArchive& archive) {
        DetachedObject detached(*node, withoutObject);
        node->Serialize(archive);
    });
    if (!written)
        return false;
    const BagBytes bagBytes(bag);
    if (bagBytes.Lost())
        return false;
    return SendDatas(kDynMessageNode, stored.Data(), stored.Size(), bagBytes.Data(), bagBytes.Size(), nullptr);
}

bool CDynExchangeSocket::SendNodes(C3DScene* scene, const CXArray<C3DSceneNode*>& nodes,
                                   const CBitArray* withoutObject, const CCustomData* bag) {
    const int count = nodes.GetSize();
    if (count == 0)
        return false;
    // A bit array too short for the list marks nothing.
    const bool useBits = withoutObject && withoutObject->GetSize() >= static_cast<unsigned int>(count);
    StoredArchive stored;
    const bool written = stored.Write([&](CXArchive& archive) {
        // With a scene, objects shared between the nodes are written once.
        C3DSceneArchiveData context;
        context.scene = scene;
        if (scene)
            archive.SetData(&context);
        archive << uint32_t(count);
        for (int i = 0; i < count; ++i) {
            C3DSceneNode* const node = nodes[i];
            DetachedObject detached(*node, useBits && withoutObject->IsBitSet(static_cast<unsigned int>(i)));
            node->Serialize(archive);
        }
        archive.SetData(nullptr);
    });
    if (!written)
        return false;
    const BagBytes bagBytes(bag);
    if (bagBytes.Lost())
        return false;
    return SendDatas(kDynMessageNodes, stored.Data(), stored.Size(), bagBytes.Data(), bagBytes.Size(), nullptr);
}

// -------------------------------------------------------------------- receiving

C3DScene* CDynExchangeSocket::ReceiveScene(const DataBlockArray& blocks, CCustomData& bag) {
    if (blocks.GetSize() == 0)
        return nullptr;
    C3DScene* scene = nullptr;
    try {
        scene = C3DScene::Create();
        LoadedArchive loaded(blocks[0]);
        scene->Serialize(loaded.Archive());
    } catch (...) {
        if (scene)
            static_cast<CInstanciatedObject*>(scene)->Delete();
        scene = nullptr;
    }
    XDeleteThreadException();
    if (scene)
        ReadBag(blocks, 1, bag);
    return scene;
}

bool CDynExchangeSocket::ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                                     const DataBlockArray& blocks) {
    (void)data;
    (void)size;
    const int blockCount = blocks.GetSize();
    CCustomData bag;
    switch (type) {
    case kDynMessageData: {
        if (blockCount < 1 || blockCount > 3 || blocks[0].size < kCodeSize)
            return false;
        uint32_t code = 0;
        std::memcpy(&code, blocks[0].data, sizeof code);
        const bool hasBag = ReadBag(blocks, 1, bag);
        const bool hasPayload = blockCount == 3 && blocks[2].size > 0;
        return ReceiveMessageData(from, code, hasPayload ? blocks[2].data : nullptr, hasPayload ? blocks[2].size : 0,
                                  hasBag ? &bag : nullptr);
    }
    case kDynMessageScene: {
        C3DScene* const scene = ReceiveScene(blocks, bag);
        if (scene && !ReceiveScene(scene, bag.GetIDCount() ? &bag : nullptr))
            static_cast<CInstanciatedObject*>(scene)->Delete();
        return true;
    }
    case kDynMessageNode: {
        if (blockCount == 0)
            return true;
        C3DSceneNode* node = nullptr;
        try {
            node = C3DSceneNode::Create();
            // No archive context: a node on its own has no earlier objects to share.
            LoadedArchive loaded(blocks[0]);
            node->Serialize(loaded.Archive());
        } catch (...) {
            if (node)
                node->Delete();
            node = nullptr;
        }
        XDeleteThreadException();
        if (!node)
            return true;
        const bool hasBag = ReadBag(blocks, 1, bag);
        if (!ReceiveNode(node, hasBag ? &bag : nullptr))
            node->Delete();
        return true;
    }
    case kDynMessageNodes: {
        if (blockCount == 0)
            return true;
        CXArray<C3DSceneNode*> nodes;
        bool read = false;
        try {
            LoadedArchive loaded(blocks[0]);
            CXArchive& archive = loaded.Archive();
            // No scene, but the objects read so far: later nodes of the list
            // that share one refer to it by ID.
            C3DSceneArchiveData context;
            archive.SetData(&context);
            uint32_t count = 0;
            archive >> count;
            archive.CheckRemaining(count, kMinNodeRecordBytes);
            if (count > static_cast<uint32_t>(INT_MAX))
                XThrow<CXArchiveException>(kArchiveEndOfFile, "");
            nodes.SetSize(static_cast<int>(count));
            for (int i = 0; i < nodes.GetSize(); ++i) {
                nodes[i] = C3DSceneNode::Create();
                nodes[i]->Serialize(archive);
            }
            archive.SetData(nullptr);
            read = true;
        } catch (...) {
            DeleteNodes(nodes);
        }
        XDeleteThreadException();
        if (!read || nodes.GetSize() == 0)
            return true;
        const bool hasBag = ReadBag(blocks, 1, bag);
        bool taken = false;
        try {
            taken = ReceiveNodes(nodes, hasBag ? &bag : nullptr);
        } catch (...) {
            // A receiver that throws has taken the nodes it removed from
            // the list, and no others.
            DeleteNodes(nodes);
            throw;
        }
        if (!taken)
            DeleteNodes(nodes);
        return true;
    }
    default:
        return false;
    }
}

bool CDynExchangeSocket::ReceiveScene(C3DScene* scene, const CCustomData* bag) const {
    (void)scene;
    (void)bag;
    return false;
}

bool CDynExchangeSocket::ReceiveNode(C3DSceneNode* node, const CCustomData* bag) const {
    (void)node;
    (void)bag;
    return false;
}

bool CDynExchangeSocket::ReceiveNodes(CXArray<C3DSceneNode*>& nodes, const CCustomData* bag) const {
    (void)nodes;
    (void)bag;
    return false;
}

bool CDynExchangeSocket::ReceiveMessageData(const CXSocket& from, unsigned int code, const unsigned char* payload,
                                            unsigned long long payloadSize, const CCustomData* bag) {
    (void)from;
    (void)code;
    (void)payload;
    (void)payloadSize;
    (void)bag;
    return false;
}

bool CDynServerSocket::ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                                   const DataBlockArray& blocks) {
    (void)data;
    (void)size;
    return CDynExchangeSocket::ReceiveData(from, type, nullptr, 0, blocks);
}

bool CDynClientSocket::ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                                   const DataBlockArray& blocks) {
    (void)data;
    (void)size;
    return CDynExchangeSocket::ReceiveData(from, type, nullptr, 0, blocks);
}

}  // namespace kelvane
