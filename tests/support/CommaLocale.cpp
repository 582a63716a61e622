/*
 * Builds de_DE.UTF-8 with localedef into a fresh temporary folder and points LOCPATH there when
 * that works, then sets it for C and C++; the destructor restores the classic and C locales and
 * deletes the folder.
 */
#include "support/CommaLocale.h"

#include <clocale>
#include <cstdlib>
#include <locale>

namespace quill::testing {

TCommaLocale::TCommaLocale() {
  char folder[] = "/tmp/quill-locale-XXXXXX";
  if (mkdtemp(folder)) {
    FFolder = folder;
    std::string command = "localedef -i de_DE -f UTF-8 " + FFolder + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) setenv("LOCPATH", FFolder.c_str(), 1);
  }
  // FActive stays false when the locale cannot be set or its decimal point is not a comma.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") && *std::localeconv()->decimal_point == ',') {
    std::locale::global(std::locale("de_DE.UTF-8"));
    FActive = true;
  }
}

TCommaLocale::~TCommaLocale() {
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  if (!FFolder.empty()) std::system(("rm -rf " + FFolder).c_str());
}

}  // namespace quill::testing
