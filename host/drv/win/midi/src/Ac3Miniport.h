// The wave-cyclic miniport of the AC-3 subdevice and its streams. Windows plays AC-3 packed for
// S/PDIF, or 16-bit stereo PCM, into a stream; the stream's own DMA channel takes the port's
// copies, and a work item hands them to the bus driver as its one AC-3 client. One stream of
// each kind exists at a time; the registration with the bus driver belongs to one stream, the
// AC-3 stream when there is one, and only that stream runs, stops or closes it.
#pragma once

#include <atomic>

#include "Ac3Formats.h"
#include "kova/class_interface.h"

namespace orvane::midi {

inline constexpr ULONG kAc3PoolTag = PoolTag("Wdm ");
inline constexpr ULONG kAc3TimerTag = PoolTag("MSVD");
inline constexpr ULONG kAc3BufferSize = 0x16000;  // each stream's cyclic buffer

class Ac3Stream;

class Ac3Miniport final : public IMiniportWaveCyclic {
 public:
  explicit Ac3Miniport(PDEVICE_OBJECT lower);
  ~Ac3Miniport();

  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching,
                                 ULONG output_size, PVOID result, PULONG result_size) override;
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVECYCLIC port) override;
  NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin,
                     BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma_channel,
                     PSERVICEGROUP* service_group) override;

  // ---- for the streams ----
  PPORTWAVECYCLIC port() const { return port_; }
  PSERVICEGROUP service_group() const { return group_; }
  bool ac3_open() const { return ac3_open_.load(); }
  // The registration's functions, for the stream that holds it only (PASSIVE_LEVEL).
  void bus_run(Ac3Stream* stream, bool run);
  void bus_stop(Ac3Stream* stream);
  // Hands a chunk to the bus driver for the holder; false when refused or not the holder.
  bool bus_submit(Ac3Stream* stream, PVOID data, ULONG bytes, bool* holder);
  // A stream's last act (PASSIVE_LEVEL): ends its registration, gives a PCM stream its
  // registration back when the AC-3 stream goes, and frees the stream's kind.
  void stream_gone(Ac3Stream* stream);

 private:
  NTSTATUS register_stream(Ac3Stream* stream);  // under mutex_
  bool unregister();                            // under mutex_; false: the bus refused

  std::atomic<LONG> references_{1};
  PDEVICE_OBJECT lower_;
  PPORTWAVECYCLIC port_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
  PPCFILTER_DESCRIPTOR description_ = nullptr;
  bool vista_ = false;
  KMUTEX mutex_;  // the streams, the kinds and the registration
  Ac3Stream* pcm_ = nullptr;
  Ac3Stream* ac3_ = nullptr;
  std::atomic<bool> ac3_open_{false};
  bool pcm_open_ = false;
  Ac3Stream* holder_ = nullptr;  // the stream registered with the bus driver
  WDM_STREAM registration_{};    // the bus driver's answer to the holder's open
};

NTSTATUS create_ac3_miniport(PUNKNOWN* miniport, PDEVICE_OBJECT lower);

class Ac3Stream final : public IMiniportWaveCyclicStream, public IDmaChannel {
 public:
  Ac3Stream(Ac3Miniport* miniport, ULONG pin, const Ac3Format& format);
  ~Ac3Stream();
  // Timer, buffer and format; false without memory.
  bool prepare();

  // IUnknown (one object behind both interfaces)
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  // IMiniportWaveCyclicStream
  NTSTATUS SetFormat(PKSDATAFORMAT format) override;
  ULONG SetNotificationFreq(ULONG interval, PULONG framing_size) override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(PULONG position) override;
  NTSTATUS NormalizePhysicalPosition(LONGLONG* position) override;
  void Silence(PVOID buffer, ULONG bytes) override;
  // IDmaChannel
  NTSTATUS AllocateBuffer(ULONG size, PHYSICAL_ADDRESS* constraint) override;
  void FreeBuffer() override;
  ULONG TransferCount() override { return BufferSize(); }
  ULONG MaximumBufferSize() override { return kAc3BufferSize; }
  ULONG AllocatedBufferSize() override { return BufferSize(); }
  ULONG BufferSize() override;
  void SetBufferSize(ULONG size) override;
  PVOID SystemAddress() override;
  PHYSICAL_ADDRESS PhysicalAddress() override;
  PVOID GetAdapterObject() override { return nullptr; }
  void CopyTo(PVOID destination, PVOID source, ULONG bytes) override;
  void CopyFrom(PVOID, PVOID, ULONG) override {}

  bool is_ac3() const { return format_.ac3; }
  KSSTATE state() const { return state_.load(); }
  // The record this stream registers with (callbacks, context and format filled in).
  WDM_STREAM registration() const;
  ULONG notification_bytes() const { return notification_bytes_.load(); }

  // The bus driver's callbacks (DISPATCH_LEVEL); the context is the stream.
  static void KOVA_CLASS_CALL ac3_completed(PVOID context, PVOID tag, ULONG bytes);
  static void KOVA_CLASS_CALL ac3_position(PVOID context, ULONG bytes);

 private:
  struct Chunk;
  static void work_item(PVOID parameter);
  static void timer_dpc(PKDPC, PVOID context, PVOID, PVOID);
  void played(ULONG bytes);  // DISPATCH_LEVEL or below
  void send(Chunk* chunk);

  std::atomic<LONG> references_{1};
  Ac3Miniport* miniport_;
  ULONG pin_;
  Ac3Format format_;
  std::atomic<KSSTATE> state_{KSSTATE_STOP};
  std::atomic<ULONG> notification_bytes_{0};
  ULONG interval_ms_ = 10;
  std::atomic<ULONGLONG> run_start_{0};  // system time of the last RUN; 0: never ran
  std::atomic<LONG> pending_items_{0};
  KTIMER* timer_ = nullptr;  // "MSVD"
  KDPC* dpc_ = nullptr;      // "MSVD"
  KMUTEX work_mutex_;        // one work item at a time, so chunks go out in order
  KSPIN_LOCK lock_;          // the queue, the buffer's size and the position
  LIST_ENTRY queue_;
  UCHAR* buffer_ = nullptr;
  ULONG buffer_size_ = 0;
  ULONGLONG position_ = 0;  // bytes the bus driver reported since the last STOP
  ULONG play_offset_ = 0;
};

}  // namespace orvane::midi
