// The sender against real peers over loopback: a scripted host in this
// process (fixed answers, every request recorded) for the answers no
// well-behaved host gives, and `brivenna serve` as a second process, whose
// JSON-lines log shows what arrived, for whole exchanges, the launch from an
// install list and a host killed in the middle of a send.
#include "Pallisk/SenderCallbacks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "3DModule/3DCamera.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "Pallisk/MacUtility.h"
#include "RawSocketPeer.h"
#include "ScratchFolder.h"
#include "SenderThreadRefusal.h"
#include "WaitUntil.h"

extern char** environ;

namespace kelvane {
namespace {

using namespace socket_testing;

// A scene released through its reference count when the test leaves.
struct SceneRelease {
    void operator()(C3DScene* scene) const { static_cast<CInstanciatedObject*>(scene)->Delete(); }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneRelease>;

uint16_t freePort() {
    uint16_t port = 0;
    close(rawListener(port));
    return port;
}

// A sender on the process's one connection, pointed at the port.
struct TestSender {
    SenderCallbacks sender;
    explicit TestSender(uint16_t port) {
        sender.InitSender();
        sender.SetServerConfig(port, "127.0.0.1");
    }
    SenderError Error() const {
        unsigned int socketError = 0;
        return sender.GetError(socketError);
    }
};

CTandrel beginRecord(CTandrel::SoftwareID software = CTandrel::SoftwareDesign2) {
    CTandrel record;
    record.SetSoftware(software, 5, 1);
    record.SetCollapseMode(CTandrel::CollapseTakeHost, 0);
    record.SetDocumentGuid(777);
    return record;
}

// A host in this process whose answers are fixed per request code; it
// records every request.
class ScriptedHost : public CDynServerSocket {
public:
    struct Request {
        uint32_t code;
        CTandrel record;
    };

    // Answers status checks 'ready' unless silent.
    explicit ScriptedHost(bool silent = false) {
        if (!silent) {
            CTandrel ready;
            ready.SetExchangeStatus(CTandrel::ExchangeStatusReady);
            Answer(kSyncCheckHost, kSyncCheckHostAnswer, ready);
        }
        EXPECT_TRUE(CreateServer(0, 4, true));
    }
    ~ScriptedHost() override { StopListening(true); }

    uint16_t Port() const { return localPort(GetHandle()); }
    // The answer to a request code (set before the sender speaks).
    void Answer(uint32_t request, uint32_t answer, const CTandrel& record) { m_answers[request] = {answer, record}; }

    bool ReceiveMessageData(const CXSocket& from, unsigned int code, const unsigned char*, unsigned long long,
                            const CCustomData* bag) override {
        CTandrel record;
        if (bag)
            record.GetTandrel(*bag);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back({code, record});
        }
        const auto answer = m_answers.find(code);
        if (answer != m_answers.end()) {
            CCustomData reply;
            answer->second.second.SetTandrel(reply);
            const_cast<CXSocket&>(from).SendCustomData(answer->second.first, reply);
        }
        return true;
    }
    // The first request with the code, waiting a little for it.
    bool FindRequest(uint32_t code, CTandrel& record) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const Request& request : m_requests)
                if (request.code == code) {
                    record = request.record;
                    return true;
                }
            return false;
        });
    }

    // The requests with the code received so far, without waiting.
    std::vector<CTandrel> Received(uint32_t code) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<CTandrel> found;
        for (const Request& request : m_requests)
            if (request.code == code)
                found.push_back(request.record);
        return found;
    }

private:
    std::map<uint32_t, std::pair<uint32_t, CTandrel>> m_answers;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
};

CTandrel beginAnswer(uint32_t syncMode, uint32_t hostMajor = 2024) {
    CTandrel answer;
    answer.SetSynchroMode(CTandrel::SyncMode(syncMode));
    answer.SetSoftware(CTandrel::SoftwareHost, hostMajor, 1);
    return answer;
}

// ---- progress, settings and errors without a host --------------------------------------------------

struct Reported {
    std::vector<std::pair<uint32_t, unsigned int>> calls;
    bool cancel = false;
};

bool recordProgress(SenderCallbacks::ProgressEvent event, unsigned int percent, void* data) {
    Reported& reported = *static_cast<Reported*>(data);
    reported.calls.emplace_back(event, percent);
    return reported.cancel;
}

TEST(Sender, ProgressPercentFollowsEventAndValue) {
    SenderCallbacks sender;
    EXPECT_FALSE(sender.UpdateProgress(SenderCallbacks::kProgressNodes, 50)) << "no callback";
    Reported reported;
    sender.SetProgressCallback(&recordProgress, &reported);
    const struct {
        SenderCallbacks::ProgressEvent event;
        unsigned int value;
        unsigned int percent;
    } rows[] = {
        {SenderCallbacks::kProgressNodes, 50, 90},
        {SenderCallbacks::kProgressBegin, 50, 30},
        {SenderCallbacks::kProgressQuery, 0xFFFFFFFF, 30},  // the last percent again
        {SenderCallbacks::kProgressMaterials, 0, 60},
        {SenderCallbacks::kProgressQuery, 75, 55},
    };
    for (const auto& row : rows) {
        reported.calls.clear();
        EXPECT_FALSE(sender.UpdateProgress(row.event, row.value));
        ASSERT_EQ(reported.calls.size(), 1u);
        EXPECT_EQ(reported.calls[0], std::make_pair(uint32_t(row.event), row.percent)) << row.value;
    }
    reported.cancel = true;
    EXPECT_TRUE(sender.UpdateProgress(SenderCallbacks::kProgressNodes, 10));
    EXPECT_TRUE(sender.GetStateFlags() & SenderCallbacks::kStateCancelled);
    unsigned int socketError = 77;
    EXPECT_EQ(sender.GetError(socketError), kSenderCancelled);
    EXPECT_EQ(socketError, 77u);
}

TEST(Sender, SettingsAndErrorsWithoutAHost) {
    SenderCallbacks sender;
    unsigned int socketError = 0;
    EXPECT_EQ(sender.GetError(socketError), kSenderNoConnection);
    EXPECT_EQ(socketError, 3u);

    const uint16_t port = freePort();
    EXPECT_TRUE(sender.SetServerConfig(port, "127.0.0.1")) << "no connection yet: stored";
    ASSERT_TRUE(sender.InitSender());
    EXPECT_FALSE(sender.SetServerConfig(port, "127.0.0.1"));
    sender.SetServerConfig(port, "Localhost");
    EXPECT_FALSE(sender.SetServerConfig(port, "LOCALHOST")) << "the same host in other letters changes nothing";
    EXPECT_STREQ(sender.GetHost().GetString(), "Localhost");
    EXPECT_FALSE(sender.InitConnection(false)) << "nobody listens";
    EXPECT_EQ(sender.CheckExchangeStatus(false, false, nullptr), kSenderNoConnection);

    // Outside an exchange every exchange step refuses.
    CGuidActionArrayBase actions;
    EXPECT_FALSE(sender.QueryGuids(actions));
    EXPECT_FALSE(sender.DeleteNodes(CXArray<unsigned long long>()));
    EXPECT_EQ(sender.GetGuidCheckMode(CTandrel::DataTypeNode, 5, false, nullptr), 0u);
    EXPECT_TRUE(sender.EndExchange());
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* group = new C3DSceneNode(new C3DGroup);
    scene->AddNode(nullptr, group, true);
    EXPECT_EQ(sender.PrepareScene(scene), 0u) << "own software is not 1";
    EXPECT_EQ(scene->GetChildNode(nullptr), group);
    static_cast<CInstanciatedObject*>(scene)->Delete();
    SenderCallbacks::CloseSender();
    EXPECT_EQ(sender.GetError(socketError), kSenderNoConnection);
}

// ---- status, begin and refusals against a scripted host -------------------------------------------

TEST(Sender, StatusMapsTheHostsAnswer) {
    const struct {
        int status;  // -1: no 'EXST'
        SenderError result;
    } rows[] = {{1, kSenderOk}, {-1, kSenderOk}, {3, kSenderHostBusy}, {2, kSenderHostNotReady}, {7, kSenderHostNotReady}};
    for (const auto& row : rows) {
        ScriptedHost host;
        CTandrel answer;
        // An answer needs one key to be sent at all.
        answer.SetQueryResult(CTandrel::QueryAccepted);
        if (row.status >= 0)
            answer.SetExchangeStatus(CTandrel::ExchangeStatus(row.status));
        host.Answer(kSyncCheckHost, kSyncCheckHostAnswer, answer);
        TestSender test(host.Port());
        EXPECT_EQ(test.sender.CheckExchangeStatus(false, false, nullptr), row.result) << row.status;
    }
}

struct NestedCheck {
    SenderCallbacks* sender = nullptr;
    SenderError nested = kSenderOk;
    int polls = 0;
};

bool checkAgainWhileWaiting(SenderCallbacks::ProgressEvent event, unsigned int percent, void* data) {
    NestedCheck& state = *static_cast<NestedCheck*>(data);
    if (event != SenderCallbacks::kProgressCancelPoll || percent != 0xFFFFFFFF)
        return false;
    state.nested = state.sender->CheckExchangeStatus(false, false, nullptr);
    return ++state.polls >= 2;
}

TEST(Sender, NestedStatusCheckIsRefusedAndTheCallbackEndsTheWait) {
    ScriptedHost silent(true);
    TestSender test(silent.Port());
    NestedCheck state{&test.sender};
    test.sender.SetProgressCallback(&checkAgainWhileWaiting, &state);
    EXPECT_EQ(test.sender.CheckExchangeStatus(false, false, nullptr), kSenderCancelled);
    EXPECT_EQ(state.nested, kSenderCheckRunning);
    EXPECT_EQ(state.polls, 2);
    CTandrel request;
    EXPECT_TRUE(silent.FindRequest(kSyncCheckHost, request));
}

TEST(Sender, OldHostIsRefusedAndToldSoAtTheEnd) {
    ScriptedHost host;
    host.Answer(kSyncBeginExchange, kSyncBeginExchangeAnswer, beginAnswer(2, 2019));
    TestSender test(host.Port());
    CTandrel record = beginRecord();
    EXPECT_FALSE(test.sender.BeginExchange(record, false));
    EXPECT_EQ(test.Error(), kSenderHostTooOld);
    unsigned int major = 0, minor = 0, sub = 0;
    EXPECT_EQ(test.sender.GetReceiverSoftware(major, minor, sub), CTandrel::SoftwareHost);
    EXPECT_EQ(major, 2019u);
    EXPECT_EQ(test.sender.GetStateFlags(), uint32_t(SenderCallbacks::kStateExchangeOpen));
    EXPECT_TRUE(test.sender.EndExchange());
    CTandrel end;
    ASSERT_TRUE(host.FindRequest(kSyncEndExchange, end));
    EXPECT_EQ(end.GetExchangeError(), CTandrel::ExchangeErrorRefused);
    CTandrel begin;
    ASSERT_TRUE(host.FindRequest(kSyncBeginExchange, begin));
    EXPECT_EQ(begin.GetDataType(), CTandrel::DataTypeBeginExchange);
}

TEST(Sender, RefusalsGiveTheirCodes) {
    CTandrel refusedWord = beginAnswer(0x50000);
    CTandrel refusedMode = beginAnswer(0x10000);
    CTandrel noMode = beginAnswer(0);
    CTandrel refusedError = beginAnswer(2);
    refusedError.SetExchangeError(CTandrel::ExchangeErrorRefused);
    CTandrel cancelledError = beginAnswer(2);
    cancelledError.SetExchangeError(CTandrel::ExchangeErrorCancelled);
    const struct {
        const char* what;
        const CTandrel& answer;
        SenderError error;
    } rows[] = {
        {"reason in the upper half", refusedWord, kSenderRefused},
        {"version refusal word", refusedMode, kSenderRefused},
        {"mode 0", noMode, kSenderRefused},
        {"'EXRO' 2", refusedError, kSenderRefused},
        {"'EXRO' 1", cancelledError, kSenderCancelled},
    };
    for (const auto& row : rows) {
        ScriptedHost host;
        host.Answer(kSyncBeginExchange, kSyncBeginExchangeAnswer, row.answer);
        TestSender test(host.Port());
        CTandrel record = beginRecord();
        EXPECT_FALSE(test.sender.BeginExchange(record, false)) << row.what;
        EXPECT_EQ(test.Error(), row.error) << row.what;
        CXArray<unsigned long long> guids;
        guids.Add(1);
        EXPECT_FALSE(test.sender.DeleteNodes(guids)) << row.what;
    }
}

// A GUID-action query whose array could not be written into the request
// (its memory refused) went out without it: the host read it as "the sender
// holds nothing" and, mirroring the sender, destroyed every item it held.
// Each refusal now either fails the query or sends the whole array.
// The GUID-action array of one item about to be sent: node 42.
CGuidActionArrayBase nodeFortyTwo() {
    CGuidActionArrayBase actions;
    CTandrel item;
    item.SetDataType(CTandrel::DataTypeNode);
    item.SetObjectGuid(42);
    actions.Add(CGuidActionBase(item));
    return actions;
}

TEST(Sender, RefusedGuidQueryIsNeverSentWithoutItsArray) {
    // The host's verdict on node 42: nothing to do.
    CGuidActionArrayBase held = nodeFortyTwo();
    held[0].m_action = CGuidActionBase::ActionNothing;
    CTandrel verdicts;
    verdicts.SetQueryResult(CTandrel::QueryAccepted);
    verdicts.SetQueryGuids(held);
    for (uint64_t refused = 1;; ++refused) {
        SCOPED_TRACE("block " + std::to_string(refused));
        ScriptedHost host;
        host.Answer(kSyncBeginExchange, kSyncBeginExchangeAnswer, beginAnswer(2));
        host.Answer(kSyncGuidActionQuery, kSyncGuidActionAnswer, verdicts);
        TestSender test(host.Port());
        CTandrel record = beginRecord();
        ASSERT_TRUE(test.sender.BeginExchange(record, false));
        CGuidActionArrayBase actions = nodeFortyTwo();
        bool queried = false;
        uint64_t const asked = runRefusingBlock(refused, [&] { queried = test.sender.QueryGuids(actions); });
        // The end of the exchange follows the query on the one connection:
        // once it is in, so is any query sent.
        EXPECT_TRUE(test.sender.EndExchange());
        CTandrel end;
        ASSERT_TRUE(host.FindRequest(kSyncEndExchange, end));
        for (const CTandrel& query : host.Received(kSyncGuidActionQuery)) {
            CGuidActionArrayBase sent;
            bool unreadable = false;
            EXPECT_EQ(query.GetQueryGuids(sent, &unreadable), 1u);
            EXPECT_FALSE(unreadable);
        }
        if (asked < refused) {
            EXPECT_TRUE(queried);
            EXPECT_EQ(host.Received(kSyncGuidActionQuery).size(), 1u);
            break;
        }
    }
}

// An accepted GUID-action answer always carries the host's verdicts, one per
// item asked. One that came without them, or with a list that cannot be
// read as verdicts, was taken for "the host holds none of them": the query
// succeeded and every item was then sent again in full, as new.
TEST(Sender, AcceptedGuidAnswerWithoutItsVerdictsFails) {
    CTandrel withoutArray;
    withoutArray.SetQueryResult(CTandrel::QueryAccepted);
    CTandrel withGuidList = withoutArray;
    CXArray<unsigned long long> guids;
    guids.Add(42);
    withGuidList.SetGuids(guids);
    const struct {
        const char* what;
        const CTandrel& answer;
    } rows[] = {
        {"no array", withoutArray},
        {"a GUID list in its place", withGuidList},
    };
    for (const auto& row : rows) {
        ScriptedHost host;
        host.Answer(kSyncBeginExchange, kSyncBeginExchangeAnswer, beginAnswer(2));
        host.Answer(kSyncGuidActionQuery, kSyncGuidActionAnswer, row.answer);
        TestSender test(host.Port());
        CTandrel record = beginRecord();
        ASSERT_TRUE(test.sender.BeginExchange(record, false)) << row.what;
        CGuidActionArrayBase actions = nodeFortyTwo();
        EXPECT_FALSE(test.sender.QueryGuids(actions)) << row.what;
        EXPECT_EQ(test.sender.GetStateFlags() & SenderCallbacks::kStateVerdicts, 0u) << row.what;
        EXPECT_TRUE(test.sender.EndExchange()) << row.what;
    }
}

// ---- preparing a scene ---------------------------------------------------------------------------

void setRecord(C3DSceneNode* node, unsigned long long guid, unsigned long long parent, unsigned int guidFlags = 0,
               CTandrel::NodeType type = CTandrel::NodeTypeOrdinary) {
    CTandrel record;
    record.SetDataType(CTandrel::DataTypeNode);
    record.SetObjectGuid(guid);
    record.SetParentGuid(parent, parent == 0);
    record.SetNodeType(type);
    record.SetModifiedTime(1000);
    if (guidFlags)
        record.SetGuidFlags(guidFlags);
    ExchangerCallbacks::SetTandrel(node, record);
}

unsigned long long guidOf(const C3DSceneNode* node) {
    CTandrel record;
    ExchangerCallbacks::GetTandrel(node, record);
    return record.GetObjectGuid();
}

void setMatrix(C3DSceneNode* node, const C4x4TMatrix<float>& matrix) {
    static_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
    node->KeyframesChanged(kKeyMatrix);
}

TEST(Sender, PrepareSceneFoldsAFlaggedGroupIntoItsOnlyChild) {
    ScriptedHost host;
    host.Answer(kSyncBeginExchange, kSyncBeginExchangeAnswer, beginAnswer(2));
    TestSender test(host.Port());
    CTandrel record = beginRecord(CTandrel::SoftwareDesign1);
    ASSERT_TRUE(test.sender.BeginExchange(record, false));

    // root: folded (flagged, one child), kept (not flagged, one child), empty (flagged, no child)
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* folded = new C3DSceneNode(new C3DGroup);
    folded->SetName("folded");
    setRecord(folded, 10, 1, 1);
    C4x4TMatrix<float> groupMatrix;
    groupMatrix.SetTranslation(5, 6, 7);
    setMatrix(folded, groupMatrix);
    scene->AddNode(nullptr, folded, true);
    C3DSceneNode* child = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 0, 0);
    child->SetName("child");
    setRecord(child, 11, 10);
    C4x4TMatrix<float> childMatrix;
    childMatrix.PostScale(2, 3, 4);
    childMatrix.SetTranslation(1, 0, 0);
    setMatrix(child, childMatrix);
    scene->AddNode(folded, child, true);
    C3DSceneNode* kept = new C3DSceneNode(new C3DGroup);
    setRecord(kept, 20, 1);
    scene->AddNode(nullptr, kept, true);
    scene->AddNode(kept, CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 0, 0), true);
    C3DSceneNode* empty = new C3DSceneNode(new C3DGroup);
    setRecord(empty, 30, 1, 1);
    scene->AddNode(nullptr, empty, true);

    EXPECT_EQ(test.sender.PrepareScene(scene), 2u);
    std::vector<C3DSceneNode*> top;
    for (C3DSceneNode* node = scene->GetChildNode(nullptr); node; node = C3DScene::GetRightNode(node))
        top.push_back(node);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0], child) << "the child takes the group's place, first under its parent";
    EXPECT_EQ(top[1], kept);
    CTandrel childRecord;
    ExchangerCallbacks::GetTandrel(child, childRecord);
    EXPECT_EQ(childRecord.GetObjectGuid(), 10u);
    EXPECT_EQ(childRecord.GetParentGuid(), 1u);
    EXPECT_STREQ(child->GetName().GetString(), "folded");
    C4x4TMatrix<float> local;
    child->GetObjectLocalTM(0, local);
    const C4x4TMatrix<float> product = groupMatrix * childMatrix;
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(local[i], product[i]) << i;
    static_cast<CInstanciatedObject*>(scene)->Delete();
    test.sender.EndExchange();
}

// A scripted host that takes node lists without reading their nodes: it
// keeps each list's size and node count.
class NodeListCountingHost : public ScriptedHost {
public:
    struct List {
        uint64_t bytes;
        uint32_t nodes;
    };
    bool ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                     const DataBlockArray& blocks) override {
        if (type != kDynMessageNodes)
            return ScriptedHost::ReceiveData(from, type, data, size, blocks);
        List list{0, 0};
        if (blocks.GetSize() && blocks[0].size >= sizeof list.nodes) {
            list.bytes = blocks[0].size;
            std::memcpy(&list.nodes, blocks[0].data, sizeof list.nodes);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists.push_back(list);
        return true;
    }
    std::vector<List> Lists() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists;
    }

private:
    std::mutex m_mutex;
    std::vector<List> m_lists;
};

// Nodes whose objects together outgrow the largest frame a peer accepts,
// while half of them fit: the batch goes in parts instead of failing whole.
// The nodes hold one curve, written once per node (only the first owns it);
// a first list of one node tells its size.
TEST(Sender, NodeBatchLargerThanOneFrameGoesInParts) {
#if defined(__SANITIZE_ADDRESS__)
    // Passing the frame limit means encoding over a gigabyte: in the
    // unoptimised sanitizer build that is most of a minute and 2 GB of memory
    // for what the release pass already shows.
    GTEST_SKIP() << "gigabyte-sized frame; run in the release build";
#endif
    NodeListCountingHost host;
    host.Answer(kSyncBeginExchange, kSyncBeginExchangeAnswer, beginAnswer(1));
    TestSender test(host.Port());
    CTandrel record;
    record.SetSoftware(CTandrel::SoftwareDesign2, 5, 1);
    ASSERT_TRUE(test.sender.BeginExchange(record, false));
    const ScenePtr scene(C3DScene::Create());
    C3DCurve* curve = new C3DCurve;
    C3DPointList* points = new C3DPointList;
    points->SetSize(4000000, false, -1);
    for (int i = 0; i < 4000000; ++i)
        (*points)[i] = C3DTPoint<float>(float(i), 1, 2);
    curve->SetPointList(points, true);
    C3DSceneNode* owner = new C3DSceneNode(curve);
    setRecord(owner, 100, 0);
    scene->AddNode(nullptr, owner, true);
    CXArray<C3DSceneNode*> one;
    one.Add(owner);
    ASSERT_TRUE(test.sender.SendNodes(one));
    ASSERT_TRUE(waitUntil([&] { return host.Lists().size() == 1; }));
    const uint64_t nodeBytes = host.Lists()[0].bytes;
    ASSERT_EQ(host.Lists()[0].nodes, 1u);
    ASSERT_LT(nodeBytes, kMaxMessagePayload / 8);

    const uint32_t count = uint32_t(kMaxMessagePayload / nodeBytes) + 2;
    CXArray<C3DSceneNode*> nodes;
    std::vector<C3DSceneNode*> borrowers;
    for (uint32_t i = 0; i < count; ++i) {
        C3DSceneNode* node = new C3DSceneNode(nullptr);
        node->SetObject(curve, false);
        borrowers.push_back(node);
        setRecord(node, 200 + i, 0);
        scene->AddNode(nullptr, node, true);
        nodes.Add(node);
    }
    EXPECT_TRUE(test.sender.SendNodes(nodes));
    EXPECT_TRUE(waitUntil([&] { return host.Lists().size() >= 3; }));
    const std::vector<NodeListCountingHost::List> lists = host.Lists();
    ASSERT_GE(lists.size(), 3u);
    uint32_t sent = 0;
    for (size_t i = 1; i < lists.size(); ++i) {
        EXPECT_LE(lists[i].bytes, kMaxMessagePayload);
        sent += lists[i].nodes;
    }
    EXPECT_EQ(sent, count);
    test.sender.EndExchange();
    for (C3DSceneNode* node : borrowers)
        node->SetObject(nullptr, false);
}

// ---- brivenna serve as the host process ----------------------------------------------------------

#ifdef BRIVENNA_PROGRAM

// `brivenna serve` on a port, its stdout in a file.
class HostProcess {
public:
    HostProcess(uint16_t port, const std::string& log) : m_log(log), m_errors(log + ".err") {
        const std::string portText = std::to_string(port);
        char* const argv[] = {const_cast<char*>(BRIVENNA_PROGRAM), const_cast<char*>("serve"),
                              const_cast<char*>("--port"), const_cast<char*>(portText.c_str()), nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, m_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(posix_spawn(&m_pid, BRIVENNA_PROGRAM, &files, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&files);
    }
    ~HostProcess() { Stop(); }
    // Ends the host with SIGTERM; its exit status (-1 when it was not running).
    int Stop() {
        int status = -1;
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        return status;
    }
    // What the host wrote on stderr (sanitizer reports in that build).
    std::string Errors() const { return readBytes(m_errors); }
    bool Listening() const {
        return waitUntil([&] { return Index("{\"listening\"") >= 0; });
    }
    // The JSON lines so far.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(readBytes(m_log));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '{')
                lines.push_back(line);
        return lines;
    }
    // The first line from `from` on that starts with the text; -1 when none.
    int Index(const std::string& start, int from = 0) const {
        const std::vector<std::string> lines = Lines();
        for (int i = from; i < int(lines.size()); ++i)
            if (lines[size_t(i)].compare(0, start.size(), start) == 0)
                return i;
        return -1;
    }
    pid_t Pid() const { return m_pid; }

private:
    std::string m_log;
    std::string m_errors;
    pid_t m_pid = -1;
};

// root
// +- walls (group, 10)
// |  +- wallA (cube, 11)
// |  +- wallB (wallA's cube shared, 12)
// +- viewGroup (group, 20)
// |  +- view (the user's view camera, 21)
// +- floor (cube, 30)
// materials 501 and 502
C3DScene* makeSyncScene() {
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* walls = new C3DSceneNode(new C3DGroup);
    setRecord(walls, 10, 0);
    scene->AddNode(nullptr, walls, true);
    C3DSceneNode* wallA = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 1, 0);
    setRecord(wallA, 11, 10);
    scene->AddNode(walls, wallA, true);
    C3DSceneNode* wallB = C3DScene::CreateInstance(wallA);
    setRecord(wallB, 12, 10);
    scene->AddNode(walls, wallB, true);
    C3DSceneNode* viewGroup = new C3DSceneNode(new C3DGroup);
    setRecord(viewGroup, 20, 0);
    scene->AddNode(nullptr, viewGroup, true);
    C3DSceneNode* view = new C3DSceneNode(new C3DCamera);
    setRecord(view, 21, 20, 0, CTandrel::NodeTypeView);
    scene->AddNode(viewGroup, view, true);
    C3DSceneNode* floor = CreateCube(C3DTPoint<float>(0, 0, -1), 4, 4, 0.1, false, 2, 0);
    floor->SetName("floor");
    setRecord(floor, 30, 0);
    scene->AddNode(nullptr, floor, true);
    for (unsigned int id : {1u, 2u}) {
        CTandrel record;
        record.SetObjectGuid(500 + id);
        record.SetModifiedTime(1000);
        ExchangerCallbacks::SetTandrel(scene->CreateNewMaterial(id), record);
    }
    return scene;
}

C3DSceneNode* nodeWithGuid(const C3DScene& scene, unsigned long long guid) {
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    while (C3DSceneNode* node = scene.GetNextNode(cursor))
        if (guidOf(node) == guid)
            return node;
    return nullptr;
}

// One verdict request per node (its checksum set, as the plug-in does) and material.
void collectActions(const C3DScene& scene, CGuidActionArrayBase& actions) {
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    while (C3DSceneNode* node = scene.GetNextNode(cursor)) {
        CTandrel record;
        ExchangerCallbacks::GetTandrel(node, record);
        if (node->GetBaseObject())
            record.SetChecksum(node->GetBaseObject());
        ExchangerCallbacks::SetTandrel(node, record);
        ExchangerCallbacks::GetTandrel(node, record);
        actions.Add(CGuidActionBase(record));
    }
    for (unsigned int position = scene.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* material = scene.GetNextMaterial(position);
        if (!material)
            continue;
        CTandrel record;
        ExchangerCallbacks::GetTandrel(material, record);
        actions.Add(CGuidActionBase(record));
    }
}

// The log line of the scene's materials, in the order of its table.
std::string materialsLine(const C3DScene& scene) {
    std::string line = "{\"materials\":[";
    for (unsigned int position = scene.GetFirstMaterial(); position != kHashNoPosition;) {
        if (C3DMaterial* material = scene.GetNextMaterial(position)) {
            CTandrel record;
            ExchangerCallbacks::GetTandrel(material, record);
            line += (line.back() == '[' ? "" : ",") + std::to_string(record.GetObjectGuid());
        }
    }
    return line + "]}";
}

// A `brivenna serve` on a free port, its log in a scratch folder.
struct ServedHost {
    ScratchFolder scratch;
    const uint16_t port = freePort();
    HostProcess host{port, scratch / "host.log"};
};

// Opens an exchange, asks for verdicts, sends the scene and ends.
void sendScene(SenderCallbacks& sender, const C3DScene& scene, bool withDeletionsAndLayers) {
    CTandrel record = beginRecord();
    ASSERT_TRUE(sender.BeginExchange(record, false));
    EXPECT_EQ(sender.GetSynchroMode(), uint32_t(CTandrel::SyncGroupQuery));
    CXArray<unsigned long long> groups;
    groups.Add(10);
    groups.Add(20);
    EXPECT_TRUE(sender.QueryGroups(groups, CXArray<unsigned long long>(), CGuidHashSet()));
    CGuidActionArrayBase actions;
    collectActions(scene, actions);
    ASSERT_TRUE(sender.QueryGuids(actions));
    ASSERT_TRUE(sender.SendScene(&scene));
    if (withDeletionsAndLayers) {
        CXArray<unsigned long long> gone;
        gone.Add(900);
        EXPECT_TRUE(sender.DeleteNodes(gone));
        EXPECT_TRUE(sender.DeleteNodes(CXArray<unsigned long long>())) << "nothing to send";
        CXArray<CTandrel::Layers> layers;
        layers.Add(CTandrel::Layers(CXTString<char>("walls"), true));
        layers.Add(CTandrel::Layers(CXTString<char>("floor"), false));
        EXPECT_TRUE(sender.SendLayers(layers));
    }
    EXPECT_TRUE(sender.EndExchange());
}

TEST(SenderWithHostProcess, FullExchangeThenOnlyWhatChanged) {
    ServedHost served;
    HostProcess& host = served.host;
    ASSERT_TRUE(host.Listening());
    TestSender test(served.port);
    const ScenePtr scene(makeSyncScene());
    {
        // The floor asks the host for half its faces.
        C3DSceneNode* const floor = nodeWithGuid(*scene, 30);
        ASSERT_NE(floor, nullptr);
        CTandrel record;
        ExchangerCallbacks::GetTandrel(floor, record);
        record.SetOptimisationMethod(CTandrel::OptimizationRatio, 0.5);
        ExchangerCallbacks::SetTandrel(floor, record);
    }

    sendScene(test.sender, *scene, true);
    ASSERT_TRUE(waitUntil([&] { return host.Index("{\"host\":\"OnSyncEvent 19") >= 0; }));
    const std::vector<std::string> expected = {
        "{\"message\":\"EXCB\"}",
        "{\"message\":\"QYGP\"}",
        "{\"message\":\"EXCQ\"}",
        materialsLine(*scene),
        // The user's view branch first, then the rest, in one list since the
        // host collapses; the shared cube goes once.
        "{\"nodes\":[{\"guid\":20,\"object\":true},{\"guid\":21,\"object\":true},{\"guid\":10,\"object\":true},"
        "{\"guid\":11,\"object\":true},{\"guid\":12,\"object\":false},{\"guid\":30,\"object\":true}]}",
        "{\"message\":\"NSDL\"}",
        "{\"message\":\"LYRS\"}",
        "{\"host\":\"SetLayers 2\"}",
        "{\"message\":\"EXCE\"}",
    };
    int at = 0;
    for (const std::string& line : expected) {
        const int found = host.Index(line, at);
        EXPECT_GE(found, at) << line;
        at = std::max(at, found + 1);
    }
    EXPECT_GE(host.Index("{\"host\":\"OnBeginExchange"), 0);
    const int firstEnd = host.Index("{\"message\":\"EXCE\"}");
    // The host takes in what it did not hold: every material and node is
    // created, the floor is reduced, and the meshes get their geometry.
    for (const char* line : {"CreateMaterial 501", "CreateMaterial 502", "CreateNode 10", "CreateNode 11", "CreateNode 12",
                             "CreateNode 20", "CreateNode 21", "CreateNode 30", "SetNodeGeometry 30"}) {
        const int found = host.Index("{\"host\":\"" + std::string(line) + "\"}");
        EXPECT_TRUE(found >= 0 && found < firstEnd) << line;
    }
    // Event 17 gives the faces and points the reduction removed.
    const std::string reducedPrefix = "{\"host\":\"OnSyncEvent 17 ";
    const int reduced = host.Index(reducedPrefix);
    ASSERT_TRUE(reduced >= 0 && reduced < firstEnd);
    EXPECT_GT(std::stoi(host.Lines()[size_t(reduced)].substr(reducedPrefix.size())), 0);

    // Unchanged: no node goes. Renamed (a newer record, same geometry): without its object.
    C3DSceneNode* floor = nodeWithGuid(*scene, 30);
    ASSERT_NE(floor, nullptr);
    floor->SetName("floor renamed");
    CTandrel floorRecord;
    ExchangerCallbacks::GetTandrel(floor, floorRecord);
    floorRecord.SetModifiedTime(2000);
    ExchangerCallbacks::SetTandrel(floor, floorRecord);
    sendScene(test.sender, *scene, false);
    ASSERT_TRUE(waitUntil([&] { return host.Index("{\"message\":\"EXCE\"}", firstEnd + 1) >= 0; }));
    const std::vector<std::string> lines = host.Lines();
    std::vector<std::string> nodeLines;
    for (size_t i = size_t(firstEnd) + 1; i < lines.size(); ++i)
        if (lines[i].compare(0, 8, "{\"nodes\"") == 0)
            nodeLines.push_back(lines[i]);
    EXPECT_EQ(nodeLines, std::vector<std::string>{"{\"nodes\":[{\"guid\":30,\"object\":false}]}"});
    EXPECT_GT(host.Index("{\"host\":\"UpdateNode 30\"}", firstEnd + 1), firstEnd);
    EXPECT_GT(host.Index("{\"host\":\"ReuseMaterial 501\"}", firstEnd + 1), firstEnd);

    const int status = host.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(host.Errors(), "");
}

// A node that loses its object and later gets an equal one back: the
// exchange without it leaves the host no checksum of the old object, so the
// one that brings it back hands its geometry over again.
TEST(SenderWithHostProcess, ObjectPutBackAfterAnExchangeWithoutItIsSentAgain) {
    ServedHost served;
    HostProcess& host = served.host;
    ASSERT_TRUE(host.Listening());
    TestSender test(served.port);
    const ScenePtr scene(C3DScene::Create());
    C3DSceneNode* const box = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 1, 0);
    setRecord(box, 40, 0);
    scene->AddNode(nullptr, box, true);
    C3DBaseObject* const cube = box->GetBaseObject();
    const auto newerRecord = [&](unsigned long long time) {
        CTandrel record;
        ExchangerCallbacks::GetTandrel(box, record);
        record.SetModifiedTime(time);
        ExchangerCallbacks::SetTandrel(box, record);
    };
    const auto exchange = [&](int ends) {
        sendScene(test.sender, *scene, false);
        ASSERT_TRUE(waitUntil([&] {
            const std::vector<std::string> lines = host.Lines();
            return std::count(lines.begin(), lines.end(), "{\"message\":\"EXCE\"}") == ends;
        }));
    };

    exchange(1);
    box->SetObject(nullptr, false);
    newerRecord(2000);
    exchange(2);
    box->SetObject(cube, false);
    newerRecord(3000);
    exchange(3);

    const std::vector<std::string> lines = host.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "{\"host\":\"SetNodeGeometry 40\"}"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "{\"nodes\":[{\"guid\":40,\"object\":true}]}"), 2);
    const int status = host.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The log is JSON, so UTF-8, whatever bytes a peer puts in a message code:
// a byte outside a well-formed sequence is written as the character of its
// value, a well-formed sequence as it is.
TEST(SenderWithHostProcess, LogLinesStayUtf8WhateverTheCode) {
    ServedHost served;
    HostProcess& host = served.host;
    ASSERT_TRUE(host.Listening());
    struct Row {
        Bytes code;  // as it goes on the wire, lowest byte first
        std::string line;
    };
    const Row rows[] = {
        {{0xE9, 'A', 'B', 0xFF}, "{\"message\":\"\\u00ffBA\\u00e9\"}"},
        {{'B', 'A', 0xA9, 0xC3}, "{\"message\":\"\xC3\xA9" "AB\"}"},
        {{0x80, 'x', 0x9F, 0xED}, "{\"message\":\"\\u00ed\\u009fx\\u0080\"}"},
    };
    const int peer = rawConnect(served.port);
    ASSERT_GE(peer, 0);
    for (const Row& row : rows)
        rawWrite(peer, frame(1, {row.code}));
    Bytes status;
    put32(status, kSyncCheckHost);
    rawWrite(peer, frame(1, {status}));
    ASSERT_TRUE(waitUntil([&] { return host.Index("{\"host\":\"QueryExchangeStatus\"}") >= 0; }));
    close(peer);
    for (const Row& row : rows)
        EXPECT_GE(host.Index(row.line), 0) << row.line;
}

// Copies the built host into an install folder named by an install list
// in a scratch data folder (no desktop entry anywhere).
struct InstalledHost {
    ScratchFolder scratch;
    std::string program;
    std::string oldDataHome, oldDataDirs;

    // program: the host's bytes ("" copies the built brivenna); version: the list's release year.
    InstalledHost(const std::string& bytes, int version) {
        const std::string folder = scratch / "Corvast Apps/Brivenna";
        std::filesystem::create_directories(folder);
        program = folder + "/" + CMacUtility::kBundleName;
        if (bytes.empty())
            std::filesystem::copy_file(BRIVENNA_PROGRAM, program);
        else
            writeBytes(program, bytes);
        chmod(program.c_str(), 0755);
        std::filesystem::create_directories(scratch / "Corvast/SkelvarEngineLauncher");
        writeBytes(scratch / "Corvast/SkelvarEngineLauncher/LauncherInstalled.dat",
                   "[\n {\n  \"InstallLocation\": \"" + folder + "\",\n  \"AppName\": \"tarnip\",\n" +
                       "  \"AppVersion\": \"tarnip_" + std::to_string(version) + ".0.1\"\n }\n]\n");
        remember("XDG_DATA_HOME", oldDataHome);
        remember("XDG_DATA_DIRS", oldDataDirs);
        setenv("XDG_DATA_HOME", scratch.path().c_str(), 1);
        setenv("XDG_DATA_DIRS", (scratch / "none").c_str(), 1);
    }
    ~InstalledHost() {
        // A host this test started does not outlive it.
        if (const pid_t running = RunningPid())
            kill(running, SIGKILL);
        restore("XDG_DATA_HOME", oldDataHome);
        restore("XDG_DATA_DIRS", oldDataDirs);
    }
    static void remember(const char* name, std::string& value) {
        const char* old = std::getenv(name);
        value = old ? std::string(1, '=') + old : std::string();
    }
    static void restore(const char* name, const std::string& value) {
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str() + 1, 1);
    }
    // The process running the installed host; 0 when none.
    pid_t RunningPid() const {
        char resolved[PATH_MAX];
        if (!realpath(program.c_str(), resolved))
            return 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
            if (!error && exe == resolved)
                return pid_t(std::atoi(entry.path().filename().c_str()));
        }
        return 0;
    }
};

bool stopAtThirdLaunchWait(SenderCallbacks::ProgressEvent event, unsigned int, void* data) {
    return event == SenderCallbacks::kProgressLaunchWait && ++*static_cast<int*>(data) == 3;
}

TEST(SenderWithHostProcess, LaunchFailuresGiveTheirCodes) {
    const struct {
        const char* what;
        std::string bytes;
        int version;
        SenderError result;
    } rows[] = {
        {"release 2019 is not the host", "", 2019, kSenderNotInstalled},
        {"not a program", std::string("\x7f" "ELF garbage", 12), 2020, kSenderLaunchFailed},
        {"never listens, the callback stops the wait", "#!/bin/true\n", 2020, kSenderLaunchTimeOut},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        InstalledHost installed(row.bytes, row.version);
        TestSender test(freePort());
        int waits = 0;
        test.sender.SetProgressCallback(&stopAtThirdLaunchWait, &waits);
        EXPECT_EQ(test.sender.LaunchReceiver(), row.result);
        EXPECT_EQ(waits, row.result == kSenderLaunchTimeOut ? 3 : 0);
    }
}

bool stopAtHundredthLaunchWait(SenderCallbacks::ProgressEvent event, unsigned int, void* data) {
    return event == SenderCallbacks::kProgressLaunchWait && ++*static_cast<int*>(data) == 100;
}

// The sender connects to the port its host text names: the host it starts
// must listen there, not on the configured port.
TEST(SenderWithHostProcess, LaunchedHostListensOnThePortOfTheHostText) {
    InstalledHost installed("", 2020);
    const uint16_t named = freePort();
    uint16_t configured = freePort();
    while (configured == named)
        configured = freePort();
    TestSender test(configured);
    test.sender.SetServerConfig(configured, ("127.0.0.1:" + std::to_string(named)).c_str());
    int waits = 0;
    test.sender.SetProgressCallback(&stopAtHundredthLaunchWait, &waits);
    EXPECT_EQ(test.sender.LaunchReceiver(), kSenderOk);
    EXPECT_LT(waits, 100);
}

TEST(SenderWithHostProcess, LaunchesTheInstalledHostAndSurvivesItsDeath) {
    InstalledHost installed("", 2020);
    CXTString<char> found;
    ASSERT_TRUE(SenderCallbacks::IsReceiverSetup(found));
    EXPECT_STREQ(found.GetString(), installed.program.c_str());
    ASSERT_FALSE(SenderCallbacks::IsReceiverRunning(found));

    TestSender test(freePort());
    CTandrel record = beginRecord();
    ASSERT_TRUE(test.sender.BeginExchange(record, true)) << test.Error();
    EXPECT_TRUE(SenderCallbacks::IsReceiverRunning(found));
    const pid_t host = installed.RunningPid();
    ASSERT_GT(host, 0);

    // Killed mid-send: every later send fails with 4, and the process lives on.
    const ScenePtr scene(makeSyncScene());
    ASSERT_TRUE(test.sender.SendScene(scene.get()));
    ASSERT_EQ(kill(host, SIGKILL), 0);
    // The kernel tears the host down after kill returns: on a busy machine the
    // first sends still land in its socket buffer, so wait for the failure.
    EXPECT_TRUE(waitUntil([&] { return !test.sender.SendScene(scene.get()); }));
    EXPECT_EQ(test.Error(), kSenderNoConnection);
    // The launcher reaps it: no zombie stays behind.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(host)); }));
    test.sender.EndExchange();
}

#endif  // BRIVENNA_PROGRAM

}  // namespace
}  // namespace kelvane
