// The panel's program-wide objects: the library's facade and the frame's parts every page reaches.
#pragma once

class KovaInterface;
class wxPanel;
class wxNotebook;
class wxBoxSizer;
class GeneralPanel;

extern KovaInterface* g_kova;
extern wxPanel* g_content;
extern wxNotebook* g_book;
extern wxBoxSizer* g_sizer;
extern GeneralPanel* g_general;
