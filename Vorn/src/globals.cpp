/*
 * Defines the program-wide pointers, null until the application and frame set them.
 */
#include "globals.h"

KovaInterface* g_kova = nullptr;
wxPanel* g_content = nullptr;
wxNotebook* g_book = nullptr;
wxBoxSizer* g_sizer = nullptr;
GeneralPanel* g_general = nullptr;
