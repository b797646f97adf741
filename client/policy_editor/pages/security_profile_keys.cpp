#include "client/policy_editor/pages/security_profile_keys.h"

#include "crypto/crlib.h"
#include "crypto/grandom.h"

namespace corvan::policy_editor {

namespace {

class ProcessKeyRandomSource : public KeyRandomSource {
public:
    bool draw(std::uint8_t* buffer, std::size_t length) override {
        return crypto::GRandomGenerator::tryGenerate(buffer, length);
    }
};

}  // namespace

KeyRandomSource& processKeyRandomSource() {
    static ProcessKeyRandomSource source;
    return source;
}

int algorithmKeySize(const QString& name) {
    const QByteArray latin = name.toLatin1();
    crypto::CryptoHandle* handle = nullptr;
    if (crypto::crlib_create_handle(&handle, latin.constData()) != crypto::CRLIB_OK || handle == nullptr)
        return 0;
    std::int32_t size = 0;
    std::int32_t length = sizeof size;
    if (crypto::crlib_control(handle, crypto::CTRL_GET, crypto::CTRL_KEY_LENGTH, &size, &length) !=
        crypto::CRLIB_OK)
        size = 0;
    crypto::crlib_remove_handle(handle);
    return size > 0 ? size : 0;
}

QString hexKeyText(const std::uint8_t* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    QString text;
    text.reserve(static_cast<int>(length * 2));
    for (std::size_t i = 0; i < length; ++i) {
        text.append(QLatin1Char(kDigits[bytes[i] >> 4]));
        text.append(QLatin1Char(kDigits[bytes[i] & 0x0f]));
    }
    return text;
}

}  // namespace corvan::policy_editor
