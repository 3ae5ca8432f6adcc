// kovasim's --progress lines: what a long run has done so far, for the soak that watches it.
#pragma once

namespace kovasim {

class HostSession;
class AppSession;

// One line on standard error, flushed: "progress S rss_kb=N asio_s=X asio_errors=N app_s=X"
// (the session figures only for the sessions that run).
void print_progress(double machine_seconds, const HostSession* asio, const AppSession* app);

// The process's resident memory in KiB; 0 when it cannot be read.
long resident_kib();

}  // namespace kovasim
