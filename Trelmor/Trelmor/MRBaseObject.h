// The engine of a streamed multiresolution object: it owns a stream, knows how
// many atoms it applied, and applies atoms to a geometry sink (its pure
// virtual operations) until a target point count; going down in detail
// rebuilds from the first atom. CMatSortHelper groups the faces by material.
#pragma once

#include <atomic>
#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "Trelmor/Trelmor/MRContractions.h"

namespace kelvane {

// The host's reader of a stream; the engine only keeps a reference to it.
class KELVANE_API CMRReader : public CInstanciatedObject {
public:
    KELVANE_DECLARE_XALLOC
    ~CMRReader() override = default;
};

struct MRMaterialGroup {
    uint16_t m_slot;
    uint32_t m_material;
    uint32_t m_first;
    uint32_t m_count;
};

class KELVANE_API CMatSortHelper {
public:
    CMatSortHelper() = default;
    virtual ~CMatSortHelper() = default;
    void Free() {
        m_groups.SetSize(0);
        m_faces.SetSize(0);
    }
    uint16_t GetMaterialNbr() const { return uint16_t(m_groups.GetSize()); }
    // The group's first face index, or null for a group at or beyond the count.
    const uint32_t* GetSortIndex(uint16_t group, uint32_t& material, uint32_t& count) const;

    CMRArray<MRMaterialGroup> m_groups;
    CMRArray<uint32_t> m_faces;
};

class KELVANE_API CMRBaseObject {
public:
    CMRBaseObject();
    virtual ~CMRBaseObject();
    CMRBaseObject(CMRBaseObject const&) = delete;
    CMRBaseObject& operator=(CMRBaseObject const&) = delete;

    virtual void Init();
    virtual bool PrepareGeometry();
    virtual bool AdjustGeometry();
    virtual void PrepareChanges(_ParsingInfo& info, uint32_t target, bool restart);
    virtual void ReleaseChanges(_ParsingInfo& info);
    // The geometry sink; indexes are stream numbers, null or -1 out of range.
    virtual uint32_t* AddFace(uint32_t face) = 0;
    virtual uint32_t* GetFaceIndexes(uint32_t face) = 0;
    virtual void SetFaceMaterial(uint32_t face, uint16_t slot) = 0;
    virtual int GetFaceMaterial(uint32_t face) = 0;
    virtual float* AddPoint(uint32_t point) = 0;
    virtual float* GetPoint(uint32_t point) = 0;
    virtual uint32_t* AddUVFace(uint8_t channel, uint32_t face, bool noUV) = 0;
    virtual uint32_t* GetUVIndexes(uint8_t channel, uint32_t face) = 0;
    virtual float* AddUVPoint(uint8_t channel, uint32_t point) = 0;
    virtual float* GetUVPoint(uint8_t channel, uint32_t point) = 0;
    virtual int SetObjectRatio(double ratio, int count, unsigned int flags);
    virtual void FreezeObject();
    virtual void MaterialChanged(uint32_t material) { (void)material; }
    virtual bool SetMRHeader(const void* block, uint64_t size);
    virtual bool AddMRData(const void* chunk, uint64_t size);

    void SetMRID(CMRReader* reader, uint32_t id);
    uint32_t GetMRID() const { return m_id; }
    bool Update();
    bool NeedUpdate() const { return IsMultiResFlagSet(kMRAutoUpdateBits); }

    void SetMinSize(int faces, int points);
    void SetMaxSize(int faces, int points);
    void GetMinSize(int& faces, int& points) const;
    void GetMaxSize(int& faces, int& points) const;
    void GetCurrentSize(int& faces, int& points) const;
    int GetRemovableFaceNbr() const { return int(m_maxFaces) - int(m_minFaces); }
    int GetRemovablePtNbr() const { return int(m_maxPoints) - int(m_minPoints); }
    double GetCurrentRatio() const;

    void SetMultiResFlag(unsigned int bits, bool on);
    bool IsMultiResFlagSet(unsigned int bits) const { return (m_properties & bits) == bits; }
    void SetProgressive(bool on) { SetMultiResFlag(0x1, on); }
    void SetAutoUpdate(bool on) { SetMultiResFlag(0x100, on); }
    void LockRatio(bool lock) { SetMultiResFlag(0x1000, lock); }
    bool IsRatioLocked() const { return IsMultiResFlagSet(0x1000); }
    bool HasNewDataAvailable() const { return IsMultiResFlagSet(0x200); }
    bool IsComplete() const { return IsMultiResFlagSet(0x400); }
    bool IsLimitReached() const { return IsMultiResFlagSet(0x800); }
    void SetProgressiveThreshold(double threshold);
    double GetProgressiveThreshold() const { return m_progressiveThreshold; }
    void SetDetailLimit(int limit);
    int GetDetailLimit() const { return m_detailLimit; }

    uint64_t GetMRDataSize() const { return m_stream ? m_stream->GetMRDataSize() : 0; }
    uint64_t GetMRTargetSize() const { return m_stream ? m_stream->GetMRTargetSize() : 0; }
    bool PerVertex() const { return m_stream && m_stream->PerVertex(); }
    bool OneUVPerVertex() const { return m_stream && m_stream->OneUVPerVertex(); }
    uint64_t GetDataAmount() const;
    const uint32_t* GetMaterials(uint32_t& count) const;
    bool HasMaterial(uint32_t id) const;
    uint16_t SortByMaterials(CMatSortHelper& helper);

    CMRContractions* GetStream() const { return m_stream; }
    uint32_t GetAppliedAtomCount() const { return m_appliedAtoms; }

protected:
    static constexpr unsigned int kMRAutoUpdateBits = 0x300;

    // Applies the cells of one atom to the sink.
    void ApplyAtom(const _ParsingInfo& info, uint32_t atom);

    CMRReader* m_reader = nullptr;
    CMRContractions* m_stream = nullptr;
    double m_progressiveThreshold = 1.0;
    // Atomic: a download thread sets bits while the owner changes levels.
    std::atomic<unsigned int> m_properties{0};
    uint32_t m_id = 0;
    int m_detailLimit = 0;
    int m_limitKeyCount = 0;
    uint32_t m_maxFaces = 0;
    uint32_t m_minFaces = 0;
    uint32_t m_currentFaces = 0;
    uint32_t m_maxPoints = 0;
    uint32_t m_minPoints = 0;
    int m_currentPoints = 0;
    CMRArray<uint32_t> m_addedUV, m_addedVC, m_addedNR;
    int m_safePoints = 0;
    uint32_t m_limitAtomCount = 0;
    bool m_changesOpen = false;
    bool m_limitRebuild = false;
    uint32_t m_lastSeenValid = 0;
    uint32_t m_appliedAtoms = 0;
    int m_appliedKeys = 0;
    uint16_t m_currentSlot = 0;
    CMRArray<uint32_t> m_facesPerSlot;
    CMRArray<uint32_t> m_materialIds;
    CMRArray<uint32_t> m_uvChannelIds;
};

}  // namespace kelvane
