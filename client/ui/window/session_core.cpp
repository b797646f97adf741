#include "client/ui/window/session_core.h"

#include <QMetaType>

#include "token/login_type.h"

namespace corvan::ui {

SessionCore::SessionCore(QObject* parent) : QObject(parent) {
    // Queued connections copy the arguments: the pointer type must be known
    // by its name.
    qRegisterMetaType<corvan::token::LoginType*>("corvan::token::LoginType*");
}

SessionCore::~SessionCore() = default;

}  // namespace corvan::ui
