// MsgScripts and the pre-connect script.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include "client/core/session/auth_configurs.h"
#include "common/settings.h"

namespace corvan::client {

bool serverScriptsAllowed() {
    try {
        const auto value = common::Settings::loadDefault().get("client", "allow_server_scripts");
        if (!value) return true;
        std::string v(value->view());
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return !(v == "0" || v == "no" || v == "false" || v == "off");
    } catch (const std::exception&) {
        return true;
    }
}

void AuthConfigurs::runPreconnectScript() {
    parts_.scripts->runPreconnectScript(scriptSettings(), parts_.context ? parts_.context->guiMode : true);
}

bool AuthConfigurs::handleScripts(myTcpSocket& socket, const MessageHeader& header) {
    const int length = payloadLength(header);
    std::vector<std::uint8_t> payload;
    int error = -1;
    const bool sizeOk = length >= 0 && static_cast<std::size_t>(length) <= kMaxPayload;
    if (zoneUserId() < kScriptMinUserId) {
        // Not for this user: read and dropped unanswered, so that the stream
        // stays in step.
        if (sizeOk && length > 0) readPayload(socket, length, payload, error);
        return true;
    }
    const SessionInfo none;
    const SessionInfo& session = parts_.context ? parts_.context->sessionInfo : none;
    try {
        if (length == 0) {
            sendSuccessAck(socket, session, kInfoScript);
            return true;
        }
        if (!sizeOk || !readPayload(socket, length, payload, error)) {
            logLine(QStringLiteral("Receive script message error[%1].").arg(error), Qt::red, false);
            return false;
        }
        sendSuccessAck(socket, session, kInfoScript);
    } catch (const std::exception&) {
        logLine(QStringLiteral("Receiving scripts failed. Connection has been closed."), Qt::red, true);
        return false;
    }
    logLine(QStringLiteral("Receive script."), Qt::red, false);

    // Fixed records of a name and a line; a last, shorter record gives what
    // it holds of its line.
    const std::string name =
        payload.size() >= kScriptNameSize
            ? std::string(reinterpret_cast<const char*>(payload.data()),
                          strnlen(reinterpret_cast<const char*>(payload.data()), kScriptNameSize))
            : std::string();
    if (!validScriptName(name)) {
        logLine(QStringLiteral("Error in opening file for Scripts."), Qt::red, false);
        return false;
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + kScriptNameSize < payload.size(); at += kScriptRecordSize) {
        const char* line = reinterpret_cast<const char*>(payload.data() + at + kScriptNameSize);
        const std::size_t room = std::min(kScriptLineSize, payload.size() - at - kScriptNameSize);
        lines.emplace_back(line, strnlen(line, room));
    }
    logLine(QStringLiteral("Receiving manager defined script(s) ... Done."), Qt::black, true);
    const bool allowed = parts_.allowServerScripts ? *parts_.allowServerScripts : serverScriptsAllowed();
    if (!allowed) {
        logLine(QStringLiteral("Manager defined script(s) not run: refused by the settings."), Qt::black, false);
        return true;
    }
    parts_.scripts->runServerScript(name + ".sh", lines, parts_.context ? parts_.context->guiMode : true);
    return true;
}

}  // namespace corvan::client
