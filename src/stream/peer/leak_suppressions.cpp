// Leak checking for the peer tests when they are built with sanitizers.
//
// GLib's library constructor keeps one buffer for the life of the process; it is the only
// report. With the default frame-pointer unwinder every allocation made inside GLib stops
// at g_malloc, so a pattern would hide real leaks of GStreamer objects too; the full
// unwinder gives each leak its real stack and lets the suppression name just the
// constructor (it runs from the dynamic loader's _dl_init).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
