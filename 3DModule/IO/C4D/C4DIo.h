// C4DIo: the Ridiri 4D (".c4d") parser. Its reading and writing come with the bridge
// itself; until then it reads and writes nothing (the base answers).
#pragma once

#include "3DModule/Io3dmgr.h"

namespace kelvane {

class C4DIo : public C3DParser {
public:
    explicit C4DIo(CFileIo& owner) : C3DParser(owner) {}
    ~C4DIo() override = default;
};

}  // namespace kelvane
