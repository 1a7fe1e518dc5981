// Border disconnection: C3DGeomObject::DisconnectBorderFaces (in
// BorderDisconnect.cpp) duplicates every point around which a channel
// carries several values (UV seams, colour borders, normal breaks), one copy
// per value, so that each channel can then hold one value per point.
// CGroupMap records, per split point, the point and its copies.
#pragma once

#include "3DModule/SimpleCollection.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

// Elements gathered in numbered groups: a map from element to group and, per
// group, the list of its elements in the order they joined.
template <class ELEMENT, class GROUP>
class CGroupMap {
public:
    KELVANE_DECLARE_XALLOC

    CGroupMap() : m_groups(4) {}
    CGroupMap(CGroupMap const&) = delete;
    CGroupMap& operator=(CGroupMap const&) = delete;

    // Empties the map and the groups, with room for about n groups.
    void Reset(unsigned int n) {
        m_map.Free();
        m_map.InitHashTable(n);
        m_groups.Free();
    }
    // A new empty group; its number.
    unsigned int AddGroup() { return m_groups.AddEntry(false, 4); }
    // Maps the element to the group (made when missing) and appends it.
    void AddElementInGroup(unsigned int group, ELEMENT element) {
        while (m_groups.GetEntryCount() <= group)
            AddGroup();
        m_map.Insert(element, group);
        m_groups.AddElementInEntry(group, element, 4, false);
    }
    unsigned int GetGroupCount() const { return m_groups.GetEntryCount(); }
    // The group's elements and their number; null and 0 for an empty or
    // unknown group.
    ELEMENT* GetGroup(unsigned int group, int& count) const {
        count = 0;
        return group < m_groups.GetEntryCount() ? m_groups.GetEntry(group, count) : nullptr;
    }
    // The element's group; false when it has none.
    bool GetElementGroup(ELEMENT element, unsigned int& group) const { return m_map.Find(element, group); }
    // Fits the map and the groups to what they hold.
    void FreeExtra() {
        m_map.ReHash(true);
        m_groups.FreeExtra(false);
    }

private:
    CHashMap<ELEMENT, ELEMENT, unsigned int> m_map;
    CSimpleCollection<ELEMENT, GROUP> m_groups;
};

}  // namespace kelvane
