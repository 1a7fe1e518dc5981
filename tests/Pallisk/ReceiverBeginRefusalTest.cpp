// The receiver's begin answer with memory refused inside its handler: each
// refusal must end with the exchange open and the sender told so by a whole
// answer, or with the exchange not open and the sender told it was refused
// (or told nothing). The refusal falls on the listener thread only, so that
// the test's own sender is served throughout.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "Brivenna/StandInHost.h"
#include "HandlerBlockRefusal.h"
#include "ReceiverTestTools.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

using namespace receiver_testing;

// What a begin answer tells the sender.
struct BeginAnswer {
    bool answered = false;
    uint32_t mode = 0;
    uint32_t software = 0;
    unsigned major = 0;
    uint32_t collapse = 0;
    std::string texturePath;
    bool operator==(const BeginAnswer& other) const {
        return answered == other.answered && mode == other.mode && software == other.software &&
               major == other.major && collapse == other.collapse && texturePath == other.texturePath;
    }
};

void PrintTo(const BeginAnswer& answer, std::ostream* out) {
    if (!answer.answered) {
        *out << "no answer";
        return;
    }
    *out << "mode " << answer.mode << ", software " << answer.software << " " << answer.major << ", collapse "
         << answer.collapse << ", texture path \"" << answer.texturePath << "\"";
}

struct BeginRun {
    BeginAnswer answer;
    bool open = false;
    uint64_t blocks = 0;
};

// Sends the begin and the status query together and reads up to the status
// answer, keeping the begin's answer if one comes: the listener handles a
// connection's messages in order, so it comes first or not at all. (Asking
// for it alone waited out the sender's read limit, 5 s, for each refusal
// that left it out.) False when the status answer never came.
bool beginThenSync(Sender& sender, const CTandrel& request, bool& answered, CTandrel& answer) {
    sender.Send(kEXCB, request);
    sender.Send(kCKHX, CTandrel());
    for (int i = 0; i < 150; ++i) {
        uint32_t id = 0;
        CCustomData bag;
        if (!sender.socket.ReadCustomData(id, bag, CXSocket::kReadIfAvailable)) {
            if (sender.socket.GetLastError() == kSocketNoData)
                continue;
            return false;
        }
        if (id == kEXBA) {
            answered = true;
            answer.GetTandrel(bag);
        }
        if (id == kCKHA)
            return true;
    }
    return false;
}

// Asks a begin on a fresh connection with the handler's block of that number
// refused (0: none), then ends whatever exchange it opened.
BeginRun beginRefused(StandInHost& host, uint16_t port, uint64_t refused) {
    BeginRun run;
    Sender sender(port);
    CTandrel request = beginRequest(2);
    request.SetTexturePath("textures/here");
    HandlerRefusal::Arm(refused);
    CTandrel answer;
    // The status query ends the count: the begin's handler is over.
    EXPECT_TRUE(beginThenSync(sender, request, run.answer.answered, answer));
    HandlerRefusal::armed = false;
    XDeleteThreadException();
    run.blocks = HandlerRefusal::count;
    run.open = host.IsExchangeOpen();
    if (run.answer.answered) {
        unsigned minor = 0, sub = 0;
        run.answer.mode = uint32_t(answer.GetSynchroMode());
        run.answer.software = uint32_t(answer.GetSoftware(run.answer.major, minor, sub));
        run.answer.collapse = uint32_t(answer.GetCollapseMode());
        run.answer.texturePath = answer.GetTexturePath().GetString();
    }
    sender.Send(kEXCE, CTandrel());
    EXPECT_TRUE(sender.Sync());
    return run;
}

// An answer that lost its runtime block went out all the same: the sender
// read synchro mode 0 and took the exchange for refused, while the host held
// it open for that connection until another begin or the connection's end.
TEST_F(ReceiverTest, RefusedBeginAnswerOpensOnlyWhatItTellsWhole) {
    const InstalledHandlerRefusal installed;
    const BeginRun whole = beginRefused(host, port, 0);
    ASSERT_TRUE(whole.answer.answered);
    ASSERT_EQ(whole.answer.mode, 2u);
    ASSERT_TRUE(whole.open);
    ASSERT_EQ(whole.answer.texturePath, "textures/here");
    for (uint64_t refused = 1; refused <= whole.blocks; ++refused) {
        SCOPED_TRACE("block " + std::to_string(refused) + " of " + std::to_string(whole.blocks));
        const BeginRun run = beginRefused(host, port, refused);
        if (run.open) {
            EXPECT_EQ(run.answer, whole.answer) << "an open exchange told whole";
        } else {
            EXPECT_EQ(run.answer.mode & 0xFFFF, 0u)
                << "a closed exchange told refused, " << testing::PrintToString(run.answer);
        }
        EXPECT_FALSE(host.IsExchangeOpen()) << "the end closes it";
    }
}

}  // namespace
}  // namespace kelvane
