// Scene nodes: C3DSceneNode, a node of the scene tree with an ID, a name, a
// flag word, a property bag, keyframed transforms and at most one object
// (shared between nodes through its reference and instance counts). The
// node computes its matrices at a given time from its keys and its
// ancestors' keys and caches the last result, and answers bounding-box and
// centre queries for itself and its subtree.
//
// The node's own matrix is the product of its keys 'MATR', 'TRAN'|'TRAN',
// 'ROTA' and 'SCAL' in that order (column vectors: the scale applies first);
// its global matrix puts the parents' matrices in front and then moves the
// pivot point ('VECT'|'PIVO'), not the object origin.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "3DModule/3DAnimatable.h"
#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DBaseObject;
class C3DGeomObject;
class C3DObjectCreator;
class C3DScene;

// What a scene archive lends the node records it writes or reads, as the
// archive's user data for one Serialize call: the scene, the IDs of the
// objects written so far and the objects read so far by ID. Shared objects
// are resolved through the map, not a walk of the scene per reference.
struct KELVANE_API C3DSceneArchiveData {
    C3DScene* scene = nullptr;
    std::unordered_set<unsigned int> writtenIDs;
    std::unordered_map<unsigned int, C3DBaseObject*> readObjects;
};

// Node flags.
enum _SCENE_NODE_FLAGS : unsigned int {
    kNodeHidden = 0x1,
    kNodeSelected = 0x2,
};

// Flags of GetBoundingBox (the low two are the geometry's box sources).
enum _NODE_BOX_FLAGS : unsigned int {
    kNodeBoxFaces = 0x1,           // box of the points the faces use
    kNodeBoxPoints = 0x2,          // box of every point
    kNodeBoxSkipHidden = 0x4,      // descendants with kNodeHidden left out
    kNodeBoxSelectedOnly = 0x8,    // only selected descendants
    kNodeBoxOwnOnly = 0x10,        // the node alone; passed on as the invert switch
    kNodeBoxFlagFilter = 0x20,     // the filter is node flags the descendants must hold
    kNodeBoxKinds = 0x40,          // only descendants of the given kinds
    kNodeBoxOtherKinds = 0x80,     // only descendants of other kinds
    kNodeBoxUntransformed = 0x100, // the geometry's box is taken as it comes
};

class KELVANE_API C3DSceneNode : public CTreeNode, public C3DKeyframable {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DSceneNode)
public:
    // A new node ID, no scene, empty name and bag, no keys; the object, when
    // given, is held with the caller's reference and its scene cleared.
    explicit C3DSceneNode(C3DBaseObject* object = nullptr);
    C3DSceneNode(C3DSceneNode const&) = delete;
    // Lets go of its object (DeleteFromNode).
    ~C3DSceneNode() override;

    // A new node without object.
    static C3DSceneNode* Create();
    // A new node ID; flags, update word, caches, object and scene reset. The
    // object is not released: a caller using it on a node holding one
    // releases it first.
    void InitNode();
    // Destroys the node; true.
    virtual bool Delete();

    // The node record (see 3DScene.h for its layout). Reading creates the
    // object from its class tag (only classes derived from C3DBaseObject);
    // an object written before is taken from the archive's user data
    // (C3DSceneArchiveData), and without it, or without that ID, the node
    // stays without object.
    void Serialize(CXArchive& archive) override;
    // Forward to the object's own hooks; the last PostSerialize of a storing
    // archive forgets the IDs written.
    virtual void PreSerialize(CXArchive& archive, bool first);
    virtual void PostSerialize(CXArchive& archive, bool last);

    // Node state is copied with Inherit: this copies nothing.
    virtual C3DSceneNode& operator=(C3DSceneNode const& other);
    // The tree's identity test.
    using CTreeNode::operator==;

    // ---- identity and state ------------------------------------------------------------
    unsigned int GetNodeID() const { return m_nodeID; }
    CXTString<char> GetName() const { return m_name; }
    CXTString<char> GetDisplayName() const override { return m_name; }
    void SetName(CXTString<char> const& name) { m_name = name; }
    // The node's own bag (the tree node's bag is not used by scene nodes).
    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }

    // Set or clear node flags; a change of kNodeHidden empties the caches.
    void SetFlag(unsigned int flag, bool set) { SetFlags(flag, set); }
    void SetFlags(unsigned int bits, bool set);
    unsigned int GetFlags() const { return m_flags; }
    bool IsFlagSet(unsigned int bits) const { return (m_flags & bits) == bits; }
    bool IsOneFlagSet(unsigned int bits) const { return (m_flags & bits) != 0; }

    // All given bits set in the node update word.
    bool IsInvalidate(unsigned int bits) const { return (m_updateFlags & bits) == bits; }
    // With set, empties the matrix caches, the global matrices cached below
    // the node included; otherwise nothing.
    void Invalidate(unsigned int flags, bool set);
    // The global matrix depends on the parents: the caches go, the global
    // matrices cached below the node included.
    virtual void OnParentingChanged();
    // Any key change empties the caches, the global matrices cached below
    // the node included.
    void OnKeyframesChanged(uint64_t keyID) const override;

    // ---- object ------------------------------------------------------------------------
    // With release, the held object is let go of (DeleteFromNode) first. The
    // node holds the new object with the caller's reference; it takes the
    // node's scene.
    void SetObject(C3DBaseObject* object, bool release);
    C3DScene* GetScene() const { return m_scene; }
    // The node and its object take the scene.
    void SetScene(C3DScene* scene);
    C3DBaseObject* GetBaseObject(int unused = 0) const {
        (void)unused;
        return m_object;
    }
    bool IsGeomObject() const;
    // The object when geometric, else null.
    C3DGeomObject* GetGeomObject(int unused = 0) const;
    // The object's GetFinalObject(false); null without object.
    C3DBaseObject* GetFinalObject(int unused = 0) const;
    // The object's ID; kNoObjectID without object.
    unsigned int GetObjectID() const;
    // Whether the node's object is shared; deep: whether the object of the
    // node or of any node below it is shared.
    bool IsObjectIntanciated(bool deep) const;
    // A shared object is replaced by the node's own copy; false when the
    // object is not shared (or could not be copied).
    bool DeleteObjectInstanciation();

    // ---- copies ------------------------------------------------------------------------
    // Node flags, name, bag and keys of the source; its node ID too with
    // kCopyIdentity. Object, scene and tree links stay.
    void Inherit(C3DSceneNode const& source, int copyFlags);
    // A new node (new ID, no scene, no links) with the source's state and,
    // unless kCopyNoObject, a copy of its object (C3DBaseObject::Copy with
    // the flags and creator); null when the object copy fails.
    C3DSceneNode* Copy(int copyFlags, C3DObjectCreator* creator) const;
    // Copy, added as first child of the new parent (when given) through the
    // source's scene; then each child copied the same way under the copy, so
    // the copied children come out in reverse order.
    C3DSceneNode* CopyBranch(C3DSceneNode* newParent, int copyFlags, C3DObjectCreator* creator) const;

    // ---- matrices (times in key time units) -------------------------------------------
    // The node's own matrix: its keys 'MATR', 'TRAN'|'TRAN', 'ROTA', 'SCAL'.
    void GetObjectLocalTM(int time, C4x4TMatrix<float>& matrix) const;
    // The global matrix: parents (up to and without the root unless
    // throughRoot) in front, then the pivot moved. Only the through-root
    // result is cached, so a query without the root never reads it.
    void GetNodeTM(int time, C4x4TMatrix<float>& matrix, bool throughRoot) const;
    // The matrix relative to the parent (the root's own for the root).
    void GetNodeLocalTM(int time, C4x4TMatrix<float>& matrix) const;

    // ---- geometry ----------------------------------------------------------------------
    // Moves the object's origin to min + (max - min) * fraction + offset of
    // its point box: the points shift by minus that point, which becomes
    // every pivot key (one is made at time 0 when none is there). Nothing
    // for a point within 1e-15 of the origin or without geometry.
    void CenterPivotOnCG(C3DTVector<float> const& fraction, C3DTVector<float> const& offset);
    // The object (unshared first) takes the matrix and the keys go; false
    // for the identity.
    bool ConvertToGlobalCoordinates(C4x4TMatrix<float> const& matrix);
    // The same with the node's own matrix at the time.
    bool ConvertToGlobalCoordinates(int time);
    // Axis swap of the object's points and channels; false for a zero mask
    // or a non-geometric object.
    bool SwapPoints(unsigned int mask);
    // Axis swap of every transform key (the scale keys only by the exchange
    // bits); false for a zero mask.
    bool SwapTransformations(unsigned int mask);

    // Box of the node's final geometric object through its global matrix
    // (unless kNodeBoxUntransformed); false without one.
    bool InternalGetBoundingBox(int time, C3DTPoint<float>& minimum, C3DTPoint<float>& maximum,
                                unsigned int flags, unsigned int filter, bool invert) const;
    // Box of the node and (unless kNodeBoxOwnOnly) its descendants chosen by
    // the _NODE_BOX_FLAGS; false, with both corners at the origin, when none
    // has a box or the flags ask for neither source.
    bool GetBoundingBox(int time, C3DTPoint<float>& minimum, C3DTPoint<float>& maximum, unsigned int flags,
                        unsigned int filter, unsigned int kinds) const;
    // Centre of the node's final geometric object through its global matrix.
    bool InternalGetCG(int time, C3DTPoint<float>& centre) const;
    // Mean of the centres of the node and its descendants that have one;
    // false (the origin) when none has.
    bool GetCG(int time, C3DTPoint<float>& centre) const;

    // The ID the next new node takes.
    static unsigned int GetNextNodeID();

private:
    // Cache bits.
    enum : unsigned int {
        kCachedGlobal = 0x1,
        kCachedLocal = 0x2,
        kCachedLocalIdentity = 0x4,  // with kCachedLocal: the local matrix is exactly the identity
        kCachedUpward = 0x8,  // the answer of FirstMovedUpward is kept, with its stamp
    };

    bool IsSceneRoot() const;
    // Whether the node's own matrix at the time is exactly the identity.
    bool IsObjectLocalTMIdentity(int time) const;
    // The nearest of the node and its ancestors, the top of the tree
    // included, whose own matrix at the time is not exactly the identity;
    // null when there is none. The answer is kept on every node passed, so
    // that the nodes of a deep chain do not each walk it up to that node.
    C3DSceneNode const* FirstMovedUpward(int time) const;
    // Keeps the cache only for the time: another time empties it.
    void ResetCacheForTime(int time) const;
    // Empties the node's caches after a change of its own matrix or place,
    // which the answers kept on the nodes below depend on too: the change
    // count of the kept FirstMovedUpward answers moves on, and when the
    // node has children every global matrix cached so far goes, since
    // theirs are built on this node's.
    void DropMatrixCaches() const;

    C3DScene* m_scene = nullptr;
    C3DBaseObject* m_object = nullptr;
    CCustomData m_customData;
    unsigned int m_nodeID = 0;
    unsigned int m_flags = 0;
    unsigned int m_updateFlags = 0;
    CXTString<char> m_name;
    // The sibling order of the checkout reads the names in place: a sort
    // compares each node many times.
    friend int nodeCompareProc(void const* a, void const* b);
    // Written by const queries; a node is queried by one thread at a time.
    mutable unsigned int m_cacheBits = 0;
    mutable int m_cacheTime = 0;
    mutable C4x4TMatrix<float> m_globalTM;
    mutable C4x4TMatrix<float> m_localTM;
    // The placement generation the cached global matrix was computed in.
    mutable uint64_t m_globalGeneration = 0;
    // The kept FirstMovedUpward answer and the change stamp it was found at.
    mutable C3DSceneNode const* m_upwardMoved = nullptr;
    mutable uint64_t m_upwardStamp = 0;
};

}  // namespace kelvane
