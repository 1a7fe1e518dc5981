// Dummy objects: C3DDummy, the object of kind kObjectDummy that only marks
// a place in the scene. Its type code (a four-character code saying what
// the place stands for) lives in the property bag under 'DYTY'.
#pragma once

#include <cstdint>

#include "3DModule/3DBaseObject.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

// Type codes of a dummy; other four-character codes are kept as given.
enum DummyType : uint32_t {
    kDummyVoid = xFourCC("VOID"),  // no type stored
};

// Property-bag key of the dummy's type code.
constexpr uint32_t kDummyTypeKey = xFourCC("DYTY");

class KELVANE_API C3DDummy : public C3DBaseObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DDummy)
public:
    C3DDummy();

    // Stores the code under 'DYTY'.
    void SetType(DummyType type);
    // The stored code, kDummyVoid when none is stored.
    DummyType GetType() const;

    // The base checksum plus the type code, so that a change of type shows.
    unsigned int GetChecksum(unsigned int flags) const override;
};

}  // namespace kelvane
