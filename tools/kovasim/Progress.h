// kovasim's --progress lines: what a long run has done so far, for the soak that watches it.
#pragma once

#include <vector>

namespace kovasim {

class HostSession;
class AppSession;

// One line on standard error, flushed: "progress S rss_kb=N asio_s=X asio_errors=N
// asio_gave_up=B app_s=X app_gave_up=B" and then each application's own "NAME_s=X
// NAME_gave_up=B" (tone, midi, ac3), the session figures only for the sessions that run; app_s
// and app_gave_up are the last application's.
void print_progress(double machine_seconds, const HostSession* asio,
                    const std::vector<AppSession*>& apps);

// The process's resident memory in KiB; 0 when it cannot be read.
long resident_kib();

}  // namespace kovasim
