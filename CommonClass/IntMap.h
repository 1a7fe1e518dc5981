// CIntMap: int-to-int hash map for point and index renumbering; a base that
// shareable maps derive from.
#pragma once

#include "CommonClass/HashMap.h"

namespace kelvane {

class CIntMap : public CHashMap<int, int, int, CHashMethods<int> > {
public:
    ~CIntMap() override = default;
};

}  // namespace kelvane
