// Several senders on one receiver at once, and peers that speak in small
// pieces: senders syncing their own scenes at the same time, connections
// held idle, a sender killed in the middle of a message, a sender writing a
// byte at a time, and a whole exchange under a stream of signals. Every node
// the host ends up with is the one its own sender sent, no wait is without
// end, and the host goes on serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pallisk/SenderCallbacks.h"
#include "ReceiverTestTools.h"
#include "WaitUntil.h"

namespace kelvane {
namespace {

using namespace receiver_testing;

constexpr int kNodesPerSender = 6;

// Sender k's node i: its GUID, its place along X and its mesh of
// 2 (10k + i + 1) faces tell it from every other sender's nodes.
unsigned long long nodeGuid(int sender, int node) {
    return 1000ull * unsigned(sender + 1) + unsigned(node) + 1;
}
int faceCount(int sender, int node) {
    return 2 * (10 * sender + node + 1);
}
std::string nodeName(int sender, int node, int round) {
    return "s" + std::to_string(sender) + " n" + std::to_string(node) + " r" + std::to_string(round);
}

// Sender k's scene of one round, each node's record newer than the round before.
C3DScene* senderScene(int sender, int round) {
    C3DScene* scene = C3DScene::Create();
    for (int i = 0; i < kNodesPerSender; ++i) {
        CTandrel record = nodeRecord(nodeGuid(sender, i));
        record.SetModifiedTime(1000 + round);
        C3DObject* mesh = mesh_testing::MakeObject(mesh_testing::Square(1, 10 * sender + i + 1));
        addNode(*scene, nullptr, record, mesh, float(100 * sender + i + 1))->SetName(nodeName(sender, i, round).c_str());
    }
    return scene;
}

// What the host holds of sender k's node i, as one line to compare.
std::string heldNode(const StandInHost& host, int sender, int node) {
    if (!host.HasItem(kNode, nodeGuid(sender, node)))
        return "absent";
    const StandInHost::Item item = host.GetItem(kNode, nodeGuid(sender, node));
    return "'" + item.name + "' time " + std::to_string(item.record.GetModifiedTime()) + " x " +
           std::to_string(item.world[0]) + " faces " + std::to_string(item.faceCount);
}
std::string sentNode(int sender, int node, int round) {
    return "'" + nodeName(sender, node, round) + "' time " + std::to_string(1000 + round) + " x " +
           std::to_string(float(100 * sender + node + 1)) + " faces " + std::to_string(faceCount(sender, node));
}

// The frames of a sender's begin request, and of sender k's node list of the round.
bool sendBegin(CDynClientSocket& client) {
    CCustomData bag;
    beginRequest(2).SetTandrel(bag);
    return client.SendMessageData(kEXCB, nullptr, 0, &bag);
}
bool sendSceneNodes(CDynClientSocket& client, int sender, int round) {
    return sendNodeList(client, senderScene(sender, round));
}

// One whole exchange of sender k: begin, its node list, end, and a status
// round trip that shows every message was handled. Whether the host answered.
bool syncRound(Sender& sender, int k, int round) {
    if (begin(sender, beginRequest(2)) < 0)
        return false;
    sendNodeList(sender, senderScene(k, round));
    sender.Send(kEXCE, CTandrel());
    return sender.Sync();
}

// Senders syncing at the same time interrupt each other's exchanges (a new
// begin ends the running one, and only the holder's nodes are merged), so
// some rounds are lost; but every node the host holds is one its own sender
// sent, whole and from one round, and once the senders take turns each
// scene arrives complete. Connections held idle take no part.
TEST_F(ReceiverTest, SendersSyncingAtOnceNeverMixTheirScenes) {
    struct Row {
        int senders;
        int idle;
    };
    constexpr int kRounds = 30;
    // Each row's rounds are newer than the rows' before.
    int firstRound = 0;
    for (const Row row : {Row{2, 2}, Row{4, 0}}) {
        SCOPED_TRACE(std::to_string(row.senders) + " senders, " + std::to_string(row.idle) + " idle connections");
        std::vector<int> idle;
        for (int i = 0; i < row.idle; ++i)
            idle.push_back(rawConnect(port));
        std::vector<std::unique_ptr<Sender>> senders;
        for (int k = 0; k < row.senders; ++k)
            senders.push_back(std::make_unique<Sender>(port));

        std::vector<std::thread> threads;
        std::atomic<int> unanswered{0};
        for (int k = 0; k < row.senders; ++k)
            threads.emplace_back([&, k] {
                for (int round = firstRound; round < firstRound + kRounds; ++round)
                    unanswered += syncRound(*senders[size_t(k)], k, round) ? 0 : 1;
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(unanswered, 0);
        for (int k = 0; k < row.senders; ++k)
            for (int i = 0; i < kNodesPerSender; ++i) {
                const std::string held = heldNode(host, k, i);
                if (held == "absent")
                    continue;
                bool fromOneRound = false;
                for (int round = 0; round < firstRound + kRounds && !fromOneRound; ++round)
                    fromOneRound = held == sentNode(k, i, round);
                EXPECT_TRUE(fromOneRound) << held;
            }

        // In turn, every scene arrives whole.
        for (int k = 0; k < row.senders; ++k) {
            ASSERT_TRUE(syncRound(*senders[size_t(k)], k, firstRound + kRounds));
            for (int i = 0; i < kNodesPerSender; ++i)
                EXPECT_EQ(heldNode(host, k, i), sentNode(k, i, firstRound + kRounds));
        }
        for (int descriptor : idle)
            close(descriptor);
        firstRound += kRounds + 1;
    }
}

// A sender that dies inside a message (killed, or its connection closed or
// reset) costs only that message: the exchange it held is taken over by the
// next sender, whose scene arrives whole, and none of the cut message's
// nodes reaches the host.
TEST_F(ReceiverTest, SenderDyingInsideAMessageLeavesTheOthersServed) {
    const Bytes begun = SentBytes<CDynClientSocket>(sendBegin);
    const Bytes nodes =
        SentBytes<CDynClientSocket>([](CDynClientSocket& client) { return sendSceneNodes(client, 0, 0); });
    ASSERT_GT(nodes.size(), 200u);
    const Bytes cut = begun + Bytes(nodes.begin(), nodes.begin() + long(nodes.size() / 2));

    enum class Death { killed, closed, reset };
    for (const Death death : {Death::killed, Death::closed, Death::reset}) {
        SCOPED_TRACE(death == Death::killed ? "killed" : death == Death::closed ? "closed" : "reset");
        Sender other(port);
        ASSERT_TRUE(other.Sync());
        const int dying = rawConnect(port);
        ASSERT_GE(dying, 0);
        if (death == Death::killed) {
            // A process writing its message a byte at a time, killed half-way.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (const uint8_t byte : cut) {
                    if (send(dying, &byte, 1, MSG_NOSIGNAL) != 1)
                        _exit(1);
                    const timespec gap{0, 200000};
                    nanosleep(&gap, nullptr);
                }
                pause();
                _exit(0);
            }
            close(dying);
            ASSERT_TRUE(host.WaitForLine("OnSyncEvent 3"));
            xThreadSleepCurrentThread(100);
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
        } else {
            rawWrite(dying, cut);
            ASSERT_TRUE(host.WaitForLine("OnSyncEvent 3"));
            if (death == Death::reset) {
                const linger abort{1, 0};
                setsockopt(dying, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            close(dying);
        }
        ASSERT_TRUE(syncRound(other, 1, 1));
        for (int i = 0; i < kNodesPerSender; ++i) {
            EXPECT_EQ(heldNode(host, 0, i), "absent");
            EXPECT_EQ(heldNode(host, 1, i), sentNode(1, i, 1));
        }
        host.ClearLog();
    }
}

// The exchange holder's last messages may be read only after its connection
// has gone with a reset (a sender closing with an answer left unread, or
// killed): they are still the holder's, so its nodes are merged and its end
// closes the exchange.
TEST_F(ReceiverTest, HoldersMessagesReadAfterItsResetStillCount) {
    Sender holder(port);
    ASSERT_EQ(begin(holder, beginRequest(2)), 2);
    // Another peer keeps the listener inside one of its messages meanwhile.
    const Bytes held = frame(99, {Bytes(64, 0)});
    const int busy = rawConnect(port);
    ASSERT_GE(busy, 0);
    rawWrite(busy, Bytes(held.begin(), held.begin() + 20));
    xThreadSleepCurrentThread(100);
    ASSERT_TRUE(sendSceneNodes(holder.socket, 0, 0));
    holder.Send(kEXCE, CTandrel());
    const linger reset{1, 0};
    setsockopt(holder.socket.GetHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    holder.socket.CloseSocket();
    xThreadSleepCurrentThread(100);
    rawWrite(busy, Bytes(held.begin() + 20, held.end()));

    EXPECT_TRUE(host.WaitForLine("OnSyncEvent 19"));
    // Once a later message is answered, the end has been handled whole.
    Sender next(port);
    ASSERT_TRUE(next.Sync());
    EXPECT_FALSE(host.IsExchangeOpen());
    for (int i = 0; i < kNodesPerSender; ++i)
        EXPECT_EQ(heldNode(host, 0, i), sentNode(0, i, 0));
    close(busy);
}

// A sender writing its whole exchange a byte at a time, with a pause after
// each, is read whole, while another sender's status checks are answered
// between its messages.
TEST_F(ReceiverTest, ExchangeWrittenAByteAtATimeArrivesWhole) {
    const Bytes exchange = SentBytes<CDynClientSocket>([](CDynClientSocket& client) {
        return sendBegin(client) && sendSceneNodes(client, 0, 0) && client.SendMessageData(kEXCE, nullptr, 0, nullptr);
    });
    Sender slow(port);
    ASSERT_TRUE(slow.Sync());
    std::thread trickle([&] {
        for (const uint8_t byte : exchange) {
            ASSERT_EQ(send(slow.socket.GetHandle(), &byte, 1, MSG_NOSIGNAL), 1);
            usleep(50);
        }
    });
    Sender other(port);
    for (int round = 0; round < 3; ++round)
        EXPECT_TRUE(other.Sync());
    trickle.join();
    ASSERT_TRUE(slow.Sync());
    for (int i = 0; i < kNodesPerSender; ++i)
        EXPECT_EQ(heldNode(host, 0, i), sentNode(0, i, 0));
    EXPECT_GE(host.IndexOf("OnSyncEvent 19 received=[1001,1002,1003,1004,1005,1006] "
                           "changed=[1001,1002,1003,1004,1005,1006]"), 0);
}

// Gives the connections the host accepts from now on small send buffers
// (they take them from the listening socket), so that a large answer fills
// them many times over.
void shrinkHostSendBuffers(uint16_t port) {
    for (int descriptor = 3; descriptor < 1024; ++descriptor) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (localPort(descriptor) == port &&
            getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            const int small = 4096;
            setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
    }
}

// The host's answer to a sender that reads slowly outgrows the connection's
// buffers: its writes wait again and again, and the sender still reads it
// whole.
TEST_F(ReceiverTest, LargeAnswerToASlowReaderArrivesWhole) {
    constexpr unsigned long long kHeld = 20000;
    for (unsigned long long guid = 1; guid <= kHeld; ++guid)
        host.AddNode(guid, 0);
    shrinkHostSendBuffers(port);
    // A small receive buffer, set before the connection is made.
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    CDynClientSocket reader;
    ASSERT_TRUE(reader.Attach(descriptor, true, true));
    CCustomData bag;
    beginRequest(2).SetTandrel(bag);
    ASSERT_TRUE(reader.SendMessageData(kEXCB, nullptr, 0, &bag));
    CTandrel query;
    query.SetDataType(kNode);
    bag.RemoveAll();
    query.SetTandrel(bag);
    ASSERT_TRUE(reader.SendMessageData(kQGID, nullptr, 0, &bag));

    // Nothing is read until the host has filled the connection; then the
    // reader's pace is a short pause before every read.
    xThreadSleepCurrentThread(200);
    reader.SetUserCancelCallback([](void*) {
        usleep(200);
        return false;
    });
    uint32_t id = 0;
    CCustomData answerBag;
    for (int i = 0; i < 300 && id != kQGIA; ++i) {
        answerBag.RemoveAll();
        if (!reader.ReadCustomData(id, answerBag, CXSocket::kReadIfAvailable) && reader.GetLastError() != kSocketNoData)
            break;
    }
    ASSERT_EQ(id, kQGIA) << "error " << reader.GetLastError();
    CTandrel answer;
    answer.GetTandrel(answerBag);
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 1u);
    CXArray<unsigned long long> guids;
    answer.GetGuids(guids);
    EXPECT_EQ(guids.GetSize(), int(kHeld));
    Sender other(port);
    EXPECT_TRUE(other.Sync());
}

// ---- a whole exchange under signals ----

// A handler installed without SA_RESTART for the time of a test, and a timer
// raising the signal every 200 us: every wait of the sender and of the
// receiver's listener is interrupted again and again.
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction quiet = {};
        quiet.sa_handler = [](int) { ++s_caught; };
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = 0;
        sigaction(SIGALRM, &quiet, &m_before);
        const itimerval every{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~SignalStorm() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &m_before, nullptr);
    }
    static int Caught() { return s_caught; }

private:
    struct sigaction m_before = {};
    static inline std::atomic<int> s_caught{0};
};

TEST_F(ReceiverTest, ExchangeUnderASignalStormArrivesWhole) {
    SenderCallbacks sender;
    sender.InitSender();
    sender.SetServerConfig(port, "127.0.0.1");
    const int caughtBefore = SignalStorm::Caught();
    constexpr int kRounds = 60;
    bool synced = true;
    {
        // The sender runs on its own thread; this one takes no signal, so
        // they land on the sender and on the receiver's listener.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        SignalStorm storm;
        std::thread syncing([&] {
            pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
            for (int round = 0; round < kRounds && synced; ++round) {
                C3DScene* scene = senderScene(0, round);
                CTandrel record = beginRequest(2);
                synced = sender.BeginExchange(record, false) && sender.SendScene(scene) && sender.EndExchange();
                static_cast<CInstanciatedObject*>(scene)->Delete();
            }
        });
        syncing.join();
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    }
    unsigned int socketError = 0;
    EXPECT_TRUE(synced) << "sender error " << sender.GetError(socketError) << ", socket error " << socketError;
    EXPECT_GT(SignalStorm::Caught() - caughtBefore, 0);
    ASSERT_TRUE(host.WaitForLine("OnSyncEvent 19"));
    ASSERT_TRUE(waitUntil([&] { return Count("OnSyncEvent 19") == kRounds; }));
    for (int i = 0; i < kNodesPerSender; ++i)
        EXPECT_EQ(heldNode(host, 0, i), sentNode(0, i, kRounds - 1));
}

}  // namespace
}  // namespace kelvane
