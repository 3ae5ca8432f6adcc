// The wave-cyclic port as its miniports see it: the port, the miniport and its streams, the DMA
// channel a stream hands the port, and the wave records and identifiers they exchange.
// QueryInterface answers an NTSTATUS; objects delete themselves on their last Release.
#pragma once

#include "ks/portcls.h"

// ---- identifiers -------------------------------------------------------------------------------
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF = {
    0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr GUID KSNODETYPE_SPDIF_INTERFACE = {
    0xDFF21FE5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID IID_IMiniportWaveCyclic = {
    0xB4C90A27, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportWaveCyclicStream = {
    0xB4C90A28, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IDmaChannel = {
    0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

inline constexpr USHORT WAVE_FORMAT_DOLBY_AC3_SPDIF = 0x0092;

// A wave-format GUID carries its format tag in the first word: {0000xxxx-0000-0010-8000-...}.
inline bool wave_format_guid(const GUID& guid, USHORT* tag) {
  GUID base = KSDATAFORMAT_SUBTYPE_PCM;
  base.Data1 = guid.Data1 & 0xFFFF;
  if ((guid.Data1 >> 16) != 0 || !(guid == base)) return false;
  *tag = USHORT(guid.Data1);
  return true;
}

// ---- records -----------------------------------------------------------------------------------
#pragma pack(push, 1)
struct KSDSOUND_BUFFERDESC {
  ULONG Flags;
  ULONG Control;
  WAVEFORMATEX WaveFormatEx;
};
#pragma pack(pop)
static_assert(sizeof(KSDSOUND_BUFFERDESC) == 26);

// A wave format follows its KSDATAFORMAT directly (82 bytes), or after the buffer description
// with the DirectSound specifier (90 bytes); read both at byte offsets, they are unaligned.
inline constexpr ULONG kWaveFormatBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
inline constexpr ULONG kDSoundFormatBytes = sizeof(KSDATAFORMAT) + sizeof(KSDSOUND_BUFFERDESC);
static_assert(kWaveFormatBytes == 82 && kDSoundFormatBytes == 90);

struct PHYSICAL_ADDRESS {
  LONGLONG QuadPart;
};

// ---- interfaces --------------------------------------------------------------------------------
struct IDmaChannel : pc::IUnknown {
  virtual NTSTATUS AllocateBuffer(ULONG size, PHYSICAL_ADDRESS* constraint) = 0;
  virtual void FreeBuffer() = 0;
  virtual ULONG TransferCount() = 0;
  virtual ULONG MaximumBufferSize() = 0;
  virtual ULONG AllocatedBufferSize() = 0;
  virtual ULONG BufferSize() = 0;
  virtual void SetBufferSize(ULONG size) = 0;
  virtual PVOID SystemAddress() = 0;
  virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
  virtual PVOID GetAdapterObject() = 0;
  // The port's copies into and out of the cyclic buffer; up to DISPATCH_LEVEL.
  virtual void CopyTo(PVOID destination, PVOID source, ULONG bytes) = 0;
  virtual void CopyFrom(PVOID destination, PVOID source, ULONG bytes) = 0;

 protected:
  ~IDmaChannel() = default;
};
using PDMACHANNEL = IDmaChannel*;

struct IPortWaveCyclic : IPort {
  // Asks for a service pass of the group's streams; IRQL <= DISPATCH_LEVEL.
  virtual void Notify(PSERVICEGROUP group) = 0;

 protected:
  ~IPortWaveCyclic() = default;
};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

struct IMiniportWaveCyclicStream : pc::IUnknown {
  virtual NTSTATUS SetFormat(PKSDATAFORMAT format) = 0;
  // The notification interval in ms; answers the bytes per notification.
  virtual ULONG SetNotificationFreq(ULONG interval, PULONG framing_size) = 0;
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  // The play offset in the cyclic buffer; DISPATCH_LEVEL.
  virtual NTSTATUS GetPosition(PULONG position) = 0;
  // Bytes to 100 ns units.
  virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* position) = 0;
  virtual void Silence(PVOID buffer, ULONG bytes) = 0;

 protected:
  ~IMiniportWaveCyclicStream() = default;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

struct IMiniportWaveCyclic : IMiniport {
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVECYCLIC port) = 0;
  virtual NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE pool,
                             ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                             PDMACHANNEL* dma_channel, PSERVICEGROUP* service_group) = 0;

 protected:
  ~IMiniportWaveCyclic() = default;
};
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;
