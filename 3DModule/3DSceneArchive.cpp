// The scene archive: a whole scene (tree, node records, objects shared once,
// materials, settings) as the native ".3dif" file stores it and as exchange
// messages carry it. Reading it is reading outside input: every class must
// derive from the base its position expects, and sizes are bounded.
//
// Byte layout (little-endian; strings, class tags and bags as in XArchive.h
// and CustomData.h):
//   scene     u32 version, always 1 (any other value: nothing more is read
//             and the scene stays as it was)
//             u32 has kept document: 1 or 0
//             kept document (only with 1): s64 document handle (written as
//               0, skipped on reading), u32 file class, u8 flag (skipped on
//               reading)
//             scene property bag ('CUS5' record)
//             material table (CMaterials record)
//             class tag of "CTree" (schema 2), then the node list of the root
//   node list for each node of a sibling chain, first to last:
//               u32 4 for the root (nothing else of the root is stored), or
//               u32 3, the class tag of the node ("C3DSceneNode", schema 2)
//               and its node record;
//               then u32 1 followed by the node list of its children, or
//               u32 2 without children
//             after the last sibling, u32 0 (an empty scene: 4, 2, 0)
//   node      key list (C3DKeyframable), u32 node flags, u32 update word,
//             string name, node property bag, u32 has object (0 ends it)
//             u32 shared: 1 when the object was written earlier in this
//               archive, then u32 its object ID; 0: the class tag of the
//               object ("C3DObject" for every kind derived from the mesh)
//               followed by the object record
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"

#include <cstdint>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DGeomObject.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

void C3DSceneNode::Serialize(CXArchive& archive) {
    C3DSceneArchiveData* const shared = static_cast<C3DSceneArchiveData*>(archive.GetData());
    if (archive.IsStoring()) {
        C3DKeyframable::Serialize(archive);
        archive << uint32_t(m_flags) << uint32_t(m_updateFlags) << m_name;
        m_customData.SerializeInObject(archive);
        archive << uint32_t(m_object ? 1 : 0);
        if (!m_object)
            return;
        const unsigned int id = m_object->GetObjectID();
        const bool written = shared && m_object->IsInstanciated() && !shared->writtenIDs.insert(id).second;
        archive << uint32_t(written ? 1 : 0);
        if (written) {
            archive << uint32_t(id);
            return;
        }
        // Kinds derived from the mesh are stored as the plain mesh, so that
        // any reader can load them.
        if (m_object->IsKindOf(C3DObject::GetThisRuntimeClassDescriptor())) {
            archive.WriteClass(C3DObject::GetThisRuntimeClassDescriptor());
            static_cast<C3DObject*>(m_object)->C3DObject::Serialize(archive);
        } else {
            archive.WriteClass(m_object->GetRuntimeClassDescriptor());
            m_object->Serialize(archive);
        }
        return;
    }

    C3DKeyframable::Serialize(archive);
    uint32_t flags = 0, updateFlags = 0, hasObject = 0;
    archive >> flags >> updateFlags >> m_name;
    m_flags = flags;
    m_updateFlags = updateFlags;
    DropMatrixCaches();
    m_customData.SerializeInObject(archive);
    archive >> hasObject;
    if (!hasObject)
        return;
    uint32_t isShared = 0;
    archive >> isShared;
    C3DScene* const scene = shared ? shared->scene : nullptr;
    if (isShared) {
        uint32_t id = 0;
        archive >> id;
        SetObject(nullptr, true);
        if (shared) {
            const auto found = shared->readObjects.find(id);
            if (found != shared->readObjects.end())
                SetObject(found->second->Copy(kCopyInstance, nullptr), false);
        }
        SetScene(scene);
        return;
    }
    const CXRuntimeClass* objectClass = archive.ReadClass(C3DBaseObject::GetThisRuntimeClassDescriptor());
    C3DBaseObject* const object = static_cast<C3DBaseObject*>(objectClass->CreateObject());
    if (!object)
        XThrow<CXArchiveException>(kArchiveBadClass, "");
    SetObject(object, true);
    // The node owns the object from here, so a failed record releases it with the node.
    object->Serialize(archive);
    if (shared) {
        SetScene(scene);
        shared->readObjects.emplace(object->GetObjectID(), object);
    }
}

void C3DSceneNode::PreSerialize(CXArchive& archive, bool first) {
    if (m_object)
        m_object->PreSerialize(archive, first);
}

void C3DSceneNode::PostSerialize(CXArchive& archive, bool last) {
    if (m_object)
        m_object->PostSerialize(archive, last);
    if (last && archive.IsStoring())
        if (C3DSceneArchiveData* const shared = static_cast<C3DSceneArchiveData*>(archive.GetData()))
            shared->writtenIDs.clear();
}


namespace {

// Hands the archive's user data back to what it was when the call ends,
// thrown or not: the record lives on the stack of one Serialize call.
class ArchiveDataScope {
public:
    ArchiveDataScope(CXArchive& archive, void* data) : m_archive(archive), m_previous(archive.GetData()) {
        archive.SetData(data);
    }
    ~ArchiveDataScope() { m_archive.SetData(m_previous); }
    ArchiveDataScope(ArchiveDataScope const&) = delete;
    ArchiveDataScope& operator=(ArchiveDataScope const&) = delete;

private:
    CXArchive& m_archive;
    void* m_previous;
};

}  // namespace

void CParserSceneInfo::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        // The handle means nothing outside this process: it is never stored.
        archive << int64_t(0) << uint32_t(m_fileClass) << uint8_t(m_flag ? 1 : 0);
        return;
    }
    int64_t handle = 0;
    uint32_t fileClass = 0;
    uint8_t flag = 0;
    archive >> handle >> fileClass >> flag;
    m_document = nullptr;
    m_fileClass = fileClass;
    m_flag = false;
}

void C3DScene::Serialize(CXArchive& archive) {
    C3DSceneArchiveData data;
    data.scene = this;
    ArchiveDataScope scope(archive, &data);
    auto serializeScene = [&] {
        if (archive.IsStoring()) {
            if (!GetRoot())
                return;
            bool first = true;
            C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
            while (C3DSceneNode* const node = GetNextNode(cursor)) {
                node->PreSerialize(archive, first);
                first = false;
            }
            archive << uint32_t(kArchiveVersion) << uint32_t(m_parserInfo ? 1 : 0);
            if (m_parserInfo)
                m_parserInfo->Serialize(archive);
        } else {
            uint32_t version = 0, hasDocument = 0;
            archive >> version;
            if (version != kArchiveVersion)
                return;
            archive >> hasDocument;
            if (hasDocument) {
                ReleaseParserInfo();
                m_parserInfo = new CParserSceneInfo(nullptr, 0, false);
                m_parserInfo->Serialize(archive);
            }
        }
        m_customData.SerializeInObject(archive);
        m_materials.Serialize(archive);
        CTree::Serialize(archive);
        // A node record sets the scene only where it reads an object: a node
        // without one would stay outside the scene, and its global matrix
        // would leave out its parents.
        if (archive.IsLoading())
            UpdateParenting(this, GetRoot());

        C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
        C3DSceneNode* node = GetNextNode(cursor);
        while (node) {
            C3DSceneNode* const next = GetNextNode(cursor);
            node->PostSerialize(archive, next == nullptr);
            node = next;
        }
        if (archive.IsStoring())
            archive.Flush();
    };
    if (archive.IsStoring()) {
        serializeScene();
        return;
    }
    try {
        serializeScene();
    } catch (CXFileException*) {
        // A malformed bag inside a key, material or map record is bad scene
        // data like any other: readers of a scene catch archive errors only.
        XDeleteThreadException();
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    }
}

const CXRuntimeClass* C3DScene::GetStoredNodeClass() const { return C3DSceneNode::GetThisRuntimeClassDescriptor(); }

}  // namespace kelvane
