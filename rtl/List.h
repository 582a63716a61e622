// The ordered, growable list of references behind the command list and the
// lookup tables. It stores pointers and never frees what they point to.
#pragma once

#include <cstddef>
#include <vector>

#include "quill/Exceptions.h"
#include "rtl/Format.h"

namespace quill {

// Raises EListError "List index out of bounds (%d)" for AIndex.
[[noreturn]] void ListIndexError(int AIndex);

template <class T>
class TList {
public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  virtual ~TList() = default;

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  // References the list holds room for before it must grow.
  int Capacity() const noexcept { return static_cast<int>(FItems.capacity()); }
  // Makes room for ACapacity references in all, so that appending up to that
  // many moves none; a smaller capacity than the present one changes nothing.
  void SetCapacity(int ACapacity) {
    if (ACapacity > Capacity()) FItems.reserve(static_cast<std::size_t>(ACapacity));
  }

  // The reference at AIndex; EListError outside 0 .. Count-1.
  T* Get(int AIndex) const {
    CheckIndex(AIndex);
    return FItems[static_cast<std::size_t>(AIndex)];
  }
  T* operator[](int AIndex) const { return Get(AIndex); }
  // The reference at AIndex without a test; callers pass 0 .. Count-1 only.
  T* GetUnchecked(int AIndex) const noexcept { return FItems[static_cast<std::size_t>(AIndex)]; }

  // Appends and returns the new index.
  int Add(T* AItem) {
    // Growth out of line: told that push_back has room, the compiler keeps
    // the reallocation out of every caller (the parser adds each command).
    if (FItems.size() == FItems.capacity()) Grow();
    if (FItems.size() == FItems.capacity()) __builtin_unreachable();
    FItems.push_back(AItem);
    return Count() - 1;
  }
  // Removes every reference (frees nothing).
  virtual void Clear() { FItems.clear(); }
  // Removes the reference at AIndex; later ones move down.
  void Delete(int AIndex) {
    CheckIndex(AIndex);
    FItems.erase(FItems.begin() + AIndex);
  }
  T* First() const { return Get(0); }
  T* Last() const { return Get(Count() - 1); }
  // Lowest index that holds this very reference, or -1.
  int IndexOf(const T* AItem) const noexcept {
    for (std::size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i] == AItem) return static_cast<int>(i);
    return -1;
  }
  // Stores AItem at AIndex (0 .. Count); the references from AIndex on move up.
  void Insert(int AIndex, T* AItem) {
    if (AIndex < 0 || AIndex > Count()) ListIndexError(AIndex);
    FItems.insert(FItems.begin() + AIndex, AItem);
  }
  // Moves the reference at ACurIndex so that it sits at ANewIndex.
  void Move(int ACurIndex, int ANewIndex) {
    if (ACurIndex == ANewIndex) return;
    CheckIndex(ANewIndex);
    T* item = Get(ACurIndex);
    FItems.erase(FItems.begin() + ACurIndex);
    FItems.insert(FItems.begin() + ANewIndex, item);
  }
  // Deletes the reference if present; returns its former index or -1.
  int Remove(const T* AItem) {
    int index = IndexOf(AItem);
    if (index >= 0) Delete(index);
    return index;
  }

private:
  [[gnu::noinline]] void Grow() { FItems.reserve(FItems.empty() ? 1 : 2 * FItems.size()); }  // as push_back would
  void CheckIndex(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) ListIndexError(AIndex);
  }

  std::vector<T*> FItems;  // not owned
};

}  // namespace quill
