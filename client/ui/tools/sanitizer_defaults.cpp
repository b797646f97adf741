// Linked into the Qt programs of sanitizer builds only. Qt's offscreen
// platform plugin never frees its screen object, so the leak check would
// fail every program that runs offscreen. Its allocations are ignored; full
// stack unwinding at malloc is needed for the plugin to show in the stacks
// (Qt's libraries are built without frame pointers). Qt Quick's image and
// texture caches (QQuickPixmap, the software renderer's textures) are kept
// to process exit as a cycle of blocks allocated inside libQt5Quick; the
// editor's pop-up tests would report them after every picture shown. On
// the X11 platform Qt's D-Bus thread leaves a read buffer of libdbus behind.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"
           "leak:libQt5Quick.so\n"
           "leak:libdbus-1.so\n";
}
