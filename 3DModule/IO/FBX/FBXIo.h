// CFBXIo: the FBX bridge (".fbx" and ".dxf") parser. Its reading and writing come with the bridge
// itself; until then it reads and writes nothing (the base answers).
#pragma once

#include "3DModule/Io3dmgr.h"

namespace kelvane {

class CFBXIo : public C3DParser {
public:
    explicit CFBXIo(CFileIo& owner) : C3DParser(owner) {}
    ~CFBXIo() override = default;
};

}  // namespace kelvane
