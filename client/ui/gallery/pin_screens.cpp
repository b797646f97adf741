#include "client/ui/gallery/pin_screens.h"

#include <QComboBox>

#include <memory>

#include "client/core/session/login_context.h"
#include "client/ui/tests/scripted_tokens.h"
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
    };
}

}  // namespace corvan::ui::gallery
