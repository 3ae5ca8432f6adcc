/*
 * Loads a driver module with dlopen, creates its IASIO object through the module's class factory,
 * and drives it as an ASIO host that writes a known pattern to every output and checks what comes
 * back on the inputs. Module owns the library handle and hands out driver instances. Host claims a
 * slot in Callbacks so that the driver's plain function callbacks, which get no host pointer, can
 * find it, and is then driven through init, create_buffers, start, stop and dispose_buffers in
 * that order. Each buffer switch fills the outputs' half with pattern() values and passes each
 * input half to check_input, which locks onto the output looped back and counts mismatches.
 * Counters are atomics or guarded by lock_, so another thread can read them while switches run.
 */
#include "asiohost/AsioHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "kernel/sync.h"  // KeQueryInterruptTime: when a reset request came
#include "kova/asio_selectors.h"
#include "win32/windows.h"

namespace asiohost {

namespace {

// {2967943C-0E6A-403E-BE72-64D703D5CCB3}: the driver's class, also the interface a host asks for.
constexpr CLSID kDriverClass = com::guid("2967943C-0E6A-403E-BE72-64D703D5CCB3");
// Sets the host's samples apart from the ones a device makes itself.
constexpr uint32_t kPatternMark = 0x800000;

}  // namespace

// ---- the module -------------------------------------------------------------------------------

Module::Module(const std::string& path) {
  // RTLD_NOW resolves every symbol at load, so a module with unresolved imports fails here with
  // dlerror's text rather than later inside a call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why ? why : "dlopen failed";
    return;
  }
  get_class_object_ =
      reinterpret_cast<DllGetClassObjectFunction*>(dlsym(handle_, "DllGetClassObject"));
  can_unload_now_ = reinterpret_cast<DllCanUnloadNowFunction*>(dlsym(handle_, "DllCanUnloadNow"));
  // Both exports are required: create() needs DllGetClassObject and the destructor needs
  // DllCanUnloadNow. A module lacking either is closed again and counts as not loaded.
  if (get_class_object_ == nullptr || can_unload_now_ == nullptr) {
    error_ = "the module lacks DllGetClassObject or DllCanUnloadNow";
    dlclose(handle_);
    handle_ = nullptr;
  }
}

Module::~Module() {
  // A module with objects alive stays loaded: unloading it would pull code from under them.
  if (handle_ != nullptr && can_unload_now() == S_OK) dlclose(handle_);
}

// Asks DllGetClassObject for the factory of kDriverClass and has it create the driver. The factory
// is released either way, and the caller owns the returned reference. On failure the HRESULT goes
// to result (E_FAIL when nothing was loaded) and nullptr is returned.
IASIO* Module::create(HRESULT* result) {
  HRESULT status = E_FAIL;
  IASIO* driver = nullptr;
  IClassFactory* factory = nullptr;
  if (handle_ != nullptr) {
    status = get_class_object_(kDriverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(status)) {
      status = factory->CreateInstance(nullptr, kDriverClass, reinterpret_cast<void**>(&driver));
      factory->Release();
    }
  }
  if (result != nullptr) *result = status;
  return SUCCEEDED(status) ? driver : nullptr;
}

void* Module::symbol(const char* name) const {
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

HRESULT Module::can_unload_now() const {
  // With no handle there is nothing to unload, so the answer is S_OK.
  return handle_ != nullptr ? can_unload_now_() : S_OK;
}

// Packs a marker bit, the channel's low 7 bits and the frame's low 16 bits, then shifts them up a
// byte so the low byte is zero. For example, channel 3 at frame 5 gives 0x800000 | 0x30000 | 0x5 =
// 0x830005, which shifts to 0x83000500. Frame numbers wrap every 65536.
uint32_t pattern(uint32_t channel, uint64_t frame) {
  return (kPatternMark | (channel & 0x7Fu) << 16 | uint32_t(frame & 0xFFFFu)) << 8;
}

// ---- callbacks with a host of their own ---------------------------------------------------------

struct Callbacks {
  // ASIO callbacks carry no context, so each slot N gets its own instantiation of the three
  // functions, and each one reads hosts[N]. The lock is taken when a host claims or frees a slot.
  static std::mutex lock;
  static std::array<Host*, Host::kMaxHosts> hosts;

  template <int N>
  static void buffer_switch(int32_t index, ASIOBool) {
    hosts[N]->on_switch(index, nullptr);
  }
  template <int N>
  static void buffer_switch_time_info(ASIOTime* time, int32_t index, ASIOBool) {
    hosts[N]->on_switch(index, time);
  }
  template <int N>
  static int32_t message(int32_t selector, int32_t, void*, double*) {
    return hosts[N]->on_message(selector);
  }
  template <size_t... N>
  static std::array<ASIOCallbacks, sizeof...(N)> table(std::index_sequence<N...>) {
    return {ASIOCallbacks{&buffer_switch<N>, &message<N>, &buffer_switch_time_info<N>, nullptr}...};
  }
  static const std::array<ASIOCallbacks, Host::kMaxHosts>& all() {
    // Built once, on first use: one callback set per slot, with index N matching hosts[N].
    static const auto callbacks = table(std::make_index_sequence<Host::kMaxHosts>());
    return callbacks;
  }
};

std::mutex Callbacks::lock;
std::array<Host*, Host::kMaxHosts> Callbacks::hosts{};

// ---- the host -----------------------------------------------------------------------------------

Host::Host(Module& module, HostOptions options) : module_(module), options_(options) {
  {
    std::lock_guard guard(Callbacks::lock);
    // Claims the first free slot. When all kMaxHosts slots are taken, slot_ stays negative, no
    // driver is created and driver() stays null.
    for (int n = 0; n < kMaxHosts && slot_ < 0; ++n) {
      if (Callbacks::hosts[size_t(n)] != nullptr) continue;
      slot_ = n;
      Callbacks::hosts[size_t(n)] = this;
    }
  }
  if (slot_ < 0) return;
  // createBuffers is given the address of this per-host copy.
  callbacks_ = Callbacks::all()[size_t(slot_)];
  driver_ = module_.create();
}

Host::~Host() {
  if (driver_ != nullptr) {
    // Buffers are disposed before the driver is released, and the slot is freed last so that a
    // later host can reuse it.
    if (buffers_) dispose_buffers();
    driver_->Release();
  }
  if (slot_ >= 0) {
    std::lock_guard guard(Callbacks::lock);
    Callbacks::hosts[size_t(slot_)] = nullptr;
  }
}

bool Host::init() {
  if (driver_ == nullptr) return false;
  // The no_lock option reaches the driver through future() before init, and its result is ignored.
  if (options_.no_lock) driver_->future(kova::kAsioSelectorNoLock, nullptr);
  return driver_->init(nullptr) == ASIOTrue;
}

std::string Host::error_message() const {
  if (driver_ == nullptr) return "no driver instance";
  char text[kAsioErrorMessageBytes] = {};
  driver_->getErrorMessage(text);
  // strnlen bounds the copy in case the driver filled every byte without a terminator.
  return std::string(text, strnlen(text, sizeof text));
}

ASIOError Host::create_buffers(int32_t frames, const ChannelsLeftOut& left_out) {
  // A frames value of 0 means the driver's preferred buffer size.
  if (frames == 0) {
    BufferSizes sizes;
    const ASIOError sized =
        driver_->getBufferSize(&sizes.min, &sizes.max, &sizes.preferred, &sizes.granularity);
    if (sized != ASE_OK) return sized;
    frames = sizes.preferred;
  }
  driver_->getChannels(&inputs_count_, &outputs_count_);
  infos_.clear();
  const auto kept = [](const std::vector<int32_t>& out, int32_t channel) {
    return std::find(out.begin(), out.end(), channel) == out.end();
  };
  // Inputs are listed before outputs, each in channel order, skipping the numbers in left_out. For
  // example, 4 inputs with left_out.inputs {1} give inputs 0, 2 and 3.
  for (int32_t i = 0; i < inputs_count_; ++i)
    if (kept(left_out.inputs, i)) infos_.push_back({ASIOTrue, i, {nullptr, nullptr}});
  for (int32_t i = 0; i < outputs_count_; ++i)
    if (kept(left_out.outputs, i)) infos_.push_back({ASIOFalse, i, {nullptr, nullptr}});
  const ASIOError created =
      driver_->createBuffers(infos_.data(), int32_t(infos_.size()), frames, &callbacks_);
  if (created != ASE_OK) return created;
  // Set only once createBuffers succeeded, so the destructor disposes only buffers that exist.
  buffers_ = true;
  frames_ = frames;
  // As hosts do before a start: both halves of every output silent. Touching every buffer here
  // also keeps the first switch, on the time-critical thread, as cheap as the ones after it.
  for (const ASIOBufferInfo& info : infos_)
    for (void* half : info.buffers) {
      // Each half holds frames 32-bit samples.
      const size_t bytes = size_t(frames) * sizeof(int32_t);
      if (info.isInput == ASIOFalse) {
        std::memset(half, 0, bytes);
        continue;
      }
      // Inputs are only read, one byte every 64, through a volatile pointer so that the reads are
      // kept.
      for (size_t at = 0; at < bytes; at += 64) {
        [[maybe_unused]] const unsigned char byte =
            *static_cast<volatile const unsigned char*>(static_cast<unsigned char*>(half) + at);
      }
    }
  std::lock_guard guard(lock_);
  // Sized by the driver's input count rather than by infos_, so check_input can index by channel
  // number even when inputs are left out. Held under lock_ because inputs() and loop_delays() read
  // it.
  input_samples_.assign(size_t(inputs_count_), std::vector<int32_t>(size_t(frames)));
  loops_.assign(size_t(inputs_count_), Loop{});
  return ASE_OK;
}

ASIOError Host::dispose_buffers() {
  // Cleared first, so the destructor never disposes a second time, even if the driver reports an
  // error.
  buffers_ = false;
  return driver_->disposeBuffers();
}

ASIOError Host::start() {
  // Reset so that the first switch of this run records first_switch_time_, never counts as a
  // repeated half and skips the position check.
  last_index_ = -1;
  last_stamp_ = 0;
  counted_ = 0;
  frame_ = 0;
  first_switch_time_.store(0);
  last_switch_time_.store(0);
  return driver_->start();
}

ASIOError Host::stop() {
  return driver_->stop();
}

bool Host::release() {
  // exchange leaves driver_ null, so the destructor does not release it again. The result is true
  // only when this Release dropped the last reference.
  IASIO* driver = std::exchange(driver_, nullptr);
  buffers_ = false;
  return driver != nullptr && driver->Release() == 0;
}

std::vector<std::vector<int32_t>> Host::inputs() const {
  std::lock_guard guard(lock_);
  return input_samples_;
}

// An input that carries one of the outputs back, once: every sample is that output's pattern, a
// fixed number of frames later. Silence before the first pattern is the loop filling up.
void Host::check_input(size_t channel, const int32_t* samples) {
  std::lock_guard guard(lock_);
  // input_samples_ keeps the latest half of each input for inputs().
  std::memcpy(input_samples_[channel].data(), samples, size_t(frames_) * sizeof(int32_t));
  Loop& loop = loops_[channel];
  uint64_t checked = 0;
  uint64_t errors = 0;
  for (int32_t f = 0; f < frames_; ++f) {
    const auto sample = uint32_t(samples[f]);
    const uint64_t now = frame_ + uint64_t(f);
    if (!loop.locked) {
      // Until locked, a sample counts only when its low byte is zero and its marker bit is set.
      // The first such sample fixes the output and the delay. For example, at frame 100 the sample
      // 0x83005A00 (output 3, frame 0x5A = 90) gives a delay of 10, and every later sample must
      // equal pattern(3, now - 10). Frames before the lock are not counted as checked.
      if ((sample & 0xFF) != 0 || ((sample >> 8) & kPatternMark) == 0) continue;
      loop.locked = true;
      loop.output = (sample >> 24) & 0x7F;
      loop.delay = (now - (sample >> 8)) & 0xFFFF;
    }
    ++checked;
    if (sample != pattern(loop.output, now - loop.delay)) ++errors;
  }
  frames_checked_.fetch_add(checked);
  loopback_errors_.fetch_add(errors);
}

std::vector<int64_t> Host::loop_delays() const {
  std::lock_guard guard(lock_);
  std::vector<int64_t> delays;
  for (const Loop& loop : loops_) delays.push_back(loop.locked ? int64_t(loop.delay) : -1);
  return delays;
}

std::vector<int64_t> Host::reset_times() const {
  std::lock_guard guard(lock_);
  return reset_times_;
}

void Host::on_switch(int32_t index, const ASIOTime* time) {
  switches_.fetch_add(1);
  const uint64_t count = ++counted_;
  const auto now = int64_t(KeQueryInterruptTime());
  if (count == 1) first_switch_time_.store(now);
  last_switch_time_.store(now);
  // last_index_ is -1 after start(), so only two switches in a row with the same index count as a
  // repeated half.
  if (index == last_index_) repeated_halves_.fetch_add(1);
  last_index_ = index;
  if (time != nullptr) {
    const uint64_t position =
        uint64_t(time->timeInfo.samplePosition.hi) << 32 | time->timeInfo.samplePosition.lo;
    const uint64_t stamp =
        uint64_t(time->timeInfo.systemTime.hi) << 32 | time->timeInfo.systemTime.lo;
    // The position must advance by exactly frames_ and the system time must strictly increase.
    // With frames_ 256 and a previous position of 1024, only 1280 passes.
    if (count > 1 &&
        (position != last_position_.load() + uint64_t(frames_) || stamp <= last_stamp_))
      position_errors_.fetch_add(1);
    last_position_.store(position);
    last_stamp_ = stamp;
  }
  // Index 0 selects half 0, and any other index selects half 1.
  const auto half = size_t(index == 0 ? 0 : 1);
  for (const ASIOBufferInfo& info : infos_) {
    auto* samples = static_cast<int32_t*>(info.buffers[half]);
    if (info.isInput == ASIOFalse) {
      for (int32_t f = 0; f < frames_; ++f)
        samples[f] = int32_t(pattern(uint32_t(info.channelNum), frame_ + uint64_t(f)));
    } else {
      check_input(size_t(info.channelNum), samples);
    }
  }
  // frame_ counts frames since start(), so the next switch's patterns continue where these
  // stopped.
  frame_ += uint64_t(frames_);
  // callback_ms stretches each switch by that many milliseconds.
  if (options_.callback_ms != 0) Sleep(options_.callback_ms);
}

int32_t Host::on_message(int32_t selector) {
  // The driver is told to use bufferSwitchTimeInfo only when time_info is set. Every selector
  // other than these two gets 0.
  if (selector == kAsioSupportsTimeInfo) return options_.time_info ? 1 : 0;
  if (selector != kAsioResetRequest) return 0;
  reset_requests_.fetch_add(1);
  {
    std::lock_guard guard(lock_);
    reset_times_.push_back(int64_t(KeQueryInterruptTime()));
  }
  // With release_on_reset, the driver is released from inside its own message callback, and
  // released_in_callback_ records that this happened.
  if (options_.release_on_reset && driver_ != nullptr) {
    std::exchange(driver_, nullptr)->Release();
    buffers_ = false;
    released_in_callback_.store(true);
  }
  return 1;
}

}  // namespace asiohost
