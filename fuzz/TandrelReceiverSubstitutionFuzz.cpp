// Substitution files as a host names them: the input becomes the file, the
// receiver parses it for one sending application and section, and a few
// keys are looked up. Any bytes (encodings, byte-order marks, line ends,
// headers, arrows and bars in any place) must parse without a crash or leak.
#include <cstddef>
#include <cstdint>

#include "Brivenna/StandInHost.h"
#include "FuzzTools.h"

using namespace kelvane;

namespace {

// The receiver holds the substitution map; it is started again now and then
// so that the map of a long run stays small.
StandInHost& receiverHost() {
    static StandInHost* host = nullptr;
    static unsigned int inputs = 0;
    if (host && ++inputs % 256 == 0)
        host->CloseReceiver();
    if (!host)
        host = new StandInHost();
    // Port 0: any free port.
    host->InitReceiver(0);
    return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !fuzzing::ScratchFile::Write(data + 1, size - 1))
        return 0;
    StandInHost& host = receiverHost();
    const uint32_t software = 1 + data[0] % 4;
    const uint32_t type = 1 + (data[0] >> 2) % 4;
    host.ParseSubstitutionFile(CXTString<char>(fuzzing::ScratchFile::Path().c_str()),
                               CTandrel::SoftwareID(software), CTandrel::SubstitutionType(type));
    ReceiverCallbacks::ExchangeInfo info{};
    info.software = software;
    host.SendSyncEvent(ReceiverCallbacks::kSyncOpened, &info);
    for (const char* name : {"tree", "a", "tree01"}) {
        for (uint32_t keyType : {1u, 2u, 0xFFFFFFFFu}) {
            CTandrel record;
            record.SetRuntimeSubstitutionKey(CXTString<char>(name), CTandrel::SubstitutionType(keyType));
            CXTString<char> target;
            const CXArray<CXTString<char> >* alternatives = nullptr;
            host.IsSubstituted(record, target, alternatives);
        }
    }
    return 0;
}
