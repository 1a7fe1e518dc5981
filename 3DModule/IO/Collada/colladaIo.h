// colladaIo: the Collada (".dae") parser. Its reading and writing come with the bridge
// itself; until then it reads and writes nothing (the base answers).
#pragma once

#include "3DModule/Io3dmgr.h"

namespace kelvane {

class colladaIo : public C3DParser {
public:
    explicit colladaIo(CFileIo& owner) : C3DParser(owner) {}
    ~colladaIo() override = default;
};

}  // namespace kelvane
