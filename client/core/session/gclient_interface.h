// GClientInterface: the one seam between the session core and the front end
// that owns it (the main window or the console front end). The core writes
// its log lines through printLog and reads the current login object and the
// GUI flag; message boxes and logout requests reach the front ends through
// their own slots of the same names.
//
// printLog may be called from any thread (the session thread, the token
// libraries' callback threads); the logger serialises its own writes.
#pragma once

#include <QColor>
#include <QString>

#include "client/core/log/ser_logger.h"

namespace corvan::token {
class LoginType;
}

namespace corvan::client {

class GClientInterface {
public:
    // Default: does nothing.
    virtual void printLog(const QString& text, const QColor& colour, bool show);
    virtual void showMessageLog(const QString& text, const QColor& colour) = 0;
    virtual void slotLogOut() = 0;

    // Owned by the front end: created, replaced and deleted there; the core
    // only uses it. Null until the front end creates one.
    token::LoginType* currentLoginType = nullptr;
    // 1 for the main window, 0 for the console front end.
    int guiFlag = 0;

protected:
    GClientInterface() = default;
    // Front ends are destroyed through their own type.
    ~GClientInterface() = default;
};

// The colour rule of every front-end log line and message: red is an
// error, yellow a warning, any other colour information. Colours compare by
// value, so "Red", "RED" and "#ff0000" are one colour.
log::Category categoryOfColour(const QColor& colour);

// The logger line of a front end: module "GClient", the text in 8-bit
// characters, the category by colour.
void writeFrontEndLog(const QString& text, const QColor& colour);

}  // namespace corvan::client
