// Leak checking for the peer tests and the application when they are built with sanitizers.
//
// Two kinds of allocation outlive a test process without being leaks of ours:
// - GLib's library constructor keeps one buffer (it runs from the loader's _dl_init);
// - OpenSSL keeps an error queue and random generators per thread and frees them when the
//   thread exits; GStreamer's pooled streaming threads that ran DTLS are still parked when
//   the process ends.
// With the default frame-pointer unwinder every allocation made inside GLib or OpenSSL
// stops at their allocator, so these patterns would hide real leaks of GStreamer objects
// too; the full unwinder gives each leak its real stack and lets the patterns name only
// the entry points above.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:ERR_clear_error\n"
         "leak:RAND_get0_primary\n"
         "leak:RAND_get0_private\n"
         "leak:RAND_get0_public\n";
}
