#!/usr/bin/env python3
"""Writes the seed corpus of control_codes_fuzz: valid requests of every code family, in the
input format described at the top of control_codes_fuzz.cpp. Run from anywhere; the files go to
fuzz/corpus/control_codes_fuzz/ beside this script."""
import os
import struct

# The order of kCodes in control_codes_fuzz.cpp.
CODES = [
    "BusClientsGet", "AsioBufferSizeSet", "AsioBufferSizeGet", "AsioOpen", "AsioBuffersCreate",
    "AsioBuffersDispose", "AsioStart", "AsioStop", "AsioClose", "AsioInfoGet", "VersionGet",
    "DeviceOhciRead", "DeviceOhciWrite", "BusStateGet", "BusNotificationsSet", "DeviceStatusGet",
    "DeviceNicknameSet", "AsioSampleRateSet", "AsioSampleRateCheck", "BusWdmEnableSet",
    "BusWdmEnableGet", "BusBufferSizeSet", "BusClockSourceSet", "BusSampleRateSet", "BusMasterSet",
    "DeviceDisabledSet", "BusCountersGet", "BusOperationModeSet", "BusOperationModeGet",
    "BusNotificationsGet", "BusSpeakerConfigGet", "BusSpeakerConfigSet", "BusChannelsGet",
    "BusSpeakerMapGet", "BusSpeakerMapSet", "BusAc3RouteSet", "BusBufferSizeMinGet",
    "BusCountersClear",
]
assert len(CODES) == 38


def op(kind, handle=0, wait=0):
    return bytes([handle | kind << 1 | wait << 4])


def u32s(*values):
    return struct.pack("<%dI" % len(values), *values)


def request(name, patches=(), lengths=0x00, extra=b"", handle=0, wait=0):
    """A code of the table with its record lengths (nibble 0) and patches [(offset, bytes)]."""
    out = op(0, handle, wait) + bytes([CODES.index(name), lengths]) + extra
    out += bytes([len(patches)])
    for offset, data in patches:
        out += struct.pack("<HB", offset, len(data)) + data
    return out


def any_code(code, handle=0):
    return op(7, handle) + u32s(code) + bytes([0, 0])


def register(choices=(0, 0, 0, 0, 0, 0), garbage=(), handle=0):
    out = op(5, handle)
    garbage = list(garbage)
    for choice in choices:
        out += bytes([choice])
        if choice % 8 == 4:
            out += u32s(garbage.pop(0))
    return out


def reopen(handle=0):
    return op(6, handle)


def value(name, *values, wait=0):
    return request(name, [(0, u32s(*values))], wait=wait)


SEEDS = {
    "getters": b"".join(request(n) for n in (
        "BusClientsGet", "VersionGet", "BusStateGet", "BusCountersGet", "BusWdmEnableGet",
        "BusOperationModeGet", "BusNotificationsGet", "BusBufferSizeMinGet")),
    "records": b"".join([
        value("DeviceStatusGet", 0, 0, 0, 0), value("DeviceStatusGet", 0, 0, 0, 1),
        value("BusSpeakerConfigGet", 0, 1), value("BusChannelsGet", 0, 1),
        value("BusChannelsGet", 0, 0), value("BusSpeakerMapGet", 0, 0, 1),
        request("BusCountersGet"), request("BusCountersClear")]),
    "registration": register() + request("BusNotificationsGet") + reopen() + register(handle=1),
    "registration_odd_handles": register((7, 4, 5, 6, 0x08, 0x18), garbage=[0x1234])
        + register() + reopen(),
    # The sections of slot 1, then of slot 0 (the prefilled header), 40 bytes each.
    "register_read": request("DeviceOhciRead", [(12, u32s(1))], lengths=0xFF, extra=bytes([6, 6]))
        + request("DeviceOhciRead", lengths=0xFF, extra=bytes([6, 6])),
    # The nickname text of slot 0's global section (at quadlet 10 on the simulated devices).
    "register_write": request("DeviceOhciWrite", [(4, u32s(0xE0000000 + 0x34)), (16, b"duts")],
                              lengths=0xFF, extra=bytes([4, 4]))
        + request("DeviceOhciRead", [(4, u32s(0xE0000000 + 0x34))]),
    # A finding: 392 zero bytes from slot 0's nickname on (the TX section's count among them),
    # then a speaker-map set; the driver rebuilt for ever. Kept as found.
    "register_write_rebuild": bytes.fromhex("000cff620402040004340000e010000000e0"),
    "buffer_size": value("BusBufferSizeSet", 512, wait=4) + value("AsioBufferSizeSet", 256)
        + request("BusBufferSizeMinGet"),
    "wdm_and_mode": value("BusWdmEnableSet", 0) + value("BusOperationModeSet", 0)
        + value("BusWdmEnableSet", 1) + value("BusOperationModeSet", 1),
    "speaker_config": value("BusSpeakerConfigSet", 0x3F, 1) + value("BusSpeakerConfigSet", 0x3, 0)
        + value("BusSpeakerConfigGet", 0, 1),
    "clock_source": value("BusClockSourceSet", 0, wait=12) + request("BusStateGet"),
    "sample_rate": value("BusSampleRateSet", 1, wait=12) + value("BusSampleRateSet", 2),
    "master": request("BusStateGet") + value("BusMasterSet", 0, 0) + value("BusMasterSet", 1, 2),
    "disabled": request("DeviceDisabledSet", [(64, u32s(5)), (80, u32s(1))], wait=12)
        + request("DeviceDisabledSet", [(64, u32s(1)), (80, u32s(1))]),
    "nickname": request("DeviceNicknameSet", [(0, u32s(0)), (448, b"Studio")]),
    "nickname_full": request("DeviceNicknameSet", [(0, u32s(1)), (448, b"N" * 64)]),
    "speaker_map": value("BusSpeakerMapGet", 1, 0, 1) + value("BusSpeakerMapSet", 0, 1, 1)
        + value("BusSpeakerMapSet", 0, 0, 0),
    "ac3_route": value("BusChannelsGet", 0, 1) + value("BusAc3RouteSet", 0, 0)
        + value("BusAc3RouteSet", 1, 1),
    "asio_session": b"".join(request(n) for n in (
        "AsioOpen", "AsioBufferSizeGet", "AsioBuffersCreate", "AsioStart", "AsioStop",
        "AsioBuffersDispose", "AsioClose")),
    "asio_queries": b"".join(request(n) for n in (
        "AsioOpen", "AsioInfoGet", "AsioSampleRateCheck", "AsioSampleRateSet", "AsioClose")),
    "short_lengths": b"".join(request(n, lengths=0x99) for n in (
        "BusStateGet", "DeviceNicknameSet", "DeviceDisabledSet", "BusChannelsGet",
        "DeviceOhciRead", "BusMasterSet")),
    "unknown_code": any_code(0x222428) + any_code(0x22248B) + any_code(0x00000000),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus",
                          "control_codes_fuzz")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
