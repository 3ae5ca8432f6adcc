// The panel's pictures in XPM form, compiled in: the application icon, the about-box picture and
// the four device icons (three for the maker's models, one for devices of the chip maker).
#pragma once

extern const char* const kAppIconXpm[];
extern const char* const kAboutPictureXpm[];
extern const char* const kFirstModelIconXpm[];
extern const char* const kSecondModelIconXpm[];
extern const char* const kThirdModelIconXpm[];
extern const char* const kChipMakerIconXpm[];
