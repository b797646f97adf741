#include "client/ui/gallery/pin_screens.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

#include <memory>

#include "client/core/session/login_context.h"
#include "client/ui/tests/scripted_tokens.h"
#include "client/ui/widgets/dlg_change_pin.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "client/ui/window/otp_dialog.h"

namespace corvan::ui::gallery {

namespace {

// The PIN dialog over scripted tokens, as show() leaves it when no token
// keeps a saved PIN.
QWidget* pinDialog(std::vector<testing::TokenSpec> tokens, int chosen) {
    auto bench = std::make_shared<testing::Bench>();
    bench->tovi2 = std::move(tokens);
    auto* dialog = new GDlgEnterPIN(nullptr, [bench](int kind) {
        return std::make_shared<testing::FakeLogin>(*bench, kind);
    });
    dialog->setSavedPinKey(std::nullopt);
    dialog->setUsfOptionsReader([](std::string&, std::string&) { return false; });
    dialog->show(0);
    dialog->hide();  // the gallery shows and grabs it
    dialog->moduleCombo()->setCurrentIndex(chosen);
    return dialog;
}

// The PIN change dialog over scripted tokens of one kind (or a User Security
// File), as show() leaves it, in `mode` (0 change PIN, 1 master PIN or PUK),
// with `typed` in the PIN fields.
QWidget* changePinDialog(int kind, std::vector<testing::TokenSpec> tokens, bool usf, int mode, const QString& typed,
                         int chosen) {
    auto bench = std::make_shared<testing::Bench>();
    bench->tokens(kind) = std::move(tokens);
    auto* dialog = new DlgChangePIN(nullptr, [bench](int k) { return std::make_unique<testing::FakeLogin>(*bench, k); });
    dialog->setUsfOptionsReader([usf](std::string&, std::string& path) {
        path = "/home/user/user.usf";
        return usf;
    });
    dialog->show();
    dialog->hide();  // the gallery shows and grabs it; hiding empties the fields
    if (mode == 1) {
        dialog->changeMasterRadio()->setChecked(true);
        dialog->PINTypeChanged();
    }
    if (chosen >= 0) dialog->moduleCombo()->setCurrentIndex(chosen);
    if (!typed.isEmpty()) {
        for (const char* field : {"firstPIN", "newPIN", "confirmPIN"})
            dialog->findChild<QLineEdit*>(QString::fromLatin1(field))->setText(typed);
    }
    return dialog;
}

QWidget* otpDialog() {
    static client::OtpCodeBuffer buffer;  // outlives every gallery dialog
    return new DlgEnterOtpCode(buffer);
}

}  // namespace

std::vector<Entry> pinEntries() {
    return {
        {QStringLiteral("enter-pin-one-token"), [] { return pinDialog({{"Alice"}}, 0); }},
        {QStringLiteral("enter-pin-two-tokens"), [] { return pinDialog({{"Alice"}, {"Manager"}}, 1); }},
        {QStringLiteral("otp-code"), [] { return otpDialog(); }},
        {QStringLiteral("change-pin-two-tokens"),
         [] {
             return changePinDialog(token::kKindTovi2, {{"Alice"}, {"Manager"}}, false, 0, QStringLiteral("aB1!cD"), 1);
         }},
        {QStringLiteral("change-pin-master"),
         [] { return changePinDialog(token::kKindTovi2, {{"Alice"}}, false, 1, QString(), -1); }},
        {QStringLiteral("change-pin-puk"),
         [] { return changePinDialog(token::kKindTovi3, {{"Carol"}}, false, 1, QString(), -1); }},
        {QStringLiteral("change-pin-usf"), [] { return changePinDialog(token::kKindTovi2, {}, true, 0, QString(), -1); }},
    };
}

}  // namespace corvan::ui::gallery
