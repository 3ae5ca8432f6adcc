// A module named as the library that exports neither of its functions.
extern "C" int kova_interface_look_alike() { return 0; }
