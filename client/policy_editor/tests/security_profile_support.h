// What the security profile tests share: the algorithm library brought up
// once, a scripted source of key bytes and a page inside its frame.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QListWidget>
#include <QVector>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <memory>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/security_profile_keys.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pictures/editor_pictures.h"
#include "crypto/crlib.h"

namespace corvan::policy_editor::testing {

// Brings the algorithm library up with its built-in algorithms unless it is
// up already.
inline void ensureAlgorithmLibrary() {
    crypto::CryptoHandle* probe = nullptr;
    const int32_t result = crypto::crlib_create_handle(&probe, "aes");
    if (result == crypto::CRLIB_OK) {
        crypto::crlib_remove_handle(probe);
        return;
    }
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
}

// Delivers varied bytes (every value of both nibbles turns up) and keeps
// each delivery; fails every draw while `fail` is set.
class ScriptedKeySource : public KeyRandomSource {
public:
    bool fail = false;
    int draws = 0;
    QVector<QByteArray> delivered;

    bool draw(std::uint8_t* buffer, std::size_t length) override {
        ++draws;
        if (fail) return false;
        QByteArray bytes;
        for (std::size_t i = 0; i < length; ++i) bytes.append(static_cast<char>(next_++ * 37 + 11));
        std::copy(bytes.begin(), bytes.end(), buffer);
        delivered.append(bytes);
        return true;
    }

private:
    std::uint8_t next_ = 0;
};

// A page in its frame inside a window, as the wizard shows it.
struct PageFixture {
    explicit PageFixture(KeyRandomSource* source) {
        ensureAlgorithmLibrary();
        page = new EncryptionTypeLayout(source);
        frame = new PolicyPageCreator(page, QStringLiteral("Security Profile"), QString());
        frame->setParent(&window);
        frame->setGeometry(0, 0, 560, 480);
        window.resize(560, 480);
    }

    QListWidgetItem* item(const QString& text) const {
        for (int i = 0; i < page->profileList()->count(); ++i)
            if (page->profileList()->item(i)->text() == text) return page->profileList()->item(i);
        return nullptr;
    }
    void select(const QString& text) const {
        QListWidgetItem* found = item(text);
        ASSERT_NE(found, nullptr) << text.toStdString();
        page->profileList()->setCurrentItem(found);
    }
    QStringList texts() const {
        QStringList all;
        for (int i = 0; i < page->profileList()->count(); ++i)
            all.append(page->profileList()->item(i)->text());
        return all;
    }

    QWidget window;
    EncryptionTypeLayout* page = nullptr;
    PolicyPageCreator* frame = nullptr;
};

// True when the icon shows the editor picture `name` ("/EncryptionAlg.png").
inline bool showsPicture(const QIcon& icon, const QString& name) {
    return icon.pixmap(48, 48).toImage() == QIcon(imagePath(name)).pixmap(48, 48).toImage();
}

inline policy::PolicyAlgStruct profileRecord(int id, const char* encryption, const char* integrity) {
    policy::PolicyAlgStruct record;
    record.id = id;
    std::strncpy(record.encryption, encryption, sizeof record.encryption - 1);
    std::strncpy(record.integrity, integrity, sizeof record.integrity - 1);
    return record;
}

}  // namespace corvan::policy_editor::testing
