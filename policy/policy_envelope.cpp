#include "policy/policy_envelope.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "crypto/crypto_encrypt.h"
#include "platform/byte_order.h"

namespace corvan::policy {
namespace {

constexpr std::size_t kMarkOffset = 8;
constexpr std::size_t kTotalOffset = 12;

std::span<const std::uint8_t, crypto::kCryptoEncryptMagicSize> magic() {
    return std::span<const std::uint8_t, crypto::kCryptoEncryptMagicSize>(kEnvelopeMagic);
}

EnvelopeStatus statusOfText(const char* text) {
    if (std::strcmp(text, crypto::kCryptoEncryptCorrupted) == 0) return EnvelopeStatus::kCorrupted;
    if (std::strcmp(text, crypto::kCryptoEncryptBadPassword) == 0) return EnvelopeStatus::kBadPassword;
    if (std::strcmp(text, crypto::kCryptoEncryptBadPadding) == 0) return EnvelopeStatus::kBadPadding;
    if (std::strcmp(text, crypto::kCryptoEncryptIntegrity) == 0) return EnvelopeStatus::kIntegrity;
    return EnvelopeStatus::kBadLength;
}

}  // namespace

std::size_t envelopeSealedSize(std::size_t payloadLength) {
    return 32 + ((payloadLength + kEnvelopePlainHeaderSize + 15) / 16) * 16;
}

std::vector<std::uint8_t> sealEnvelope(std::span<const std::uint8_t> payload, std::string_view password) {
    if (payload.size() > std::size_t(INT_MAX) - 64) throw std::length_error("policy envelope too large");
    std::vector<std::uint8_t> plain(kEnvelopePlainHeaderSize + payload.size(), 0);
    platform::storeLe32(plain.data(), static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(plain.data() + kEnvelopePlainHeaderSize, payload.data(), payload.size());

    std::vector<std::uint8_t> sealed;
    {
        crypto::CryptoEncrypt container(password);
        container.encryptWithMagic(plain, sealed, magic());
    }
    OPENSSL_cleanse(plain.data(), plain.size());

    const auto total = static_cast<std::uint32_t>(sealed.size());
    sealed[kMarkOffset] = std::uint8_t(kEnvelopeMark);
    sealed[kMarkOffset + 1] = std::uint8_t(kEnvelopeMark >> 8);
    platform::storeLe32(sealed.data() + kTotalOffset, total);
    return sealed;
}

EnvelopeProbe probeEnvelope(std::span<const std::uint8_t> head) {
    EnvelopeProbe probe;
    if (head.size() < kEnvelopeProbeSize) return probe;
    if (std::memcmp(head.data(), kEnvelopeMagic.data(), kEnvelopeMagic.size()) != 0) return probe;
    probe.hasMagic = true;
    probe.total = platform::loadLe32(head.data() + kTotalOffset);
    return probe;
}

OpenedEnvelope::~OpenedEnvelope() {
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
}

std::span<const std::uint8_t> OpenedEnvelope::payloadArea() const {
    if (plain.size() < kEnvelopePlainHeaderSize) return {};
    return std::span<const std::uint8_t>(plain).subspan(kEnvelopePlainHeaderSize);
}

std::span<const std::uint8_t> OpenedEnvelope::payload() const {
    const auto area = payloadArea();
    return area.first(payloadLength < area.size() ? payloadLength : area.size());
}

OpenedEnvelope openEnvelope(std::span<const std::uint8_t> sealed, std::string_view password) {
    OpenedEnvelope opened;
    try {
        crypto::CryptoEncrypt container(password);
        opened.plain = container.decryptWithMagic(sealed, magic());
    } catch (const char* text) {
        opened.status = statusOfText(text);
        opened.containerText = text;
        return opened;
    }
    if (opened.plain.empty()) {  // a container with nothing inside: no records
        opened.status = EnvelopeStatus::kOk;
        return opened;
    }
    if (opened.plain.size() < kEnvelopePlainHeaderSize) {
        opened.status = EnvelopeStatus::kNoPlainHeader;
        return opened;
    }
    opened.payloadLength = platform::loadLe32(opened.plain.data());
    opened.status = EnvelopeStatus::kOk;
    return opened;
}

}  // namespace corvan::policy
