// CSkp: the SketchUp bridge (".skp") parser. Its reading and writing come with the bridge
// itself; until then it reads and writes nothing (the base answers).
#pragma once

#include "3DModule/Io3dmgr.h"

namespace kelvane {

class CSkp : public C3DParser {
public:
    explicit CSkp(CFileIo& owner) : C3DParser(owner) {}
    ~CSkp() override = default;
};

}  // namespace kelvane
