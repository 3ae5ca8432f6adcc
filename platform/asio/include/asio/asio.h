// The ASIO driver interface as our driver and our test hosts use it: types, records, constants,
// the host's callbacks and IASIO. Written by us; every integer has a fixed width, so the records
// are the same on every build. The numeric values of the error codes and of the message
// selectors are our own choice; those of the booleans, the sample type and the future selectors
// are fixed by what drivers and hosts already exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "com/base.h"

// ---- types -------------------------------------------------------------------------------------
using ASIOBool = int32_t;
constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

using ASIOError = int32_t;
constexpr ASIOError ASE_OK = 0;       // the call did what was asked
constexpr ASIOError ASE_SUCCESS = 1;  // future(): the selector is understood
constexpr ASIOError ASE_NotPresent = 2;
constexpr ASIOError ASE_InvalidParameter = 3;
constexpr ASIOError ASE_NoClock = 4;

using ASIOSampleRate = double;  // Hz

// 64-bit counts split in two 32-bit words.
struct ASIOSamples {
  uint32_t hi;
  uint32_t lo;
};
struct ASIOTimeStamp {  // nanoseconds
  uint32_t hi;
  uint32_t lo;
};

using ASIOSampleType = int32_t;
constexpr ASIOSampleType ASIOSTInt32LSB = 18;  // 32-bit integer, little-endian

// ---- records -----------------------------------------------------------------------------------
constexpr size_t kAsioNameBytes = 32;          // channel and clock names, the driver name
constexpr size_t kAsioErrorMessageBytes = 131;  // the least a host gives getErrorMessage

struct ASIOClockSource {
  int32_t index;
  int32_t associatedChannel;  // -1: none
  int32_t associatedGroup;    // -1: none
  ASIOBool isCurrentSource;
  char name[kAsioNameBytes];
};

struct ASIOChannelInfo {
  int32_t channel;    // in: the channel number on its side
  ASIOBool isInput;   // in: the side
  ASIOBool isActive;  // out: the channel has buffers
  int32_t channelGroup;
  ASIOSampleType type;
  char name[kAsioNameBytes];  // zero-terminated
};

struct ASIOBufferInfo {
  ASIOBool isInput;    // in
  int32_t channelNum;  // in
  void* buffers[2];    // out: the two halves
};

// Flags of AsioTimeInfo.
constexpr uint32_t kSystemTimeValid = 1u << 0;
constexpr uint32_t kSamplePositionValid = 1u << 1;
constexpr uint32_t kSampleRateValid = 1u << 2;
constexpr uint32_t kSampleRateChanged = 1u << 3;
constexpr uint32_t kClockSourceChanged = 1u << 4;

struct AsioTimeInfo {
  double speed;  // 1.0: normal
  ASIOTimeStamp systemTime;
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  uint32_t flags;
};

// Flags of ASIOTimeCode.
constexpr uint32_t kTcValid = 1u << 0;
constexpr uint32_t kTcRunning = 1u << 1;

struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  uint32_t flags;
};

struct ASIOTime {
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
};

// ---- the host's callbacks ----------------------------------------------------------------------
// Selectors of asioMessage (ours).
constexpr int32_t kAsioResetRequest = 0x4B01;      // the driver asks the host to rebuild
constexpr int32_t kAsioSupportsTimeInfo = 0x4B02;  // nonzero: the host takes bufferSwitchTimeInfo

struct ASIOCallbacks {
  // Process half `doubleBufferIndex` (0 or 1); `directProcess` ASIOTrue: process it now.
  void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
  int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
  void (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex,
                               ASIOBool directProcess);
  void (*sampleRateChanged)(ASIOSampleRate rate);  // not called by our driver
};

// ---- future() selectors ------------------------------------------------------------------------
constexpr int32_t kAsioEnableTimeCodeRead = 1;
constexpr int32_t kAsioDisableTimeCodeRead = 2;
constexpr int32_t kAsioCanTimeInfo = 10;
constexpr int32_t kAsioCanTimeCode = 11;

// ---- the driver interface ----------------------------------------------------------------------
// The method order is the vtable a host calls through.
struct IASIO : IUnknown {
  virtual ASIOBool init(void* sysHandle) = 0;
  virtual void getDriverName(char* name) = 0;  // at least kAsioNameBytes
  virtual int32_t getDriverVersion() = 0;
  virtual void getErrorMessage(char* text) = 0;  // at least kAsioErrorMessageBytes
  virtual ASIOError start() = 0;
  virtual ASIOError stop() = 0;
  virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
  virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
  virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                  int32_t* granularity) = 0;
  virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
  virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
  // In: `*numSources` entries fit in `clocks`; out: the entries written.
  virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;
  virtual ASIOError setClockSource(int32_t reference) = 0;
  virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
  virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
  virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                  int32_t bufferSize, ASIOCallbacks* callbacks) = 0;
  virtual ASIOError disposeBuffers() = 0;
  virtual ASIOError controlPanel() = 0;
  virtual ASIOError future(int32_t selector, void* opt) = 0;
  virtual ASIOError outputReady() = 0;

 protected:
  ~IASIO() = default;
};

// Layouts the driver fills and hosts read field by field.
static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, lo) == 4);
static_assert(offsetof(ASIOClockSource, name) == 16 && sizeof(ASIOClockSource) == 48);
static_assert(offsetof(ASIOChannelInfo, name) == 20 && sizeof(ASIOChannelInfo) == 52);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16 && offsetof(AsioTimeInfo, flags) == 32);
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8 && offsetof(ASIOTimeCode, flags) == 16);
static_assert(offsetof(ASIOTime, timeCode) == sizeof(AsioTimeInfo));
