// The help-viewer seam: the client opens its help through the current
// HelpViewer; the program's viewer hands the file to the desktop, tests
// record the request.
#pragma once

#include <QString>

namespace corvan::ui {

class HelpViewer {
public:
    virtual ~HelpViewer() = default;
    // Opens the help file, at the topic when one is given; false when no
    // viewer could be started.
    virtual bool open(const QString& file, const QString& topic) = 0;
};

// Opens the file with the desktop's handler (no shell involved).
class DesktopHelpViewer : public HelpViewer {
public:
    bool open(const QString& file, const QString& topic) override;
};

HelpViewer& helpViewer();
// Installs v (not owned); null restores the desktop viewer.
HelpViewer* setHelpViewer(HelpViewer* v);

}  // namespace corvan::ui
