// Ordered, index-addressed tables that own their entries and find them by name
// without regard to letter case. A name operation finds the first match, the
// one with the lowest index, through an index of the names kept beside the
// list, so that it costs the same in a table of a hundred thousand entries as
// in one of ten. A small table (most hold x, y and z, or a few host
// functions) keeps its index as a short list that a lookup scans, which costs
// a fraction of a hash index's memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtl/List.h"
#include "symbols/LookupItems.h"

namespace quill {

// The operations shared by both table classes. Clear, Delete, Remove and
// DeleteItem only unlink entries; FreeItem, FreeItems and the destructor free
// them.
//
// The index files each entry under the name it has when the table takes it:
// an entry whose Name changes while the table holds it is no longer found by
// its old name, nor by its new one. Give an entry a new name while no table
// holds it.
class TLookupTableBase {
public:
  TLookupTableBase() = default;
  TLookupTableBase(const TLookupTableBase&) = delete;
  TLookupTableBase& operator=(const TLookupTableBase&) = delete;
  virtual ~TLookupTableBase();

  int Count() const noexcept { return FItems.Count(); }
  TLookupItem* GetLookupItem(int AIndex) const noexcept { return FItems.GetUnchecked(AIndex); }
  TLookupItem* Get(int AIndex) const { return FItems.Get(AIndex); }
  int Add(TLookupItem* AItem);
  virtual void Clear();
  void Delete(int AIndex);
  TLookupItem* First() const { return FItems.First(); }
  int IndexOf(const TLookupItem* AItem) const noexcept { return FItems.IndexOf(AItem); }
  void Insert(int AIndex, TLookupItem* AItem);
  TLookupItem* Last() const { return FItems.Last(); }
  void Move(int ACurIndex, int ANewIndex) { FItems.Move(ACurIndex, ANewIndex); }
  int Remove(const TLookupItem* AItem);

  TLookupItem* FindItem(std::string_view AName) const;    // any entry, active or not
  TLookupItem* LookupItem(std::string_view AName) const;  // active entries only
  int DeleteItem(std::string_view AName);                 // unlinks; former index or -1
  int FreeItem(std::string_view AName);                   // frees; former index or -1
  void FreeItems();                                       // frees all, then Clear

private:
  // Names hash and compare as AnsiSameText does, without building upper-case
  // copies.
  struct TNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view AName) const noexcept;
  };
  struct TNameEqual {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const noexcept;
  };
  using TNameIndex = std::unordered_multimap<std::string, TLookupItem*, TNameHash, TNameEqual>;

  TLookupItem* FirstMatch(std::string_view AName, bool AActiveOnly) const;
  void IndexAdd(TLookupItem* AItem);
  void IndexRemove(const TLookupItem* AItem) noexcept;

  // The entries a table files in its short list before it builds the hash
  // index; the index stays once built.
  static constexpr std::size_t ShortIndex = 16;

  TList<TLookupItem> FItems;  // owned entries
  // Until the table has held ShortIndex entries at once: every entry the list
  // holds, once per time it holds it, under the name it was added with.
  std::vector<std::pair<std::string, TLookupItem*>> FShortIndex;
  // Every entry the list holds, once per time it holds it, under the name it
  // was added with; and where each entry's record is, by address, so that an
  // entry leaves the index without being read (it may be freed already).
  TNameIndex FIndex;
  std::unordered_multimap<const TLookupItem*, const std::string*> FIndexKeys;
  bool FHashed = false;  // FIndex and FIndexKeys are in use, FShortIndex is not
};

// The table of host functions and of variables.
class TLookupTable : public TLookupTableBase {};

// The table of built-in functions: the same operations, a class of its own.
class TLookupTable2 : public TLookupTableBase {};

}  // namespace quill
