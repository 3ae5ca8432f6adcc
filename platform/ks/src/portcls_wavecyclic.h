// The wave-cyclic port: binds one wave-cyclic miniport, opens its pins as streams with the
// stream's own DMA channel and cyclic buffer, and on each service pass (a Notify, a RUN, a
// write) reads the stream's play position, completes the writes played out, copies waiting data
// into the buffer through the channel (one buffer ahead at most) and fills with silence when
// starved.
#pragma once

#include "ks/wavecyclic.h"
#include "portcls_private.h"

namespace ks::pcl {

constexpr ULONG kMaxWrites = 64;  // queued writes per pin

struct WaveWrite {
  UCHAR* data;  // pool copy
  ULONG bytes;
  ULONG copied;  // into the cyclic buffer
  ULONG played;
  ULONG id;
};

struct WaveDone {
  ULONG id;
  ULONG bytes;
  NTSTATUS status;
};

class PortWaveCyclic;

// One open pin. The port owns it; it is a member of its stream's service group while open.
struct WavePin final : IServiceSink {
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  void RequestService() override;

  PortWaveCyclic* port = nullptr;
  ULONG id = 0;
  KSSTATE state = KSSTATE_STOP;
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
  ULONG notification_bytes = 0;
  ULONG frame_bytes = 1;  // the format's block alignment: copies keep whole frames
  void (*before_release)(PDMACHANNEL dma, PVOID context) = nullptr;
  PVOID before_release_context = nullptr;
  // Told at DISPATCH_LEVEL, outside the pin's lock, when a service pass completed writes.
  void (*on_done)(PVOID context) = nullptr;
  PVOID on_done_context = nullptr;

  KSPIN_LOCK lock;  // everything below
  bool closing = false;
  WaveWrite writes[kMaxWrites] = {};
  ULONG write_head = 0;
  ULONG write_count = 0;
  WaveDone done[kMaxWrites] = {};
  ULONG done_head = 0;
  ULONG done_count = 0;
  ULONG write_offset = 0;  // where the next copy goes in the cyclic buffer
  ULONG last_position = 0;
  ULONG in_flight = 0;  // copied, not yet played
  ULONGLONG played = 0;
  ULONG silenced = 0;  // service passes that found nothing to copy
  ULONG next_write_id = 1;
  KDPC service_dpc;
};

class PortWaveCyclic final : public IPortWaveCyclic,
                             public PortCommon<PMINIPORTWAVECYCLIC, CLSID_PortWaveCyclic> {
 public:
  PortWaveCyclic();
  ~PortWaveCyclic();
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                PRESOURCELIST resources) override;
  void Notify(PSERVICEGROUP group) override;
  // PortControl
  void shut_down() override;
  ULONG instances(ULONG pin_id) override;
  NTSTATUS open_user_pin(ULONG pin_id, const KSDATAFORMAT* format, ULONG format_size,
                         UserPin** pin) override;

  // ---- pins (PASSIVE_LEVEL) ----
  // The miniport's intersection of `range` with each of the pin's ranges; where it answers
  // STATUS_NOT_IMPLEMENTED, the port's own PCM intersection.
  NTSTATUS intersect(ULONG pin_id, const KSDATARANGE* range, ULONG range_bytes, ULONG output_size,
                     PVOID result, ULONG* result_size);
  WavePin* open_pin(ULONG pin_id, const KSDATAFORMAT* format, ULONG format_bytes,
                    NTSTATUS* status);
  void close_pin(WavePin* pin);
  // Walks through the states in between, as the port does.
  NTSTATUS set_state(WavePin& pin, KSSTATE state);
  NTSTATUS write(WavePin& pin, const UCHAR* bytes, ULONG count, ULONG* id);
  ULONG take_done(WavePin& pin, WaveDone* out, ULONG room);
  // The completions alone, at any IRQL up to DISPATCH_LEVEL (the copies wait for a PASSIVE-level
  // caller: take_done, write or close).
  ULONG pop_done(WavePin& pin, WaveDone* out, ULONG room);
  // Bytes played since the pin opened, and their time through the stream's normalisation.
  void position(WavePin& pin, ULONGLONG* bytes, LONGLONG* time);

  // A service pass of one pin; DISPATCH_LEVEL.
  void service(WavePin& pin);

 private:
  static void notify_dpc(PKDPC, PVOID context, PVOID, PVOID);
  static void pin_service_dpc(PKDPC, PVOID context, PVOID, PVOID);
  void stream_close(WavePin& pin);
  void copies_free(WavePin& pin);  // of records no longer queued; PASSIVE_LEVEL
  bool format_fits(const PCPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format);

  KSPIN_LOCK lock_;   // pins_ and the instance counts
  KMUTEX pin_mutex_;  // opening, closing and shutting down, one at a time
  WavePin* pins_[kMaxPins] = {};
  ULONG instances_[kMaxPins] = {};
  bool shut_ = false;
  KDPC notify_dpc_;
};

}  // namespace ks::pcl
