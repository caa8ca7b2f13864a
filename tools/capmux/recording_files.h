// The files the module keeps beside a recording OUT while it runs: the
// recovery dump OUT.midx and, for 'SMP4', the event side file (OUT with its
// last extension replaced by .exf, as the module names it).
#ifndef CAPMUX_TOOLS_CAPMUX_RECORDING_FILES_H_
#define CAPMUX_TOOLS_CAPMUX_RECORDING_FILES_H_

#include <string>

namespace capmux::tool {

struct Beside {
  std::string dump;
  bool hasDump = false;
  std::string sideFile;  // empty when the path has no '.'
  bool hasSideFile = false;
};

Beside FilesBeside(const std::string& recording);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_RECORDING_FILES_H_
