// AsioKova, the one class of OrvaneFirewireAsio: the IASIO object a host creates. Each call goes
// to the object's session; the final release ends the session.
#pragma once

#include "AsioSession.h"
#include "com/object.h"

namespace orvane::asio {

// {2967943C-0E6A-403E-BE72-64D703D5CCB3}, the bus driver's device interface as well. A host asks
// for the IASIO interface by this same identifier.
inline constexpr CLSID kAsioKovaClass = com::guid("2967943C-0E6A-403E-BE72-64D703D5CCB3");
inline constexpr char kAsioKovaName[] = "ASIOKOVA";

class AsioKova final : public com::Unknown<IASIO> {
 public:
  // Null when there is no memory or no mutex for it.
  static IUnknown* create();
  ~AsioKova() override;

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  int32_t getDriverVersion() override;
  void getErrorMessage(char* text) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
  ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
  ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                          int32_t* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
  ASIOError setClockSource(int32_t reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(int32_t selector, void* opt) override;
  ASIOError outputReady() override;

 private:
  explicit AsioKova(AsioSession* session);
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  AsioSession* session_;
};

}  // namespace orvane::asio
