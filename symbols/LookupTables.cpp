// Name operations of the lookup tables.
#include "symbols/LookupTables.h"

#include "rtl/Format.h"

namespace quill {

TLookupTableBase::~TLookupTableBase() { FreeItems(); }

int TLookupTableBase::IndexOfName(std::string_view AName) const noexcept {
  for (int i = 0; i < Count(); ++i)
    if (AnsiSameText(GetLookupItem(i)->Name, AName)) return i;
  return -1;
}

TLookupItem* TLookupTableBase::FindItem(std::string_view AName) const {
  int index = IndexOfName(AName);
  return index < 0 ? nullptr : GetLookupItem(index);
}

// Runs for every name of every formula: entries of another length are passed
// over before the letters are compared.
TLookupItem* TLookupTableBase::LookupItem(std::string_view AName) const {
  for (int i = 0; i < Count(); ++i) {
    TLookupItem* item = GetLookupItem(i);
    if (item->Active && item->Name.size() == AName.size() && AnsiSameText(item->Name, AName)) return item;
  }
  return nullptr;
}

int TLookupTableBase::DeleteItem(std::string_view AName) {
  int index = IndexOfName(AName);
  if (index >= 0) Delete(index);
  return index;
}

int TLookupTableBase::FreeItem(std::string_view AName) {
  int index = IndexOfName(AName);
  if (index >= 0) {
    delete GetLookupItem(index);
    Delete(index);
  }
  return index;
}

void TLookupTableBase::FreeItems() {
  for (int i = 0; i < Count(); ++i) delete GetLookupItem(i);
  Clear();
}

}  // namespace quill
