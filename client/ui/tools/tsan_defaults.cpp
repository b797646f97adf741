// Linked into the Qt programs of ThreadSanitizer builds only. Qt's own
// locks (futex-based QMutex) are invisible to the sanitizer, so the pthread
// calls Qt makes under them (a QThread's wait condition woken on one thread
// and destroyed on another) look like races. Calls made from Qt's core
// library are ignored; accesses in our own code are still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so.5\n";
}
