// Face views: in-place edits and queries of one face of a face list.
#include "3DModule/Face.h"

#include <algorithm>

#include "3DModule/3DPoint.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/PointList.h"

namespace kelvane {

// Edits and queries one face in place, through pointers into the face list's index pool and its
// property word. Calls that change the corner count go through the pool and then take m_indexes
// and m_count from it again, since the old pointer may no longer be good; the other edits write
// straight through the pointer. The point queries read corners as indexes into the context's
// source point list and pass over an index outside it. Without a property word the flags read as 0
// and setting them does nothing.
void CFace::SetFlags(unsigned int bits, bool on) {
    if (m_properties)
        *m_properties = on ? (*m_properties | bits) : (*m_properties & ~bits);
}

// When the pool returns no memory, m_count becomes 0, so a caller must compare it with the size it
// asked for before writing corners.
void CFace::Resize(unsigned int n) {
    if (!m_pool)
        return;
    m_indexes = m_pool->InitElementsSize(m_index, n, CFaceIndexPool::kSetCount);
    m_count = m_indexes ? static_cast<int>(n) : 0;
    if (n == 0)
        m_indexes = nullptr;
}

void CFace::SetTriangle(int a, int b, int c) {
    SetFlags(kFaceDegenerate, false);
    Resize(3);
    if (m_count == 3) {
        m_indexes[0] = a;
        m_indexes[1] = b;
        m_indexes[2] = c;
    }
}

void CFace::SetQuadrangle(int a, int b, int c, int d) {
    SetFlags(kFaceDegenerate, false);
    Resize(4);
    if (m_count == 4) {
        m_indexes[0] = a;
        m_indexes[1] = b;
        m_indexes[2] = c;
        m_indexes[3] = d;
    }
}

// Reverses the winding, and with it the first corner: 1,2,3 becomes 3,2,1.
void CFace::Flip() {
    if (m_indexes && m_count > 1)
        std::reverse(m_indexes, m_indexes + m_count);
}

void CFace::AddIndex(int v) {
    if (!m_pool || m_index >= m_pool->GetEntryCount())
        return;
    m_pool->AddElementInEntry(m_index, v, 1, false);
    m_indexes = m_pool->GetEntry(m_index, m_count);
    // Two indexes already make a usable face here (an edge in the making).
    SetFlags(kFaceDegenerate, m_count < 2);
}

bool CFace::RemoveIndex(int v) {
    if (!m_pool || !m_indexes)
        return false;
    // Searching from the end removes the last occurrence only: with corners 5,2,5,8, removing 5
    // takes position 2.
    for (int k = m_count - 1; k >= 0; --k) {
        if (m_indexes[k] != v)
            continue;
        int const before = m_count;
        m_pool->RemoveElementInEntry(m_index, static_cast<unsigned int>(k));
        m_indexes = m_pool->GetEntry(m_index, m_count);
        // The count before removal decides: a triangle left with two corners is marked degenerate,
        // a quadrangle left with three keeps its flags.
        if (before <= 3)
            SetFlags(kFaceDegenerate, true);
        return true;
    }
    return false;
}

int CFace::ReplaceIndex(int oldIndex, int newIndex) {
    if (oldIndex == newIndex)
        return 0;
    int replaced = 0;
    for (int k = 0; k < m_count; ++k) {
        if (m_indexes[k] == oldIndex) {
            m_indexes[k] = newIndex;
            ++replaced;
        }
    }
    return replaced == 0 ? 0 : (replaced == 1 ? 1 : 5);
}

int CFace::IsFacePoint(int v) const {
    for (int k = 0; k < m_count; ++k)
        if (m_indexes[k] == v)
            return k;
    return -1;
}

// Returns the position where the edge starts, or -1. The modulo closes the polygon: in 4,7,9 the
// edge 9 to 4 is found at 2, and 4 to 9 only when not oriented.
int CFace::IsFaceEdge(int a, int b, bool oriented) const {
    for (int j = 0; j < m_count; ++j) {
        int const p = m_indexes[j];
        int const q = m_indexes[(j + 1) % m_count];
        if ((p == a && q == b) || (!oriented && p == b && q == a))
            return j;
    }
    return -1;
}

bool CFace::CompareIndexes(CFace const& other, bool cyclic) const {
    if (m_count != other.m_count)
        return false;
    if (m_count == 0)
        return true;
    if (!cyclic)
        return std::equal(m_indexes, m_indexes + m_count, other.m_indexes);
    // Lines the faces up on this face's first corner: 1,2,3 against 3,1,2 gives start 1 and
    // matches. Opposite winding does not match.
    int const start = other.IsFacePoint(m_indexes[0]);
    if (start < 0)
        return false;
    for (int k = 0; k < m_count; ++k)
        if (m_indexes[k] != other.m_indexes[(start + k) % m_count])
            return false;
    return true;
}

namespace {

CPointList* contextPoints(CGeomInfo const* context) { return context ? context->GetSrcPointList(false) : nullptr; }

// The point at an index, null outside the list.
CPt* pointAt(CPointList const* points, int index) {
    return index >= 0 && index < points->GetCount() ? &points->GetPt(index) : nullptr;
}

}  // namespace

bool CFace::IsOnePointFlagSet(CGeomInfo const* context, unsigned int bits, bool state) const {
    CPointList const* points = contextPoints(context);
    if (!IsActive() || m_count == 0 || !points)
        return false;
    // With several bits, a point counts as set when it has at least one of them, and as clear only
    // when it has none.
    for (int k = 0; k < m_count; ++k) {
        CPt const* point = pointAt(points, m_indexes[k]);
        if (point && ((point->m_flags & bits) != 0) == state)
            return true;
    }
    return false;
}

int CFace::IsPointFlagSet(CGeomInfo const* context, unsigned int bits, bool state) const {
    CPointList const* points = contextPoints(context);
    if (!IsActive() || m_count == 0 || !points)
        return 0;
    int matching = 0;
    for (int k = 0; k < m_count; ++k) {
        CPt const* point = pointAt(points, m_indexes[k]);
        if (point && ((point->m_flags & bits) != 0) == state)
            ++matching;
    }
    // 2 means all corners match, 1 some, 0 none. A corner outside the point list never matches, so
    // it rules out 2.
    return matching == m_count ? 2 : (matching ? 1 : 0);
}

// Unlike the two queries above, this also works on inactive faces.
void CFace::SetPointFlag(CGeomInfo const* context, unsigned int bits, bool on) const {
    CPointList* points = contextPoints(context);
    if (!points)
        return;
    for (int k = 0; k < m_count; ++k)
        if (CPt* point = pointAt(points, m_indexes[k]))
            point->m_flags = on ? (point->m_flags | bits) : (point->m_flags & ~bits);
}

void CFace::GetCenter(CGeomInfo const* context, C4DPoint& output) const {
    CPointList const* points = contextPoints(context);
    // On these early returns output keeps the caller's value.
    if (m_count == 0 || !points)
        return;
    CPt const* first = pointAt(points, m_indexes[0]);
    if (!first)
        return;
    first->To4DPoint(output);
    C4DPoint scratch;
    for (int k = 1; k < m_count; ++k) {
        CPt const* point = pointAt(points, m_indexes[k]);
        if (!point)
            continue;
        point->To4DPoint(scratch);
        for (int c = 0; c < output.GetCount(); ++c) output[c] += scratch[c];
    }
    for (int c = 0; c < output.GetCount(); ++c) output[c] /= m_count;
}

}  // namespace kelvane
