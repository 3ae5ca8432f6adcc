// The DirectMusic miniport behind one MIDI port of one device, and its streams. Render streams
// hand the bytes of DirectMusic events to the bus driver's transmit function; capture streams
// pack the bytes the bus driver's input callback brings into events on the port's master clock.
#pragma once

#include <atomic>

#include "kova/class_interface.h"
#include "ks/portcls.h"

namespace orvane::midi {

inline constexpr ULONG kPoolTag = PoolTag("Wdm ");
inline constexpr ULONG kMaxCaptureStreams = 4;
inline constexpr ULONG kMaxRenderStreams = 12;
inline constexpr ULONG kCaptureRing = 128;  // holds kCaptureRing - 1 bytes

// What start hands each miniport: the words of the port table it needs.
struct MidiPortBinding {
  PDEVICE_OBJECT fdo;
  PDEVICE_OBJECT lower;  // the child node: target of internal requests
  bool output;           // on the MIDI-out node
  MIDI_PORT_ENTRY entry;
  KOVA_MIDI_TRANSMIT transmit;
  KOVA_MIDI_PORT_ENABLE port_enable;
  ULONG device_slot;
  ULONG model;
  PVOID bus_context;
  ULONG serial;
  ULONG model_instance;
};

class MidiStream;

class MidiMiniport final : public IMiniportDMus, public IMusicTechnology, public IPowerNotify {
 public:
  MidiMiniport(const MidiPortBinding& binding, WCHAR* reference);
  ~MidiMiniport();

  // IUnknown (one object behind all three interfaces)
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  // IMiniport, IMiniportDMus
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                 PULONG) override {
    return STATUS_NOT_IMPLEMENTED;  // the port class intersects the ranges itself
  }
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTDMUS port,
                PSERVICEGROUP* service_group) override;
  void Service() override {}
  NTSTATUS NewStream(PMXF* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin,
                     DMUS_STREAM_TYPE type, PKSDATAFORMAT format, PSERVICEGROUP* service_group,
                     PALLOCATORMXF allocator, PMASTERCLOCK clock,
                     ULONGLONG* schedule_prefetch) override;
  // IMusicTechnology
  NTSTATUS SetTechnology(const GUID* technology) override;
  // IPowerNotify
  void PowerChangeNotify(POWER_STATE state) override { power_state_ = state; }

  bool output() const { return binding_.output; }
  const MidiPortBinding& binding() const { return binding_; }

  // The bus driver's input callback (DISPATCH_LEVEL); the context is the miniport.
  static void KOVA_CLASS_CALL midi_input(PVOID context, ULONG byte, ULONG time_lo,
                                         ULONG time_hi);
  // A stream's last act (PASSIVE_LEVEL): leaves the capture table and the counts; the last
  // stream switches the port off and withdraws the input callback.
  void stream_gone(MidiStream* stream, bool capture);

 private:
  NTSTATUS input_register();
  void input_withdraw();

  std::atomic<LONG> references_{1};
  MidiPortBinding binding_;
  WCHAR* reference_;  // owned
  bool initialised_ = false;
  bool input_registered_ = false;
  KMUTEX streams_mutex_;  // creation and destruction of streams, and the registration
  KSPIN_LOCK capture_lock_;  // capture_streams_, taken by midi_input
  MidiStream* capture_streams_[kMaxCaptureStreams] = {};
  USHORT render_count_ = 0;
  USHORT capture_count_ = 0;
  PPORTDMUS port_ = nullptr;
  PSERVICEGROUP service_group_ = nullptr;
  GUID technology_{};
  POWER_STATE power_state_{};
};

// Creates a miniport with one reference; on success it owns `reference` (freed with it).
NTSTATUS create_midi_miniport(PUNKNOWN* miniport, PUNKNOWN outer, POOL_TYPE pool,
                              const MidiPortBinding& binding, WCHAR* reference);

// The filter descriptors and the one technology GUID of their music ranges.
PPCFILTER_DESCRIPTOR render_filter();
PPCFILTER_DESCRIPTOR capture_filter();
void ranges_set_technology(const GUID& technology);

}  // namespace orvane::midi
