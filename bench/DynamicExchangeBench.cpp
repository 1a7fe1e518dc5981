// Exchange socket throughput: a scene holding one sphere mesh of 1,000,000
// triangles (with UVs) sent by a client and decoded by a server's listener
// thread over loopback, in this process. One iteration is one whole message:
// the scene archive written into memory, framed, sent, received, read into a
// new scene and handed to the receiver, which releases it. Throughput is the
// scene archive's bytes per second of wall time; the writing alone is timed
// too, for comparison. A short request and its answer, as the sync
// protocol trades them, are timed as a round trip of their own.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DynamicExchangeSocket.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace kelvane;

namespace {

// 2 x 500 x (999 + 1) triangles.
constexpr int kRings = 500;
constexpr int kSegments = 999;

C3DScene* MakeBigScene() {
    C3DScene* const scene = C3DScene::Create();
    C3DSceneNode* const sphere = CreateSphere(C3DTPoint<float>(0, 0, 0), 1, kRings, kSegments, true, 1, 1);
    sphere->SetName("sphere");
    scene->AddNode(nullptr, sphere, true);
    return scene;
}

uint64_t ArchiveSize(C3DScene& scene) {
    CCustomMemFile file(kMemGrowProportional, 1024);
    CXArchive archive(&file, CXArchive::store, 4096);
    scene.Serialize(archive);
    archive.Close();
    return static_cast<uint64_t>(file.GetLength());
}

// Counts the scenes that arrive; lets the socket delete them.
class CountingServer : public CDynServerSocket {
public:
    ~CountingServer() override { StopListening(true); }
    bool ReceiveScene(C3DScene*, const CCustomData*) const override {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_arrived;
        m_changed.notify_all();
        return false;
    }
    void WaitFor(uint64_t count) const {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_arrived >= count; });
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    mutable uint64_t m_arrived = 0;
};

uint16_t PortOf(int descriptor) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

void BM_SendAndReceiveScene(benchmark::State& state) {
    C3DScene* const scene = MakeBigScene();
    const uint64_t bytes = ArchiveSize(*scene);
    CountingServer server;
    CDynClientSocket client;
    if (!server.CreateServer(0, 1, true) || !client.CreateClient(PortOf(server.GetHandle()), false, "localhost")) {
        state.SkipWithError("no loopback connection");
        static_cast<CInstanciatedObject*>(scene)->Delete();
        return;
    }
    uint64_t sent = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        if (!client.SendScene(scene, false, nullptr)) {
            state.SkipWithError("send failed");
            break;
        }
        server.WaitFor(++sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["archive_MB"] = double(bytes) / 1e6;
    client.CloseSocket();
    static_cast<CInstanciatedObject*>(scene)->Delete();
}
BENCHMARK(BM_SendAndReceiveScene)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The scene archive written into a memory file alone.
void BM_WriteSceneArchive(benchmark::State& state) {
    C3DScene* const scene = MakeBigScene();
    uint64_t bytes = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        bytes = ArchiveSize(*scene);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    static_cast<CInstanciatedObject*>(scene)->Delete();
}
BENCHMARK(BM_WriteSceneArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

// The scene archive read back from memory alone.
void BM_ReadSceneArchive(benchmark::State& state) {
    C3DScene* const scene = MakeBigScene();
    CCustomMemFile file(kMemGrowProportional, 1024);
    {
        CXArchive archive(&file, CXArchive::store, 4096);
        scene->Serialize(archive);
        archive.Close();
    }
    static_cast<CInstanciatedObject*>(scene)->Delete();
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CCustomMemFile in(file.GetBuffer(), static_cast<uint64_t>(file.GetLength()), false, kMemGrowProportional);
        CXArchive archive(&in, CXArchive::load, 4096);
        C3DScene* const read = C3DScene::Create();
        read->Serialize(archive);
        static_cast<CInstanciatedObject*>(read)->Delete();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uint64_t(file.GetLength())));
}
BENCHMARK(BM_ReadSceneArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

// Answers every coded request with a small bag, as a sync host does.
class AnsweringServer : public CDynServerSocket {
public:
    ~AnsweringServer() override { StopListening(true); }
    bool ReceiveMessageData(const CXSocket& from, unsigned int code, const unsigned char*, unsigned long long,
                            const CCustomData*) override {
        CCustomData answer;
        answer.SetUInt(xFourCC("EXST"), 1);
        const_cast<CXSocket&>(from).SendCustomData(code + 1, answer);
        return true;
    }
};

// One short request out and its answer back: each is a frame of three
// small sends, so the time is the connection's latency, not its bandwidth.
void BM_RequestAnswerRoundTrip(benchmark::State& state) {
    AnsweringServer server;
    CDynClientSocket client;
    if (!server.CreateServer(0, 1, true) || !client.CreateClient(PortOf(server.GetHandle()), false, "localhost")) {
        state.SkipWithError("no loopback connection");
        return;
    }
    CCustomData request;
    request.SetUInt(xFourCC("DTTY"), 3);
    const unsigned int code = xFourCC("CKHX");
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        uint32_t id = 0;
        CCustomData answer;
        if (!client.SendMessageData(code, nullptr, 0, &request) ||
            !client.ReadCustomData(id, answer, CXSocket::kReadAtOnce) || id != code + 1) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    client.CloseSocket();
}
BENCHMARK(BM_RequestAnswerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(40);

}  // namespace
