// The filter's layouts by child kind (see AudioTopology.h).
#include "AudioTopology.h"

#include <algorithm>
#include <iterator>

#include "kova/class_interface.h"

namespace orvane::audio {

namespace {

constexpr GUID kBothCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
constexpr GUID kRenderCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
constexpr GUID kCaptureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};

// Render data flows from filter pin 0 into pin 1 of the DAC and out of its pin 0 to the render
// bridge; capture from the capture bridge into pin 1 of the ADC and out to the capture pin.
constexpr KindLayout kLayouts[] = {
    {kVESK_KOVA_NODE_AUDIO, 4, 3, kBothCategories, 2, {KSNODETYPE_DAC, KSNODETYPE_ADC}, 4,
     {{KSFILTER_NODE, 0, 0, 1},
      {0, 0, KSFILTER_NODE, 1},
      {KSFILTER_NODE, 3, 1, 1},
      {1, 0, KSFILTER_NODE, 2}}},
    {kVESK_KOVA_NODE_AUDIO_OUT, 2, 2, kRenderCategories, 1, {KSNODETYPE_DAC}, 2,
     {{KSFILTER_NODE, 0, 0, 1}, {0, 0, KSFILTER_NODE, 1}}},
    {kVESK_KOVA_NODE_AUDIO_IN, 2, 2, kCaptureCategories, 1, {KSNODETYPE_ADC}, 2,
     {{KSFILTER_NODE, 1, 0, 1}, {0, 0, KSFILTER_NODE, 0}}},
};

constexpr ULONG kListedMasks[] = {
    0,                                 // every routed channel
    KSAUDIO_SPEAKER_MONO,
    KSAUDIO_SPEAKER_STEREO,
    KSAUDIO_SPEAKER_QUAD,
    KSAUDIO_SPEAKER_SURROUND,
    KSAUDIO_SPEAKER_5POINT1,
    KSAUDIO_SPEAKER_7POINT1,
    KSAUDIO_SPEAKER_5POINT1_SURROUND,
    KSAUDIO_SPEAKER_7POINT1_SURROUND,
};

}  // namespace

const KindLayout* kind_layout(ULONG kind) {
  const auto* found = std::find_if(std::begin(kLayouts), std::end(kLayouts),
                                   [kind](const KindLayout& l) { return l.kind == kind; });
  return found == std::end(kLayouts) ? nullptr : found;
}

bool speaker_mask_listed(ULONG mask) {
  return std::find(std::begin(kListedMasks), std::end(kListedMasks), mask) !=
         std::end(kListedMasks);
}

}  // namespace orvane::audio
