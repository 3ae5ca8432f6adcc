// The registry file on disk: reading it at boot, writing it atomically, and the lazy flush that
// writes it a few seconds of machine time after a change.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Kernel.h"
#include "registry_tree.h"

namespace kern {

namespace {

std::string failure(const char* what, const std::string& file, int error) {
  return std::string(what) + " registry file " + file + ": " + std::strerror(error);
}

// Writes all of `text` to a new file at `path`; errno tells why not.
bool write_all(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      errno = error;
      return false;
    }
    done += size_t(n);
  }
  return ::close(fd) == 0;
}

// The timer fires at DISPATCH_LEVEL, where no file may be written: hand over to a worker.
void flush_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* state = static_cast<RegistryState*>(context);
  state->kernel.dispatcher().queue_work_item(&state->flush_item, DelayedWorkQueue);
}

void flush_work(PVOID context) {
  auto* state = static_cast<RegistryState*>(context);
  {
    std::lock_guard guard(state->lock);
    // Changes from now on arm the next flush; this one writes everything made before it.
    state->flush_pending = false;
    if (!state->dirty) return;
  }
  state->kernel.registry().save();
}

}  // namespace

std::string read_registry_file(const std::string& file, bool* exists) {
  *exists = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that is not there means "no settings yet"; anything else would have the
    // shutdown write an empty store over settings that merely could not be read.
    if (errno == ENOENT) return {};
    throw RegistryFileError(failure("cannot read", file, errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw RegistryFileError(failure("cannot read", file, error));
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(fd);
  *exists = true;
  return text;
}

void RegistryState::changed(const reg::Key& key) {
  if (constructing || key.is_volatile) return;
  dirty = true;
  arm_flush();
}

void RegistryState::arm_flush() {
  if (!dirty || file.empty() || flush_pending || flush_stopped) return;
  flush_pending = true;
  LARGE_INTEGER due;
  due.QuadPart = -Registry::kLazyFlushDelay;
  kernel.dispatcher().set_timer(&flush_timer, due, 0, &flush_dpc);
}

std::string write_registry_file(RegistryState& state) {
  const std::string& file = state.file;
  const std::string text = registry_to_text(state);
  // Written beside the file and renamed over it, so a crash never leaves half a registry.
  const std::string temporary = file + ".tmp";
  if (!write_all(temporary, text)) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure("cannot write", file, error);
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure("cannot write", file, error);
  }
  state.dirty = false;
  return {};
}

bool Registry::save() {
  std::string error;
  bool report = false;
  {
    // Held throughout, so two saves cannot interleave their writes.
    std::lock_guard guard(state_->lock);
    if (state_->file.empty()) return false;
    error = write_registry_file(*state_);
    report = !error.empty() && !state_->write_failing;
    state_->write_failing = !error.empty();
  }
  if (report && kernel_.options().registry_write_failed)
    kernel_.options().registry_write_failed(error);
  return error.empty();
}

void Registry::set_persistent(std::string file) {
  std::lock_guard guard(state_->lock);
  state_->file = std::move(file);
  state_->write_failing = false;
  state_->dirty = true;  // the new file has none of the store yet
  state_->arm_flush();
}

std::string Registry::file() const {
  std::lock_guard guard(state_->lock);
  return state_->file;
}

void Registry::stop_lazy_flush() {
  {
    std::lock_guard guard(state_->lock);
    state_->flush_stopped = true;
    if (kernel_.dispatcher().cancel_timer(&state_->flush_timer)) state_->flush_pending = false;
  }
  // A timer that already fired may still have its DPC queued; once the DPCs have run, its work
  // item is queued and the work queues run it before they stop.
  kernel_.dispatcher().flush_dpcs();
}

void init_lazy_flush(RegistryState& state) {
  KeInitializeTimer(&state.flush_timer);
  KeInitializeDpc(&state.flush_dpc, flush_dpc, &state);
  ExInitializeWorkItem(&state.flush_item, flush_work, &state);
}

}  // namespace kern
