// The JSON-lines log of `brivenna serve`: one object per line on a stream,
// written as things happen, so a test or a tool can follow the exchange.
//   {"listening":P}                          the receiver runs on port P
//   {"message":"EXCB"}                       a request arrived (its code)
//   {"materials":[g,...]}                    a scene of materials (record GUIDs)
//   {"nodes":[{"guid":g,"object":b},...]}   one node message, in its order
//   {"host":"..."}                           a host operation or event
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kelvane {

class C3DScene;
class StandInHost;

class HostLog {
public:
    explicit HostLog(std::FILE* out) : m_out(out) {}

    // Routes the host's lines and the receiver's trace into this log.
    void Attach(StandInHost& host);
    void Write(const std::string& json);
    // The error of the first line that failed to go out (a full disk, a
    // reader that has gone), 0 while every line did.
    int Failure();

    // Sinks for the host's lines and the receiver's trace.
    static void HostLine(const std::string& line, void* log);
    static void Trace(uint32_t type, uint32_t code, const C3DScene* scene, void* log);

private:
    std::FILE* m_out;
    std::mutex m_mutex;
    int m_failure = 0;
};

// The text as a JSON string, quotes included.
std::string jsonString(const std::string& text);

}  // namespace kelvane
