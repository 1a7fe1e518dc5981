// Face views: CFace points into a face list's index pool and 'FCPR' record
// instead of copying them, so that code working on one face at a time reads
// and edits it in place. The index pointer lives until some entry of the pool
// grows, moves or is compacted; the view's own resizing refreshes it. And
// CCornersOfPoint, which finds the corners of a point in long faces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "3DModule/FaceList.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class C4DPoint;

class KELVANE_API CFace {
public:
    KELVANE_DECLARE_XALLOC

    unsigned int GetFlags() const { return m_properties ? *m_properties : 0; }
    void SetFlags(unsigned int bits, bool on);
    bool IsActive() const { return (GetFlags() & kFaceInactive) == 0; }

    bool IsTriangular() const { return m_count == 3; }
    void SetTriangle(int a, int b, int c);
    void SetQuadrangle(int a, int b, int c, int d);
    void Flip();
    void AddIndex(int v);
    bool RemoveIndex(int v);
    // 0 when nothing changed, 1 for one position replaced, 5 for several.
    int ReplaceIndex(int oldIndex, int newIndex);
    int IsFacePoint(int v) const;
    int IsFaceEdge(int a, int b, bool oriented) const;
    bool CompareIndexes(CFace const& other, bool cyclic) const;

    bool IsOnePointFlagSet(CGeomInfo const* context, unsigned int bits, bool state) const;
    int IsPointFlagSet(CGeomInfo const* context, unsigned int bits, bool state) const;
    void SetPointFlag(CGeomInfo const* context, unsigned int bits, bool on) const;
    void GetCenter(CGeomInfo const* context, C4DPoint& output) const;

    CFaceIndexPool* m_pool = nullptr;
    unsigned int m_index = 0;
    int m_count = 0;
    int* m_indexes = nullptr;
    CFaceList* m_list = nullptr;
    unsigned int* m_properties = nullptr;

protected:
    // Resizes the face through the pool and follows it.
    void Resize(unsigned int n);
};

// The view of a weight face list.
class KELVANE_API CWeightFace : public CFace {
public:
    CWeightFace() = default;
};

// The corners at which faces use a point, for walks that ask each point
// around a face where it sits in it: a scan per point costs a face of n
// corners n^2 (a 65,000-corner cylinder cap took seconds). A face of more
// than kLongFace corners sorts its (point, corner) pairs once, on the first
// question, and answers from them with the corners that still hold the
// point: right as long as no corner is given the point afterwards.
class CCornersOfPoint {
public:
    static constexpr int kLongFace = 32;

    // Calls visit(k) for every corner k of the face (its `count` corners)
    // that uses the point, in corner order.
    template <class VISIT>
    void ForEach(unsigned int face, int const* corners, int count, int point, VISIT visit) {
        if (count <= kLongFace) {
            for (int k = 0; k < count; ++k)
                if (corners[k] == point)
                    visit(k);
            return;
        }
        std::vector<std::pair<int, int> >& byPoint = m_faces[face];
        if (byPoint.empty()) {
            byPoint.reserve(static_cast<size_t>(count));
            for (int k = 0; k < count; ++k) byPoint.emplace_back(corners[k], k);
            std::sort(byPoint.begin(), byPoint.end());
        }
        for (auto at = std::lower_bound(byPoint.begin(), byPoint.end(), std::make_pair(point, 0));
             at != byPoint.end() && at->first == point; ++at)
            if (corners[at->second] == point)
                visit(at->second);
    }

private:
    std::unordered_map<unsigned int, std::vector<std::pair<int, int> > > m_faces;
};

}  // namespace kelvane
