/*
 * Deletes book pages, except that a device page whose nickname dialog is running is spared from
 * destruction under that dialog.
 */
#include "device_book.h"

#include "device_panel.h"

DeviceBook::DeviceBook(wxWindow* parent, wxWindowID id)
    : wxNotebook(parent, id, wxDefaultPosition, wxDefaultSize, 0, "notebook") {}

bool DeviceBook::DeletePage(size_t index) {
  // Out-of-range indexes and pages that are not DevicePanels fall through to the base class.
  auto* page = index < GetPageCount() ? dynamic_cast<DevicePanel*>(GetPage(index)) : nullptr;
  if (page == nullptr || !page->nickname_dialog_open()) return wxNotebook::DeletePage(index);
  if (!RemovePage(index)) return false;
  page->Hide();
  page->leave_after_dialog();
  return true;
}
