// GClientInterface: the one seam between the session core and the front end
// that owns it (the main window or the console front end). The core reads the
// current login object and the GUI flag through it and writes its log lines
// through printLog; everything else it tells the front end travels as Qt
// signals of GClientCore.
//
// printLog is called from any thread: the session thread, the token
// libraries' callback threads and the front end's own thread.
#pragma once

#include <QColor>
#include <QString>

#include <atomic>

#include "client/core/log/ser_logger.h"
#include "token/login_type.h"

namespace corvan::client {

class GClientInterface {
public:
    virtual ~GClientInterface() = default;

    // A log line; `shown` false writes the log file only.
    virtual void printLog(const QString& text, const QColor& colour, bool shown) {
        (void)text;
        (void)colour;
        (void)shown;
    }
    // A message for the user (a message box in the GUI, a log line on the console).
    virtual void showMessageLog(const QString& text, const QColor& colour) = 0;
    // The user asked for a logout.
    virtual void slotLogOut() = 0;

    // The current login object, owned by the front end (null until it made one).
    std::atomic<token::LoginType*> loginType{nullptr};
    // 1 for the GUI, 0 for the console front end; set before the core is built.
    int guiFlag = 1;
};

// The colour rule of every front-end log line and message: red is an
// error, yellow a warning, any other colour information. Colours compare by
// value, so "Red", "RED" and "#ff0000" are one colour.
log::Category categoryOfColour(const QColor& colour);

// The logger line of a front end: module "GClient", the text in 8-bit
// characters, the category by colour.
void writeFrontEndLog(const QString& text, const QColor& colour);

}  // namespace corvan::client
