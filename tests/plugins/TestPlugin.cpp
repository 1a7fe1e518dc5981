// A format module for the plug-in loader's tests. One source, built once per
// case (TEST_PLUGIN_CASE):
//   1 good: version 0x50000; 3D rows 'TSTA' (.tsta|.tshared), 'TSTB'
//     (.tshared), 'TSTN' (.tnone, whose entry makes no parser) and one bitmap
//     row 'TBMP' that a 3D load must leave out; registers an exit callback of
//     its own, run before modules are freed, that writes a log line
//   2 wrong version (0x40000)
//   3 no Init3DParser export
//   4 bitmap rows only
//   5 no rows at all
#include <cstdint>

#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileIo.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/PluginLoader.h"

using namespace kelvane;

#if TEST_PLUGIN_CASE != 3
namespace {

class TestParser : public CFileParser {
public:
    using CFileParser::CFileParser;
};

void addRow(CFileExtArray& rows, const char* description, const char* extensions, uint32_t fileClass,
            uint32_t properties) {
    CFileExt row;
    row.description = description;
    row.extensions = extensions;
    row.fileClass = fileClass;
    row.properties = properties;
    row.loader = kParserPlugin;
    row.saver = kParserPlugin;
    rows.Add(row);
}

#if TEST_PLUGIN_CASE == 1
// Lives in the module: calling it after the module is unloaded would crash.
void moduleExitCallback() {
    WriteToLogFile("good module exit callback\n");
}
#endif

}  // namespace
#endif

extern "C" __attribute__((visibility("default"))) uint32_t KelvaneGetPluginVersion() {
    return TEST_PLUGIN_CASE == 2 ? 0x40000 : kKelvanePluginVersion;
}

#if TEST_PLUGIN_CASE != 3
extern "C" __attribute__((visibility("default"))) bool Init3DParser(uint32_t command, void* argument) {
    if (command == kPluginGetRows) {
        CFileExtArray& rows = *static_cast<CFileExtArray*>(argument);
        if (TEST_PLUGIN_CASE == 1 || TEST_PLUGIN_CASE == 2) {
            addRow(rows, "Test A files", ".tsta|.tshared", xFourCC("TSTA"), 0x4013);
            addRow(rows, "Test B files", ".tshared", xFourCC("TSTB"), 0x4013);
            addRow(rows, "Test N files", ".tnone", xFourCC("TSTN"), 0x4013);
        }
        if (TEST_PLUGIN_CASE == 1 || TEST_PLUGIN_CASE == 4)
            addRow(rows, "Test bitmaps", ".tbmp", xFourCC("TBMP"), 0x1013);
#if TEST_PLUGIN_CASE == 1
        AddApplicationExitCallback(moduleExitCallback, kExitBeforeModulesFreed);
#endif
        return true;
    }
    if (command == kPluginCreateParser) {
        InitParserInfo& request = *static_cast<InitParserInfo*>(argument);
        if (request.fileClass == xFourCC("TSTN"))
            return true;  // agrees, but makes nothing
        request.parser = new TestParser(*request.owner);
        return true;
    }
    return true;
}
#endif
