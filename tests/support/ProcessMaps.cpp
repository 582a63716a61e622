/*
 * Parses /proc/self/maps into address ranges with their permission strings, and answers two
 * questions from a fresh read on each call: which mapping holds a given address, with adjacent
 * same-permission pieces merged, and which mappings are writable and executable at once.
 */
#include "support/ProcessMaps.h"

#include <fstream>
#include <sstream>

namespace quill::testing {

std::vector<TMapping> ReadMaps() {
  std::vector<TMapping> maps;
  std::ifstream in("/proc/self/maps");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    unsigned long long start = 0, end = 0;
    char dash = 0;
    TMapping map;
    // A line such as "7f00-7f10 r-xp ..." yields start, the dash, end and the permissions, with
    // both addresses read in hex; fields that fail to parse stay zero.
    fields >> std::hex >> start >> dash >> end >> map.Perms;
    map.Start = static_cast<std::uintptr_t>(start);
    map.End = static_cast<std::uintptr_t>(end);
    map.Line = line;
    maps.push_back(map);
  }
  return maps;
}

TMapping MappingAt(const void* AAddress) {
  auto address = reinterpret_cast<std::uintptr_t>(AAddress);
  TMapping found{0, 0, "", ""};
  for (const TMapping& map : ReadMaps()) {
    // Once the holding mapping is found, each following entry that starts exactly at its end with
    // equal permissions extends it, and the first that does not ends the search: [1000,2000) r-xp
    // then [2000,3000) r-xp give [1000,3000).
    if (found.End == 0 && map.Start <= address && address < map.End)
      found = map;
    else if (found.End != 0 && map.Start == found.End && map.Perms == found.Perms)
      found.End = map.End;
    else if (found.End != 0)
      break;
  }
  return found;
}

std::string WritableAndExecutable() {
  std::string found;
  for (const TMapping& map : ReadMaps())
    if (map.Perms.size() >= 3 && map.Perms[1] == 'w' && map.Perms[2] == 'x') found += map.Line + "\n";
  return found;
}

}  // namespace quill::testing
