/*
 * Writes the --progress lines: each call puts one flushed line on standard error with the machine
 * time, the resident memory read from /proc/self/statm, and the figures of the ASIO and
 * application sessions passed in.
 */
#include "Progress.h"

#include <unistd.h>

#include <cstdio>

#include "AppSession.h"
#include "HostSession.h"

namespace kovasim {

long resident_kib() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long pages = 0, resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  // The second statm field counts resident pages, so 3000 pages of 4096 bytes give 3000 * 4 =
  // 12000 KiB; a file that yields fewer than two numbers gives 0.
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

void print_progress(double machine_seconds, const HostSession* asio,
                    const std::vector<AppSession*>& apps) {
  std::fprintf(stderr, "progress %.1f rss_kb=%ld", machine_seconds, resident_kib());
  if (asio != nullptr)
    std::fprintf(stderr, " asio_s=%.3f asio_errors=%llu asio_gave_up=%d", asio->measured_seconds(),
                 static_cast<unsigned long long>(asio->loopback_errors_so_far()),
                 asio->gave_up() ? 1 : 0);
  // app_s and app_gave_up are the last application's, as before there were several.
  if (!apps.empty())
    std::fprintf(stderr, " app_s=%.3f app_gave_up=%d", apps.back()->measured_seconds(),
                 apps.back()->gave_up() ? 1 : 0);
  // Every application also gets its own fields under progress_name(), so the last one's figures
  // appear twice, as app_ and under its name.
  for (const AppSession* app : apps)
    std::fprintf(stderr, " %s_s=%.3f %s_gave_up=%d", app->progress_name(), app->measured_seconds(),
                 app->progress_name(), app->gave_up() ? 1 : 0);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace kovasim
