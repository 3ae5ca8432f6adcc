// A bridge pin (see BridgeStream.h).
#include "BridgeStream.h"

namespace orvane::audio {

namespace {

constexpr KSDATARANGE kAnalogRange = {
    sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
// The class reads the range list; nothing writes through it.
PKSDATAFORMAT const kAnalogRanges[] = {const_cast<PKSDATAFORMAT>(&kAnalogRange)};

}  // namespace

void BridgeStream::init(bool render) {
  HW_STREAM_INFORMATION info{};
  info.NumberOfPossibleInstances = 0;
  info.DataFlow = render ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
  info.DataAccessible = FALSE;
  info.NumberOfFormatArrayEntries = 1;
  info.StreamFormatsArray = const_cast<PKSDATAFORMAT*>(kAnalogRanges);
  info.Category = &KSNODETYPE_SPEAKER;
  info.Name = &GUID_NULL;
  info.BridgeStream = TRUE;
  set_info(info);
}

}  // namespace orvane::audio
