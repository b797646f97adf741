#include "client/core/session/gclient_interface.h"

namespace corvan::client {

log::Category categoryOfColour(const QColor& colour) {
    if (colour == QColor(Qt::red)) return log::kError;
    if (colour == QColor(Qt::yellow)) return log::kWarng;
    return log::kInfor;
}

void writeFrontEndLog(const QString& text, const QColor& colour) {
    log::writeLog("GClient", text.toLatin1().toStdString(), categoryOfColour(colour));
}

}  // namespace corvan::client
