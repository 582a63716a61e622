// Ordered, index-addressed tables that own their entries and find them by name
// without regard to letter case. Every name operation is a linear scan from
// index 0; the first match wins.
#pragma once

#include <string_view>

#include "rtl/List.h"
#include "symbols/LookupItems.h"

namespace quill {

// The operations shared by both table classes. Clear, Delete, Remove and
// DeleteItem only unlink entries; FreeItem, FreeItems and the destructor free
// them.
class TLookupTableBase {
public:
  TLookupTableBase() = default;
  TLookupTableBase(const TLookupTableBase&) = delete;
  TLookupTableBase& operator=(const TLookupTableBase&) = delete;
  virtual ~TLookupTableBase();

  int Count() const noexcept { return FItems.Count(); }
  TLookupItem* GetLookupItem(int AIndex) const noexcept { return FItems.GetUnchecked(AIndex); }
  TLookupItem* Get(int AIndex) const { return FItems.Get(AIndex); }
  int Add(TLookupItem* AItem) { return FItems.Add(AItem); }
  virtual void Clear() { FItems.Clear(); }
  void Delete(int AIndex) { FItems.Delete(AIndex); }
  TLookupItem* First() const { return FItems.First(); }
  int IndexOf(const TLookupItem* AItem) const noexcept { return FItems.IndexOf(AItem); }
  void Insert(int AIndex, TLookupItem* AItem) { FItems.Insert(AIndex, AItem); }
  TLookupItem* Last() const { return FItems.Last(); }
  void Move(int ACurIndex, int ANewIndex) { FItems.Move(ACurIndex, ANewIndex); }
  int Remove(const TLookupItem* AItem) { return FItems.Remove(AItem); }

  TLookupItem* FindItem(std::string_view AName) const;    // any entry, active or not
  TLookupItem* LookupItem(std::string_view AName) const;  // active entries only
  int DeleteItem(std::string_view AName);                 // unlinks; former index or -1
  int FreeItem(std::string_view AName);                   // frees; former index or -1
  void FreeItems();                                       // frees all, then Clear

private:
  int IndexOfName(std::string_view AName) const noexcept;

  TList<TLookupItem> FItems;  // owned entries
};

// The table of host functions and of variables.
class TLookupTable : public TLookupTableBase {};

// The table of built-in functions: the same operations, a class of its own.
class TLookupTable2 : public TLookupTableBase {};

}  // namespace quill
