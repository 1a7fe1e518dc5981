// The channel set of a geometry object: CDependentChannels, an ordered,
// reference-counted array of the object's per-corner channels. This first
// cut is the empty container geometry objects and contexts hold; channels
// themselves, their lookups and the archive form come with the channels.
#pragma once

#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CChannel;

class KELVANE_API CDependentChannels : public CXArray<CChannel*, CChannel*>, public CInstanciatedObject {
public:
    CDependentChannels() = default;
    CDependentChannels(CDependentChannels const&) = delete;
    CDependentChannels& operator=(CDependentChannels const&) = delete;

    // A new empty set, one reference held by the caller.
    static CDependentChannels* Create() { return new CDependentChannels; }
};

}  // namespace kelvane
