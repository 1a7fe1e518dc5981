// HostLog: the JSON lines of `brivenna serve`.
#include "Brivenna/HostLog.h"

#include <cerrno>

#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DynamicExchangeSocket.h"
#include "Brivenna/StandInHost.h"
#include "Pallisk/DataExchanger.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Splits the code into four chars, high byte first: 0x41424344 gives "ABCD". The result has four
// chars even when some bytes are zero, so callers must go by its size and not by a closing NUL.
std::string codeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += char((code >> shift) & 0xFF);
    return text;
}

std::string materialsJson(const C3DScene& scene) {
    std::string json = "{\"materials\":[";
    bool first = true;
    // The loop has no step of its own: GetNextMaterial moves position on, which is why a null
    // material can be skipped with continue. The skip leaves first alone, so no stray comma
    // appears.
    for (unsigned int position = scene.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* material = scene.GetNextMaterial(position);
        if (!material)
            continue;
        CTandrel record;
        ExchangerCallbacks::GetTandrel(material, record);
        json += (first ? "" : ",") + std::to_string(record.GetObjectGuid());
        first = false;
    }
    return json + "]}";
}

std::string nodesJson(const C3DScene& scene) {
    std::string json = "{\"nodes\":[";
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    bool first = true;
    // Here a null node ends the walk, unlike the material loop, where only the position does.
    while (C3DSceneNode* node = scene.GetNextNode(cursor)) {
        CTandrel record;
        ExchangerCallbacks::GetTandrel(node, record);
        // The std::string wrapper is needed because two plain char pointers cannot be joined with
        // +.
        json += std::string(first ? "" : ",") + "{\"guid\":" + std::to_string(record.GetObjectGuid()) +
                ",\"object\":" + (node->GetBaseObject() ? "true" : "false") + "}";
        first = false;
    }
    return json + "]}";
}

}  // namespace

std::string jsonString(const std::string& text) {
    // JSON text is UTF-8: a byte that is not part of a well-formed sequence
    // (a peer's message code can hold any) is written as the character of
    // its value.
    std::string json = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        // The string's closing NUL ends a sequence cut short.
        uint32_t codePoint = 0;
        // Only bytes from 0x80 up are tried as a sequence; a result of 0 sends the byte on to be
        // escaped alone.
        const size_t sequence =
            c >= 0x80 ? size_t(xDecodeUTF8(reinterpret_cast<const unsigned char*>(text.c_str()) + at, codePoint)) : 0;
        if (sequence > 0) {
            json.append(text, at, sequence);
            at += sequence;
            continue;
        }
        if (c == '"' || c == '\\') {
            json += '\\';
            json += char(c);
        } else if (c < 0x20 || c >= 0x80) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += char(c);
        }
        ++at;
    }
    return json + "\"";
}

void HostLog::Attach(StandInHost& host) {
    // The static callbacks get this back as their void pointer, so the log must outlive the host's
    // use of them.
    host.SetLineSink(&HostLog::HostLine, this);
    host.SetReceiveTrace(&HostLog::Trace, this);
}

void HostLog::Write(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared so that an old errno is not recorded as this write's failure.
    errno = 0;
    bool const written = std::fputs(json.c_str(), m_out) != EOF && std::fputc('\n', m_out) != EOF &&
                         std::fflush(m_out) == 0;
    // The first failure is kept and later ones do not replace it; EIO stands in when errno was
    // left at 0, so a failure is never stored as 0.
    if (!written && m_failure == 0)
        m_failure = errno != 0 ? errno : EIO;
}

int HostLog::Failure() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

void HostLog::HostLine(const std::string& line, void* log) {
    static_cast<HostLog*>(log)->Write("{\"host\":" + jsonString(line) + "}");
}

void HostLog::Trace(uint32_t type, uint32_t code, const C3DScene* scene, void* log) {
    HostLog& self = *static_cast<HostLog*>(log);
    // A data message is logged by its code even if a scene comes with it. Other types without a
    // scene write nothing.
    if (type == kDynMessageData)
        self.Write("{\"message\":" + jsonString(codeText(code)) + "}");
    else if (type == kDynMessageScene && scene)
        self.Write(materialsJson(*scene));
    else if (scene)
        self.Write(nodesJson(*scene));
}

}  // namespace kelvane
