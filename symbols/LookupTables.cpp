// The lookup tables: the list of entries, and the index of their names that
// the name operations go through.
#include "symbols/LookupTables.h"

#include "rtl/Format.h"

namespace quill {

TLookupTableBase::~TLookupTableBase() { FreeItems(); }

// FNV-1a over the upper-cased bytes.
std::size_t TLookupTableBase::TNameHash::operator()(std::string_view AName) const noexcept {
  std::size_t hash = static_cast<std::size_t>(2166136261u);
  for (char c : AName) {
    hash ^= static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    hash *= static_cast<std::size_t>(16777619u);
  }
  return hash;
}

bool TLookupTableBase::TNameEqual::operator()(std::string_view A, std::string_view B) const noexcept {
  return A.size() == B.size() && AnsiSameText(A, B);
}

// -- The index -----------------------------------------------------------------

// Files the entry under its present name. A null reference names nothing.
void TLookupTableBase::IndexAdd(TLookupItem* AItem) {
  if (!AItem) return;
  if (!FHashed && FShortIndex.size() < ShortIndex) {
    FShortIndex.emplace_back(AItem->Name, AItem);
    return;
  }
  if (!FHashed) {
    // The short list is full: every record moves into the hash index.
    TNameIndex index;
    std::unordered_multimap<const TLookupItem*, const std::string*> keys;
    for (const auto& [name, item] : FShortIndex) keys.emplace(item, &index.emplace(name, item)->first);
    FIndex = std::move(index);
    FIndexKeys = std::move(keys);
    FHashed = true;
    std::vector<std::pair<std::string, TLookupItem*>>().swap(FShortIndex);
  }
  auto record = FIndex.emplace(AItem->Name, AItem);
  try {
    FIndexKeys.emplace(AItem, &record->first);
  } catch (...) {
    FIndex.erase(record);
    throw;
  }
}

// Takes one record of the entry out of the index, found by its address alone.
void TLookupTableBase::IndexRemove(const TLookupItem* AItem) noexcept {
  if (!FHashed) {
    for (auto record = FShortIndex.begin(); record != FShortIndex.end(); ++record)
      if (record->second == AItem) {
        FShortIndex.erase(record);
        return;
      }
    return;
  }
  auto key = FIndexKeys.find(AItem);
  if (key == FIndexKeys.end()) return;
  auto [first, last] = FIndex.equal_range(*key->second);
  for (auto record = first; record != last; ++record)
    if (record->second == AItem) {
      FIndexKeys.erase(key);
      FIndex.erase(record);
      return;
    }
}

// The entry of that name with the lowest index. Usually one entry has the
// name; only a table filled by hand holds more, and then their indexes decide.
TLookupItem* TLookupTableBase::FirstMatch(std::string_view AName, bool AActiveOnly) const {
  TLookupItem* found = nullptr;
  int foundIndex = -1;
  const auto consider = [&](TLookupItem* AItem) {
    if (AActiveOnly && !AItem->Active) return;
    if (!AnsiSameText(AItem->Name, AName)) return;  // renamed since it was filed
    if (!found) {
      found = AItem;
      return;
    }
    if (foundIndex < 0) foundIndex = IndexOf(found);
    const int index = IndexOf(AItem);
    if (index < foundIndex) {
      found = AItem;
      foundIndex = index;
    }
  };
  if (!FHashed) {
    for (const auto& [name, item] : FShortIndex)
      if (TNameEqual()(name, AName)) consider(item);
    return found;
  }
  auto [first, last] = FIndex.equal_range(AName);
  for (auto record = first; record != last; ++record) consider(record->second);
  return found;
}

// -- List operations, which keep the index -------------------------------------

int TLookupTableBase::Add(TLookupItem* AItem) {
  int index = FItems.Add(AItem);
  try {
    IndexAdd(AItem);
  } catch (...) {
    FItems.Delete(index);
    throw;
  }
  return index;
}

void TLookupTableBase::Clear() {
  FItems.Clear();
  FShortIndex.clear();
  FIndexKeys.clear();
  FIndex.clear();
}

void TLookupTableBase::Delete(int AIndex) {
  TLookupItem* item = FItems.Get(AIndex);  // raises for a missing index before anything changes
  FItems.Delete(AIndex);
  IndexRemove(item);
}

void TLookupTableBase::Insert(int AIndex, TLookupItem* AItem) {
  FItems.Insert(AIndex, AItem);
  try {
    IndexAdd(AItem);
  } catch (...) {
    FItems.Delete(AIndex);
    throw;
  }
}

int TLookupTableBase::Remove(const TLookupItem* AItem) {
  int index = IndexOf(AItem);
  if (index >= 0) Delete(index);
  return index;
}

// -- Name operations -----------------------------------------------------------

TLookupItem* TLookupTableBase::FindItem(std::string_view AName) const { return FirstMatch(AName, false); }

// Runs for every name of every formula.
TLookupItem* TLookupTableBase::LookupItem(std::string_view AName) const { return FirstMatch(AName, true); }

int TLookupTableBase::DeleteItem(std::string_view AName) {
  TLookupItem* item = FindItem(AName);
  if (!item) return -1;
  int index = IndexOf(item);
  Delete(index);
  return index;
}

// The entry leaves the table before it is freed, so that nothing reads it
// once it is gone.
int TLookupTableBase::FreeItem(std::string_view AName) {
  TLookupItem* item = FindItem(AName);
  int index = DeleteItem(AName);
  delete item;  // null when there is none
  return index;
}

void TLookupTableBase::FreeItems() {
  for (int i = 0; i < Count(); ++i) delete GetLookupItem(i);
  Clear();
}

}  // namespace quill
