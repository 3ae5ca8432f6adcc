/*
 * The IASIO object a host creates wraps one AsioSession. create makes the session first and then
 * the object around it, and the destructor hands the session back through destroy. Every IASIO
 * call goes to the session unchanged except getDriverVersion, which answers from the build's
 * version constant, and outputReady, which is refused. A query for kAsioKovaClass is answered by
 * this object; any other identifier goes to the Unknown base.
 */
#include "AsioKova.h"

#include <new>

#include "kova/version.h"

namespace orvane::asio {

// The session exists before the object, so if the object cannot be allocated the session is ended
// here. A session that was never initialised deletes itself at once in destroy.
IUnknown* AsioKova::create() {
  AsioSession* session = AsioSession::create();
  if (session == nullptr) return nullptr;
  auto* object = new (std::nothrow) AsioKova(session);
  if (object == nullptr) session->destroy();
  // A failed allocation passes through the cast as null, so the host gets null in both failure
  // cases.
  return static_cast<IASIO*>(object);
}

// The object owns the session from here on; kAsioKovaName is the name given to the Unknown base.
AsioKova::AsioKova(AsioSession* session) : Unknown(kAsioKovaName), session_(session) {}

// destroy stops, disposes and ends the thread. When this release happens inside a callback, the
// notification thread deletes the session later, so the session may outlive this object.
AsioKova::~AsioKova() {
  session_->destroy();
}

// A null out-pointer skips the local answer and is left to the base class to handle.
HRESULT AsioKova::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (object != nullptr && iid == kAsioKovaClass) return answer(object);
  return Unknown::NonDelegatingQueryInterface(iid, object);
}

// The host's system handle (a window) is not needed.
ASIOBool AsioKova::init(void*) {
  return session_->init();
}
void AsioKova::getDriverName(char* name) {
  session_->getDriverName(name);
}
int32_t AsioKova::getDriverVersion() {
  // Answers from the build's version constant, not from the session.
  return int32_t(kVESK_KOVA_VERSION32);
}
void AsioKova::getErrorMessage(char* text) {
  session_->getErrorMessage(text);
}
ASIOError AsioKova::start() {
  return session_->start();
}
ASIOError AsioKova::stop() {
  return session_->stop();
}
ASIOError AsioKova::getChannels(int32_t* inputs, int32_t* outputs) {
  return session_->getChannels(inputs, outputs);
}
ASIOError AsioKova::getLatencies(int32_t* input, int32_t* output) {
  return session_->getLatencies(input, output);
}
ASIOError AsioKova::getBufferSize(int32_t* min, int32_t* max, int32_t* preferred,
                                  int32_t* granularity) {
  return session_->getBufferSize(min, max, preferred, granularity);
}
ASIOError AsioKova::canSampleRate(ASIOSampleRate rate) {
  return session_->canSampleRate(rate);
}
ASIOError AsioKova::getSampleRate(ASIOSampleRate* rate) {
  return session_->getSampleRate(rate);
}
ASIOError AsioKova::setSampleRate(ASIOSampleRate rate) {
  return session_->setSampleRate(rate);
}
ASIOError AsioKova::getClockSources(ASIOClockSource* clocks, int32_t* count) {
  return session_->getClockSources(clocks, count);
}
ASIOError AsioKova::setClockSource(int32_t reference) {
  return session_->setClockSource(reference);
}
ASIOError AsioKova::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
  return session_->getSamplePosition(position, stamp);
}
ASIOError AsioKova::getChannelInfo(ASIOChannelInfo* info) {
  return session_->getChannelInfo(info);
}
ASIOError AsioKova::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t frames,
                                  ASIOCallbacks* callbacks) {
  return session_->createBuffers(infos, count, frames, callbacks);
}
ASIOError AsioKova::disposeBuffers() {
  return session_->disposeBuffers();
}
ASIOError AsioKova::controlPanel() {
  return session_->controlPanel();
}
ASIOError AsioKova::future(int32_t selector, void* opt) {
  return session_->future(selector, opt);
}
// Hosts would call it once per buffer; the driver has nothing to learn from it.
ASIOError AsioKova::outputReady() {
  return ASE_NotPresent;
}

}  // namespace orvane::asio
