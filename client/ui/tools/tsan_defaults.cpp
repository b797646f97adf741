// Linked into the Qt programs of ThreadSanitizer builds only. Qt's own
// locks (futex-based QMutex) are invisible to the sanitizer, so the pthread
// calls Qt makes under them (a QThread's wait condition woken on one thread
// and destroyed on another) look like races. Calls made from Qt's core
// library are ignored; accesses in our own code are still checked.
//
// Programs that run QML (built with CORVAN_TSAN_QT_QUICK) also ignore the
// calls of Qt's QML and Quick libraries and of GLib's main loop: the QML
// loader thread hands documents to the GUI thread behind the same invisible
// locks. The other programs keep GLib's calls visible, because its wake-up
// of the event loop (an eventfd write and read) is what orders a queued
// event's contents before the thread that handles it.
//
// A posted event reaches the receiving thread through Qt's event queue,
// guarded by the same invisible locks; when that thread is awake it takes
// the event without the wake-up, and the sanitizer sees the event object
// written on one thread and read on another. The message box's event
// handler reads only such an event, and the event's destructor runs on the
// receiving thread once Qt has handed it over, so neither is reported.
//
// A thread that Qt's X11 platform starts for itself while the main window
// is built makes its GLib wake-up descriptor with eventfd; the main
// thread learns of it through Qt's thread data, behind the same invisible
// locks, and its first wake-up write looks like a race with the creation.
// Only reports with the eventfd creation in a stack are ignored. The same
// platform reads X events on a thread of its own and hands them over under
// libxcb's lock; at exit the main thread stops that thread through a
// QThread wait and frees the last event, which the sanitizer sees as a free
// racing the reader's allocation, and libxcb's own mutexes as destroyed
// while locked. Races reported in the X11 platform plugin and mutex reports
// in libxcb are ignored; the libraries' locking itself stays visible, since
// ignoring their calls would hide the order it gives to everything else.
//
// Programs that show large pictures (built with CORVAN_TSAN_QT_IMAGE_POOL)
// also ignore the calls of Qt's GUI library: it converts a large image (a
// 550 x 300 scene) in segments on its global thread pool and hands the
// buffers back and forth behind the same invisible locks.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so.5\n"
           "race:corvan::ui::handleMessageBoxEvent\n"
           "race:corvan::ui::MessageBoxEvent::~MessageBoxEvent\n"
           "race:eventfd\n"
           "race:libQt5XcbQpa.so.5\n"
           "mutex:libxcb.so.1\n"
#if defined(CORVAN_TSAN_QT_QUICK)
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libQt5Qml.so.5\n"
           "called_from_lib:libQt5QmlModels.so.5\n"
           "called_from_lib:libQt5Quick.so.5\n"
#endif
#if defined(CORVAN_TSAN_QT_IMAGE_POOL)
           "called_from_lib:libQt5Gui.so.5\n"
#endif
        ;
}
