#include "client/policy_editor/gallery/security_screens.h"

#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>
#include <functional>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/new_security_profile_dialog.h"
#include "client/policy_editor/pages/security_profile_keys.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "crypto/crlib.h"

namespace corvan::policy_editor::gallery {

namespace {

// The key sizes come from the algorithm library; the gallery program does
// not start it otherwise.
void startAlgorithmLibrary() {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "aes") == crypto::CRLIB_OK) {
        crypto::crlib_remove_handle(probe);
        return;
    }
    crypto::crlib_init();
}

// A fixed run of key bytes, so that the pictures are the same on every run.
class PatternKeySource : public KeyRandomSource {
public:
    bool draw(std::uint8_t* buffer, std::size_t length) override {
        for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(0x3c + 29 * next_++);
        return true;
    }

private:
    unsigned next_ = 0;
};

PatternKeySource& patternKeys() {
    static PatternKeySource source;
    return source;
}

// The page in its frame, in a window of the wizard's page size.
QWidget* securityPage(const std::function<void(EncryptionTypeLayout*)>& prepare) {
    startAlgorithmLibrary();
    auto* window = new QWidget();
    window->setWindowTitle(QStringLiteral("Security Profile"));
    window->resize(560, 420);
    auto* column = new QVBoxLayout(window);
    auto* page = new EncryptionTypeLayout(&patternKeys());
    column->addWidget(new PolicyPageCreator(page, QStringLiteral("Security Profile"), QString()));
    prepare(page);
    return window;
}

QWidget* newProfileDialog() {
    startAlgorithmLibrary();
    return new DlgAddNewSecurityProfile();
}

}  // namespace

std::vector<ui::gallery::Entry> securityEntries() {
    return {
        {QStringLiteral("editor-security-profile-fresh"),
         [] { return securityPage([](EncryptionTypeLayout*) {}); }},
        {QStringLiteral("editor-security-profile-keys-open"),
         [] {
             return securityPage([](EncryptionTypeLayout* page) { page->customizeKeysButton()->click(); });
         }},
        {QStringLiteral("editor-security-profile-md5-none"),
         [] {
             return securityPage([](EncryptionTypeLayout* page) {
                 policy::PolicyAlgStruct profile;
                 profile.id = 4;
                 std::memcpy(profile.encryption, "NONE", 5);
                 std::memcpy(profile.integrity, "MD5", 4);
                 page->showSavedAlgorithms(profile);
                 page->customizeKeysButton()->click();
             });
         }},
        {QStringLiteral("editor-new-security-profile"), newProfileDialog},
    };
}

}  // namespace corvan::policy_editor::gallery
