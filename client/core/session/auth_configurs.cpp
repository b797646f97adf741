#include "client/core/session/auth_configurs.h"

#include <openssl/crypto.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "common/common_tools.h"

namespace corvan::client {

namespace {

void wipe(std::vector<std::uint8_t>& buffer) {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
    buffer.clear();
    buffer.shrink_to_fit();
}

}  // namespace

AuthConfigurs::AuthConfigurs(ConfigLogSink log) : AuthConfigurs(ConfigParts{nullptr, nullptr, std::move(log)}) {}

AuthConfigurs::AuthConfigurs(ConfigParts parts)
    : parts_(std::move(parts)),
      worker_(std::make_unique<ModulePolicyWorker>([this] { return login(); })),
      processor_([this](const std::vector<policy::PolicyPublicStruct>& records) {
          setOnlineWizardPoliciesVector(records);
      }) {
    setScriptSettings(ScriptSettings{});
    if (!parts_.scripts) {
        ownScripts_ = std::make_unique<ScriptRunner>();
        parts_.scripts = ownScripts_.get();
    }
    if (!parts_.runConnectScript) {
        parts_.runConnectScript = [runner = parts_.scripts](const ScriptSettings& s, bool gui) {
            runner->runConnectScript(s, gui);
        };
    }
}

AuthConfigurs::~AuthConfigurs() {
    wipe(onlinePolicies_);
    if (!dnsFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dnsFolder_, ec);
    }
}

void AuthConfigurs::logLine(const QString& text, const QColor& colour, bool shown) const {
    if (parts_.log) parts_.log(text, colour, shown);
}

bool AuthConfigurs::readPayload(myTcpSocket& socket, int length, std::vector<std::uint8_t>& payload, int& error) {
    error = -1;
    payload.clear();
    if (length < 0) return false;
    payload.resize(static_cast<std::size_t>(length));
    if (length == 0) return true;
    if (socket.receiveData(payload.data(), length, length, error) != length) {
        payload.clear();
        return false;
    }
    return true;
}

void AuthConfigurs::sendCommand(std::uint32_t command, std::span<const std::uint8_t> data) {
    if (!parts_.mailbox || !parts_.mailbox->sendToService(command, data, parts_.tries))
        throw ServiceNotResponding(kTransferFailedText);
}

bool AuthConfigurs::awaitReply(std::uint32_t& reply, std::vector<std::uint8_t>& data) {
    return parts_.mailbox && parts_.mailbox->receiveFromService(reply, data, parts_.tries);
}


bool AuthConfigurs::decryptPolicies(const SessionInfo& session, std::vector<std::uint8_t>& payload,
                                    std::vector<std::uint8_t>& plaintext) {
    try {
        const SealedResult result = openSealedPayload(session, payload, plaintext);
        if (result != SealedResult::Ok) throw ConfigError(sealedResultText(result));
        return true;
    } catch (const ConfigError& e) {
        logLine(QStringLiteral("[%1]").arg(QString::fromStdString(e.what())), Qt::red, true);
    } catch (const std::exception&) {
    }
    wipe(payload);
    return false;
}

bool AuthConfigurs::unpackPayload(std::vector<std::uint8_t>& packed, std::vector<std::uint8_t>& content,
                                  std::string& errorText) {
    const UnpackResult result = corvan::client::unpackPayload(packed, content);
    wipe(packed);
    if (result == UnpackResult::Ok) return true;
    errorText = unpackResultText(result);
    return false;
}

bool AuthConfigurs::sendSuccessAck(myTcpSocket& socket, const SessionInfo& session, int kind) {
    if (serverBuild(session) < kSuccessAckMinBuild) return true;
    const Bytes ack = encodeBare(MsgSuccessAck);
    int error = -1;
    const int sent = socket.sendData(ack.data(), static_cast<int>(ack.size()), error);
    if (sent < static_cast<int>(ack.size())) {
        logLine(QStringLiteral("%1[%2]").arg(QLatin1String(kSuccessAckError)).arg(error), Qt::red, false);
        throw ConfigError(kSuccessAckError);
    }
    logLine(QStringLiteral("%1 Info received and ack sent.").arg(QLatin1String(common::configKindName(kind))), Qt::black,
            false);
    return true;
}

}  // namespace corvan::client
