#include "client/settings/gallery/settings_screens.h"

#include <QLineEdit>

#include "client/settings/converter/module_convertor_dialog.h"

namespace corvan::client::settings::gallery {

namespace {

// The converter after a run, its log written as the run wrote it.
QWidget* convertor(const std::vector<std::pair<const char*, Qt::GlobalColor>>& log) {
    GDlgModuleConvertor::Ports ports;
    ports.loginFactory = [](int) { return std::unique_ptr<token::LoginType>(); };
    ports.moduleLess = [] { return false; };
    auto* dialog = new GDlgModuleConvertor(nullptr, std::move(ports));
    dialog->setModal(false);
    dialog->pinField()->setText(QStringLiteral("12345678"));
    for (const auto& [text, colour] : log) dialog->LogMessage(QString::fromUtf8(text), QColor(colour));
    return dialog;
}

}  // namespace

std::vector<ui::gallery::Entry> entries() {
    return {
        {QStringLiteral("module-convertor-converted"),
         [] {
             return convertor({{"----------Converting module 3-->4 start----------", Qt::blue},
                               {"Open device OK.", Qt::blue},
                               {"User login OK.", Qt::blue},
                               {"Read user memory OK.", Qt::blue},
                               {"Write zone info OK.", Qt::blue},
                               {"Write server info OK.", Qt::blue},
                               {"Module was converted successfully.", Qt::green}});
         }},
        {QStringLiteral("module-convertor-refused"),
         [] {
             return convertor({{"----------Converting module 3-->4 start----------", Qt::blue},
                               {"Open device OK.", Qt::blue},
                               {"User login OK.", Qt::blue},
                               {"The module is  Corvan client version 4.", Qt::red}});
         }},
    };
}

}  // namespace corvan::client::settings::gallery
