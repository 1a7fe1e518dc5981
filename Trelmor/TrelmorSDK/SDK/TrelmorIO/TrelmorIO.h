// The format module's table, parser factory and outside-SDK probes. The
// module's two exported entry points (Module/TrelmorIOModule.cpp) forward
// here, so that tests can call the same code linked statically.
#pragma once

#include <cstdint>

#include "ToolsModule/XString.h"

namespace kelvane {

constexpr uint32_t kTrelmorIOVersion = 0x50000;

// Init3DParser: mode 0 appends the format rows to the CXArray<CFileExt> the
// argument points to; mode 1 creates the parser an InitParserInfo asks for
// (left null for an unknown class or when memory runs out, which the
// owner's code then says); other modes do nothing. Always true.
bool TrelmorIOEntry(int mode, void* argument);

// Whether a shared library of that name opens from the plug-ins folder or,
// failing that, from the default library paths.
bool CheckLibrary(CXTString<char> const& name);
// Whether a folder of that name lies in the plug-ins folder.
bool CheckFramework(CXTString<char> const& name);

}  // namespace kelvane
