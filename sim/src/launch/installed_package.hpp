// Where an installed launcher's package is: the installed devsim-run is this
// program, put by the installer into the scheme's scripts folder, and the
// library and the Python package are in the site folder it installed them
// into. That folder is not derivable from the scripts folder in general (its
// name carries the interpreter's version, and --target, --user, --prefix and
// distributions lay it out each their own way), so it is looked for where
// the schemes put it and taken only when the installer's own record there
// names this very program.
#pragma once

#include <optional>
#include <string>

namespace devsim::launch {

struct InstalledPackage {
  std::string scripts;         // the folder this program is in
  std::string site;            // the site folder: devsim/ and the lorv-*.dist-info are in it
  std::string library;         // site/devsim/libdevsim.so
  std::string python_version;  // "3.11" from lib/python3.11/site-packages; empty if the layout has none
};

// The package this program was installed with (looked for once); nothing
// when no site folder records it, or more than one with different libraries.
const std::optional<InstalledPackage>& installed();

}  // namespace devsim::launch
